/*
 * Computes keyed SipHash values and cuts them into the three numbers that locate a row in a
 * perfect-hash map. Both result widths share one absorbing step and differ in the constants mixed
 * in and the number of finalisations. Generated tables depend on these exact results, so a change
 * to the hash requires generating them again.
 */
#include "ui/context/siphash.h"

#include <bit>
#include <cstring>

namespace qen::app_context {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Reading byte by byte gives the same value on any byte order and needs no alignment. n must be at
// most 8, since a larger shift would be undefined.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

// Absorbs the message; leaves the state ready for the finalisation.
template <int C>
State absorb(std::uint64_t k0, std::uint64_t k1, std::string_view data, bool wide) {
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // The length modulo 256 fills the top byte, above at most 7 tail bytes: "abc" gives
  // 0x0300000000636261. This block is absorbed even for an empty message.
  const std::uint64_t last = (std::uint64_t{data.size()} << 56) | load_le(p + whole, data.size() - whole);
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  return s;
}

}  // namespace

template <int C, int D>
Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s = absorb<C>(k0, k1, data, true);
  s.v2 ^= 0xee;
  for (int r = 0; r < D; ++r) s.round();
  Hash128 h;
  h.first = s.fold();
  s.v1 ^= 0xdd;
  for (int r = 0; r < D; ++r) s.round();
  h.second = s.fold();
  return h;
}

template <int C, int D>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s = absorb<C>(k0, k1, data, false);
  s.v2 ^= 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s.fold();
}

// The template bodies exist only here and the header declares these as extern, so another pair of
// round counts needs a line in both places.
template Hash128 siphash128<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
template Hash128 siphash128<2, 4>(std::uint64_t, std::uint64_t, std::string_view);
template std::uint64_t siphash64<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
template std::uint64_t siphash64<2, 4>(std::uint64_t, std::uint64_t, std::string_view);

PhfHashes phf_hash(std::uint64_t map_key, std::string_view key) {
  // A first half of 0x1122334455667788 gives g 0x11223344 and f1 0x55667788.
  const Hash128 h = siphash128<1, 3>(0, map_key, key);
  return PhfHashes{static_cast<std::uint32_t>(h.first >> 32), static_cast<std::uint32_t>(h.first),
                   static_cast<std::uint32_t>(h.second)};
}

}  // namespace qen::app_context
