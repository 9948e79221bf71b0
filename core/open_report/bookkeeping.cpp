#include "core/open_report/bookkeeping.h"

#include <algorithm>
#include <cstddef>

namespace qen::open_report {

namespace {

// Decodes the code point starting at `i` (well-formed UTF-8 only); the byte length in `len`. A malformed
// sequence gives U+FFFD with length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return U'\uFFFD';
  }
  if (i + n > s.size()) return U'\uFFFD';
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return U'\uFFFD';
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return U'\uFFFD';
  len = n;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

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

// The text without its leading and trailing white space.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < s.size() && is_white_space(decode_at(s, begin, len))) begin += len;
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size(); i += len) {
    if (!is_white_space(decode_at(s, i, len))) end = i + len;
  }
  return s.substr(begin, end - begin);
}

// Each malformed byte becomes U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    const char32_t c = decode_at(s, i, len);
    if (c == U'\uFFFD' && len == 1) {
      append_utf8(out, c);
    } else {
      out.append(s.substr(i, len));
    }
  }
  return out;
}

}  // namespace

std::string choose_report_title(const std::optional<std::string>& title,
                                const std::filesystem::path& report_path) {
  if (title) {
    const std::string_view trimmed = trim_white_space(*title);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return lossy_utf8(report_path.filename().native());
}

std::optional<std::pair<std::string, std::uint16_t>> proxy_run_token(std::string_view password,
                                                                     std::uint16_t port) {
  const auto usable = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (password.empty() || !std::all_of(password.begin(), password.end(), usable)) return std::nullopt;
  return std::pair<std::string, std::uint16_t>(std::string(password), port);
}

}  // namespace qen::open_report
