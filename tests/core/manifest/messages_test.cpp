// Which manifest messages are shown: severities, version bounds, first-party links; and the version value.

#include <gtest/gtest.h>

#include "contracts/core/build_info.h"
#include "core/manifest/messages.h"
#include "tests/core/manifest/manifest_test_env.h"

namespace qen::manifest::testing {
namespace {

// Builds manifest documents as JSON text, reads them with deserialize_manifest, and hands the
// parsed messages to message_for_ui or message_feed with a running version and a domain. The
// helpers throw when the reader refuses a document, so a case that expects a hidden message has
// really reached the feed's own decision. Inputs that the reader must refuse are therefore given
// to deserialize_manifest directly. The version tests need no document and call
// app_version_from_str on bare text.
constexpr std::string_view kDomain = "maker.example";

// A manifest with the given raw JSON messages.
contracts::Manifest with_messages(const std::string& messages) {
  // Doc's defaults fill in the other fields, so a refusal can only come from the messages. It is
  // thrown with the reader's own text, which points to a slip in a test's JSON.
  Doc d;
  d.messages = messages;
  auto m = contracts::deserialize_manifest(d.json());
  if (!m) throw std::runtime_error(m.error().message());
  return std::move(*m);
}

// The fields are spliced in right after the text object, so they must be empty or begin with a
// comma. The message is returned by value because at(0) refers into a temporary manifest that is
// gone when the call ends.
contracts::Message message(const std::string& fields) {
  return with_messages(R"([{"id": "m", "text": {"en": "Hello", "nl": "Hallo"})" + fields + "}]")
      .messages.at(0);
}

AppVersion v(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return AppVersion{a, b, c}; }

TEST(AppVersionText, ParsesExactlyThreeDigitRuns) {
  struct Case {
    const char* text;
    std::optional<AppVersion> version;
  };
  // 18446744073709551615 is the largest 64-bit value and is accepted; one more is refused instead
  // of wrapping to 0. Leading zeros are accepted here, although the document reader refuses
  // "01.2.3" as a bound.
  const std::vector<Case> cases = {
      {"0.0.0", v(0, 0, 0)},
      {"1.2.3", v(1, 2, 3)},
      {"01.002.0003", v(1, 2, 3)},
      {"18446744073709551615.0.1", v(UINT64_MAX, 0, 1)},
      {"18446744073709551616.0.1", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"1.2.x", std::nullopt},
      {"\xd9\xa1.2.3", std::nullopt},  // a digit outside ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = app_version_from_str(c.text);
    if (c.version) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.version);
    } else {
      EXPECT_FALSE(r);
    }
  }
  EXPECT_EQ(v(1, 20, 3).text(), "1.20.3");
  EXPECT_EQ(v(1, 2, 3).debug(), "AppVersion { major: 1, minor: 2, patch: 3 }");
  // Parts compare as numbers from left to right. Compared as text, "1.10.0" would sort before
  // "1.2.3".
  EXPECT_LT(v(1, 2, 3), v(1, 10, 0));
  EXPECT_LT(v(0, 9, 9), v(1, 0, 0));
  EXPECT_EQ(*app_version_from_str("1.02.3"), v(1, 2, 3));
}

