/*
 * Checks random strings and bytes by length, alphabet and lack of repeats, with draws so large
 * that chance failures are negligible.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/os/random.h"

namespace qen::os {
namespace {

TEST(Random, AlphanumericDrawsOnlyLettersAndDigitsAndCoversTheAlphabet) {
  const auto s = random_alphanumeric(20000);
  ASSERT_EQ(s.size(), 20000u);
  std::set<char> seen(s.begin(), s.end());
  for (char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  // 26 capitals, 26 small letters and 10 digits make 62. Drawn evenly, each turns up about 322
  // times in 20000.
  EXPECT_EQ(seen.size(), 62u);
}

TEST(Random, HexIdsAreLowerCaseDigitsCoveringAllSixteen) {
  const auto s = random_hex(5000);
  // The argument counts bytes, and each byte gives two digits: 5000 bytes make 10000 characters.
  ASSERT_EQ(s.size(), 10000u);
  std::set<char> seen(s.begin(), s.end());
  EXPECT_EQ(seen,
            (std::set<char>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(random_hex(0), "");
}

TEST(Random, DrawsDiffer) {
  EXPECT_NE(random_bytes(32), random_bytes(32));
  // The shortest ids the program makes (8 bytes, the cache's name suffixes) do not repeat in 100 draws.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto s = random_hex(8);
    ASSERT_EQ(s.size(), 16u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace qen::os
