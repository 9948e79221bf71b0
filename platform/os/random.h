#pragma once
// Random bytes from the operating system's generator.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace qen::os {

// Fills `out` from the system generator. Never fails short: it retries interrupted and partial reads and
// ends the process if the generator is unavailable, which cannot happen on a supported kernel.
void fill_random(std::span<std::byte> out);

std::vector<std::byte> random_bytes(std::size_t n);

// `n` characters drawn uniformly from ASCII letters and digits.
std::string random_alphanumeric(std::size_t n);

// `bytes` random bytes as 2 x `bytes` lower-case hexadecimal digits: the program's random ids and secrets
// (job directories, crash reports, cache entries, the proxy's password).
std::string random_hex(std::size_t bytes);

}  // namespace qen::os