TEST(MessageFeed, SeverityBoundsAndLinksDecide) {
  struct Case {
    const char* name;
    std::string fields;
    AppVersion running;
    bool shown;
  };
  const std::string info = R"(, "severity": "info")";
  // Both bounds are inclusive, and a bound that does not parse hides the message instead of
  // counting as absent. In the crossed case, 1.5.0 is below the minimum 2.0.0 and above the
  // maximum 1.0.0. For links the port plays no part, but a host must be the domain itself or end
  // in a dot and the domain: "evilmaker.example" ends in the same letters and still fails.
  const std::vector<Case> cases = {
      {"info", info, v(1, 0, 0), true},
      {"warning", R"(, "severity": "warning")", v(1, 0, 0), true},
      {"another word", R"(, "severity": "notice")", v(1, 0, 0), false},
      {"other letter case", R"(, "severity": "Info")", v(1, 0, 0), false},
      {"empty severity", R"(, "severity": "")", v(1, 0, 0), false},
      {"equal to the minimum", info + R"(, "minAppVersion": "1.2.3")", v(1, 2, 3), true},
      {"below the minimum", info + R"(, "minAppVersion": "1.2.3")", v(1, 2, 2), false},
      {"equal to the maximum", info + R"(, "maxAppVersion": "1.2.3")", v(1, 2, 3), true},
      {"above the maximum", info + R"(, "maxAppVersion": "1.2.3")", v(1, 2, 4), false},
      {"a minimum above the maximum", info + R"(, "minAppVersion": "2.0.0", "maxAppVersion": "1.0.0")",
       v(1, 5, 0), false},
      {"within both bounds", info + R"(, "minAppVersion": "1.0.0", "maxAppVersion": "2.0.0")", v(1, 5, 0),
       true},
      {"bounds are null", info + R"(, "minAppVersion": null, "maxAppVersion": null)", v(0, 0, 1), true},
      {"a bound too large for 64 bits", info + R"(, "minAppVersion": "18446744073709551616.0.0")", v(1, 2, 3),
       false},
      {"the largest bound", info + R"(, "maxAppVersion": "18446744073709551615.0.0")", v(1, 2, 3), true},
      {"a link on the domain",
       info + R"(, "link": {"label": {"en": "More", "nl": "Meer"}, "url": "https://maker.example/news"})",
       v(1, 0, 0), true},
      {"a link to a subdomain with a port",
       info +
           R"(, "link": {"label": {"en": "More", "nl": "Meer"}, "url": "https://www.maker.example:8443/n"})",
       v(1, 0, 0), true},
      {"a link merely ending in the domain's text",
       info + R"(, "link": {"label": {"en": "More", "nl": "Meer"}, "url": "https://evilmaker.example/"})",
       v(1, 0, 0), false},
      {"a link with the domain in front of another",
       info +
           R"(, "link": {"label": {"en": "More", "nl": "Meer"}, "url": "https://maker.example.evil.test/"})",
       v(1, 0, 0), false},
      {"a link to another host",
       info + R"(, "link": {"label": {"en": "M", "nl": "M"}, "url": "https://other.test/"})", v(1, 0, 0),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = message(c.fields);
    auto ui = message_for_ui(c.running, m, kDomain);
    EXPECT_EQ(ui.has_value(), c.shown);
  }
}

TEST(MessageFeed, BoundsThatAreNotVersionsNeverReachTheFeed) {
  // The document reader checks both bounds against the version pattern, so a manifest carrying one is
  // refused as a whole; the feed's own parse stands behind it (and catches the 64-bit overflow above).
  for (const char* bound : {"1.2", "1.2.3.4", "1..3", "a1.2.3", " 1.2.3", "1.2.3-rc1", "01.2.3"}) {
    for (const char* key : {"minAppVersion", "maxAppVersion"}) {
      SCOPED_TRACE(std::string(key) + " " + bound);
      Doc d;
      // The pieces join to a member such as "minAppVersion": "1.2", so the bound is the one odd
      // value in an otherwise ordinary message.
      d.messages = R"([{"id": "m", "severity": "info", "text": {"en": "a", "nl": "b"}, ")" +
                   std::string(key) + R"(": ")" + bound + R"("}])";
      EXPECT_FALSE(contracts::deserialize_manifest(d.json()));
    }
  }
}

TEST(MessageFeed, HttpLinksAndUserInformationNeverReachTheFeed) {
  // The document's own pattern refuses them already; the feed's checks stand behind it.
  for (const char* url :
       {"http://maker.example/", "https://user@maker.example/", "https://u:p@maker.example/"}) {
    SCOPED_TRACE(url);
    Doc d;
    // The host is maker.example in all three, so the refusal comes from the scheme or the user
    // information and not from a foreign host.
    d.messages = R"([{"id": "m", "severity": "info", "text": {"en": "a", "nl": "b"},
                      "link": {"label": {"en": "a", "nl": "b"}, "url": ")" +
                 std::string(url) + R"("}}])";
    EXPECT_FALSE(contracts::deserialize_manifest(d.json()));
  }
}

TEST(MessageFeed, ShownMessagesKeepTheirFormAndOrder) {
  // The message with the unknown severity sits in the middle, so dropping it must close the gap:
  // the entries at 0 and 2 become 0 and 1.
  auto m = with_messages(R"([
    {"id": "first", "severity": "warning", "text": {"en": "One", "nl": "Een"},
     "link": {"label": {"en": "Read", "nl": "Lees"}, "url": "https://maker.example/one"}},
    {"id": "hidden", "severity": "urgent", "text": {"en": "x", "nl": "x"}},
    {"id": "third", "severity": "info", "text": {"en": "Three", "nl": "Drie"}}
  ])");
  auto feed = message_feed(m, v(1, 0, 0), kDomain);
  // Asserted, not merely expected, because the lines below index the feed.
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].id, "first");
  EXPECT_EQ(feed[0].severity, MessageSeverity::Warning);
  EXPECT_EQ(feed[0].text.nl, "Een");
  ASSERT_TRUE(feed[0].link);
  EXPECT_EQ(feed[0].link->url.href(), "https://maker.example/one");
  EXPECT_EQ(feed[0].link->label.en, "Read");
  EXPECT_EQ(feed[1].id, "third");
  EXPECT_EQ(to_string(feed[1].severity), "info");
  EXPECT_FALSE(feed[1].link);

  EXPECT_TRUE(message_feed(with_messages("[]"), v(1, 0, 0), kDomain).empty());
}

TEST(MessageFeed, TheCompiledInDomainIsUsedByDefault) {
  const std::string domain(build_info::kFirstPartyDomain);
  ASSERT_FALSE(domain.empty());
  auto m = message(R"(, "severity": "info", "link": {"label": {"en": "a", "nl": "b"}, "url": "https://)" +
                   domain + R"(/x"})");
  EXPECT_TRUE(message_for_ui(v(1, 0, 0), m));
  // The same message is hidden for another domain, which shows that the default argument is what
  // let it through above.
  EXPECT_FALSE(message_for_ui(v(1, 0, 0), m, "another.example"));
}

}  // namespace
}  // namespace qen::manifest::testing
