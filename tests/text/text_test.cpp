// ASCII case, trimming and hex digits; the table of an enumeration's texts.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "text/ascii.h"
#include "text/enum_names.h"
#include "text/hex.h"

namespace qen::text {
namespace {

TEST(Ascii, CaseChangesOnlyAToZ) {
  // The characters @ [ ` { sit directly before and after the two letter ranges in ASCII, so a
  // range bound that is off by one would change one of them.
  EXPECT_EQ(ascii_lower("Content-TYPE: Text/CSS 0-9 @[`{"), "content-type: text/css 0-9 @[`{");
  // Bytes outside ASCII stay as they are (no locale, no UTF-8 folding).
  EXPECT_EQ(ascii_lower("\xc3\x84\xc4\xb0 \xff"), "\xc3\x84\xc4\xb0 \xff");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The last three pairs differ just in bit 0x20, the bit that separates upper from lower case.
  // Comparing with that bit masked out would call them equal, though none of them is an ASCII
  // letter.
  const std::vector<Case> cases = {
      {"Connection", "connection", true},
      {"KEEP-ALIVE", "keep-alive", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xc4", "\xe4", false},
      {"[", "{", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
  }
}

TEST(Ascii, TrimsTheCharactersOfItsSet) {
  struct Case {
    std::string_view text;
    std::string_view set;
    std::string_view both, start, end;
  };
  // Trimming stops at the first character outside the set: with kSpaceOrTab the line breaks shield
  // the spaces behind them. kAsciiWhitespace holds the form feed but not the vertical tab, so
  // "\f\v x\v" loses its first character and nothing at the end.
  const std::vector<Case> cases = {
      {" \t a b \t ", kSpaceOrTab, "a b", "a b \t ", " \t a b"},
      {"\r\n key \r\n", kSpaceOrTab, "\r\n key \r\n", "\r\n key \r\n", "\r\n key \r\n"},
      {"\r\n key \r\n", kLineWhitespace, "key", "key \r\n", "\r\n key"},
      {"\f\v x\v", kCWhitespace, "x", "x\v", "\f\v x"},
      {"\f\v x\v", kAsciiWhitespace, "\v x\v", "\v x\v", "\f\v x\v"},
      {"   ", kSpaceOrTab, "", "", ""},
      {"", kSpaceOrTab, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim(c.text, c.set), c.both);
    EXPECT_EQ(trim_start(c.text, c.set), c.start);
    EXPECT_EQ(trim_end(c.text, c.set), c.end);
  }
}

TEST(Hex, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  // 0x0f and 0xf0 are mirror images, so swapped nibbles would show up.
  const std::array<std::byte, 5> bytes{std::byte{0x00}, std::byte{0x0f}, std::byte{0xf0}, std::byte{0xab},
                                       std::byte{0xff}};
  EXPECT_EQ(lower_hex(bytes), "000ff0abff");
  EXPECT_EQ(lower_hex({}), "");
  // Exactly two characters for each of the five bytes, with no room for a terminator; hence the
  // string below is built with an explicit length.
  std::array<char, 10> out{};
  lower_hex_into(bytes, out);
  EXPECT_EQ(std::string(out.data(), out.size()), "000ff0abff");
  // Stops at 126, so a signed char cannot overflow in the increment.
  for (char c = 0; c >= 0 && c < 127; ++c) {
    const std::string digits = "0123456789abcdef";
    const std::string upper = "ABCDEF";
    int want = -1;
    if (auto at = digits.find(c); at != std::string::npos) want = static_cast<int>(at);
    // Capitals are looked up separately: 'B' is at index 1 and gives 11, the same as 'b' at index
    // 11 above. A character in neither string keeps -1.
    if (auto at = upper.find(c); at != std::string::npos) want = static_cast<int>(at) + 10;
    EXPECT_EQ(hex_digit_value(c), want) << int(c);
  }
}

}  // namespace
}  // namespace qen::text

namespace qen::text {
namespace {

// The fixed underlying type makes casts such as 7 or 200 valid values of the enumeration, though
// no row has them.
enum class Colour : unsigned char { Red, Green, Blue };

// The first argument is the fallback: its row answers for values that have no row. Green is in the
// middle, so a fallback to the first or last row would be noticed.
constexpr auto kColourNames = enum_names<Colour>(Colour::Green, {
                                                                    {Colour::Red, "red light", "Red"},
                                                                    {Colour::Green, "green light", "Green"},
                                                                    {Colour::Blue, "blue light", "Blue"},
                                                                });
// Checked while compiling, against the last enumerator, so a table that lacks a row does not
// build.
static_assert(kColourNames.complete(Colour::Blue));
static_assert(kColourNames.text(Colour::Blue) == "blue light");

TEST(EnumNames, OneRowGivesBothTextsAndAnUnknownValueGivesTheFallback) {
  EXPECT_EQ(kColourNames.text(Colour::Red), "red light");
  EXPECT_EQ(kColourNames.debug(Colour::Green), "Green");
  EXPECT_EQ(kColourNames.text(static_cast<Colour>(7)), "green light");
  EXPECT_EQ(kColourNames.debug(static_cast<Colour>(200)), "Green");
  // Tables that lost, misplaced or mislabelled a row are not complete.
  constexpr auto missing =
      enum_names<Colour>(Colour::Red, {{Colour::Red, "r", "Red"}, {Colour::Green, "g", "Green"}});
  // The number of rows is right here, but Green and Red have changed places, so counting alone
  // would not find it.
  constexpr auto swapped = enum_names<Colour>(
      Colour::Red, {{Colour::Green, "g", "Green"}, {Colour::Red, "r", "Red"}, {Colour::Blue, "b", "Blue"}});
  static_assert(!missing.complete(Colour::Blue));
  static_assert(!swapped.complete(Colour::Blue));
  // The same two-row table is complete when Green is named as the last value: completeness is
  // judged against the argument.
  static_assert(missing.complete(Colour::Green));
}

}  // namespace
}  // namespace qen::text
