#pragma once
// The limits under which an archive chosen by the user is inspected.

#include <cstdint>

namespace qen::archive {

struct ArchiveLimits {
  // Central-directory records at most.
  std::uint64_t max_entries = 20000;
  // Uncompressed bytes of all file entries together at most (2 GiB).
  std::uint64_t max_total_bytes = 2147483648ull;
  // Uncompressed data at most this many times the compressed data (declared) or the archive file
  // (measured).
  std::uint64_t max_ratio = 100;

  friend bool operator==(const ArchiveLimits&, const ArchiveLimits&) = default;
};

}  // namespace qen::archive
