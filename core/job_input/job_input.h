#pragma once
// The first step of every job: the user's file copied into the job directory under a free-space rule,
// recognised as a ZIP archive or not, and an archive inspected and normalised into "package.zip".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include "archive/archive_limits.h"
#include "archive/input_error.h"
#include "core/job_input/job_dir.h"

namespace qen::job_input {

using archive::ArchiveLimits;
using archive::ArchiveProblem;
using archive::InputError;

// Bytes available to the calling user on the volume that holds a path (quotas included). The product
// asks the operating system (`os::free_space`); tests inject their own figure.
using FreeSpaceQuery =
    std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)>;
FreeSpaceQuery system_free_space();

// Space that must stay free beyond twice the input's size (500 MiB).
inline constexpr std::uint64_t kInputSpaceReserve = 524288000;

struct CopiedInput {
  std::filesystem::path job_dir;
  std::filesystem::path input;  // job_dir + "/input"
};

// Copies `source` to <job_dir>/input. The source, links followed, must be a regular file (a link to one is
// accepted; anything else is `Invalid` with `NotARegularFile`), checked again on the opened file, whose
// size then counts. Creates the job directory's parents and then the job directory itself exclusively,
// and runs `check_job_input_space`; when that fails the job directory is removed again.
std::expected<CopiedInput, InputError> copy_job_input(const std::filesystem::path& source,
                                                      const std::filesystem::path& job_dir,
                                                      const FreeSpaceQuery& free_space = system_free_space());

// Refuses with `DiskFull`, before writing anything, when fewer than 2 x `size` + 500 MiB bytes (saturating)
// are available on the job directory's volume; otherwise creates <job_dir>/input exclusively, copies at
// most `size` bytes from `source_fd` into it and flushes it to disk. A failed query is `Io`; a failed
// write, flush or close is `DiskFull` or `Io` by the kind of its error.
std::expected<CopiedInput, InputError> check_job_input_space(int source_fd, std::uint64_t size,
                                                             const std::filesystem::path& job_dir,
                                                             const FreeSpaceQuery& free_space);

// True when the file's first four bytes are a local file header ("PK\3\4") or an end-of-central-directory
// record ("PK\5\6", an empty archive). A file shorter than four bytes is not a ZIP file.
std::expected<bool, std::error_code> is_zip_file(const std::filesystem::path& path);

struct PreparedInput {
  JobDir job_dir;
  // The document the generator reads: the input copy for a single document, the normalised
  // "package.zip" for an archive.
  std::filesystem::path document;
  bool single_document = true;
};

// The input step: `copy_job_input`, then `is_zip_file` on the copy; a ZIP archive is inspected within
// `limits` and normalised into <job_dir>/package.zip. On any failure the job directory is removed (once
// quietly, then with `remove_job_dir`) before the error is returned, so nothing is left behind unless the
// directory is still in use. Blocking: run it on the blocking pool. The job directory travels with the
// work, so a job dropped while the step runs still has its directory removed when the step ends.
std::expected<PreparedInput, InputError> prepare_job_input(
    const std::filesystem::path& source, JobDir job_dir, const ArchiveLimits& limits,
    const FreeSpaceQuery& free_space = system_free_space());

}  // namespace qen::job_input
