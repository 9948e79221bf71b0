#pragma once
// The on-disk cache of generated viewers under "viewer-cache" in the local data root: one directory per
// viewer, committed by one rename from a staging directory, held to a byte limit by superseding earlier
// viewers of the same report and evicting the least recently opened, pruned after 30 days without
// opening. See README.md beside this file for the threads, locks and invariants.
//
// Every operation is synchronous file work that blocks the calling thread: callers run it on the blocking
// pool (`runtime::run_blocking`), never on an executor thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/viewer_cache/entry.h"
#include "core/viewer_cache/open_entries.h"
#include "state_files/json_state_file.h"

namespace qen::viewer_cache {

// The limit the application passes: 1 GiB.
inline constexpr std::uint64_t default_byte_limit = 1073741824;
// The start-up prune removes entries not opened for 30 days.
inline constexpr std::chrono::nanoseconds default_max_age = std::chrono::seconds(2592000);

class ViewerCacheError {
 public:
  enum class Kind : std::uint8_t {
    Io,     // "could not read or write the viewer cache"
    State,  // writing an "entry.json" failed: the StateFileError's own text
  };

  static ViewerCacheError io(std::error_code ec);
  static ViewerCacheError state(state_files::StateFileError e);

  Kind kind() const { return kind_; }
  const std::error_code& io_error() const { return io_; }  // Io only
  const state_files::StateFileError* state_error() const;  // State only
  // Storage full or quota exceeded, in the cache's own I/O or in the write of an "entry.json".
  bool is_disk_full() const;

  std::string display() const;
  // Io { source: ... (os error N) } / State { <the StateFileError's debug form> }
  std::string debug() const;
  friend std::ostream& operator<<(std::ostream& os, const ViewerCacheError& e) { return os << e.display(); }

 private:
  Kind kind_ = Kind::Io;
  std::error_code io_;
  std::optional<state_files::StateFileError> state_;
};

// A cache entry as a lookup or a store returns it.
struct CachedViewer {
  std::string entry;                 // the entry name
  std::filesystem::path viewer_dir;  // "<cache dir>/<entry>/viewer"
  std::string title;
  friend bool operator==(const CachedViewer&, const CachedViewer&) = default;
};

struct StoredViewer {
  CachedViewer cached_viewer;
  // What ended the clean-up after the new entry was committed; the store itself succeeded.
  std::optional<ViewerCacheError> cleanup_error;
};

struct ListedEntry {
  std::string name;
  EntryMeta meta;
};

// The points a store passes, in order; a test can stop or kill the storing process at each of them.
enum class StoreStage : std::uint8_t {
  StagingCreated,  // the staging directory exists, still empty
  ViewerMoved,     // the generated viewer was renamed into it
  MetaWritten,     // its "entry.json" is written; the commit rename comes next
};
using StoreProbe = std::function<void(StoreStage stage, const std::filesystem::path& staging_dir)>;

// The cache: its directory, its byte limit and the mutex that serialises every operation. It holds no data
// in memory: the state of the cache is the directory.
class ViewerCache {
 public:
  // The cache over `dir` (not created here) with `byte_limit`; touches no file.
  ViewerCache(std::filesystem::path dir, std::uint64_t byte_limit, StoreProbe probe = {})
      : dir_(std::move(dir)), byte_limit_(byte_limit), probe_(std::move(probe)) {}
  ViewerCache(const ViewerCache&) = delete;
  ViewerCache& operator=(const ViewerCache&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t byte_limit() const { return byte_limit_; }

 private:
  friend struct CacheAccess;
  std::filesystem::path dir_;
  std::uint64_t byte_limit_;
  StoreProbe probe_;
  mutable std::mutex mutex_;
};

// The entries in listing order: staging and trash directories and directories without a readable, valid
// "entry.json" are skipped. A missing cache directory lists as empty.
std::expected<std::vector<ListedEntry>, ViewerCacheError> viewer_cache_list(const ViewerCache& cache);

// The most recently opened entry matching the request (a later-listed one wins a tie), or none. Neither
// checks the viewer directory nor changes `last_opened`.
std::expected<std::optional<CachedViewer>, ViewerCacheError> viewer_cache_lookup(const ViewerCache& cache,
                                                                                 const CacheKeyBase& base,
                                                                                 const KeySets& sets);

// Moves `generated_viewer` (renamed, never copied: it must lie on the cache's volume) into a new entry for
// `key`, committed by renaming its staging directory; then removes the unopened entries of the same base
// and evicts the least recently opened unopened entries while the listed sizes exceed the byte limit. The
// new entry is never removed by that clean-up. The caller holds the open-entries lock.
std::expected<StoredViewer, ViewerCacheError> viewer_cache_store(
    const ViewerCache& cache, const CacheKey& key, std::string title,
    const std::filesystem::path& generated_viewer, Completeness completeness, json::UtcTime now,
    const OpenEntriesLock& open);

// Sets the entry's `last_opened` to `now`. An entry whose "entry.json" is missing, unreadable or invalid is
// left alone and that is success; a failed write is State.
std::expected<void, ViewerCacheError> viewer_cache_touch(const ViewerCache& cache, std::string_view entry,
                                                         json::UtcTime now);

// The sum of the listed entries' `size` fields.
std::expected<std::uint64_t, ViewerCacheError> viewer_cache_total_size(const ViewerCache& cache);

// Removes every directory of the cache (staging, trash and debris included) except open entries, of which
// only "entry.json" goes. Gives the number of deletions that succeeded; failed ones are passed over. The
// caller holds the open-entries lock.
std::expected<std::uint64_t, ViewerCacheError> viewer_cache_clear(const ViewerCache& cache,
                                                                  const OpenEntriesLock& open);

// Removes every directory that is not open and is older than `max_age` (now - last_opened > max_age, to the
// nanosecond), has no readable, valid "entry.json", or is a staging or trash directory, and every unopened
// entry of a report (`CacheKeyBase`) but its newest (opened last; of equal times the greater name), which
// is what a store killed before its clean-up leaves. In each entry that stays it removes the temporaries that
// a killed "entry.json" write left (`os::is_own_temporary_name`). Gives the number of directories removed;
// failed removals are passed over. The caller holds the open-entries lock.
std::expected<std::uint64_t, ViewerCacheError> viewer_cache_prune(const ViewerCache& cache,
                                                                  std::chrono::nanoseconds max_age,
                                                                  json::UtcTime now,
                                                                  const OpenEntriesLock& open);

// Building blocks (no lock of their own).

// Names of the subdirectories of `dir` in enumeration order; symbolic links are left out. A missing `dir`
// gives none.
std::expected<std::vector<std::string>, std::error_code> list_subdirs(const std::filesystem::path& dir);
// Deletes the directory `name` of the cache: a trash name directly, any other name by renaming it to
// ".trash-<name>-<16 hex>" first, so that it leaves every listing at once even when the deletion stops
// half way.
std::expected<void, std::error_code> remove_cache_dir(const std::filesystem::path& cache_dir,
                                                      std::string_view name);
// Bytes of all regular files in the tree; symbolic links are neither followed nor counted.
std::expected<std::uint64_t, std::error_code> dir_size(const std::filesystem::path& path);

}  // namespace qen::viewer_cache
