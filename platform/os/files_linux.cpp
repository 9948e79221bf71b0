/*
 * Replaces files by filling a temporary sibling and renaming it over the target, and sweeps up
 * siblings that a dead process left behind. A sibling is created, filled through write_all and
 * finished by commit, which syncs, closes, claims the atomic settled_ flag, renames and syncs the
 * directory. discard and the destructor compete for that same flag, so a committed file is not
 * unlinked by them. The remaining functions measure free space, recognise a full disk and set up
 * the per-user directories.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/os/files.h"
#include "platform/os/random.h"
#include "text/ascii.h"

namespace qen::os {

namespace fs = std::filesystem;

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

// A bare file name such as "a.css" has an empty parent path, which open would reject, so "."
// stands in for it.
fs::path parent_or_dot(const fs::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::expected<void, std::error_code> ok_or(int e) {
  if (e != 0) return std::unexpected(std::error_code(e, std::generic_category()));
  return {};
}

int real_write(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that makes no progress would repeat the loop forever.
    if (n == 0) return EIO;
    // A write may take only part of the data: if 4096 of 10000 bytes were accepted, the next round
    // starts at offset 4096 with 5904 left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int real_sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int real_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int real_sync_directory(const fs::path& dir) {
  auto r = fsync_directory(dir);
  return r ? 0 : r.error().value();
}

// The member of `ops` for one call, or the real call where it is empty.
template <class Member, class Real, class... Args>
int call(const Member& member, Real real, Args&&... args) {
  return member ? member(std::forward<Args>(args)...) : real(std::forward<Args>(args)...);
}
}  // namespace

const ReplaceOps& ReplaceOps::real() {
  static const ReplaceOps ops{real_write, real_sync, real_rename, real_sync_directory};
  return ops;
}

std::expected<TempSibling, std::error_code> TempSibling::create(const fs::path& target,
                                                                std::string_view prefix, int attempts) {
  const auto dir = parent_or_dot(target);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The 6 must equal kTempNameRandomChars, otherwise is_own_temporary_name rejects the name and
    // the sweep leaves the file behind.
    auto path = dir / (std::string(prefix) + random_alphanumeric(6));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempSibling(target, std::move(path), fd);
    // Only a taken name is worth another try; an error such as a missing directory would repeat
    // with any name.
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<TempSibling, std::error_code> TempSibling::create_named(const fs::path& target,
                                                                      std::string_view suffix) {
  fs::path path = target;
  // += appends plain text to the file name, whereas /= would turn the suffix into a child path.
  path += suffix;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  return TempSibling(target, std::move(path), fd);
}

TempSibling::TempSibling(TempSibling&& o) noexcept
    : target_(std::move(o.target_)), path_(std::move(o.path_)), fd_(o.fd_), settled_(o.settled_.load()) {
  // The source must count as settled, or its destructor would unlink the file that this object now
  // owns.
  o.fd_ = -1;
  o.settled_ = true;
}

TempSibling::~TempSibling() {
  if (fd_ >= 0) ::close(fd_);
  discard();
}

void TempSibling::discard() noexcept {
  bool expected = false;
  // Only the caller that turns the flag from false to true unlinks, so repeated or concurrent
  // calls remove the file once.
  if (settled_.compare_exchange_strong(expected, true)) ::unlink(path_.c_str());
}

std::expected<void, std::error_code> TempSibling::write_all(std::string_view data, const ReplaceOps& ops) {
  return ok_or(call(ops.write, real_write, fd_, data.data(), data.size()));
}

std::expected<void, std::error_code> TempSibling::commit(const ReplaceOps& ops) {
  if (auto s = ok_or(call(ops.sync, real_sync, fd_)); !s) return s;
  const int fd = fd_;
  // Cleared before the close so that the destructor cannot close the same number again, when it
  // may already belong to another file.
  fd_ = -1;
  // Closing before the rename lets a delayed write error (NFS, quota) surface while the target is intact.
  if (::close(fd) != 0) return std::unexpected(last_error());
  bool expected = false;
  // Claimed only now, so that a failed sync or close above leaves the flag unset and the
  // destructor removes the temporary. Once it is claimed, a later discard does nothing, which is
  // why a failed rename has to unlink the file itself.
  if (!settled_.compare_exchange_strong(expected, true)) {
    return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  if (auto r = ok_or(call(ops.rename, real_rename, path_, target_)); !r) {
    ::unlink(path_.c_str());
    return r;
  }
  return ok_or(call(ops.sync_directory, real_sync_directory, parent_or_dot(target_)));
}

std::expected<void, std::error_code> write_replacing(const fs::path& target, std::string_view data,
                                                     std::string_view prefix) {
  auto tmp = TempSibling::create(target, prefix);
  if (!tmp) return std::unexpected(tmp.error());
  // An early return destroys tmp, and its destructor closes and removes the sibling.
  if (auto w = tmp->write_all(data); !w) return w;
  return tmp->commit();
}

std::expected<void, std::error_code> fsync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  const int rc = ::fsync(fd);
  // Saved before close can overwrite errno; the value means something only when rc is not 0.
  const auto err = last_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(err);
  return {};
}

bool is_disk_full_error(const std::error_code& error) {
  if (!error) return false;
  const auto full = [](int value) { return value == ENOSPC || value == EDQUOT; };
  // The system category maps EDQUOT to no condition of its own, so errno values are read directly.
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return full(error.value());
  // Other categories count only if they map their own code to a generic condition.
  const auto condition = error.default_error_condition();
  return condition.category() == std::generic_category() && full(condition.value());
}

std::expected<std::uint64_t, std::error_code> free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(last_error());
  // f_bavail counts units of f_frsize: 1000 blocks of 4096 bytes give 4096000. Both are widened
  // first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool is_own_temporary_name(std::string_view name) {
  for (std::string_view prefix : {kReplaceTempPrefix, kDownloadTempPrefix}) {
    // For ".tmp" the length must be 4 + 6 = 10, so ".tmpAb12Z9" goes on to the character test and
    // ".tmpfile" is refused.
    if (name.size() != prefix.size() + kTempNameRandomChars || !name.starts_with(prefix)) continue;
    const std::string_view random = name.substr(prefix.size());
    if (std::all_of(random.begin(), random.end(), [](char c) { return text::is_ascii_alnum(c); }))
      return true;
  }
  return false;
}

std::expected<TemporarySweep, std::error_code> sweep_temporaries(const fs::path& root,
                                                                 std::chrono::seconds min_age) {
  TemporarySweep sweep;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return sweep;
    return std::unexpected(ec);
  }
  const auto cutoff = fs::file_time_type::clock::now() - min_age;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_own_temporary_name(path.filename().native())) continue;
    // Kept apart from ec, which must hold nothing but errors of the walk itself when it is tested
    // after the loop.
    std::error_code look;
    // The entry's own status: a link is a link here, and is left alone.
    if (it->symlink_status(look).type() != fs::file_type::regular) continue;
    const auto modified = it->last_write_time(look);
    if (look) {
      // A file that vanished since it was listed needs no removal and is not a failure.
      if (look != std::errc::no_such_file_or_directory) sweep.failures.emplace_back(path, look);
      continue;
    }
    // With the default of one minute, a file modified 61 seconds before the cutoff was computed is
    // removed, and one modified exactly 60 seconds before is kept.
    if (modified >= cutoff) continue;
    if (::unlink(path.c_str()) == 0) {
      ++sweep.removed;
    } else if (errno != ENOENT) {
      sweep.failures.emplace_back(path, last_error());
    }
  }
  // A directory below the root that could not be read to the end stops the walk there.
  if (ec) sweep.failures.emplace_back(root, ec);
  return sweep;
}

std::expected<void, std::error_code> create_private_dirs(const fs::path& dir) {
  fs::path current;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn. EEXIST is accepted even where the name
  // belongs to a plain file, so the directory check below is needed.
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::expected<DataRoots, std::error_code> resolve_data_roots(std::string_view identifier) {
  auto base = [](const char* var, const char* fallback) -> std::expected<fs::path, std::error_code> {
    // An unset, empty or relative value falls through to the directory under HOME, which must
    // itself be absolute.
    if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
    const char* home = std::getenv("HOME");
    if (!home || *home != '/')
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return fs::path(home) / fallback;
  };
  auto data = base("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto cache = base("XDG_CACHE_HOME", ".cache");
  if (!cache) return std::unexpected(cache.error());
  DataRoots roots{*data / std::string(identifier), *cache / std::string(identifier)};
  for (const auto& root : {roots.roaming, roots.local}) {
    if (auto r = create_private_dirs(root); !r) return std::unexpected(r.error());
    // mkdir leaves the mode of an existing directory alone, so a root found with 0755 is narrowed
    // to 0700 here.
    if (::chmod(root.c_str(), 0700) != 0) return std::unexpected(last_error());
  }
  return roots;
}

}  // namespace qen::os
