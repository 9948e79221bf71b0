/*
 * Checks Base64 in both directions: a table fixes which texts decode and which are refused, and
 * prefixes of a string with all 256 byte values go there and back.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qen::crypto {
namespace {

TEST(Base64, OnlyCanonicalStandardBase64Decodes) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"QQ", std::nullopt},      // padding missing
      {"QQ=", std::nullopt},     // padding short
      {"QR==", std::nullopt},    // stray bits in the last character
      {"QUJD\n", std::nullopt},  // white space
      {"-_-_", std::nullopt},    // the URL alphabet
      {"QQ==QQ==", std::nullopt},
      {"Q\xff\xff\xff", std::nullopt},  // bytes above 0x7F are no Base64 characters
      {"QUJ\xc4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64_canonical(c.text), c.bytes);
    // An accepted text must be the very one that encoding its bytes yields, so no two texts stand
    // for the same bytes.
    if (c.bytes) {
      EXPECT_EQ(encode_base64(*c.bytes), c.text);
    }
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n : {0u, 1u, 2u, 3u, 255u, 256u}) {
    const std::string bytes = all.substr(0, n);
    const std::string text = encode_base64(bytes);
    // Each group of three bytes, full or begun, takes four characters: 255 bytes give 85 groups
    // and 340 characters, 256 give 86 and 344.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(decode_base64_canonical(text), bytes) << n;
  }
}

}  // namespace
}  // namespace qen::crypto
