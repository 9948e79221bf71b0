#pragma once
// Inspection of an untrusted archive: the checks made before any of its data is used.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_limits.h"
#include "archive/input_error.h"

namespace qen::archive {

// One file entry to keep.
struct ArchiveEntry {
  std::string name;         // as the ZIP reader decodes it (UTF-8)
  std::uint64_t index = 0;  // position in the reader's entry list
  std::uint64_t size = 0;   // bytes its data decompressed to when it was measured

  friend bool operator==(const ArchiveEntry&, const ArchiveEntry&) = default;
};

// The regular files of the archive at `path`, in the archive's order, or the first problem found.
// In order: the archive must open and begin at the start of the file; its central directory is scanned
// for at most `max_entries` + 1 records (more than `max_entries`: `TooManyEntries`; two equal raw names
// or more records than the reader indexed: `DuplicateName`; fewer: `Malformed`); then every entry's
// local header, encryption, kind, name and comparison name are checked and the declared sizes summed
// (`TooLarge`, `RatioTooHigh`); finally every file is decompressed and measured within a budget of
// min(`max_total_bytes`, `max_ratio` x file size), reading at most one byte past it.
//
// Blocking: run it on the blocking pool.
std::expected<std::vector<ArchiveEntry>, InputError> inspect_archive(const ArchiveLimits& limits,
                                                                     const std::filesystem::path& path);

}  // namespace qen::archive
