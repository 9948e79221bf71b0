/*
 * Writes each byte as two digits looked up in a table; the string form sizes its buffer first and
 * has the span form fill it.
 */
#include "text/hex.h"

#include <cassert>

namespace qen::text {

void lower_hex_into(std::span<const std::byte> bytes, std::span<char> out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  assert(out.size() == 2 * bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto v = std::to_integer<unsigned>(bytes[i]);
    // 0xAF gives 10 and 15, hence "af".
    out[2 * i] = kDigits[v >> 4];
    out[2 * i + 1] = kDigits[v & 0x0F];
  }
}

std::string lower_hex(std::span<const std::byte> bytes) {
  std::string out(2 * bytes.size(), '\0');
  lower_hex_into(bytes, out);
  return out;
}

}  // namespace qen::text
