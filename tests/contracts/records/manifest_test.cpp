/*
 * Checks how a manifest is read from JSON: the values of a full document, which keys may be
 * missing, null or unknown, and the exact wording and order of refusals. Nearly all tests derive
 * their input from kBase by a list of small edits; edited parses the base afresh, applies them in
 * order and writes the result as pretty text. That text goes to deserialize_manifest, either
 * directly when fields are inspected or through error_of when only the outcome counts. Edits
 * address their target by a dotted path that at resolves.
 */
#include "contracts/records/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contracts/json/reader.h"
#include "contracts/json/rfc3339.h"
#include "contracts/json/writer.h"

namespace qen::contracts {
namespace {

using namespace std::chrono_literals;

// 64 lower-case hex digits, the exact length the pattern asks for. It must stay above kBase, which
// is built from it during initialization in order of definition.
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid document with every optional key present, so that a test can remove or null any of them.
// The edits refer to its keys and to index 0 of its arrays, and one test expects schemaVersion to
// be the first member; changing the layout here affects them.
const std::string kBase = R"({
  "schemaVersion": 1,
  "sequence": 7,
  "issuedAt": "2024-05-01T12:00:00Z",
  "expires": "2024-06-01T12:00:00Z",
  "minVersion": "1.0.0",
  "egress": {"allowlist": ["www.example.com", "xn--bcher-kva.example"]},
  "taxonomySets": [{
    "id": "nl-2024",
    "name": "NT 2024",
    "owner": "SBR",
    "year": 2024,
    "entrypointPrefixes": ["http://www.nltaxonomie.nl/nt18/"],
    "requiresSets": ["base"],
    "notice": {"text": "CC BY 4.0", "url": "https://example.com/terms"},
    "zips": [{"url": "https://dl.example.com/NT 2024/Pkg.zip?x=Y", "sha256": ")" +
                          kSha + R"(", "size": 1234}]
  }],
  "messages": [{
    "id": "m-1",
    "severity": "info",
    "text": {"en": "Hello", "nl": "Hallo"},
    "link": {"label": {"en": "More", "nl": "Meer"}, "url": "https://example.com"},
    "minAppVersion": "1.0.0",
    "maxAppVersion": "2.0.0"
  }],
  "telemetry": {"crashReports": false},
  "features": {"validation": true},
  "draft": false
}
)";

// Adds a time of day to a calendar date, so utc(2024, 5, 1, 12h) is noon UTC on 1 May. The sum is
// in nanoseconds, which in 64 bits reach only to the year 2262, so later dates must be built
// another way.
json::UtcTime utc(int y, unsigned m, unsigned d, std::chrono::nanoseconds t) {
  return json::UtcTime::from(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::sys_days(std::chrono::year(y) / m / d).time_since_epoch() + t));
}

// ---- Editing the base document --------------------------------------------------------------------------

json::Value& member(json::Value& v, std::string_view key) {
  // Returns the first member with the key, so with a repeated key the later ones are out of reach.
  for (auto& m : v.members()) {
    if (m.key == key) return m.value;
  }
  // A mistyped path marks the test as failed but does not stop it. The object itself is returned
  // so that the caller still gets a valid reference.
  ADD_FAILURE() << "no member " << key;
  return v;
}

// Walks "a.0.b": object keys and array indices.
json::Value& at(json::Value& root, std::string_view path) {
  // An empty path gives the root. For "taxonomySets.0.id" the steps are the member taxonomySets,
  // then item 0 because that value is an array, then the member id. The kind of the current value
  // decides how a part is read, so "0" on an object would be looked up as a key.
  json::Value* v = &root;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const auto part = path.substr(0, dot);
    if (v->is_array()) {
      v = &v->items().at(std::stoul(std::string(part)));
    } else {
      v = &member(*v, part);
    }
    // The end needs its own case: npos + 1 wraps to 0, and substr(0) would leave the path as it
    // was and never finish the loop.
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  }
  return *v;
}

