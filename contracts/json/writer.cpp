/*
 * Turns a value tree into JSON text by one recursive walk that appends to a caller's string.
 * Compact and pretty output share that walk and differ only in the line breaks and the blank after
 * a colon. Strict and lossy output differ only in how invalid UTF-8 is met: strict stops the walk,
 * and the wrapper cuts the string back to its earlier length, while lossy puts in U+FFFD and goes
 * on.
 */
#include "contracts/json/writer.h"

#include <charconv>
#include <cmath>

#include "contracts/json/utf8.h"
#include "text/hex.h"

namespace qen::json {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Writes the escaped content of `s`; an invalid sequence fails, or becomes U+FFFD when `lossy`.
bool append_escaped(std::string& out, std::string_view s, bool lossy) {
  // The quote goes out before the content is checked, so a failure leaves partial text in `out`
  // that the caller has to cut off.
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Where plain `char` is signed, bytes from 0x80 up would be negative and pass for ASCII
    // without this cast.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            const std::byte byte{c};
            char digits[2];
            text::lower_hex_into(std::span(&byte, 1), digits);
            out += "\\u00";
            out.append(digits, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      if (!lossy) return false;
      out += replacement;
      // Advances a single byte, so a three-byte sequence cut short after E2 82 gives two
      // replacement characters, not one.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return true;
}

void append_number(std::string& out, const Value& v) {
  char buf[64];
  switch (v.kind()) {
    case Kind::unsigned_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_unsigned());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::signed_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_signed());
      out.append(buf, r.ptr);
      return;
    }
    default:
      break;
  }
  const double d = v.as_double();
  // `to_chars` would write "inf" or "nan", which JSON does not have.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Formats the double afresh in its shortest round-trip form; the text kept from reading is not
  // used, so a number read as 1.50 comes out as 1.5.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (auto e = s.find('e'); e != std::string::npos) {
    // "1e+20" -> "1e20"
    if (e + 1 < s.size() && s[e + 1] == '+') s.erase(e + 1, 1);
  } else if (s.find('.') == std::string::npos) {
    // Without a fraction or exponent the text would read back as an integer kind: 5.0 is formatted
    // as "5" and leaves as "5.0".
    s += ".0";
  }
  out += s;
}

class Emitter {
 public:
  Emitter(std::string& out, bool pretty, bool lossy) : out_(out), pretty_(pretty), lossy_(lossy) {}

  // Returns false only when a key or string fails to escape, and each level passes that up at
  // once, leaving the output unfinished. Recursion goes as deep as the tree is nested.
  bool value(const Value& v, int level) {
    switch (v.kind()) {
      case Kind::null:
        out_ += "null";
        return true;
      case Kind::boolean:
        out_ += v.as_bool() ? "true" : "false";
        return true;
      case Kind::unsigned_integer:
      case Kind::signed_integer:
      case Kind::floating:
        append_number(out_, v);
        return true;
      case Kind::string:
        return append_escaped(out_, v.as_string(), lossy_);
      case Kind::array: {
        if (v.items().empty()) {
          out_ += "[]";
          return true;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : v.items()) {
          if (!first) out_.push_back(',');
          first = false;
          newline(level + 1);
          if (!value(item, level + 1)) return false;
        }
        // Back at the container's own level, so the closing bracket lines up with the line that
        // opened it.
        newline(level);
        out_.push_back(']');
        return true;
      }
      case Kind::object: {
        if (v.members().empty()) {
          out_ += "{}";
          return true;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& m : v.members()) {
          if (!first) out_.push_back(',');
          first = false;
          newline(level + 1);
          if (!append_escaped(out_, m.key, lossy_)) return false;
          out_ += pretty_ ? ": " : ":";
          if (!value(m.value, level + 1)) return false;
        }
        newline(level);
        out_.push_back('}');
        return true;
      }
    }
    return true;
  }

 private:
  void newline(int level) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }
  std::string& out_;
  bool pretty_;
  bool lossy_;
};

const WriteError not_utf8{"string is not valid UTF-8"};

std::expected<void, WriteError> append(std::string& out, const Value& v, bool pretty) {
  const auto size = out.size();
  if (!Emitter(out, pretty, false).value(v, 0)) {
    // Cuts back to the length at entry, so text the caller already had in `out` survives a
    // failure.
    out.resize(size);
    return std::unexpected(not_utf8);
  }
  return {};
}

}  // namespace

std::expected<void, WriteError> append_string_literal(std::string& out, std::string_view s) {
  const auto size = out.size();
  if (!append_escaped(out, s, false)) {
    out.resize(size);
    return std::unexpected(not_utf8);
  }
  return {};
}

std::expected<void, WriteError> append_compact(std::string& out, const Value& v) {
  return append(out, v, false);
}
std::expected<void, WriteError> append_pretty(std::string& out, const Value& v) {
  return append(out, v, true);
}

std::expected<std::string, WriteError> write_compact(const Value& v) {
  std::string out;
  if (auto r = append(out, v, false); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, WriteError> write_pretty(const Value& v) {
  std::string out;
  if (auto r = append(out, v, true); !r) return std::unexpected(r.error());
  return out;
}

std::string write_compact_lossy(const Value& v) {
  std::string out;
  // The result can be ignored: with `lossy` set, `append_escaped` has no path that returns false.
  Emitter(out, false, true).value(v, 0);
  return out;
}

std::string write_pretty_lossy(const Value& v) {
  std::string out;
  Emitter(out, true, true).value(v, 0);
  return out;
}

}  // namespace qen::json
