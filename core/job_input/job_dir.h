#pragma once
// Job directories: "jobs/" + 32 lowercase hexadecimal digits under the local data root, each holding one
// job's "input", "package.zip" (archives only), "out/" and the sidecar's sandbox; their removal with
// retries, and the start-up sweep of the jobs directory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace qen::job_input {

// The directory of one job. Not created here (the input step creates it). Releasing it removes the
// directory with `remove_job_dir`; nothing is done when it does not exist. Released on a thread of the
// asynchronous runtime, the removal is handed to the blocking pool, since it may wait up to two seconds;
// released anywhere else, it runs at once.
class JobDir {
 public:
  explicit JobDir(std::filesystem::path path) : path_(std::move(path)) {}
  JobDir(JobDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  JobDir& operator=(JobDir&&) = delete;
  JobDir(const JobDir&) = delete;
  JobDir& operator=(const JobDir&) = delete;
  ~JobDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A new job directory below `jobs_root` (the "jobs" directory of the local data root), named by 16 bytes
// of the system's random generator as 32 lowercase hexadecimal digits. The directory is not created.
JobDir new_job_dir(const std::filesystem::path& jobs_root);

// `job_dir` joined with "out": where the generator writes the viewer.
std::filesystem::path job_out_dir(const std::filesystem::path& job_dir);

struct RemovalRetries {
  int attempts = 20;
  std::chrono::milliseconds pause{100};
};

// Removes the job's whole directory tree (links inside are removed as links, never followed). Up to
// `attempts` tries, `pause` apart, ending as soon as the path no longer exists; after the last failed try
// it writes "job directory still in use, left for the start-up sweep" to standard error and gives up (the
// next start-up sweep empties the jobs directory). Never fails; blocks its thread.
void remove_job_dir(const std::filesystem::path& job_dir, RemovalRetries retries = {});

// Removes `path`: a file or a link as itself, a directory with everything below it, never following a
// link. An error when something could not be removed.
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path);

struct SweepReport {
  std::uint64_t removed = 0;
  // Each entry that could not be removed, with the error that stopped it.
  std::vector<std::pair<std::filesystem::path, std::error_code>> failures;
};

// Empties the jobs directory at start-up: every entry is removed as itself (a link to a directory is
// removed as a link and never entered). Only a failure to list the directory ends the sweep early.
std::expected<SweepReport, std::error_code> sweep_jobs_dir(const std::filesystem::path& jobs_root);

}  // namespace qen::job_input
