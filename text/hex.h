#pragma once
// Bytes as lower-case hexadecimal digits: two per byte, the high nibble first.

#include <cstddef>
#include <span>
#include <string>

namespace qen::text {

// Writes the digits of `bytes` into `out`, which holds exactly twice as many characters. Allocates
// nothing (safe in a signal handler).
void lower_hex_into(std::span<const std::byte> bytes, std::span<char> out) noexcept;

std::string lower_hex(std::span<const std::byte> bytes);

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qen::text