using Edit = std::function<void(json::Value&)>;

// Replaces an existing value; the new one is given as JSON text. The strings are captured by copy
// because the edit runs later, when edited calls it.
Edit set(std::string path, std::string value) {
  return [=](json::Value& root) { at(root, path) = json::parse(value).value(); };
}
// Appends without looking for an equal key, which is how the tests make documents with a repeated
// key.
Edit add(std::string path, std::string key, std::string value) {
  return [=](json::Value& root) { at(root, path).add(key, json::parse(value).value()); };
}
// Drops all members with the key. A key that is not there is no failure, so a typing error in it
// leaves the document unchanged.
Edit remove(std::string path, std::string key) {
  return [=](json::Value& root) {
    auto& members = at(root, path).members();
    std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
  };
}

// Starts from a fresh tree each time, so edits never carry over from one case to the next. They
// apply in order, and a later path sees the result of earlier edits. The pretty form puts members
// on lines of their own, which the position test relies on.
std::string edited(const std::vector<Edit>& edits) {
  json::Value root = json::parse(kBase).value();
  for (const auto& e : edits) e(root);
  return json::write_pretty(root).value();
}

// Gives the bare refusal text, without the position that message() adds, or a marker that equals
// no refusal. Accepted and refused documents can then share one table.
std::string error_of(const std::string& text) {
  auto r = deserialize_manifest(text);
  return r ? "<accepted>" : r.error().text;
}

// ---- Tests ----------------------------------------------------------------------------------------------

TEST(DeserializeManifest, ReadsTheWholeDocument) {
  auto m = deserialize_manifest(kBase);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->draft, false);
  EXPECT_EQ(m->sequence, 7u);
  EXPECT_EQ(m->issued_at, utc(2024, 5, 1, 12h));
  EXPECT_EQ(m->expires, utc(2024, 6, 1, 12h));
  EXPECT_EQ(m->min_version.str(), "1.0.0");
  ASSERT_EQ(m->egress.allowlist.size(), 2u);
  EXPECT_EQ(m->egress.allowlist[1].str(), "xn--bcher-kva.example");
  // The size is asserted before the first element is taken: ASSERT leaves the test on a mismatch,
  // where EXPECT would go on and index an empty vector.
  ASSERT_EQ(m->taxonomy_sets.size(), 1u);
  const auto& set = m->taxonomy_sets[0];
  EXPECT_EQ(set.id.str(), "nl-2024");
  EXPECT_EQ(set.name, "NT 2024");
  EXPECT_EQ(set.owner, "SBR");
  EXPECT_EQ(set.year, 2024);
  EXPECT_EQ(set.entrypoint_prefixes, std::vector<std::string>{"http://www.nltaxonomie.nl/nt18/"});
  ASSERT_EQ(set.requires_sets.size(), 1u);
  EXPECT_EQ(set.requires_sets[0].str(), "base");
  ASSERT_TRUE(set.notice);
  EXPECT_EQ(set.notice->text, "CC BY 4.0");
  EXPECT_EQ(set.notice->url->str(), "https://example.com/terms");
  ASSERT_EQ(set.zips.size(), 1u);
  EXPECT_EQ(set.zips[0].sha256.str(), kSha);
  EXPECT_EQ(set.zips[0].size, 1234u);
  // The URL is kept as written: the space and the capitals after the host are neither encoded nor
  // folded.
  EXPECT_EQ(set.zips[0].url.str(), "https://dl.example.com/NT 2024/Pkg.zip?x=Y");
  ASSERT_EQ(m->messages.size(), 1u);
  const auto& msg = m->messages[0];
  EXPECT_EQ(msg.id.str(), "m-1");
  EXPECT_EQ(msg.severity, "info");
  EXPECT_EQ(msg.text, (LocalizedText{"Hello", "Hallo"}));
  ASSERT_TRUE(msg.link);
  EXPECT_EQ(msg.link->label, (LocalizedText{"More", "Meer"}));
  EXPECT_EQ(msg.link->url.str(), "https://example.com");
  EXPECT_EQ(msg.min_app_version->str(), "1.0.0");
  EXPECT_EQ(msg.max_app_version->str(), "2.0.0");
  EXPECT_EQ(m->telemetry->crash_reports, false);
  EXPECT_EQ(m->features->validation, true);
}

