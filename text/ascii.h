#pragma once
// ASCII character classes, case and trimming: the rules of protocols and formats that are defined on ASCII
// (HTTP field names, URL schemes and hosts, CSS keywords, file extensions). Bytes outside ASCII are never
// changed or matched, whatever the locale. (Unicode white space is contracts/json/utf8.h's.)

#include <cstddef>
#include <string>
#include <string_view>

namespace qen::text {

// Character classes. They take any char or int (a byte above 0x7F, a negative char or an end-of-input
// marker is in no class).
constexpr bool is_ascii_upper(int c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(int c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(int c) noexcept { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_digit(int c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(int c) noexcept { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex_digit(int c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr char ascii_lower(char c) noexcept {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A to Z made a to z.
std::string ascii_lower(std::string_view s);
// The same, in place.
constexpr void make_ascii_lower(std::string& s) noexcept {
  for (char& c : s) c = ascii_lower(c);
}

// Equal but for the case of A to Z.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// `text` begins with `prefix` but for the case of A to Z.
constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Sets of white space for the trims below.
inline constexpr std::string_view kSpaceOrTab = " \t";             // HTTP's optional white space
inline constexpr std::string_view kLineWhitespace = " \t\r\n";     // a text line's blanks and its end
inline constexpr std::string_view kAsciiWhitespace = "\t\n\f\r ";  // WHATWG ASCII white space
inline constexpr std::string_view kCWhitespace = " \t\n\v\f\r";    // C's isspace in the "C" locale

// `s` without the leading, the trailing, or both the leading and trailing characters of `set`.
constexpr std::string_view trim_start(std::string_view s, std::string_view set) noexcept {
  const auto b = s.find_first_not_of(set);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}
constexpr std::string_view trim_end(std::string_view s, std::string_view set) noexcept {
  const auto e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}
constexpr std::string_view trim(std::string_view s, std::string_view set) noexcept {
  return trim_end(trim_start(s, set), set);
}

}  // namespace qen::text
