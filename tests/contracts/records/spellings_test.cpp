/*
 * Checks that the spelling tables of the enumerations convert both ways and have the expected
 * sizes. One template does the work by walking a table by index, and the first test applies it to
 * each listed enumeration. Adding a value therefore means updating its count here as well as its
 * table.
 */
#include "contracts/records/spellings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qen::contracts {
namespace {

// Every value of the enumeration has a distinct spelling that converts back to the same value, and the
// table has exactly `count` entries.
template <class E>
void expect_round_trip(std::size_t count) {
  const auto& names = json::EnumSpellings<E>::names;
  ASSERT_EQ(names.size(), count);
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index is cast straight to the enumeration, so a table must list its spellings in the
    // order of the values, starting at zero.
    const auto value = static_cast<E>(i);
    EXPECT_FALSE(json::spelling(value).empty());
    EXPECT_TRUE(seen.insert(json::spelling(value)).second) << json::spelling(value);
    EXPECT_EQ(json::from_spelling<E>(json::spelling(value)), value) << json::spelling(value);
    EXPECT_EQ(to_string(value), json::spelling(value));
  }
  // A trailing space is enough to make a known spelling unknown; nothing is trimmed.
  EXPECT_FALSE(json::from_spelling<E>(std::string(names[0]) + " ").has_value());
}

TEST(Spellings, EveryEnumerationRoundTrips) {
  expect_round_trip<InspectResultKind>(2);
  expect_round_trip<ProgressParamsStep>(4);
  expect_round_trip<AnswerConsentRequestDecision>(3);
  expect_round_trip<MoveFocusRequestTarget>(2);
  expect_round_trip<Theme>(3);
  expect_round_trip<Language>(2);
  expect_round_trip<MenuCommand>(7);
  expect_round_trip<JobState>(7);
  expect_round_trip<JobStep>(4);
  expect_round_trip<NetLogDecision>(3);
  expect_round_trip<NetLogPurpose>(5);
  expect_round_trip<ConsentPurpose>(3);
  expect_round_trip<UpdatePhase>(5);
  expect_round_trip<MessageSeverity>(2);
  expect_round_trip<CrashReportSource>(3);
  expect_round_trip<SendOutcome>(5);
  expect_round_trip<InstallOutcome>(3);
  expect_round_trip<EventKind>(1);
  expect_round_trip<EventSource>(3);
  expect_round_trip<OsArch>(2);
  expect_round_trip<OsFamily>(3);
  expect_round_trip<ErrorCode>(10);
}

// Matching is case-sensitive, and an empty text gets the same error as a wrong one.
TEST(Spellings, SettingsEnumerationsParseExactly) {
  EXPECT_EQ(parse_theme("dark"), Theme::Dark);
  EXPECT_EQ(parse_language("nl"), Language::Nl);
  EXPECT_EQ(parse_theme("Dark").error().text, "invalid value");
  EXPECT_EQ(parse_language("").error().text, "invalid value");
}

}  // namespace
}  // namespace qen::contracts