TEST(DeserializeManifest, UnknownKeysAtEveryLevelAreIgnored) {
  // Each inner list is one document with all its edits applied. The added values only have to be
  // valid JSON: "Sequence" may hold -1 although "sequence" refuses it, and the object under
  // "future" may nest freely.
  const std::vector<std::vector<Edit>> cases{
      {add("", "future", R"({"deep":[1,{"x":null}]})")},
      {add("", "list", "[1,2,3]"), add("", "n", "-1.5e300")},
      {add("egress", "denylist", R"(["x"])")},
      {add("taxonomySets.0", "extra", "1")},
      {add("taxonomySets.0.zips.0", "md5", R"("abc")")},
      {add("taxonomySets.0.notice", "lang", "null")},
      {add("messages.0", "priority", "3")},
      {add("messages.0.link", "target", R"("_blank")")},
      {add("messages.0.text", "de", R"("Hallo")")},
      {add("telemetry", "usage", "true")},
      {add("features", "beta", "{}")},
      // A key differing from a known key only in case is unknown, and ignored.
      {add("", "Sequence", "-1")},
  };
  for (const auto& edits : cases) EXPECT_EQ(error_of(edited(edits)), "<accepted>") << edited(edits);
}

TEST(DeserializeManifest, OptionalKeysMayBeNullOrAbsent) {
  // The two results are compared as whole manifests, so null must leave no trace that tells it
  // from a missing key.
  for (const char* key : {"draft", "features", "telemetry"}) {
    auto null_value = deserialize_manifest(edited({set(key, "null")}));
    ASSERT_TRUE(null_value) << key << ": " << null_value.error().message();
    auto absent = deserialize_manifest(edited({remove("", key)}));
    ASSERT_TRUE(absent) << key;
    EXPECT_EQ(*null_value, *absent) << key;
  }
  // The same rule for optional keys deeper in the document. The notice itself is set to null
  // separately, since its url could not be edited afterwards.
  auto m = deserialize_manifest(
      edited({set("messages.0.link", "null"), set("messages.0.minAppVersion", "null"),
              set("messages.0.maxAppVersion", "null"), set("taxonomySets.0.notice.url", "null"),
              set("telemetry.crashReports", "null"), set("features.validation", "null")}));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->messages[0].link);
  EXPECT_FALSE(m->messages[0].min_app_version);
  EXPECT_FALSE(m->messages[0].max_app_version);
  EXPECT_FALSE(m->taxonomy_sets[0].notice->url);
  EXPECT_FALSE(m->telemetry->crash_reports);
  EXPECT_FALSE(m->features->validation);
  EXPECT_FALSE(deserialize_manifest(edited({set("taxonomySets.0.notice", "null")}))->taxonomy_sets[0].notice);
}

