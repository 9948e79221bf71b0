// The keyed hash of the asset table against reference values: the published SipHash-2-4 vectors (64 and
// 128 bits, key 00..0f) check the rounds and both finalisations; Python's bytes hash with hash
// randomisation off (SipHash-1-3, key zero) checks the round counts the table uses.

#include <gtest/gtest.h>

#include <string>

#include "ui/context/siphash.h"

namespace qen::app_context {
namespace {

constexpr std::uint64_t kK0 = 0x0706050403020100ull;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ull;

std::string counting(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

std::string le_bytes(const Hash128& h) {
  std::string out;
  for (const std::uint64_t half : {h.first, h.second})
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((half >> (8 * i)) & 0xff));
  return out;
}

TEST(SipHash, MatchesTheReferenceVectors) {
  EXPECT_EQ((siphash64<2, 4>(kK0, kK1, "")), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ((siphash64<2, 4>(kK0, kK1, counting(15))), 0xa129ca6149be45e5ull);
  EXPECT_EQ(le_bytes(siphash128<2, 4>(kK0, kK1, std::string_view())),
            std::string("\xa3\x81\x7f\x04\xba\x25\xa8\xe6\x6d\xf6\x72\x14\xc7\x55\x02\x93", 16));
  // Python: PYTHONHASHSEED=0 python3 -c "print(hash(b'abc'), hash(bytes(range(15))))"
  EXPECT_EQ(static_cast<std::int64_t>(siphash64<1, 3>(0, 0, "abc")), -4594863902769663758ll);
  EXPECT_EQ(static_cast<std::int64_t>(siphash64<1, 3>(0, 0, counting(15))), -932606700130547222ll);
}

TEST(SipHash, TheTableHashSplitsTheWideHashAsTheLookupReadsIt) {
  const Hash128 h = siphash128<1, 3>(0, 42, "/index.html");
  const PhfHashes p = phf_hash(42, "/index.html");
  EXPECT_EQ(p.g, static_cast<std::uint32_t>(h.first >> 32));
  EXPECT_EQ(p.f1, static_cast<std::uint32_t>(h.first));
  EXPECT_EQ(p.f2, static_cast<std::uint32_t>(h.second));
  // The displacement wraps at 32 bits.
  EXPECT_EQ(phf_displace(0xffffffffu, 2, 2, 1), 0xffffffffu * 2u + 2u + 1u);
}

}  // namespace
}  // namespace qen::app_context
