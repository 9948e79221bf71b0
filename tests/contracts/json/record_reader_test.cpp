/*
 * Tests the reader that maps a JSON object onto a C++ struct. Members are declared in a chain of
 * calls on a RecordReader, and finish() returns success or the error. The table sends each input
 * through read_sample under three rule sets, which differ in the order keys are visited and in how
 * unknown and repeated keys are treated. The single tests after it cover positions, defaulted and
 * custom members, and records without members.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "contracts/json/reader.h"

namespace qen::json::test {

// A checked text of the kind the contracts use: only lower-case letters.
struct LowerError {
  // The reader uses this text unchanged as the text of its own error, as the table case with "G"
  // shows.
  std::string text;
};
class Lower {
 public:
  // The only way to get a Lower from a string, since the constructor is private, so an existing
  // object has passed the check. The empty string passes, because the loop finds nothing to
  // refuse.
  static std::expected<Lower, LowerError> check(std::string s) {
    for (char c : s)
      if (c < 'a' || c > 'z') return std::unexpected(LowerError{"doesn't match pattern \"^[a-z]*$\""});
    return Lower(std::move(s));
  }
  const std::string& str() const { return s_; }

 private:
  explicit Lower(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

struct Inner {
  std::string name;
};

// The reader for items of type Inner inside a list. The type_identity argument picks the overload,
// because a return type alone can't. The rules are fixed to the strict ones here, so an unknown
// key in an item is refused even when the surrounding Sample is read with the lenient rules.
std::expected<Inner, ReadError> read_json(const Value& v, std::type_identity<Inner>) {
  Inner r;
  auto done = RecordReader(v, "Inner", strict_document_rules).required("name", r.name).finish();
  if (!done) return std::unexpected(done.error());
  return r;
}

// Three required members and one optional, declared in alphabetical order.
struct Sample {
  std::string alpha;
  std::optional<std::uint64_t> beta;
  std::optional<Lower> gamma;  // required, stored in an optional because Lower has no default
  std::vector<Inner> items;
};

// Reads a Sample under the given rules. The order of the calls matters: it is the order in which
// names are listed in "unknown field" texts and in which missing members are looked for. On
// failure the partly filled struct is dropped and just the error leaves.
std::expected<Sample, ReadError> read_sample(const Value& v, const RecordRules& rules) {
  Sample s;
  auto done = RecordReader(v, "Sample", rules)
                  .required("alpha", s.alpha)
                  .optional("beta", s.beta)
                  .required("gamma", s.gamma)
                  .required("items", s.items)
                  .finish();
  // The error type is the same but the value type isn't, so the error has to be wrapped again.
  if (!done) return std::unexpected(done.error());
  return s;
}

// Reduces a whole run to one string for the table. The "parse: " prefix sets a broken test input
// apart from a refusal by the reader.
std::string outcome(std::string_view text, const RecordRules& rules) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().text;
  auto s = read_sample(*v, rules);
  return s ? "ok" : s.error().text;
}

// One input with the result expected under each rule set, "ok" for success. Where the three
// columns differ, the rule sets differ.
struct Case {
  const char* json;
  const char* sorted;    // ipc_rules
  const char* document;  // strict_document_rules
  const char* lenient;   // lenient_document_rules
};

constexpr const char* ok = "ok";

class SampleRecord : public ::testing::TestWithParam<Case> {};

TEST_P(SampleRecord, FailureTextsUnderEachRuleSet) {
  // Each call parses the text again, so the three runs share no state, and EXPECT reports all the
  // columns that are wrong in one go.
  const auto& c = GetParam();
  EXPECT_EQ(outcome(c.json, ipc_rules), c.sorted) << c.json;
  EXPECT_EQ(outcome(c.json, strict_document_rules), c.document) << c.json;
  EXPECT_EQ(outcome(c.json, lenient_document_rules), c.lenient) << c.json;
}

// Repeated keys show the difference best. With alpha as "a" and then 5, the sorted form sees just
// the 5 and reports its type, while the document forms read "a", meet the key again and report the
// duplicate without looking at the 5. With 5 first, the documents already fail on its type. A
// repeated unknown key is no duplicate: the lenient rules skip both. No name function is given, so
// the tests are numbered by row, and inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleRecord,
    ::testing::Values(
        Case{R"({"alpha":"a","gamma":"g","items":[]})", ok, ok, ok},
        Case{R"({"items":[{"name":"n"}],"gamma":"g","beta":null,"alpha":""})", ok, ok, ok},
        // Unknown keys: refused where they are reached, skipped by the lenient rules.
        Case{R"({"alpha":"a","gamma":"g","items":[],"extra":{}})",
             "unknown field `extra`, expected one of `alpha`, `beta`, `gamma`, `items`",
             "unknown field `extra`, expected one of `alpha`, `beta`, `gamma`, `items`", ok},
        // An unknown key is reported before any missing key.
        Case{R"({"alphax":"a"})", "unknown field `alphax`, expected one of `alpha`, `beta`, `gamma`, `items`",
             "unknown field `alphax`, expected one of `alpha`, `beta`, `gamma`, `items`",
             "missing field `alpha`"},
        // Missing keys come after every present member was read, the first in declaration order.
        Case{R"({})", "missing field `alpha`", "missing field `alpha`", "missing field `alpha`"},
        Case{R"({"items":[],"alpha":"a"})", "missing field `gamma`", "missing field `gamma`",
             "missing field `gamma`"},
        Case{R"({"beta":true})", "invalid type: boolean `true`, expected u64",
             "invalid type: boolean `true`, expected u64", "invalid type: boolean `true`, expected u64"},
        // Visiting order: sorted keys put `alpha` first; the document order meets `zeta` first.
        Case{R"({"zeta":1,"alpha":5})", "invalid type: integer `5`, expected a string",
             "unknown field `zeta`, expected one of `alpha`, `beta`, `gamma`, `items`",
             "invalid type: integer `5`, expected a string"},
        // Repeated keys: the parsed-value form keeps the last; documents refuse a repeated known key
        // before reading its second value.
        Case{R"({"alpha":5,"alpha":"a","gamma":"g","items":[]})", ok,
             "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
        Case{R"({"alpha":"a","alpha":5,"gamma":"g","items":[]})",
             "invalid type: integer `5`, expected a string", "duplicate field `alpha`",
             "duplicate field `alpha`"},
        Case{R"({"alpha":"a","alpha":"a","gamma":"g","items":[]})", ok, "duplicate field `alpha`",
             "duplicate field `alpha`"},
        Case{R"({"alpha":"a","gamma":"g","items":[],"x":1,"x":2})",
             "unknown field `x`, expected one of `alpha`, `beta`, `gamma`, `items`",
             "unknown field `x`, expected one of `alpha`, `beta`, `gamma`, `items`", ok},
        // Null: none for an optional, a wrong type for a required member.
        Case{R"({"alpha":null})", "invalid type: null, expected a string",
             "invalid type: null, expected a string", "invalid type: null, expected a string"},
        Case{R"({"alpha":"a","gamma":null,"items":[]})", "invalid type: null, expected a string",
             "invalid type: null, expected a string", "invalid type: null, expected a string"},
        // Checked text failure and nested records.
        Case{R"({"alpha":"a","gamma":"G","items":[]})", "doesn't match pattern \"^[a-z]*$\"",
             "doesn't match pattern \"^[a-z]*$\"", "doesn't match pattern \"^[a-z]*$\""},
        Case{R"({"alpha":"a","gamma":"g","items":[{"name":"n"},5]})",
             "invalid type: integer `5`, expected struct Inner",
             "invalid type: integer `5`, expected struct Inner",
             "invalid type: integer `5`, expected struct Inner"},
        Case{R"({"alpha":"a","gamma":"g","items":[{"name":"n","more":1}]})",
             "unknown field `more`, expected `name`", "unknown field `more`, expected `name`",
             "unknown field `more`, expected `name`"},
        Case{R"({"alpha":"a","gamma":"g","items":[{}]})", "missing field `name`", "missing field `name`",
             "missing field `name`"},
        // Not an object at all.
        Case{R"("alpha")", R"(invalid type: string "alpha", expected struct Sample)",
             R"(invalid type: string "alpha", expected struct Sample)",
             R"(invalid type: string "alpha", expected struct Sample)"},
        Case{R"(["a",1,"g",[]])", "invalid type: sequence, expected struct Sample",
             "invalid type: sequence, expected struct Sample",
             "invalid type: sequence, expected struct Sample"},
        Case{"null", "invalid type: null, expected struct Sample",
             "invalid type: null, expected struct Sample", "invalid type: null, expected struct Sample"},
        Case{"1.5", "invalid type: floating point `1.5`, expected struct Sample",
             "invalid type: floating point `1.5`, expected struct Sample",
             "invalid type: floating point `1.5`, expected struct Sample"}));

TEST(RecordReader, ReadsTheValues) {
  auto v = parse(R"({"alpha":"a","beta":7,"gamma":"g","items":[{"name":"x"},{"name":"y"}]})");
  ASSERT_TRUE(v);
  auto s = read_sample(*v, ipc_rules);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->alpha, "a");
  // Comparing the optional itself means that an absent beta fails the check instead of being
  // dereferenced.
  EXPECT_EQ(s->beta, 7u);
  EXPECT_EQ(s->gamma->str(), "g");
  // Must be an ASSERT, because the next line reads index 1.
  ASSERT_EQ(s->items.size(), 2u);
  EXPECT_EQ(s->items[1].name, "y");
}

TEST(RecordReader, DocumentErrorsCarryPositions) {
  // The second alpha has the wrong type as well, but the duplicate wins. Column 7 is the end of
  // the repeated key, five letters and two quotes, not the end of its value.
  auto v = parse("{\n\"alpha\": \"a\",\n\"alpha\": 1}");
  ASSERT_TRUE(v);
  auto s = read_sample(*v, lenient_document_rules);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "duplicate field `alpha` at line 3 column 7");
  auto m = parse("{\"alpha\": \"a\"\n}");
  EXPECT_EQ(read_sample(*m, strict_document_rules).error().message(),
            "missing field `gamma` at line 2 column 1");
}

TEST(RecordReader, UnknownKeyListsForOneAndTwoKeys) {
  auto v = parse(R"({"x":1})");
  std::string a;
  // The required "a" is missing too, yet the unknown key is reported. The names in the text come
  // from the declared members, so the wording changes with their number.
  EXPECT_EQ(RecordReader(*v, "One", ipc_rules).required("a", a).finish().error().text,
            "unknown field `x`, expected `a`");
  std::string b;
  EXPECT_EQ(RecordReader(*v, "Two", ipc_rules).required("a", a).required("b", b).finish().error().text,
            "unknown field `x`, expected `a` or `b`");
}

// A defaulted member may be left out, and the variable then keeps the value it had before the
// call, so it must be set beforehand. Unlike an optional member, it doesn't take null to mean
// absent.
TEST(RecordReader, DefaultedMembersRefuseNull) {
  std::vector<std::string> list{"default"};
  auto absent = parse(R"({})");
  ASSERT_TRUE(RecordReader(*absent, "D", lenient_document_rules).defaulted("list", list).finish());
  EXPECT_EQ(list, std::vector<std::string>{"default"});
  auto null = parse(R"({"list":null})");
  EXPECT_EQ(RecordReader(*null, "D", lenient_document_rules).defaulted("list", list).finish().error().text,
            "invalid type: null, expected a sequence");
}

// A custom member hands the value to a callback, which returns nullopt to accept it or an error to
// refuse it. Presence only decides whether the key may be missing.
TEST(RecordReader, CustomMembersSeeTheRawValue) {
  auto v = parse(R"({"any":[1,{"k":null}],"n":null})");
  Value seen;
  bool n_called = false;
  auto done =
      RecordReader(*v, "C", strict_document_rules)
          .custom("any", Presence::required,
                  [&](const Value& x) -> std::optional<ReadError> {
                    // Assigned to a variable outside the chain, so it can be examined after
                    // finish().
                    seen = x;
                    return std::nullopt;
                  })
          .custom("n", Presence::optional,
                  [&](const Value& x) -> std::optional<ReadError> {
                    // The flag becomes true only if the callback ran and was given null. So null
                    // reaches an optional custom member, and the callback has to deal with it.
                    n_called = x.is_null();
                    return std::nullopt;
                  })
          .custom("missing", Presence::optional,
                  [&](const Value&) -> std::optional<ReadError> { return custom_error("not reached"); })
          .finish();
  // This also proves that the callback for "missing" was not called: it returns an error, which
  // would have made the chain fail.
  ASSERT_TRUE(done);
  EXPECT_TRUE(seen.is_array());
  EXPECT_TRUE(n_called);
}

// The same two unknown keys give different errors: the sorted order meets `a` first, the document
// order `b`. The lenient rules skip unknown keys, so there a non-empty object passes too.
TEST(EmptyRecord, AcceptsOnlyTheEmptyObject) {
  EXPECT_TRUE(read_empty_record(*parse("{}"), "Empty", ipc_rules));
  EXPECT_EQ(read_empty_record(*parse(R"({"b":1,"a":2})"), "Empty", ipc_rules).error().text,
            "unknown field `a`, there are no fields");
  EXPECT_EQ(read_empty_record(*parse(R"({"b":1,"a":2})"), "Empty", strict_document_rules).error().text,
            "unknown field `b`, there are no fields");
  EXPECT_TRUE(read_empty_record(*parse(R"({"b":1})"), "Empty", lenient_document_rules));
  EXPECT_EQ(read_empty_record(*parse("null"), "Empty", ipc_rules).error().text,
            "invalid type: null, expected struct Empty");
}

}  // namespace qen::json::test
