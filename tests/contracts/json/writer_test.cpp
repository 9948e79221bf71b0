/*
 * Builds JSON value trees by hand or through ObjectBuilder and compares the writer's compact and
 * pretty text byte for byte. Results are dereferenced where writing must succeed and tested for
 * failure where a string is not valid UTF-8. Two tests also go through parse, so a change to
 * number or member handling in the reader can fail here too. The last tests give a local struct
 * and enum their JSON form, which to_value then applies to single values and to elements of a
 * vector.
 */
#include <gtest/gtest.h>

#include <set>

#include "contracts/json/reader.h"
#include "contracts/json/writer.h"

namespace qen::json {
namespace {

// "z" is added before "list" and "inner", so a writer that sorted its members would fail the
// comparisons.
Value sample() {
  Value inner = Value::object();
  inner.add("empty_list", Value::array()).add("empty_map", Value::object());
  Value list = Value::array();
  list.push(Value::unsigned_integer(1))
      .push(Value::signed_integer(-2))
      .push(Value::boolean(false))
      .push(Value());
  Value v = Value::object();
  v.add("z", Value::string("last first")).add("list", std::move(list)).add("inner", std::move(inner));
  return v;
}

TEST(Writer, CompactHasNoWhiteSpaceAndKeepsMemberOrder) {
  EXPECT_EQ(*write_compact(sample()),
            R"({"z":"last first","list":[1,-2,false,null],"inner":{"empty_list":[],"empty_map":{}}})");
}

TEST(Writer, PrettyIndentsByTwoWithoutFinalLineBreak) {
  EXPECT_EQ(*write_pretty(sample()),
            "{\n"
            "  \"z\": \"last first\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"empty_list\": [],\n"
            "    \"empty_map\": {}\n"
            "  }\n"
            "}");
  EXPECT_EQ(*write_pretty(Value::array()), "[]");
  EXPECT_EQ(*write_pretty(Value::object()), "{}");
}

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  // The NUL is appended as a char because building a std::string from a literal stops at the first
  // NUL.
  const std::string s = std::string("q\" b\\ s/ \b\f\n\r\t \x01\x1f \x7f \xc3\xa9 \xf0\x9f\x98\x80 ") + '\0';
  EXPECT_EQ(*write_compact(Value::string(s)),
            "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9 \xf0\x9f\x98\x80 \\u0000\"");
}

TEST(Writer, InvalidUtf8IsAnErrorValue) {
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    auto r = write_compact(Value::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "string is not valid UTF-8");
    // The same bytes serve as a member key here, since keys must be valid UTF-8 as well as values.
    Value obj = Value::object();
    obj.add(bad, Value());
    EXPECT_FALSE(write_pretty(obj));
  }
  // A failed append must leave the caller's text as it was, without even an opening quote.
  std::string out = "keep";
  EXPECT_FALSE(append_compact(out, Value::string("\xff")));
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(write_compact_lossy(Value::string("a\xff"
                                              "b")),
            "\"a\xef\xbf\xbd"
            "b\"");
}

TEST(Writer, NumbersRoundTrip) {
  Value list = Value::array();
  // 5.0 keeps its ".0" so that it reads back as floating point rather than as an integer.
  for (double d : {5.0, 1.5, 1e20, 0.1, -0.0}) list.push(Value::floating(d));
  list.push(Value::unsigned_integer(18446744073709551615ull));
  list.push(Value::signed_integer(INT64_MIN));
  const auto text = *write_compact(list);
  EXPECT_EQ(text, "[5.0,1.5,1e20,0.1,-0.0,18446744073709551615,-9223372036854775808]");
  EXPECT_EQ(*parse(text), list);
}

TEST(Writer, ParsedTreesWriteBackUnchanged) {
  // The key "a" occurs twice and both members must survive, in their places.
  const std::string text = R"({"a":[1,-1,{"b":"\u0001é"}],"a":true,"c":{}})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(*write_compact(*v), "{\"a\":[1,-1,{\"b\":\"\\u0001\xc3\xa9\"}],\"a\":true,\"c\":{}}");
}

enum class Color : std::uint8_t { Red, Green };

struct Point {
  std::uint64_t x;
  std::optional<std::int64_t> y;
  std::vector<std::string> tags;
  Color color;
};

Value write_json(const Point& p) {
  return ObjectBuilder()
      .add("color", p.color)
      .add("tags", p.tags)
      .add("x", p.x)
      .add_optional("y", p.y)
      .build();
}

}  // namespace

// A specialization must stand in a namespace that encloses the primary template, so the unnamed
// namespace closes before it and opens again after it.
template <>
struct EnumSpellings<Color> {
  static constexpr std::array<std::string_view, 2> names{"red", "green"};
};

namespace {

TEST(ObjectBuilder, WritesMembersInCallOrderAndLeavesOutAbsentOnes) {
  EXPECT_EQ(*write_compact(to_value(Point{1, std::nullopt, {}, Color::Green})),
            R"({"color":"green","tags":[],"x":1})");
  EXPECT_EQ(*write_compact(to_value(Point{0, -4, {"a"}, Color::Red})),
            R"({"color":"red","tags":["a"],"x":0,"y":-4})");
  std::vector<Point> list{Point{2, 0, {}, Color::Red}};
  EXPECT_EQ(*write_compact(to_value(list)), R"([{"color":"red","tags":[],"x":2,"y":0}])");
  // add_nonempty drops the empty list, whereas add wrote "tags":[] above.
  EXPECT_EQ(*write_compact(ObjectBuilder().add_nonempty("h", std::vector<std::string>{}).build()), "{}");
  EXPECT_EQ(*write_compact(to_value(std::set<std::string>{"b", "a"})), R"(["a","b"])");
}

}  // namespace
}  // namespace qen::json
