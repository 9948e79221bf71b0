// Reader messages, the typed value readers and the member-by-member record reader.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include "contracts/json/reader.h"

namespace qen::json {

// Line and column are added only when the position is known; otherwise the text stands alone.
std::string ReadError::message() const {
  if (!position.known()) return text;
  return text + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

// ---------------------------------------------------------------------------------------------------------
// Message texts

namespace {

// Shortest digits that read back as the same double. The 64 bytes suffice because float_text asks
// for the fixed form only from 1e-4 up to 1e16; a fixed 1e300 would need about 300 digits.
std::string chars_to_string(double d, std::chars_format fmt) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  return std::string(buf, r.ptr);
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

}  // namespace

// Picks plain or scientific notation by magnitude. NaN, the infinities and zero are answered
// first, since the range test below would send them to the scientific branch; zero keeps its sign,
// so the parser's "-0" shows as "-0.0".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  const double a = std::fabs(d);
  if (a >= 1e-4 && a < 1e16) {
    std::string s = chars_to_string(d, std::chars_format::fixed);
    // A whole number comes back without a point, so 5 becomes "5.0" and can't be mistaken for an
    // integer in a message.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Shortest scientific form "1.5e-07" -> "1.5e-7", "1e+20" -> "1e20".
  std::string s = chars_to_string(d, std::chars_format::scientific);
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool negative = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    negative = exp[0] == '-';
    exp.erase(0, 1);
  }
  // The exponent has at least two digits, so leading zeros are dropped: "07" becomes "7", while
  // "20" stays as it is.
  const auto nz = exp.find_first_not_of('0');
  exp = nz == std::string::npos ? "0" : exp.substr(nz);
  return mantissa + "e" + (negative ? "-" : "") + exp;
}

// Works byte by byte. Bytes from 0x80 up are copied unchanged, so multi-byte characters survive,
// except the two-byte control characters caught below.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // `continue` moves on to the next byte of the loop; only the default case breaks out to
        // the control-character test after the switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_hex_escape(out, c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      append_hex_escape(out, static_cast<unsigned char>(s[i + 1]));  // C1 control characters
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::string unexpected_text(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Kind::signed_integer:
      return "integer `" + std::to_string(v.as_signed()) + "`";
    case Kind::floating:
      return "floating point `" + float_text(v.as_double()) + "`";
    case Kind::string:
      return "string " + quoted_text(v.as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`". An empty list would leave a
// dangling "one of ", so unknown_field and unknown_variant deal with that case before calling.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

// For a wrong kind of value; invalid_value is for the right kind with an unacceptable value. Both
// point at the value's own position, which for a parsed object or array is its closing bracket,
// because the parser sets the position again on close.
ReadError invalid_type(const Value& found, std::string_view expected) {
  return ReadError{"invalid type: " + unexpected_text(found) + ", expected " + std::string(expected),
                   found.position()};
}

ReadError invalid_value(const Value& found, std::string_view expected) {
  return ReadError{"invalid value: " + unexpected_text(found) + ", expected " + std::string(expected),
                   found.position()};
}

ReadError missing_field(std::string_view key, Position at) {
  return ReadError{"missing field `" + std::string(key) + "`", at};
}

ReadError duplicate_field(std::string_view key, Position at) {
  return ReadError{"duplicate field `" + std::string(key) + "`", at};
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected, Position at) {
  if (expected.empty()) return ReadError{"unknown field `" + std::string(key) + "`, there are no fields", at};
  return ReadError{"unknown field `" + std::string(key) + "`, expected " + expected_names(expected), at};
}

ReadError unknown_variant(std::string_view found, std::span<const std::string_view> expected, Position at) {
  if (expected.empty())
    return ReadError{"unknown variant `" + std::string(found) + "`, there are no variants", at};
  return ReadError{"unknown variant `" + std::string(found) + "`, expected " + expected_names(expected), at};
}

ReadError custom_error(std::string text, Position at) { return ReadError{std::move(text), at}; }

// ---------------------------------------------------------------------------------------------------------
// Typed readers

std::expected<std::string, ReadError> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

std::expected<bool, ReadError> read_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

// The parser delivers non-negative integers as unsigned, so a signed one here is negative: -5 is
// an invalid value, whereas 5.0 is an invalid type. "-0" counts as a float and so fails by type.
std::expected<std::uint64_t, ReadError> read_u64(const Value& v) {
  switch (v.kind()) {
    case Kind::unsigned_integer:
      return v.as_unsigned();
    case Kind::signed_integer:
      return std::unexpected(invalid_value(v, "u64"));
    default:
      return std::unexpected(invalid_type(v, "u64"));
  }
}

std::expected<std::uint32_t, ReadError> read_u32(const Value& v) {
  switch (v.kind()) {
    case Kind::unsigned_integer:
      // Checked before the cast, which would wrap: 4294967295 passes, 4294967296 is refused
      // instead of becoming 0.
      if (v.as_unsigned() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(invalid_value(v, "u32"));
      return static_cast<std::uint32_t>(v.as_unsigned());
    case Kind::signed_integer:
      return std::unexpected(invalid_value(v, "u32"));
    default:
      return std::unexpected(invalid_type(v, "u32"));
  }
}

std::expected<std::int64_t, ReadError> read_i64(const Value& v) {
  switch (v.kind()) {
    case Kind::signed_integer:
      return v.as_signed();
    case Kind::unsigned_integer:
      // The comparison is made in unsigned arithmetic, because casting first would turn
      // 9223372036854775808 into a negative number.
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(invalid_value(v, "i64"));
      return static_cast<std::int64_t>(v.as_unsigned());
    default:
      return std::unexpected(invalid_type(v, "i64"));
  }
}

std::expected<double, ReadError> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.as_double();
}

// Returns the index in `names` of the spelling, matched exactly. The string form and the
// single-key object form share one lookup, so an unknown spelling reads the same in both; the
// object form reports it at the key.
std::expected<std::size_t, ReadError> read_variant_index(const Value& v,
                                                         std::span<const std::string_view> names,
                                                         const RecordRules& rules) {
  auto lookup = [&](const std::string& text, Position at) -> std::expected<std::size_t, ReadError> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return i;
    return std::unexpected(unknown_variant(text, names, at));
  };
  if (v.is_string()) return lookup(v.as_string(), v.position());
  if (v.is_object()) {
    // The externally tagged form {"spelling": null}.
    if (v.members().size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    const Member& m = v.members().front();
    auto i = lookup(m.key, m.key_position);
    // The key is judged before its value, so an unknown spelling is reported even when the value
    // is not null either.
    if (!i) return i;
    if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit variant"));
    return i;
  }
  // Only the wording depends on the key order; the accepted forms are the same under both.
  return std::unexpected(
      invalid_type(v, rules.key_order == KeyOrder::sorted ? "string or map" : "variant identifier"));
}

// ---------------------------------------------------------------------------------------------------------
// Records

namespace {

// The members in the order a record reader visits them.
std::vector<const Member*> visiting_order(const Value& v, KeyOrder order) {
  // The result points into `v`, which must outlive it and stay unchanged.
  std::vector<const Member*> out;
  if (order == KeyOrder::document) {
    out.reserve(v.members().size());
    for (const auto& m : v.members()) out.push_back(&m);
    return out;
  }
  std::map<std::string_view, const Member*> sorted;  // byte-wise order; a later duplicate replaces
  // For {"b":1,"a":2,"b":3} this leaves a=2 and b=3, so in sorted order a repeated key never
  // reaches the duplicate check in finish.
  for (const auto& m : v.members()) sorted[m.key] = &m;
  out.reserve(sorted.size());
  for (const auto& [k, m] : sorted) out.push_back(m);
  return out;
}

}  // namespace

// Visits the members present, passing each to the reader of its field, then looks for required
// fields that never came. The first error ends the run, so which one is reported depends on the
// visiting order, and the readers of earlier fields have already run by then.
std::expected<void, ReadError> RecordReader::finish() {
  if (!value_.is_object()) return std::unexpected(invalid_type(value_, "struct " + std::string(name_)));
  std::vector<std::string_view> names;
  names.reserve(fields_.size());
  for (const auto& f : fields_) names.push_back(f.key);
  std::vector<bool> seen(fields_.size(), false);

  for (const Member* m : visiting_order(value_, rules_.key_order)) {
    // The field count serves as "not found", as no real index can equal it.
    std::size_t index = fields_.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == m->key) {
        index = i;
        break;
      }
    }
    if (index == fields_.size()) {
      if (rules_.unknown_keys == UnknownKeys::refuse)
        return std::unexpected(unknown_field(m->key, names, m->key_position));
      // An ignored member's value is not looked at, and its key may repeat without error.
      continue;
    }
    // Tested before reading, so a second value never reaches the field's reader. This can only
    // trigger in document order.
    if (seen[index]) return std::unexpected(duplicate_field(m->key, m->key_position));
    seen[index] = true;
    if (auto err = fields_[index].read(m->value)) return std::unexpected(std::move(*err));
  }
  // Runs after the loop, so an error in a present member wins over a missing one. Among several
  // missing fields the first registered is named, at the position of the whole object.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (!seen[i] && fields_[i].presence == Presence::required)
      return std::unexpected(missing_field(fields_[i].key, value_.position()));
  return {};
}

// Follows the same rules as a RecordReader without fields: any key is unknown, and the first one
// visited is reported. For {"b":1,"a":2} that is "b" in document order and "a" in sorted order.
std::expected<void, ReadError> read_empty_record(const Value& v, std::string_view record_name,
                                                 const RecordRules& rules) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct " + std::string(record_name)));
  if (rules.unknown_keys == UnknownKeys::ignore) return {};
  const auto order = visiting_order(v, rules.key_order);
  if (!order.empty())
    return std::unexpected(unknown_field(order.front()->key, {}, order.front()->key_position));
  return {};
}

}  // namespace qen::json
