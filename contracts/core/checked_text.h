#pragma once
// Checked texts: one type per contract pattern, buildable only through its check. The check searches the
// text for the pattern (a search from the start, not a whole-text match), so the pattern's own anchors
// decide how much of the text is constrained. Patterns are compiled once per process on first use and
// shared by all threads (PCRE2 with UTF and DOLLAR_ENDONLY: repetition counts code points and "$" matches
// only at the very end).
//
// A type is declared as
//   struct Sha256HexTag { static constexpr std::string_view pattern = "^[0-9a-f]{64}$"; };
//   using Sha256Hex = CheckedText<Sha256HexTag>;

#include <atomic>
#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "contracts/core/error.h"

namespace qen::contracts {

// A compiled pattern, filled on first use under one-time initialisation and kept for the life of the
// process.
class PatternCell {
 public:
  explicit constexpr PatternCell(std::string_view pattern) : pattern_(pattern) {}
  PatternCell(const PatternCell&) = delete;
  PatternCell& operator=(const PatternCell&) = delete;
  ~PatternCell() = default;  // a filled cell is never freed

  std::string_view pattern() const { return pattern_; }
  bool compiled() const { return compiled_.load(std::memory_order_acquire); }
  // True when a search for the pattern in `text` succeeds. Text that is not valid UTF-8 never matches.
  bool search(std::string_view text) const;

 private:
  const void* code() const;  // the compiled pattern, compiled on the first call
  std::string_view pattern_;
  mutable std::once_flag once_;
  mutable const void* code_ = nullptr;
  mutable std::atomic<bool> compiled_{false};
};

// True when `text` contains a match of `pattern`; the pattern is compiled on each call. For tests and rare
// callers only; the checked types use their cells.
bool pattern_search_uncached(std::string_view pattern, std::string_view text);

template <class Tag>
class CheckedText {
 public:
  static constexpr std::string_view pattern = Tag::pattern;

  // The one way to build a value.
  static std::expected<CheckedText, Error> check(std::string text) {
    if (!cell().search(text)) return std::unexpected(Error::pattern_mismatch(pattern));
    return CheckedText(std::move(text));
  }
  static std::expected<CheckedText, Error> check(std::string_view text) { return check(std::string(text)); }
  static std::expected<CheckedText, Error> check(const char* text) { return check(std::string(text)); }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  std::string into_string() && { return std::move(text_); }

  friend bool operator==(const CheckedText&, const CheckedText&) = default;
  friend auto operator<=>(const CheckedText&, const CheckedText&) = default;
  friend std::ostream& operator<<(std::ostream& os, const CheckedText& t) { return os << t.text_; }

  // Whether this type's pattern has been compiled yet (for tests of the lazy compilation).
  static bool pattern_compiled() { return cell().compiled(); }

 private:
  explicit CheckedText(std::string text) : text_(std::move(text)) {}
  static const PatternCell& cell() {
    static const PatternCell c(Tag::pattern);
    return c;
  }
  std::string text_;
};

}  // namespace qen::contracts

template <class Tag>
struct std::hash<qen::contracts::CheckedText<Tag>> {
  std::size_t operator()(const qen::contracts::CheckedText<Tag>& t) const noexcept {
    return std::hash<std::string>{}(t.str());
  }
};
