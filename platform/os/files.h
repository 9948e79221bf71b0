#pragma once
// File operations that the stores rely on: replacing writes that never leave a half-written target, free
// space of a volume, and private directories.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qen::os {

// The system calls of a replacing write, replaceable so that tests can make one of them fail. Each returns
// 0 or an errno value; an empty member stands for the real call.
struct ReplaceOps {
  std::function<int(int fd, const char* data, std::size_t size)> write;  // writes all or fails
  std::function<int(int fd)> sync;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<int(const std::filesystem::path& dir)> sync_directory;
  static const ReplaceOps& real();
};

// The prefixes of the temporary siblings the program makes: the replacing writes' (state files, crash
// reports, viewer files) and the downloads'. A temporary's name is one of them and six random ASCII letters
// and digits.
inline constexpr std::string_view kReplaceTempPrefix = ".tmp";
inline constexpr std::string_view kDownloadTempPrefix = ".qen-download-";
inline constexpr std::size_t kTempNameRandomChars = 6;

// True for the name of a temporary the program makes (one of the prefixes above, then six ASCII letters
// or digits), and only for it.
bool is_own_temporary_name(std::string_view name);

// A temporary sibling of a target: created exclusively with mode 0600 in the target's directory, named
// `prefix` plus six random letters and digits (a name that exists already is retried with new characters,
// up to `attempts` times). Removed on destruction unless committed.
//
// `discard` may be called from another thread than the one writing or committing (a download abandoned
// while its last write runs on the blocking pool): whichever of commit and discard comes first wins.
class TempSibling {
 public:
  static std::expected<TempSibling, std::error_code> create(const std::filesystem::path& target,
                                                            std::string_view prefix, int attempts = 16);
  // A sibling with a fixed name: the target's full name followed by `suffix` ("a.css" -> "a.css.qen-rewrite"),
  // created with mode 0600 or truncated when it exists, never through a symbolic link. For writers whose
  // sibling name is part of the on-disk contract; a stale sibling of an earlier run is simply reused.
  static std::expected<TempSibling, std::error_code> create_named(const std::filesystem::path& target,
                                                                  std::string_view suffix);
  TempSibling(TempSibling&& o) noexcept;
  TempSibling& operator=(TempSibling&&) = delete;
  ~TempSibling();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  std::expected<void, std::error_code> write_all(std::string_view data,
                                                 const ReplaceOps& ops = ReplaceOps::real());
  // Flushes to disk, closes, renames over the target and flushes the directory. Fails with
  // `operation_canceled` once discarded. A failure before the rename removes the temporary file and leaves
  // the target as it was; a failed flush of the directory is reported too, the target then holding the
  // new content without the promise that it survives a power cut.
  std::expected<void, std::error_code> commit(const ReplaceOps& ops = ReplaceOps::real());
  // Removes the temporary file now, unless it was committed or removed already.
  void discard() noexcept;

 private:
  TempSibling(std::filesystem::path target, std::filesystem::path path, int fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> settled_{false};  // committed or discarded
};

// Writes `data` to `target` through a temporary sibling (`prefix` plus six random characters), flushed to
// disk and moved over the target with one rename; the directory is flushed afterwards. On failure the
// target keeps its old content and the temporary file is gone.
std::expected<void, std::error_code> write_replacing(const std::filesystem::path& target,
                                                     std::string_view data,
                                                     std::string_view prefix = kReplaceTempPrefix);

// What a sweep of temporaries removed, and what it could not remove (each path with its error).
struct TemporarySweep {
  std::uint64_t removed = 0;
  std::vector<std::pair<std::filesystem::path, std::error_code>> failures;
};

// The start-up clean-up of temporaries that a killed process left: removes, everywhere below `root`, each
// regular file whose name `is_own_temporary_name` accepts and whose last modification is more than `min_age`
// ago (a younger one may belong to a write still under way). Links are never followed or removed, and no
// other name is touched. A missing `root` is an empty sweep; only a failure to list `root` itself is an
// error, failures further down are listed in the result. Blocking: run it on the blocking pool.
//
// Meant for the roaming data root and the local root's taxonomy store. The viewer cache's entries hold
// generated files under names from outside; the cache's prune removes the temporaries in its entries.
std::expected<TemporarySweep, std::error_code> sweep_temporaries(
    const std::filesystem::path& root, std::chrono::seconds min_age = std::chrono::minutes(1));

// Flushes a directory's entries to disk.
std::expected<void, std::error_code> fsync_directory(const std::filesystem::path& dir);

// True for the I/O errors of the kinds storage-full and quota-exceeded (ENOSPC, EDQUOT), in any category
// whose condition maps to them. The one test every writer uses to tell a full disk from another failure.
bool is_disk_full_error(const std::error_code& error);

// Bytes available to an unprivileged user on the volume holding `path`.
std::expected<std::uint64_t, std::error_code> free_space(const std::filesystem::path& path);

// Creates `dir` and its missing parents; the directories this creates get mode 0700.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// The two per-user data roots: the roaming one ($XDG_DATA_HOME/<identifier>) and the local one
// ($XDG_CACHE_HOME/<identifier>), with the usual fallbacks under $HOME. Both are created with mode 0700.
struct DataRoots {
  std::filesystem::path roaming;
  std::filesystem::path local;
};
std::expected<DataRoots, std::error_code> resolve_data_roots(std::string_view identifier);

}  // namespace qen::os
