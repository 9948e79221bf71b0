/*
 * Names job directories and deletes directory trees. Releasing a `JobDir` leads to
 * `remove_job_dir`, which repeats `remove_tree` until the path is gone or its tries run out; the
 * start-up sweep applies the same recursive removal to each entry of the jobs directory. The
 * recursion works by name relative to open directory descriptors, not by full path.
 */
#include "core/job_input/job_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/os/process.h"
#include "platform/os/random.h"
#include "platform/runtime/runtime.h"

namespace qen::job_input {

namespace fs = std::filesystem;

namespace {

// Deeper trees than this are not entered (each level holds one descriptor).
constexpr int kMaxDepth = 256;

// Call it directly after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Uses lstat, so a link whose target is missing still counts as existing.
bool exists_as_itself(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The names in the directory `fd`, without "." and "..".
std::expected<std::vector<std::string>, std::error_code> list_names(int fd) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller keeps `fd`. Both share one read position, hence the rewind.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(last_error());
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const auto err = last_error();
    ::close(dup);
    return std::unexpected(err);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved first, because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return names;
}

// Removes `name` in the directory `dirfd`: anything that is not a directory (a link to one included) is
// unlinked as itself; a directory is opened without following links, emptied and removed. Removes as
// much as it can and reports the first error.
std::expected<void, std::error_code> remove_at(int dirfd, const std::string& name, int depth) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
  // EISDIR (Linux) and EPERM (POSIX) are the answers for a directory. Other errors end here,
  // including ENOENT for a name that is already gone.
  if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
  if (depth >= kMaxDepth)
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  os::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Replaced by something else since the unlink: try that once more.
    if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
    return std::unexpected(last_error());
  }
  auto names = list_names(fd.get());
  if (!names) return std::unexpected(names.error());
  std::error_code first;
  // The names were all read beforehand, so removing entries does not disturb the listing. A failed
  // entry does not stop the others.
  for (const auto& n : *names)
    if (auto r = remove_at(fd.get(), n, depth + 1); !r && !first) first = r.error();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return {};
  // The first error from below names the cause; the directory's own would usually just say that it
  // is not empty.
  return std::unexpected(first ? first : last_error());
}

}  // namespace

JobDir::~JobDir() {
  // A moved-from object has an empty path and removes nothing.
  if (path_.empty() || !exists_as_itself(path_)) return;
  if (runtime::on_executor_thread()) {
    // The task owns the path, since this object is gone by the time it runs.
    boost::asio::post(runtime::blocking_pool(), [p = std::move(path_)] { remove_job_dir(p); });
    return;
  }
  remove_job_dir(path_);
}

JobDir new_job_dir(const fs::path& jobs_root) { return JobDir(jobs_root / os::random_hex(16)); }

fs::path job_out_dir(const fs::path& job_dir) { return job_dir / "out"; }

std::expected<void, std::error_code> remove_tree(const fs::path& path) {
  fs::path target = path;
  if (target.filename().empty()) target = target.parent_path();  // "dir/"
  // A bare name such as "job" has an empty parent and is looked up in the current directory.
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  os::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(last_error());
  return remove_at(dir.get(), target.filename().string(), 0);
}

void remove_job_dir(const fs::path& job_dir, RemovalRetries retries) {
  for (int attempt = 1; attempt <= retries.attempts; ++attempt) {
    if (remove_tree(job_dir)) return;
    // A try also fails when the directory was already gone, which counts as done.
    if (!exists_as_itself(job_dir)) return;
    // No pause after the last try: the defaults wait at most 19 times 100 ms, 1.9 seconds.
    if (attempt < retries.attempts) std::this_thread::sleep_for(retries.pause);
  }
  std::fputs("job directory still in use, left for the start-up sweep\n", stderr);
}

std::expected<SweepReport, std::error_code> sweep_jobs_dir(const fs::path& jobs_root) {
  os::UniqueFd dir(::open(jobs_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(last_error());
  auto names = list_names(dir.get());
  if (!names) return std::unexpected(names.error());
  SweepReport report;
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      report.failures.emplace_back(jobs_root / name, last_error());
      continue;
    }
    // Depth starts at 0 for each entry, so each gets the full depth limit.
    if (auto r = remove_at(dir.get(), name, 0); r)
      ++report.removed;
    else
      report.failures.emplace_back(jobs_root / name, r.error());
  }
  return report;
}

}  // namespace qen::job_input
