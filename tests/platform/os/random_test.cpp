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
  EXPECT_EQ(seen.size(), 62u);
}

TEST(Random, TwoDrawsDiffer) { EXPECT_NE(random_bytes(32), random_bytes(32)); }

}  // namespace
}  // namespace qen::os
