// The text parser: nlohmann's SAX parser feeding a tree of our own. The input is read through an iterator
// that counts lines and columns, so that every value can carry the place where it ended.

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/json/reader.h"

namespace qen::json {

namespace {

struct Tracker {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  std::size_t consumed = 0;
  Position position() const { return Position{line, column}; }
};

// An input iterator over the text that moves the tracker along as nlohmann consumes characters.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}

  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    if (*p_ == '\n') {
      ++t_->line;
      t_->column = 0;
    } else {
      ++t_->column;
    }
    ++t_->consumed;
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  Tracker* t_ = nullptr;
};

// Keeps printable ASCII of a library message and replaces everything else, so that no raw input byte (which
// may not be UTF-8) reaches our error texts.
std::string ascii_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return out;
}

class TreeBuilder {
 public:
  explicit TreeBuilder(const Tracker& t) : tracker_(t) {}

  bool null() { return scalar(Value::null()); }
  bool boolean(bool b) { return scalar(Value::boolean(b)); }
  bool number_integer(std::int64_t i) {
    // nlohmann reports "-0" as the signed integer 0 (a plain "0" arrives as unsigned); it is kept as the
    // float -0.0, as the text has a sign that no unsigned value carries.
    if (i == 0) return scalar_with_text(Value::floating(-0.0), "-0");
    return scalar(Value::signed_integer(i));
  }
  bool number_unsigned(std::uint64_t u) { return scalar(Value::unsigned_integer(u)); }
  bool number_float(double d, const std::string& raw) { return scalar_with_text(Value::floating(d), raw); }
  bool string(std::string& s) { return scalar(Value::string(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(std::string& k) {
    pending_key_ = std::move(k);
    key_position_ = tracker_.position();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_) return false;  // our own abort came first
    std::string text;
    if (ex.id == 406) {
      text = "number out of range";
    } else if (root_done_) {
      text = "trailing characters";
    } else if (std::string_view(ex.what()).find("unexpected end of input") != std::string_view::npos) {
      text = stack_.empty()               ? "EOF while parsing a value"
             : stack_.back()->is_object() ? "EOF while parsing an object"
                                          : "EOF while parsing a list";
    } else {
      // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing
      // value - invalid literal; last read: 'tru'" -> "syntax error while parsing value - invalid literal"
      std::string_view what = ex.what();
      if (auto p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
      if (auto p = what.find("; last read"); p != std::string_view::npos) what = what.substr(0, p);
      text = ascii_only(what);
    }
    error_ = ReadError{std::move(text), tracker_.position()};
    return false;
  }

  std::optional<ReadError>& error() { return error_; }
  Value take() { return std::move(root_); }

 private:
  bool fail(std::string text) {
    error_ = ReadError{std::move(text), tracker_.position()};
    return false;
  }

  Value& place(Value v) {
    v.set_position(tracker_.position());
    if (stack_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      top->items().push_back(std::move(v));
      return top->items().back();
    }
    top->members().push_back(Member{std::move(pending_key_), std::move(v), key_position_});
    pending_key_.clear();
    return top->members().back().value;
  }

  bool scalar(Value v) {
    place(std::move(v));
    if (stack_.empty()) root_done_ = true;
    return true;
  }
  bool scalar_with_text(Value v, std::string raw) {
    return scalar(Value::floating(v.as_double(), std::move(raw)));
  }

  bool open(Value v) {
    if (stack_.size() >= max_nesting_depth) return fail("recursion limit exceeded");
    Value& placed = place(std::move(v));
    stack_.push_back(&placed);
    return true;
  }
  bool close() {
    stack_.back()->set_position(tracker_.position());
    stack_.pop_back();
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  const Tracker& tracker_;
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  Position key_position_;
  bool root_done_ = false;
  std::optional<ReadError> error_;
};

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

}  // namespace

std::expected<Value, ReadError> parse(std::string_view text) {
  // nlohmann skips a byte-order mark silently; the system's readers refuse it.
  if (starts_with_bom(text)) return std::unexpected(ReadError{"expected value", Position{1, 1}});
  // nlohmann also takes a NUL byte for the end of the input. No valid JSON text holds a raw NUL (inside a
  // string it would have to be escaped), so the text before it is parsed and anything from it on is
  // refused.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto head = parse(text.substr(0, nul));
    if (!head) return head;
    std::uint32_t line = 1, column = 0;
    for (std::size_t i = 0; i <= nul; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return std::unexpected(ReadError{"trailing characters", Position{line, column}});
  }
  Tracker tracker;
  TreeBuilder builder(tracker);
  TrackingIterator first(text.data(), &tracker);
  TrackingIterator last(text.data() + text.size(), &tracker);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(ReadError{ascii_only(e.what()), tracker.position()});
  }
  if (!ok) {
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    return std::unexpected(ReadError{"invalid JSON", tracker.position()});
  }
  return builder.take();
}

}  // namespace qen::json
