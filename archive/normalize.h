#pragma once
// The deterministic copy of an inspected archive that the generator reads instead of the user's file.

#include <zip.h>

#include <expected>
#include <filesystem>
#include <vector>

#include "archive/input_error.h"
#include "archive/inspect.h"

namespace qen::archive {

// Writes `destination` holding exactly `entries` of `source`, in list order, under their names: each
// deflated at level 6, dated 1980-01-01 00:00:00 (MS-DOS date 0x0021, time 0), Unix mode 0644, with no
// directory entries, comments or extra fields of the source. Two archives with the same files therefore
// give byte-identical copies. The data is copied through a check that it decompresses to exactly the
// measured `size`; anything else is `Malformed`. The copy is written to a temporary sibling, flushed to
// disk and renamed over `destination`, so a failure never leaves a partial file.
//
// Blocking: run it on the blocking pool.
std::expected<void, InputError> normalize_archive(const std::filesystem::path& source,
                                                  const std::vector<ArchiveEntry>& entries,
                                                  const std::filesystem::path& destination);

// An error of the ZIP writer: `DiskFull` for the storage-full and quota-exceeded kinds, `Io` for any other
// (an error of the library that is not an I/O error becomes an I/O error in the "libzip" category).
InputError map_archive_io_error(const zip_error_t& error);

}  // namespace qen::archive
