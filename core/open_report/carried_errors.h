#pragma once
// The failures of the job's input step, of the viewer cache and of the taxonomy store, in the form the
// job's error carries them: what the error mapping reads, and the cause for the diagnostics.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "state_files/json_state_file.h"
#include "taxonomy/taxonomy_store.h"

namespace qen::open_report {

// The input step's failure: the copied input or its archive is not acceptable, the volume is full, or
// another I/O failure.
struct InputError {
  enum class Kind : std::uint8_t { Invalid = 0, DiskFull = 1, Io = 2 };
  Kind kind = Kind::Io;
  std::uint8_t problem = 0;  // Invalid: the archive problem, one byte
  std::error_code io;        // Io
};

// A viewer-cache operation failed: a file operation of the cache (`Io`) or the write of an entry's
// "entry.json" (`State`).
struct ViewerCacheError {
  enum class Kind : std::uint8_t { Io = 0, State = 1 };
  Kind kind = Kind::Io;
  std::error_code io;                                // Io
  std::optional<state_files::StateFileError> state;  // State
};

// A taxonomy package could not be made present: the store's own error.
using TaxonomyStoreError = taxonomy::TaxonomyStoreError;

// What stayed missing after generation: how many resources, the hosts and the URLs.
struct MissingSummary {
  std::uint64_t count = 0;
  std::set<std::string> hosts;
  std::set<std::string> urls;
  bool operator==(const MissingSummary&) const = default;
};

}  // namespace qen::open_report