TEST(DeserializeManifest, MessagesAbsentIsEmptyButNullIsRefused) {
  // Unlike the optional keys above, messages does not treat null as absent: a missing key gives an
  // empty list, but null fails the check for a sequence.
  auto absent = deserialize_manifest(edited({remove("", "messages")}));
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->messages.empty());
  auto empty = deserialize_manifest(edited({set("messages", "[]")}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_EQ(error_of(edited({set("messages", "null")})), "invalid type: null, expected a sequence");
}

TEST(DeserializeManifest, NumbersAndTheirRanges) {
  // The largest u64 must arrive exactly; one more is refused in the table below.
  auto largest = deserialize_manifest(edited({set("sequence", "18446744073709551615")}));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->sequence, 18446744073709551615ull);
  EXPECT_EQ(deserialize_manifest(edited({set("sequence", "0")}))->sequence, 0u);
  EXPECT_EQ(deserialize_manifest(edited({set("taxonomySets.0.year", "-5")}))->taxonomy_sets[0].year, -5);
  EXPECT_EQ(
      deserialize_manifest(edited({set("taxonomySets.0.zips.0.size", "1")}))->taxonomy_sets[0].zips[0].size,
      1u);

  // The wording shows how a number was read. 1e2 is whole but written with an exponent, so it
  // counts as floating point. 18446744073709551616 is one above the u64 range and becomes floating
  // point too, giving a type error. 9223372036854775808 is one above the i64 range but still fits
  // u64, so for year it remains an integer and fails on its value. A size of -1 fails as a u64
  // before the nonzero rule is reached.
  const std::vector<std::pair<Edit, std::string>> cases{
      {set("sequence", "-1"), "invalid value: integer `-1`, expected u64"},
      {set("sequence", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {set("sequence", "1e2"), "invalid type: floating point `100.0`, expected u64"},
      {set("sequence", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {set("sequence", "\"7\""), "invalid type: string \"7\", expected u64"},
      {set("taxonomySets.0.zips.0.size", "0"), "invalid value: integer `0`, expected a nonzero u64"},
      {set("taxonomySets.0.zips.0.size", "-1"), "invalid value: integer `-1`, expected u64"},
      {set("taxonomySets.0.year", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {set("taxonomySets.0.year", "2024.0"), "invalid type: floating point `2024.0`, expected i64"},
      {set("schemaVersion", "2"), "invalid value"},
      {set("schemaVersion", "1.0"), "invalid type: floating point `1.0`, expected i64"},
      {set("draft", "0"), "invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& [edit, error] : cases) EXPECT_EQ(error_of(edited({edit})), error) << edited({edit});
}

TEST(DeserializeManifest, MissingRepeatedAndMistypedKeys) {
  const std::string base_compact = json::write_compact(json::parse(kBase).value()).value();
  // When two keys are missing, the one named follows a fixed order and not the order of the text:
  // kBase writes url before sha256, yet sha256 is reported. Keys are compared with their case, so
  // adding "Sequence" does not make up for the removed "sequence".
  const std::vector<std::pair<std::string, std::string>> cases{
      {edited({remove("", "egress"), remove("", "taxonomySets")}), "missing field `egress`"},
      {edited({remove("", "sequence"), add("", "Sequence", "7")}), "missing field `sequence`"},
      {edited({remove("taxonomySets.0", "requiresSets")}), "missing field `requiresSets`"},
      {edited({remove("taxonomySets.0", "name"), remove("taxonomySets.0", "zips")}), "missing field `name`"},
      {edited({remove("taxonomySets.0.zips.0", "url"), remove("taxonomySets.0.zips.0", "sha256")}),
       "missing field `sha256`"},
      {edited({remove("messages.0", "severity"), remove("messages.0", "id")}), "missing field `id`"},
      {edited({remove("messages.0.link", "url")}), "missing field `url`"},
      {edited({remove("messages.0.text", "en")}), "missing field `en`"},
      {edited({remove("taxonomySets.0.notice", "text")}), "missing field `text`"},
      {edited({set("egress", "{}")}), "missing field `allowlist`"},
      {edited({add("", "sequence", "7")}), "duplicate field `sequence`"},
      {edited({add("taxonomySets.0.zips.0", "size", "1234")}), "duplicate field `size`"},
      {edited({add("messages.0.text", "nl", R"("Hallo")")}), "duplicate field `nl`"},
      {edited({set("egress", R"("x")")}), "invalid type: string \"x\", expected struct Egress"},
      {edited({set("egress", "null")}), "invalid type: null, expected struct Egress"},
      {edited({set("features", "true")}), "invalid type: boolean `true`, expected struct Features"},
      {edited({set("telemetry", "[]")}), "invalid type: sequence, expected struct Telemetry"},
      {edited({set("taxonomySets.0", "1")}), "invalid type: integer `1`, expected struct TaxonomySet"},
      {edited({set("taxonomySets.0.zips.0", R"("z")")}),
       "invalid type: string \"z\", expected struct TaxonomyZip"},
      {edited({set("taxonomySets.0.notice", "5")}),
       "invalid type: integer `5`, expected struct SourceNotice"},
      {edited({set("messages.0", "null")}), "invalid type: null, expected struct Message"},
      {edited({set("messages.0.link", "[]")}), "invalid type: sequence, expected struct MessageLink"},
      {edited({set("messages.0.text", R"("Hello")")}),
       "invalid type: string \"Hello\", expected struct LocalizedText"},
      {"[]", "invalid type: sequence, expected struct Manifest"},
      {"\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest"},
      {edited({set("taxonomySets.0.entrypointPrefixes", R"(["a",1])")}),
       "invalid type: integer `1`, expected a string"},
      {base_compact + " \t\r\n", "<accepted>"},
      {base_compact + " x", error_of(base_compact + " x")},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
  // The table row for a trailing x takes its expected text from the reader itself, so the refusal
  // as such is established here. White space after the document is allowed; a second value is not.
  EXPECT_NE(error_of(base_compact + " x"), "<accepted>");
  EXPECT_NE(error_of(base_compact + "{}"), "<accepted>");
}

TEST(DeserializeManifest, TheFirstFailureInDocumentOrderWins) {
  // The same two bad values in both orders: whichever comes first in the text is reported.
  EXPECT_EQ(error_of(R"({"schemaVersion":2,"sequence":-1})"), "invalid value");
  EXPECT_EQ(error_of(R"({"sequence":-1,"schemaVersion":2})"), "invalid value: integer `-1`, expected u64");
  // A repeated key is refused where it occurs, before a bad value after it.
  EXPECT_EQ(error_of(R"({"draft":true,"draft":true,"schemaVersion":2})"), "duplicate field `draft`");
  // A value failure comes before any missing key.
  EXPECT_EQ(error_of(R"({"taxonomySets":[{"zips":[{"size":0}]}]})"),
            "invalid value: integer `0`, expected a nonzero u64");
  // With a valid size the missing keys come to light, innermost object first. The zip ends before
  // the taxonomy set does, so its sha256 is named although the set also lacks its id.
  EXPECT_EQ(error_of(R"({"taxonomySets":[{"zips":[{"size":1}]}]})"), "missing field `sha256`");
}

TEST(DeserializeManifest, PatternsAndDateTimes) {
  const std::string url_pattern = "doesn't match pattern \"^https://[a-z0-9.-]+(:[0-9]+)?/\"";
  const std::string host_pattern =
      "doesn't match pattern \"^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+([a-z]{2,63}|xn--[a-z0-9-]{1,59})$\"";
  // Each row breaks one rule or sits just inside it. substr(1) leaves 63 of the 64 hex digits,
  // "localhost" has no dot, "example.com." ends in one, and ":/x" has a colon without digits.
  // Severity has no fixed list of words, so "critical" is accepted.
  const std::vector<std::pair<Edit, std::string>> cases{
      {set("taxonomySets.0.zips.0.url", R"("https://DL.example.com/a.zip")"), url_pattern},
      {set("taxonomySets.0.zips.0.url", R"("https://dl.example.com")"), url_pattern},
      {set("taxonomySets.0.zips.0.url", R"("http://dl.example.com/a.zip")"), url_pattern},
      {set("taxonomySets.0.zips.0.url", R"("https://dl.example.com:443/A B.zip")"), "<accepted>"},
      {set("taxonomySets.0.zips.0.sha256", "\"" + kSha.substr(1) + "\""),
       "doesn't match pattern \"^[0-9a-f]{64}$\""},
      {set("taxonomySets.0.id", R"("-nl")"), "doesn't match pattern \"^[a-z0-9][a-z0-9-]*$\""},
      {set("taxonomySets.0.requiresSets", R"(["ok","Not"])"),
       "doesn't match pattern \"^[a-z0-9][a-z0-9-]*$\""},
      {set("taxonomySets.0.requiresSets", "[]"), "<accepted>"},
      {set("egress.allowlist", R"(["localhost"])"), host_pattern},
      {set("egress.allowlist", R"(["example.com."])"), host_pattern},
      {set("egress.allowlist", "[]"), "<accepted>"},
      {set("messages.0.link.url", R"("https://example.com:/x")"),
       "doesn't match pattern \"^https://[a-z0-9.-]+(:[0-9]+)?(/|$)\""},
      {set("messages.0.id", R"("m 1")"), "doesn't match pattern \"^[A-Za-z0-9._-]+$\""},
      {set("messages.0.minAppVersion", R"("1.0")"),
       "doesn't match pattern \"^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$\""},
      {set("messages.0.severity", R"("critical")"), "<accepted>"},
      {set("minVersion", R"("v1.0.0")"),
       "doesn't match pattern \"^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$\""},
      {set("expires", R"("2024-06-01T12:00:00")"),
       error_of(edited({set("expires", R"("2024-06-01T12:00:00")")}))},
      {set("expires", "1717243200"), "invalid type: integer `1717243200`, expected a string"},
  };
  for (const auto& [edit, error] : cases) EXPECT_EQ(error_of(edited({edit})), error) << edited({edit});
  // The table compares the date-time without an offset only with the reader's own answer, so this
  // line makes sure that it is refused. A date without a time is refused as well.
  EXPECT_NE(error_of(edited({set("expires", R"("2024-06-01T12:00:00")")})), "<accepted>");
  EXPECT_NE(error_of(edited({set("issuedAt", R"("2024-06-01")")})), "<accepted>");

  // Offsets are converted to UTC: 12:00 at +02:00 is 10:00, and 00:30 at -01:30 is 02:00. The nine
  // fractional digits must survive down to the nanosecond.
  auto offset = deserialize_manifest(edited({set("expires", R"("2024-06-01T12:00:00+02:00")"),
                                             set("issuedAt", R"("2024-05-01T00:30:00.123456789-01:30")")}));
  ASSERT_TRUE(offset) << offset.error().message();
  EXPECT_EQ(offset->expires, utc(2024, 6, 1, 10h));
  EXPECT_EQ(offset->issued_at, utc(2024, 5, 1, 2h + 0min + 123456789ns));

  // A document that never really expires is still a valid document.
  auto far = deserialize_manifest(edited({set("expires", R"("9999-12-31T23:59:59Z")")}));
  ASSERT_TRUE(far) << far.error().message();
  // Built in whole seconds because utc would overflow for the year 9999. 86399 seconds is
  // 23:59:59, one second short of a day.
  EXPECT_EQ(far->expires, json::UtcTime(std::chrono::sys_days(std::chrono::year(9999) / 12 / 31) + 86399s));
  EXPECT_GT(far->expires, offset->expires);
}

TEST(DeserializeManifest, RefusalsCarryThePosition) {
  auto r = deserialize_manifest(edited({set("schemaVersion", "2")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid value");
  EXPECT_TRUE(r.error().message().starts_with("invalid value at line 2 column")) << r.error().message();
  // A syntax error carries its position too: the missing value is on the second line.
  auto syntax = deserialize_manifest("{\n\"sequence\": }");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message().find("line 2"), std::string::npos) << syntax.error().message();
}

}  // namespace
}  // namespace qen::contracts
