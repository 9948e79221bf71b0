/*
 * Tests turning UTC instants into RFC 3339 text and back. An instant is held as whole seconds plus
 * a nanosecond fraction, and the helper builds expected instants from calendar fields. Formatting
 * and parsing are first checked apart through tables of texts. The last tests cover ordering,
 * conversion from chrono time points and use as a member of a JSON record.
 */
#include <gtest/gtest.h>

#include "contracts/json/rfc3339.h"

namespace qen::json {
namespace {

using namespace std::chrono;

// Adds the clock fields to the start of the day. The fraction is passed on separately and should
// stay within 0 to 999'999'999; a negative number would wrap in the cast.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return UtcTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s),
                 static_cast<std::uint32_t>(ns));
}

TEST(Rfc3339Format, FewestExactFractionDigits) {
  struct Case {
    long long ns;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest of these that is exact. Half a second is
  // therefore .500 and not .5, and 1'000 ns needs six digits.
  const Case cases[] = {
      {0, "2024-05-01T12:34:56Z"},
      {500'000'000, "2024-05-01T12:34:56.500Z"},
      {1'000'000, "2024-05-01T12:34:56.001Z"},
      {1'000, "2024-05-01T12:34:56.000001Z"},
      {123'456'000, "2024-05-01T12:34:56.123456Z"},
      {1, "2024-05-01T12:34:56.000000001Z"},
      {999'999'999, "2024-05-01T12:34:56.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(2024, 5, 1, 12, 34, 56, c.ns)), c.text);
  EXPECT_EQ(format_rfc3339(UtcTime{}), "1970-01-01T00:00:00Z");
  // Before 1970 the seconds are rounded down and the fraction still counts forward: -1 s plus
  // 999'999'999 ns is one nanosecond before the epoch.
  EXPECT_EQ(format_rfc3339(UtcTime(sys_seconds(-1s), 999'999'999)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(at(9999, 12, 31, 23, 59, 59, 1)), "9999-12-31T23:59:59.000000001Z");
  EXPECT_EQ(format_rfc3339(at(0, 1, 1, 0, 0, 0)), "0000-01-01T00:00:00Z");
}

TEST(Rfc3339Parse, AcceptsStrictFormsWithOffset) {
  struct Case {
    const char* text;
    UtcTime expected;
  };
  // The offset is subtracted to reach UTC: 14:34:56+02:00 is 12:34:56, and 00:04:56-01:30 is
  // 01:34:56. Digits after the ninth are cut off, not rounded. Second 60 runs over into the next
  // minute, here into the new year. The 2262 and 1677 cases lie just outside what 64-bit
  // nanoseconds since 1970 can hold. In the last two the offset moves the instant out of the years
  // 0 to 9999, and it is still accepted.
  const Case cases[] = {
      {"2024-05-01T12:34:56Z", at(2024, 5, 1, 12, 34, 56)},
      {"2024-05-01t12:34:56z", at(2024, 5, 1, 12, 34, 56)},
      {"2024-05-01T14:34:56+02:00", at(2024, 5, 1, 12, 34, 56)},
      {"2024-05-01T00:04:56-01:30", at(2024, 5, 1, 1, 34, 56)},
      {"2024-05-01T12:34:56.5Z", at(2024, 5, 1, 12, 34, 56, 500'000'000)},
      {"2024-05-01T12:34:56.123456789123Z", at(2024, 5, 1, 12, 34, 56, 123'456'789)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
      {"1970-01-01T00:00:00+00:00", UtcTime{}},
      {"2262-04-11T23:47:17Z", at(2262, 4, 11, 23, 47, 17)},
      {"1677-09-21T00:12:43Z", at(1677, 9, 21, 0, 12, 43)},
      {"9999-12-31T23:59:59.999999999Z", at(9999, 12, 31, 23, 59, 59, 999'999'999)},
      {"9999-12-31T23:59:59-23:59", at(10000, 1, 1, 23, 58, 59)},
      {"0000-01-01T00:00:00+01:00", at(-1, 12, 31, 23, 0, 0)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

TEST(Rfc3339Parse, RefusesEverythingElse) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text breaks one rule. A missing offset counts as input that ends too early, a dot needs
  // at least one digit after it, and an offset needs its colon. Fields that are well-formed but
  // impossible are out of range, such as 29 February in 2023, which is no leap year.
  const Case cases[] = {
      {"2024-05-01T12:34:56", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01 12:34:56Z", "input contains invalid characters"},
      {"2024-05-01T12:34:56+0200", "input contains invalid characters"},
      {"2024-05-01T12:34:56.Z", "input contains invalid characters"},
      {"2024-05-01T12:34:56 Z", "input contains invalid characters"},
      {"2024-5-01T12:34:56Z", "input contains invalid characters"},
      {"2024-05-01T12:34:56UTC", "input contains invalid characters"},
      {"2024-05-01T12:34:56Zx", "trailing input"},
      {"2024-05-01T12:34:56Z ", "trailing input"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

TEST(Rfc3339, InstantsOrderBySecondsThenFraction) {
  // The earlier instant has by far the larger fraction, so comparing fractions first would fail
  // here.
  EXPECT_LT(at(2024, 1, 1, 0, 0, 0, 999'999'999), at(2024, 1, 1, 0, 0, 1));
  EXPECT_LT(at(2024, 1, 1, 0, 0, 1), at(2024, 1, 1, 0, 0, 1, 1));
  EXPECT_EQ(UtcTime::from(sys_days(year(2024) / 5 / 1) + 1500ms), at(2024, 5, 1, 0, 0, 1, 500'000'000));
  // Conversion rounds the seconds down, not towards zero: -1 ns becomes second -1 with 999'999'999
  // ns, which keeps the fraction from going negative.
  EXPECT_EQ(UtcTime::from(sys_time<nanoseconds>(-1ns)), UtcTime(sys_seconds(-1s), 999'999'999));
}

TEST(Rfc3339, RoundTripsAndReadsAsAMember) {
  const UtcTime t = at(2031, 7, 9, 8, 7, 6, 4000);
  EXPECT_EQ(*parse_rfc3339(format_rfc3339(t)), t);
  // With its offset of two hours, 10:07:06 is the 08:07:06 of t, and .000004 is its 4000 ns. Each
  // reader below declares only one of the two keys, so it needs the lenient rules to skip the
  // other.
  auto v = parse(R"({"at":"2031-07-09T10:07:06.000004+02:00","bad":"2031-07-09T10:07:06"})");
  ASSERT_TRUE(v);
  std::optional<UtcTime> got;
  ASSERT_TRUE(RecordReader(v->members()[0].value.is_string() ? *v : *v, "T", lenient_document_rules)
                  .required("at", got)
                  .finish());
  EXPECT_EQ(*got, t);
  std::optional<UtcTime> bad;
  auto r = RecordReader(*v, "T", lenient_document_rules).required("bad", bad).finish();
  ASSERT_FALSE(r);
  // The time parser's own text becomes the text of the read error. The value lacks an offset.
  EXPECT_EQ(r.error().text, "premature end of input");
  // Writing always gives UTC with "Z", so the +02:00 of the input isn't kept.
  EXPECT_EQ(*write_compact(to_value(t)), "\"2031-07-09T08:07:06.000004Z\"");
}

}  // namespace
}  // namespace qen::json
