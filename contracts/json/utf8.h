#pragma once
// UTF-8 text at the level of code points: validation, decoding with U+FFFD for what is not UTF-8,
// encoding, the Unicode White_Space property and trimming by it. Used wherever the system reads or
// cleans text that came from outside (JSON, CSS, titles, stack frames, signatures).

#include <cstddef>
#include <string>
#include <string_view>

namespace qen::json {

// The length of the well-formed UTF-8 sequence (shortest form, no surrogate, at most U+10FFFF) that
// starts at `s[i]`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// The code point at `s[i]` and its length in bytes; a byte that starts no well-formed sequence is
// U+FFFD of length 1.
struct DecodedChar {
  char32_t code;
  std::size_t length;
};
DecodedChar decode_utf8_at(std::string_view s, std::size_t i);

// Appends the UTF-8 form of `c` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

// `bytes` as UTF-8 text, each maximal ill-formed part replaced by U+FFFD (as the WHATWG decoder does).
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `s` without its leading and trailing White_Space characters (what is not UTF-8 is kept).
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace qen::json
