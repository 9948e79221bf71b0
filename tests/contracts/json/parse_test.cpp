/*
 * Pins what the JSON parser accepts, how it stores it, and the text and position it gives when it
 * refuses. A parse yields either a value tree or an error, and the tests check both sides, from
 * number kinds and repeated keys to nesting depth. The second half joins parser and writer:
 * random_tree builds values that must survive writing and reading back, and a mutation loop feeds
 * damaged texts to the parser. Both random tests start from fixed seeds, so a failure can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "contracts/json/reader.h"

namespace qen::json {
namespace {

TEST(Parse, KeepsNumberKindsAndWrittenFloatText) {
  // The integers sit on the edges of the 64-bit kinds. 18446744073709551615 is 2^64 - 1, the last
  // one kept as unsigned, and the final item is one higher and so becomes floating.
  // -9223372036854775808 is -2^63, the lowest signed value.
  auto v = parse(R"([0, 18446744073709551615, -9223372036854775808, 1.50, 1e2, -0, 18446744073709551616])");
  ASSERT_TRUE(v) << v.error().message();
  const auto& items = v->items();
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].kind(), Kind::unsigned_integer);
  EXPECT_EQ(items[1].kind(), Kind::unsigned_integer);
  EXPECT_EQ(items[1].as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(items[2].kind(), Kind::signed_integer);
  EXPECT_EQ(items[2].as_signed(), INT64_MIN);
  EXPECT_EQ(items[3].kind(), Kind::floating);
  // The text is kept as written. Going through a double would turn 1.50 into 1.5.
  EXPECT_EQ(items[3].number_text(), "1.50");
  EXPECT_EQ(items[4].kind(), Kind::floating);  // an exponent makes a float, even for a whole number
  EXPECT_EQ(items[5].kind(), Kind::floating);  // "-0" carries a sign no unsigned value has
  EXPECT_TRUE(std::signbit(items[5].as_double()));
  EXPECT_EQ(items[6].kind(), Kind::floating);  // above the 64-bit range
}

TEST(Parse, KeepsMemberOrderAndDuplicates) {
  auto v = parse(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(v);
  // Members form a list, not a map: the first "b" keeps its place at index 0 although a later one
  // exists at index 2.
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].key, "b");
  EXPECT_EQ(v->members()[1].key, "a");
  EXPECT_EQ(v->members()[2].key, "b");
  EXPECT_EQ(v->find("b")->as_unsigned(), 3u);  // find gives the last occurrence
}

TEST(Parse, RecordsWhereValuesEnded) {
  auto v = parse("{\n  \"a\": 12,\n  \"b\": [true]\n}");
  ASSERT_TRUE(v);
  const auto& a = v->members()[0];
  EXPECT_EQ(a.key_position.line, 2u);
  EXPECT_EQ(a.value.position().line, 2u);
  EXPECT_EQ(v->position().line, 4u);
}

// One refused input. The text is a std::string because some cases hold a NUL byte, which would end
// a plain C string. The name also becomes the test name, so it must stay unique once its blanks
// are replaced.
struct Refused {
  const char* name;
  std::string text;
  const char* message_start;
};

class ParseRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseRefuses, WithAMessage) {
  const auto& c = GetParam();
  auto v = parse(c.text);
  ASSERT_FALSE(v) << c.name;
  // rfind with start 0 can match at index 0 alone, so this is a "starts with" check. Whatever
  // follows the prefix in the message is left open.
  EXPECT_EQ(v.error().text.rfind(c.message_start, 0), 0u) << c.name << ": " << v.error().text;
  EXPECT_TRUE(v.error().position.known());
  // The bytes are read as unsigned char because, where char is signed, a byte such as 0xC3 would
  // be negative and pass the comparison.
  for (unsigned char ch : v.error().text) EXPECT_LT(ch, 0x80) << c.name << ": message must stay ASCII";
}

// The last two cases pass an explicit length, since the literal would otherwise stop at its NUL:
// "1\0" would shrink to "1", which is valid. "01" gives "trailing characters" because 0 is already
// a complete value and the 1 is left over. 1e400 is well-formed but lies above the largest double,
// about 1.8e308.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRefuses,
    ::testing::Values(Refused{"empty", "", "EOF while parsing a value"},
                      Refused{"blanks only", " \n\t ", "EOF while parsing a value"},
                      Refused{"bom", "\xEF\xBB\xBF{}", "expected value"},
                      Refused{"trailing garbage", "{} x", "trailing characters"},
                      Refused{"second value", "[1] [2]", "trailing characters"},
                      Refused{"trailing comma", "[1,]", "syntax error"},
                      Refused{"missing comma", "[1 2]", "syntax error"},
                      Refused{"bare word", "tru", "syntax error"},
                      Refused{"unclosed object", "{\"a\": 1", "EOF while parsing an object"},
                      Refused{"unclosed list", "[1, 2", "EOF while parsing a list"},
                      Refused{"leading zero", "01", "trailing characters"},
                      Refused{"invalid utf8 in string", "\"\xff\"", "syntax error"},
                      Refused{"raw control character", "\"a\x01\"", "syntax error"},
                      Refused{"lone surrogate", R"("\ud800")", "syntax error"},
                      Refused{"comment", "// x\n1", "syntax error"},
                      Refused{"huge exponent", "1e400", "number out of range"},
                      Refused{"nul after value", std::string("1\0", 2), "trailing characters"},
                      Refused{"nul inside", std::string("[1\0]", 4), "EOF while parsing a list"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "nul inside" becomes
      // "nul_inside".
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Parse, AllowsWhiteSpaceAroundTheValue) {
  EXPECT_TRUE(parse(" \t\r\n[] \r\n\t "));
  EXPECT_TRUE(parse("{\"a\":1}\n"));
}

TEST(Parse, LimitsNestingDepth) {
  // Exactly max_nesting_depth levels must pass and one more must fail. Both texts have balanced
  // brackets, so depth is the only reason left for a refusal.
  const std::string ok = std::string(max_nesting_depth, '[') + std::string(max_nesting_depth, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(max_nesting_depth + 1, '[') + std::string(max_nesting_depth + 1, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "recursion limit exceeded");
  // A hostile line far beyond the limit is refused without exhausting anything.
  const std::string hostile(1'000'000, '[');
  auto h = parse(hostile);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text, "recursion limit exceeded");
  // Objects count towards the depth as arrays do. The text is also unclosed, so getting the depth
  // error rather than an EOF error shows that the limit was hit first. This needs a limit below
  // 200; raise the loop count if the limit grows that far.
  const std::string mixed = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_EQ(parse(mixed).error().text, "recursion limit exceeded");
}

TEST(Parse, DecodesEscapesAndKeepsUtf8) {
  auto v = parse(R"(["a\"b\\c\/\n\u00e9\ud83d\ude00", "é"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items()[0].as_string(), "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->items()[1].as_string(), "\xc3\xa9");
}

TEST(Parse, MessageAddsThePosition) {
  auto v = parse("[1,\n 2 x]");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().position.line, 2u);
  // The position is added by message() and is absent from the bare text. The column is
  // deliberately not pinned here.
  EXPECT_NE(v.error().message().find(" at line 2 column "), std::string::npos) << v.error().message();
}

}  // namespace
}  // namespace qen::json

#include <random>

#include "contracts/json/writer.h"

namespace qen::json {
namespace {

// Builds a random value tree. Picks 6 and 7 are the containers and are dropped once depth exceeds
// 4, so recursion ends at depth 5 at the latest. A container gets at most three children.
Value random_tree(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, depth > 4 ? 5 : 7);
  switch (pick(rng)) {
    case 0:
      return Value();
    case 1:
      return Value::boolean(rng() % 2 == 0);
    case 2:
      return Value::unsigned_integer(rng());
    case 3:
      // The extra -1 keeps the result between -100000 and -1. A zero would be written without a
      // sign and read back as unsigned.
      return Value::signed_integer(-static_cast<std::int64_t>(rng() % 100000) - 1);
    case 4:
      // Multiples of 1/64 are exact in binary. Whole results occur too, such as 32 / 64 + 0.5 =
      // 1.0, and these need their decimal point in the output to read back as floating.
      return Value::floating(static_cast<double>(rng() % 1000000) / 64.0 + 0.5);
    case 5: {
      std::string s;
      // Each piece is a complete UTF-8 sequence, so any combination is a valid string. The 9 in
      // the loop below must match the number of pieces.
      const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xf0\x9f\x98\x80", "/", " "};
      for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) s += pieces[rng() % 9];
      return Value::string(s);
    }
    case 6: {
      Value a = Value::array();
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) a.push(random_tree(rng, depth + 1));
      return a;
    }
    default: {
      Value o = Value::object();
      // Keys come from just "a", "b" and "c", so repeated keys turn up often and have to survive
      // the round trip as well.
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        o.add(std::string(1, static_cast<char>('a' + rng() % 3)), random_tree(rng, depth + 1));
      return o;
    }
  }
}

TEST(ParseWriteRoundTrip, RandomTreesSurviveBothForms) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 500; ++i) {
    const Value v = random_tree(rng, 0);
    const auto compact = write_compact(v);
    ASSERT_TRUE(compact);
    auto back = parse(*compact);
    ASSERT_TRUE(back) << *compact << ": " << back.error().message();
    // Compares whole trees, not texts, so the compact and the indented form are both held to the
    // same original.
    EXPECT_EQ(*back, v) << *compact;
    auto pretty = parse(*write_pretty(v));
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty, v);
  }
}

// Hostile input: mutated documents are either refused with a message or parsed into a tree that writes
// back; nothing crashes (this test matters most under the sanitizers).
TEST(ParseWriteRoundTrip, MutatedTextsNeverCrash) {
  std::mt19937 rng(777);
  const std::string seed = R"({"a":[1,-2,3.5e1,"x\u00e9\n",{"b":null,"b":true}],"c":"\ud83d\ude00"})";
  // An array rather than a C string pointer, because it holds a NUL in the middle. The "sizeof
  // alphabet - 1" used below drops just the terminating NUL, so the inner one can still be picked.
  const char alphabet[] = "{}[]\",:\\0123456789eE+-.tfnul \n\x00\xff\xc3";
  for (int i = 0; i < 3000; ++i) {
    std::string s = seed;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
      // The offset may equal the size. An insertion then appends, while erasing and replacing do
      // nothing there. The + 1 also avoids a modulo by zero.
      const std::size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = alphabet[rng() % (sizeof alphabet - 1)];
      }
    }
    // Either outcome is fine, since a mutation may leave valid JSON. What is checked is that an
    // accepted tree can be written and a refusal has a text.
    auto v = parse(s);
    if (v) {
      EXPECT_TRUE(write_compact(*v)) << s;
    } else {
      EXPECT_FALSE(v.error().text.empty());
    }
  }
}

}  // namespace
}  // namespace qen::json
