/*
 * Validates, decodes, encodes and repairs UTF-8, and trims Unicode white space. `sequence_at`
 * alone decides what is well formed, so validation, decoding and repair agree on it. After broken
 * input `decode_utf8_at` reports one byte, while `utf8_lossy` skips the whole well-formed start.
 * An index passed in must lie inside the text, as its first byte is read unchecked.
 */
#include "contracts/json/utf8.h"

namespace qen::json {

namespace {

// The length of the well-formed sequence at `s[i]`, or 0; `prefix` is the length of its longest
// well-formed start (at least 1), which is what one U+FFFD replaces.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& prefix) {
  // Where `char` is signed, bytes from 0x80 up would be negative and miss the ranges below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  prefix = 1;
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Reached by stray continuation bytes, by C0 and C1, which could only begin overlong forms,
    // and by F5 and above.
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char ck = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (ck < l || ck > h) return 0;
    // For E2 82 41 this leaves 2, so one U+FFFD replaces E2 82 and the 41 is kept.
    prefix = k + 1;
  }
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  std::size_t prefix = 1;
  return sequence_at(s, i, prefix);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

DecodedChar decode_utf8_at(std::string_view s, std::size_t i) {
  const std::size_t n = utf8_sequence_length(s, i);
  // A length of 1 lets a scanning loop move past a broken byte.
  if (n == 0) return {U'\uFFFD', 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return {b0, 1};
  // Keeps the payload bits of the lead byte: E2 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// The code is not checked: a surrogate would come out as three bytes that `sequence_at` refuses.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t prefix = 1;
    if (const std::size_t n = sequence_at(bytes, i, prefix)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      i += prefix;
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedChar d = decode_utf8_at(s, begin);
    if (!is_unicode_white_space(d.code)) break;
    begin += d.length;
  }
  // Scans forwards, moving `end` past each character that is not white space: " a b " gives begin
  // 1, end 4. All-white text leaves an empty view, and broken bytes decode to U+FFFD and so are
  // kept.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const DecodedChar d = decode_utf8_at(s, i);
    i += d.length;
    if (!is_unicode_white_space(d.code)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace qen::json
