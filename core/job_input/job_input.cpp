/*
 * Turns a source path into a document inside the job directory. `prepare_job_input` drives the
 * step: `copy_job_input` checks and opens the source and makes the directory, then hands the open
 * descriptor and its size to `check_job_input_space`, which measures the volume and copies. From
 * there on only the copy is read, so later changes to the source cannot affect the ZIP test, the
 * inspection or the normalising. Failures travel up as `InputError`, and errno is captured
 * straight after the failing call.
 */
#include "core/job_input/job_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "archive/inspect.h"
#include "archive/normalize.h"
#include "platform/os/files.h"
#include "platform/os/process.h"

namespace qen::job_input {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

std::error_code last_error() { return {errno, std::generic_category()}; }
// Goes through `from_io`, so a full volume can surface as `DiskFull`. A source that cannot be
// examined or opened uses `InputError::io` directly instead.
std::unexpected<InputError> io_failure(std::error_code e) { return std::unexpected(InputError::from_io(e)); }
std::unexpected<InputError> not_regular() {
  return std::unexpected(InputError::invalid(ArchiveProblem::NotARegularFile));
}

// The guard divides before anything is multiplied, so the sum cannot wrap. A size of 100,000,000
// needs 200,000,000 + 524,288,000 = 724,288,000 bytes.
std::uint64_t required_space(std::uint64_t size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (size > (kMax - kInputSpaceReserve) / 2) return kMax;
  return 2 * size + kInputSpaceReserve;
}

// Writes all of `data` to `fd`.
std::expected<void, std::error_code> write_all(int fd, const char* data, std::size_t n) {
  // `write` may take fewer bytes than offered: with 10 left and 4 taken, the next round offers the
  // remaining 6.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// The result is dropped so that the caller reports the error that led here, not one from the
// cleanup.
void remove_quietly(const fs::path& job_dir) { (void)remove_tree(job_dir); }

}  // namespace

FreeSpaceQuery system_free_space() {
  return [](const fs::path& p) { return os::free_space(p); };
}

std::expected<CopiedInput, InputError> check_job_input_space(int source_fd, std::uint64_t size,
                                                             const fs::path& job_dir,
                                                             const FreeSpaceQuery& free_space) {
  auto available = free_space(job_dir);
  if (!available) return std::unexpected(InputError::io(available.error()));
  if (*available < required_space(size)) return std::unexpected(InputError::disk_full());

  CopiedInput copied{job_dir, job_dir / "input"};
  // With O_EXCL an existing "input" is an error instead of being overwritten, and a link of that
  // name is not followed.
  os::UniqueFd out(::open(copied.input.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return io_failure(last_error());
  std::vector<char> buffer(kCopyBuffer);
  // Counting down from `size` keeps a source that grows meanwhile within the space just checked.
  // For 2,500,000 bytes, full reads take 1,048,576 twice and then 402,848.
  std::uint64_t left = size;
  while (left > 0) {
    const ssize_t n = ::read(source_fd, buffer.data(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(last_error());
    }
    if (n == 0) break;  // the file shrank: what is there is copied
    if (auto w = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)); !w)
      return io_failure(w.error());
    left -= static_cast<std::uint64_t>(n);
  }
  // Errors of delayed writes can first show up in the flush or the close, so both are checked.
  // `release` gives up ownership first, so the descriptor is not closed twice.
  if (::fsync(out.get()) != 0) return io_failure(last_error());
  if (::close(out.release()) != 0) return io_failure(last_error());
  return copied;
}

std::expected<CopiedInput, InputError> copy_job_input(const fs::path& source, const fs::path& job_dir,
                                                      const FreeSpaceQuery& free_space) {
  struct stat st {};
  // Checked before opening, so a pipe or device is normally refused without being opened at all.
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(InputError::io(last_error()));
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Not blocking: a file replaced by a pipe since the check must not hang the open.
  os::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) return std::unexpected(InputError::io(last_error()));
  // The path may name another file by now, so type and size are taken from the descriptor that
  // will be read.
  if (::fstat(in.get(), &st) != 0) return std::unexpected(InputError::io(last_error()));
  if (!S_ISREG(st.st_mode)) return not_regular();
  const auto size = static_cast<std::uint64_t>(st.st_size);

  if (auto parents = os::create_private_dirs(job_dir.parent_path()); !parents)
    return io_failure(parents.error());
  // Fails when the directory already exists, so the copy never lands among older content.
  if (::mkdir(job_dir.c_str(), 0700) != 0) return io_failure(last_error());
  auto copied = check_job_input_space(in.get(), size, job_dir, free_space);
  if (!copied) remove_quietly(job_dir);
  return copied;
}

std::expected<bool, std::error_code> is_zip_file(const fs::path& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  unsigned char head[4];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // End of file before four bytes is an answer, not an error. Short reads are otherwise gathered
    // until `head` is full.
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

std::expected<PreparedInput, InputError> prepare_job_input(const fs::path& source, JobDir job_dir,
                                                           const ArchiveLimits& limits,
                                                           const FreeSpaceQuery& free_space) {
  const fs::path dir = job_dir.path();
  auto fail = [&](InputError e) -> std::expected<PreparedInput, InputError> {
    remove_quietly(dir);
    remove_job_dir(dir);
    return std::unexpected(std::move(e));
  };

  auto copied = copy_job_input(source, dir, free_space);
  if (!copied) return fail(copied.error());
  auto zip = is_zip_file(copied->input);
  if (!zip) return fail(InputError::io(zip.error()));
  if (!*zip) return PreparedInput{std::move(job_dir), copied->input, true};

  // Both calls read the private copy, so the entries inspected belong to the same file that is
  // normalised.
  auto entries = archive::inspect_archive(limits, copied->input);
  if (!entries) return fail(entries.error());
  const fs::path package = dir / "package.zip";
  if (auto done = archive::normalize_archive(copied->input, *entries, package); !done)
    return fail(done.error());
  return PreparedInput{std::move(job_dir), package, false};
}

}  // namespace qen::job_input
