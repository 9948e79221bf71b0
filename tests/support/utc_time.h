#pragma once
// Times for tests of records that carry a UTC date and time.

#include <chrono>
#include <cstdint>

#include "contracts/json/rfc3339.h"

namespace qen::test_support {

inline constexpr std::int64_t kT0 = 1714564800;  // 2024-05-01T12:00:00Z

// `seconds` after the epoch and `nanos` more.
inline json::UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return json::UtcTime(std::chrono::sys_seconds(std::chrono::seconds(seconds)), nanos);
}

inline json::UtcTime now_utc() { return json::UtcTime::from(std::chrono::system_clock::now()); }

}  // namespace qen::test_support
