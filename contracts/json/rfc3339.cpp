/*
 * Converts between RFC 3339 text and UtcTime. Reading moves a Cursor once from left to right, and
 * the first step that fails ends it with one of four fixed messages. Date and clock ranges are
 * checked after the whole text has proved well shaped, so "2024-13-01" gives "premature end of
 * input", not a range error. Writing splits the seconds into a day and a time of day.
 */
#include "contracts/json/rfc3339.h"

#include <cstdio>
#include <limits>

namespace qen::json {

namespace {

constexpr const char* premature = "premature end of input";
constexpr const char* invalid = "input contains invalid characters";
constexpr const char* out_of_range = "input is out of range";
constexpr const char* trailing = "trailing input";

// `peek` and `skip` do no bounds check, so callers test `at_end` first. A failed read leaves the
// position on the offending character.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }

  // Reads exactly `n` digits.
  std::expected<int, const char*> digits(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return std::unexpected(premature);
      const char c = s_[i_];
      if (c < '0' || c > '9') return std::unexpected(invalid);
      v = v * 10 + (c - '0');
      ++i_;
    }
    return v;
  }
  std::expected<void, const char*> expect(char a, char b = 0) {
    if (at_end()) return std::unexpected(premature);
    const char c = s_[i_];
    // A `b` of 0 means no alternative; without that test a NUL character in the text would match
    // it.
    if (c != a && (b == 0 || c != b)) return std::unexpected(invalid);
    ++i_;
    return {};
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Declares `var` in the caller's scope and returns from the caller on failure, so each use there
// needs its own name.
#define QEN_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return std::unexpected(std::string(var.error()))

}  // namespace

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor c(text);
  QEN_TRY(year, c.digits(4));
  QEN_TRY(d1, c.expect('-'));
  QEN_TRY(month, c.digits(2));
  QEN_TRY(d2, c.expect('-'));
  QEN_TRY(day, c.digits(2));
  QEN_TRY(t, c.expect('T', 't'));
  QEN_TRY(hour, c.digits(2));
  QEN_TRY(c1, c.expect(':'));
  QEN_TRY(minute, c.digits(2));
  QEN_TRY(c2, c.expect(':'));
  QEN_TRY(second, c.digits(2));

  std::int64_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    c.skip();
    int count = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits past the ninth are consumed but not added, which keeps `nanos` below one second.
      // For ".5" the loop leaves 5 with a count of 1, and eight multiplications below make it
      // 500,000,000.
      if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++count;
      c.skip();
    }
    if (count == 0) return std::unexpected(std::string(c.at_end() ? premature : invalid));
    for (int k = count; k < 9; ++k) nanos *= 10;
  }

  int offset_minutes = 0;
  if (c.at_end()) return std::unexpected(std::string(premature));
  const char z = c.peek();
  if (z == 'Z' || z == 'z') {
    c.skip();
  } else if (z == '+' || z == '-') {
    c.skip();
    QEN_TRY(oh, c.digits(2));
    QEN_TRY(c3, c.expect(':'));
    QEN_TRY(om, c.digits(2));
    if (*oh > 23 || *om > 59) return std::unexpected(std::string(out_of_range));
    // The offset is subtracted later: 12:00:00+02:00 becomes 10:00:00Z.
    offset_minutes = (*oh * 60 + *om) * (z == '-' ? -1 : 1);
  } else {
    return std::unexpected(std::string(invalid));
  }
  if (!c.at_end()) return std::unexpected(std::string(trailing));

  // The locals hide the chrono types of the same names, hence the full qualification.
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                           std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60)
    return std::unexpected(std::string(out_of_range));
  // Four-digit years and an offset below a day stay far inside 64-bit seconds.
  const std::int64_t secs = sys_seconds(sys_days(ymd)).time_since_epoch().count() + *hour * 3600LL +
                            *minute * 60LL + *second - offset_minutes * 60LL;
  return UtcTime(sys_seconds(seconds(secs)), static_cast<std::uint32_t>(nanos));
}

std::string format_rfc3339(UtcTime t) {
  using namespace std::chrono;
  // `floor` rounds towards the past, so the time of day is never negative: -1 second gives
  // 1969-12-31 and 86,399 seconds, or 23:59:59.
  const auto day_start = floor<days>(t.seconds);
  const year_month_day ymd{day_start};
  const auto in_day = t.seconds - day_start;
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto ns = static_cast<long long>(t.nanos);

  char buf[64];
  const int y = static_cast<int>(ymd.year());
  int n;
  // The width 5 counts the sign: -1 gives "-0001", 10000 gives "+10000".
  if (y >= 0 && y <= 9999)
    n = std::snprintf(buf, sizeof buf, "%04d", y);
  else
    n = std::snprintf(buf, sizeof buf, "%+05d", y);
  std::string out(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02d:%02d:%02d", static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                    static_cast<int>(m.count()), static_cast<int>(s.count()));
  out.append(buf, static_cast<std::size_t>(n));
  if (ns != 0) {
    // The coarsest unit is tried first: 1,500,000 ns fails the millisecond test and is written as
    // ".001500".
    if (ns % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1000000));
    else if (ns % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1000));
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.push_back('Z');
  return out;
}

}  // namespace qen::json
