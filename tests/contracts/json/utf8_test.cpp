#include "contracts/json/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qen::json {
namespace {

TEST(Utf8Lossy, EachMaximalIllFormedPartBecomesOneReplacement) {
  EXPECT_EQ(utf8_lossy("plain\n"), "plain\n");
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "A"),
            "\xEF\xBF\xBD"
            "A");                                                 // a cut sequence is one replacement
  EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");          // the euro sign stays
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // an overlong form: two
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");                          // cut at the end
}

TEST(Utf8Decode, WellFormedSequencesGiveTheirCodePointAndTheRestOneReplacementByte) {
  struct Case {
    std::string_view text;
    char32_t code;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xAF", U'\uFFFD', 1},          // overlong
      {"\xED\xA0\x80", U'\uFFFD', 1},      // surrogate
      {"\xF4\x90\x80\x80", U'\uFFFD', 1},  // above U+10FFFF
      {"\xE2\x82", U'\uFFFD', 1},          // cut
      {"\x80", U'\uFFFD', 1},              // a lone continuation byte
  };
  for (const auto& c : cases) {
    const DecodedChar d = decode_utf8_at(c.text, 0);
    EXPECT_EQ(d.code, c.code) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(std::string(c.text));
    std::string encoded;
    if (c.code != U'\uFFFD') {
      append_utf8(encoded, d.code);
      EXPECT_EQ(encoded, c.text) << "encoding gives the sequence back";
    }
  }
}

TEST(Utf8Trim, UnicodeWhiteSpaceGoesFromBothEndsAndStaysInside) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \t\r\n x y \f", "x y"},
      {"\xC2\xA0\xE2\x80\x83x\xE3\x80\x80", "x"},  // NBSP, EM SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // ZERO WIDTH SPACE is not White_Space
      {"   ", ""},
      {"\xFF x \xFF", "\xFF x \xFF"},  // what is not UTF-8 is kept
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace qen::json
