#pragma once
// RFC 3339 date-times. Reading is strict: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (kept
// to the nanosecond, further digits dropped), then "Z" or "+HH:MM" / "-HH:MM"; "t" and "z" may be lower
// case as RFC 3339 allows; a second of 60 (leap second) reads as the first instant of the next minute.
// Anything else (no offset, a space for "T", an offset without colon, trailing text, an impossible date)
// is refused. Every year from 0000 to 9999 is accepted. Writing is always UTC with "Z" and 0, 3, 6 or 9
// fraction digits, the fewest that show every non-zero digit.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "contracts/json/reader.h"
#include "contracts/json/value.h"
#include "contracts/json/writer.h"

namespace qen::json {

// A UTC instant to the nanosecond. Whole seconds and the fraction are kept apart, so that every RFC 3339
// year (0000 to 9999, also shifted by an offset) fits: a single nanosecond count would end in 2262.
struct UtcTime {
  std::chrono::sys_seconds seconds{};  // whole seconds since 1970-01-01T00:00:00Z, rounded down
  std::uint32_t nanos = 0;             // 0 to 999,999,999 past `seconds`

  constexpr UtcTime() = default;
  constexpr explicit UtcTime(std::chrono::sys_seconds s, std::uint32_t ns = 0) : seconds(s), nanos(ns) {}
  // A reading of a nanosecond clock (such as `system_clock::now()` on this platform).
  static constexpr UtcTime from(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    const auto s = std::chrono::floor<std::chrono::seconds>(t);
    return UtcTime(s, static_cast<std::uint32_t>((t - s).count()));
  }
  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// The error text of a refused date-time: "premature end of input", "input contains invalid characters",
// "input is out of range" or "trailing input".
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.500Z", "...00.000001Z", "...00.000000001Z". Years outside
// 0000..9999 are written with a sign and at least four digits.
std::string format_rfc3339(UtcTime t);

template <>
struct Reader<UtcTime> {
  static std::expected<UtcTime, ReadError> read(const Value& v, const RecordRules&) {
    auto s = read_string(v);
    if (!s) return std::unexpected(std::move(s.error()));
    auto t = parse_rfc3339(*s);
    if (!t) return std::unexpected(custom_error(std::move(t.error()), v.position()));
    return *t;
  }
};

template <>
struct Writer<UtcTime> {
  static Value write(UtcTime t) { return Value::string(format_rfc3339(t)); }
};

// Clock readings (the times of log entries, recent reports, crash reports) are written alike.
template <>
struct Writer<std::chrono::sys_time<std::chrono::nanoseconds>> {
  static Value write(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    return Value::string(format_rfc3339(UtcTime::from(t)));
  }
};

}  // namespace qen::json
