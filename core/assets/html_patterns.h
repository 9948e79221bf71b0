#pragma once
// The five text patterns of the HTML side of reference finding, on PCRE2 with UTF and Unicode properties
// ((?i) folds case by Unicode rules, \s and \b are Unicode-aware). Each is compiled (and JIT-compiled where
// the machine allows) once, on first use, and shared read-only by all threads; a pattern that does not
// compile ends the process with the pattern's name.
//
// A hostile document must not hold a job: every search runs under a match limit and on a JIT stack of its
// own thread, and a search that hits the limit counts as finding nothing. The three patterns whose every
// match ends in ">" search only up to the text's last ">", so a long run of "<style" with no ">" after
// it costs one pass instead of one pass per "<style".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qen::assets {

enum class HtmlPattern : std::uint8_t {
  Style,      // "(?i)<style\b[^>]*>"
  StyleEnd,   // "(?i)</style\s*>"
  Link,       // "(?i)<link\b[^>]*>"
  Entity,     // "&(?:#[xX]([0-9a-fA-F]{1,6})|#([0-9]{1,7})|(quot|apos|lt|gt|amp));"
  Attribute,  // "(?i)\s([a-z-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')"
};

// The pattern text and its name ("style pattern", ...).
std::string_view pattern_text(HtmlPattern p);
std::string_view pattern_name(HtmlPattern p);

// The match limit of every search.
inline constexpr std::uint32_t kPatternMatchLimit = 10'000'000;

// A byte span [start, end) in the searched text.
struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TextSpan&) const = default;
};

// Which engine runs a search: the JIT-compiled pattern, or PCRE2's interpreter (what every search falls
// back to where JIT compilation is not possible; tests choose it to see that path stay bounded too).
enum class MatchEngine : std::uint8_t { Jit, Interpreter };

// Repeated searches of one pattern in one text. The text must be valid UTF-8 (checked once by the caller,
// not on every search) and outlive the searcher.
class PatternSearch {
 public:
  PatternSearch(HtmlPattern pattern, std::string_view text, MatchEngine engine = MatchEngine::Jit);
  PatternSearch(PatternSearch&&) noexcept;
  ~PatternSearch();

  // The first match at or after byte `from` (a character boundary); false when there is none, when the
  // match limit was reached, or on any other failure of the engine.
  bool find(std::size_t from);
  // After a successful `find`: the whole match (group 0) or a group; nothing for a group that did not take
  // part in the match.
  TextSpan match() const { return *group(0); }
  std::optional<TextSpan> group(int index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qen::assets
