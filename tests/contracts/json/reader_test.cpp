/*
 * Checks the typed layer that turns parsed JSON values into C++ values, and above all the exact
 * wording of its errors. The first tests cover the parts that messages are built from, namely
 * float text, the description of what was found and the list of expected names. Later ones run the
 * scalar, enum and list readers, which put those parts together. The texts are compared in full,
 * so a change of wording in a shared part breaks tests in several places.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "contracts/json/reader.h"

namespace qen::json {
namespace {

// Returns null when the text doesn't parse, so the caller can go on while the failure is already
// recorded. ASSERT can't be used here because it needs a function that returns void.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(FloatText, ShortestRoundTripWithDecimalPointOrExponent) {
  struct Case {
    double d;
    const char* text;
  };
  // A whole number keeps ".0" so that it still reads as a float. The neighbouring cases mark where
  // the form switches: 1e15 is written out in full but 1e16 gets an exponent, and 0.0001 is
  // written out but 0.00001 becomes 1e-5.
  const Case cases[] = {
      {1.5, "1.5"},
      {5.0, "5.0"},
      {-5.0, "-5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e20, "1e20"},
      {1.5e20, "1.5e20"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.d), c.text) << c.text;
}

TEST(UnexpectedText, NamesWhatWasFound) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"1e20", "floating point `1e20`"},
      {"-0", "floating point `-0.0`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\\c\nd\te")", R"(string "a\"b\\c\nd\te")"},
      {R"("\u0001")", R"(string "\u{1}")"},
      {R"("é")", "string \"\xc3\xa9\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(unexpected_text(parsed(c.json)), c.text) << c.json;
}

TEST(TypedReaders, WrongTypesAndRangesGiveTheFixedTexts) {
  // Turns success into "ok", so an input that is wrongly accepted shows up as a readable text
  // mismatch instead of an access to a missing error.
  auto err = [](auto r) { return r ? std::string("ok") : r.error().text; };
  EXPECT_EQ(err(read_string(parsed("null"))), "invalid type: null, expected a string");
  EXPECT_EQ(err(read_string(parsed("5"))), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(err(read_bool(parsed("\"true\""))), R"(invalid type: string "true", expected a boolean)");
  // "Invalid value" means an integer outside the target's range, "invalid type" any other kind.
  // 1.0 and 1e3 count as the wrong type although they are whole, because the parser made them
  // floating. So does 2^64, which is too large for either integer kind.
  EXPECT_EQ(err(read_u64(parsed("-1"))), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(err(read_u64(parsed("1.0"))), "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(err(read_u64(parsed("1e3"))), "invalid type: floating point `1000.0`, expected u64");
  EXPECT_EQ(err(read_u64(parsed("18446744073709551616"))),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(err(read_u64(parsed("[]"))), "invalid type: sequence, expected u64");
  EXPECT_EQ(err(read_u32(parsed("4294967296"))), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(err(read_i64(parsed("9223372036854775808"))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(err(read_i64(parsed("1.0"))), "invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(err(read_f64(parsed("\"1\""))), R"(invalid type: string "1", expected f64)");
  EXPECT_EQ(err(read_f64(parsed("{}"))), "invalid type: map, expected f64");

  // The extreme values themselves are accepted. The signed reader also takes an unsigned 7, and
  // the f64 reader takes integers of either sign, so 800 needs no decimal point.
  EXPECT_EQ(*read_u64(parsed("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(*read_u32(parsed("4294967295")), 4294967295u);
  EXPECT_EQ(*read_i64(parsed("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*read_i64(parsed("7")), 7);
  EXPECT_EQ(*read_f64(parsed("800")), 800.0);
  EXPECT_EQ(*read_f64(parsed("-3")), -3.0);
  EXPECT_EQ(*read_f64(parsed("799.5")), 799.5);
}

TEST(TypedReaders, ErrorsCarryThePositionOfTheValue) {
  auto v = parsed("[\n  true]");
  auto r = read_string(v.items()[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().position.line, 2u);
  // Column 6 is the end of the value: two blanks plus the four letters of "true".
  EXPECT_EQ(r.error().message(), "invalid type: boolean `true`, expected a string at line 2 column 6");
}

TEST(ExpectedNames, OneTwoAndMany) {
  const std::array<std::string_view, 1> one{"a"};
  const std::array<std::string_view, 2> two{"a", "b"};
  const std::array<std::string_view, 3> three{"a", "b", "c"};
  EXPECT_EQ(expected_names(one), "`a`");
  EXPECT_EQ(expected_names(two), "`a` or `b`");
  EXPECT_EQ(expected_names(three), "one of `a`, `b`, `c`");
  // An empty list gets its own wording, since "expected" followed by nothing would make no sense.
  EXPECT_EQ(unknown_field("x", {}).text, "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant("x", {}).text, "unknown variant `x`, there are no variants");
}

// The values run from 0 without gaps and match the spellings below by position, so Always (1) is
// "always". Reordering one list without the other would swap meanings silently.
enum class Decision : std::uint8_t { Once, Always, Cancel };

}  // namespace

// A specialization can't be placed in the unnamed namespace, which is why that one is closed above
// and opened again below. It also has to come before the first use with Decision.
template <>
struct EnumSpellings<Decision> {
  static constexpr std::array<std::string_view, 3> names{"once", "always", "cancel"};
};

namespace {

TEST(Enums, SpellingsAndVariantErrors) {
  EXPECT_EQ(spelling(Decision::Always), "always");
  EXPECT_EQ(from_spelling<Decision>("cancel"), Decision::Cancel);
  // Spellings are matched exactly. Neither letter case nor, as a check further down shows, a
  // leading blank is forgiven.
  EXPECT_EQ(from_spelling<Decision>("Cancel"), std::nullopt);

  EXPECT_EQ(*read_enum<Decision>(parsed(R"("once")"), ipc_rules), Decision::Once);
  EXPECT_EQ(read_enum<Decision>(parsed(R"("Once")"), ipc_rules).error().text,
            "unknown variant `Once`, expected one of `once`, `always`, `cancel`");
  EXPECT_EQ(read_enum<Decision>(parsed(R"(" once")"), ipc_rules).error().text,
            "unknown variant ` once`, expected one of `once`, `always`, `cancel`");
  // Another JSON type: the parsed-value form names "string or map", the document form the tag.
  EXPECT_EQ(read_enum<Decision>(parsed("5"), ipc_rules).error().text,
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(read_enum<Decision>(parsed("null"), ipc_rules).error().text,
            "invalid type: null, expected string or map");
  EXPECT_EQ(read_enum<Decision>(parsed("[]"), strict_document_rules).error().text,
            "invalid type: sequence, expected variant identifier");
}

// An enum may also be written as an object whose one key is the spelling and whose value is null.
// With no key or with two there is no single choice to read, and both give the same text.
TEST(Enums, SingleKeyObjectForm) {
  EXPECT_EQ(*read_enum<Decision>(parsed(R"({"always": null})"), ipc_rules), Decision::Always);
  EXPECT_EQ(read_enum<Decision>(parsed(R"({"always": 1})"), ipc_rules).error().text,
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(read_enum<Decision>(parsed(R"({"once": null, "always": null})"), ipc_rules).error().text,
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_enum<Decision>(parsed(R"({})"), ipc_rules).error().text,
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_enum<Decision>(parsed(R"({"never": null})"), ipc_rules).error().text,
            "unknown variant `never`, expected one of `once`, `always`, `cancel`");
}

TEST(GenericReaders, ListsReadEveryElementAndStopAtTheFirstFailure) {
  auto ok = read_value<std::vector<std::string>>(parsed(R"(["a", "b"])"));
  ASSERT_TRUE(ok);
  // The outer parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b"}));
  // The null at index 2 would fail too, but reading has already stopped at index 1, so only the
  // integer is reported.
  EXPECT_EQ(read_value<std::vector<std::string>>(parsed(R"(["a", 1, null])")).error().text,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_value<std::vector<std::string>>(parsed(R"("a")")).error().text,
            R"(invalid type: string "a", expected a sequence)");
  EXPECT_TRUE(read_value<std::vector<std::uint64_t>>(parsed("[]")));
}

TEST(GenericReaders, ReadTextParsesThenReads) {
  auto ok = read_text<std::vector<Decision>>(R"(["once","cancel"])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  auto bad = read_text<std::vector<Decision>>("[\"once\",\n\"later\"]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown variant `later`, expected one of `once`, `always`, `cancel` at line 2 column 7");
  // The list itself would read well. The refusal comes from the parse step, whose error read_text
  // passes on.
  EXPECT_EQ(read_text<std::vector<Decision>>("[] x").error().text, "trailing characters");
}

}  // namespace
}  // namespace qen::json
