#pragma once
// SipHash with a 128-bit result, the keyed hash of the embedded asset table's perfect-hash maps, and
// the displacement rule that turns a hash into a row. The table generator (tools/) and the lookup share
// this one implementation, so a table always reads back the way it was built.

#include <cstdint>
#include <string_view>

namespace qen::app_context {

struct Hash128 {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const Hash128&) const = default;
};

// SipHash-c-d with the 128-bit finalisation, keyed with (k0, k1). The asset table uses c = 1, d = 3.
template <int CompressionRounds, int FinalRounds>
Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data);
// SipHash-c-d with the 64-bit finalisation (the reference vectors of both variants check the rounds).
template <int CompressionRounds, int FinalRounds>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data);

extern template Hash128 siphash128<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
extern template Hash128 siphash128<2, 4>(std::uint64_t, std::uint64_t, std::string_view);
extern template std::uint64_t siphash64<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
extern template std::uint64_t siphash64<2, 4>(std::uint64_t, std::uint64_t, std::string_view);

// What a perfect-hash map takes from one key's hash: g picks the displacement pair, f1 and f2 place the
// key with it.
struct PhfHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

// SipHash-1-3 (128 bits) of `key` keyed with (0, map_key): g is the upper 32 bits of the first half, f1
// its lower 32 bits, f2 the lower 32 bits of the second half.
PhfHashes phf_hash(std::uint64_t map_key, std::string_view key);

// (d2 + f1 * d1 + f2) modulo 2^32; the caller takes it modulo the number of rows.
constexpr std::uint32_t phf_displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) {
  return d2 + f1 * d1 + f2;
}

}  // namespace qen::app_context
