/*
 * Works on the directory itself as the only record, reading names and "entry.json" files again for
 * each request while it holds the cache's mutex. A store builds an entry under a staging name,
 * renames it into place and then cleans up; a touch rewrites the time that lookup, eviction and
 * prune compare. Directories are removed by way of a trash name, and prune and clear collect what
 * an interrupted store or removal left. The mutex is not recursive, so the helpers that need it
 * held, such as `list_locked` and `clean_up_after_store`, do not take it themselves.
 */
#include "core/viewer_cache/viewer_cache.h"

#include <algorithm>

#include "platform/os/files.h"
#include "platform/os/random.h"

namespace qen::viewer_cache {

namespace fs = std::filesystem;

// The parts of the cache that only its operations touch.
struct CacheAccess {
  static std::mutex& mutex(const ViewerCache& c) { return c.mutex_; }
  // Runs inside `viewer_cache_store` with the mutex held, so a probe must not call an operation on
  // the same cache.
  static void probe(const ViewerCache& c, StoreStage stage, const fs::path& staging) {
    if (c.probe_) c.probe_(stage, staging);
  }
};

namespace {

bool has_prefix(std::string_view name, std::string_view prefix) { return name.starts_with(prefix); }

bool is_staging_or_trash(std::string_view name) {
  return has_prefix(name, staging_prefix) || has_prefix(name, trash_prefix);
}

// The entry's metadata, or none when "entry.json" is missing, unreadable or invalid.
std::optional<EntryMeta> read_meta(const fs::path& dir, std::string_view name) {
  auto file = entry_json_path(dir, name);
  auto meta = read_entry_meta_file(*file);
  // The result has two levels: a failed read becomes none here, and a read that gave no metadata
  // hands on its own empty value below.
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// The caller holds the cache's mutex. The order is that of the directory enumeration, which is
// unspecified, so callers that care about age compare `last_opened` themselves.
std::expected<std::vector<ListedEntry>, ViewerCacheError> list_locked(const fs::path& dir) {
  auto names = list_subdirs(dir);
  if (!names) return std::unexpected(ViewerCacheError::io(names.error()));
  std::vector<ListedEntry> entries;
  entries.reserve(names->size());
  for (auto& name : *names) {
    if (is_staging_or_trash(name)) continue;
    auto meta = read_meta(dir, name);
    if (!meta) continue;
    entries.push_back(ListedEntry{std::move(name), std::move(*meta)});
  }
  return entries;
}

// Removes the temporaries a killed "entry.json" write left in an entry's own directory (not in its viewer,
// whose names come from outside). Called under the cache's mutex, so no write of this program is under
// way there.
void remove_entry_temporaries(const fs::path& entry_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(entry_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Failures of the look and of the removal go into their own code, so one file that cannot be
    // removed does not end the loop; a failed step of the iterator does, silently.
    std::error_code look;
    if (!os::is_own_temporary_name(it->path().filename().native())) continue;
    if (it->symlink_status(look).type() != fs::file_type::regular) continue;
    fs::remove(it->path(), look);
  }
}

CachedViewer cached_viewer(const fs::path& dir, std::string name, std::string title) {
  fs::path viewer_dir = dir / name / fs::path(viewer_dir_name);
  return CachedViewer{std::move(name), std::move(viewer_dir), std::move(title)};
}

// `t` plus a duration that may be negative.
json::UtcTime add(json::UtcTime t, std::chrono::nanoseconds d) {
  // `floor` rounds down, so the remainder is 0 to 999,999,999 ns even for a negative `d`, and one
  // upward carry is enough. Adding -0.3 s to a time with 500,000,000 ns: `whole` is -1 s, the
  // remainder 700,000,000, the sum 1,200,000,000; the carry leaves 200,000,000 and takes the
  // seconds back to where they were.
  const auto whole = std::chrono::floor<std::chrono::seconds>(d);
  auto nanos = static_cast<std::int64_t>(t.nanos) + (d - whole).count();
  auto seconds = t.seconds + whole;
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    seconds += std::chrono::seconds(1);
  }
  return json::UtcTime(seconds, static_cast<std::uint32_t>(nanos));
}

// Lists every directory of the cache (staging, trash and debris included) under the cache's mutex and
// counts those that `remove` removed; a failed removal is passed over.
template <class Remove>
std::expected<std::uint64_t, ViewerCacheError> remove_each_dir(const ViewerCache& cache, Remove remove) {
  std::lock_guard guard(CacheAccess::mutex(cache));
  // All names are collected before the first removal, so a trash directory that `remove` creates
  // is not met again in the same pass. `remove` runs under the mutex and must not lock it.
  auto names = list_subdirs(cache.dir());
  if (!names) return std::unexpected(ViewerCacheError::io(names.error()));
  std::uint64_t removed = 0;
  for (const auto& name : *names)
    if (remove(name)) ++removed;
  return removed;
}

// The clean-up after a store: supersede, then evict. The first listing or removal error ends the clean-up.
std::optional<ViewerCacheError> clean_up_after_store(const ViewerCache& cache, const CacheKeyBase& base,
                                                     std::string_view new_name, const OpenEntriesLock& open) {
  // The new entry has the same base as those being superseded, and it could also sort as the
  // oldest if the clock went back, so it is excepted by name in both passes.
  const auto is_protected = [&](std::string_view name) { return name == new_name || open.contains(name); };

  auto listed = list_locked(cache.dir());
  if (!listed) return std::move(listed.error());
  for (const auto& e : *listed) {
    if (e.meta.key.base != base || is_protected(e.name)) continue;
    if (auto r = remove_cache_dir(cache.dir(), e.name); !r) return ViewerCacheError::io(r.error());
  }

  // Listed afresh so that the sizes of superseded entries no longer count towards the total.
  listed = list_locked(cache.dir());
  if (!listed) return std::move(listed.error());
  std::uint64_t total = 0;
  for (const auto& e : *listed) total += e.meta.size;
  std::stable_sort(listed->begin(), listed->end(), [](const ListedEntry& a, const ListedEntry& b) {
    return a.meta.last_opened < b.meta.last_opened;
  });
  // Goes from the least recently opened upwards. With a limit of 100 and sizes 50, 40 and 30, the
  // total of 120 falls to 70 after the first removal and the loop stops. Protected entries count
  // in the total but are skipped, so the cache can stay above its limit when they alone exceed it.
  for (const auto& e : *listed) {
    if (total <= cache.byte_limit()) break;
    if (is_protected(e.name)) continue;
    if (auto r = remove_cache_dir(cache.dir(), e.name); !r) return ViewerCacheError::io(r.error());
    total -= e.meta.size;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Errors

ViewerCacheError ViewerCacheError::io(std::error_code ec) {
  ViewerCacheError e;
  e.kind_ = Kind::Io;
  e.io_ = ec;
  return e;
}

ViewerCacheError ViewerCacheError::state(state_files::StateFileError s) {
  ViewerCacheError e;
  // The kind and a filled `state_` are set together; `is_disk_full`, `display` and `debug`
  // dereference `state_` after checking the kind alone.
  e.kind_ = Kind::State;
  e.state_ = std::move(s);
  return e;
}

const state_files::StateFileError* ViewerCacheError::state_error() const {
  // The pointer leads into this object and is valid no longer than the error itself.
  return state_ ? &*state_ : nullptr;
}

bool ViewerCacheError::is_disk_full() const {
  if (kind_ == Kind::State) return state_->is_disk_full();
  return os::is_disk_full_error(io_);
}

std::string ViewerCacheError::display() const {
  if (kind_ == Kind::State) return state_->display();
  return "could not read or write the viewer cache";
}

std::string ViewerCacheError::debug() const {
  if (kind_ == Kind::State) return "State { " + state_->debug() + " }";
  return "Io { source: " + json::quoted_text(io_.message()) + " (os error " + std::to_string(io_.value()) +
         ") }";
}

// ---------------------------------------------------------------------------------------------------------
// Building blocks

std::expected<std::vector<std::string>, std::error_code> list_subdirs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return std::unexpected(ec);
  }
  // Names on Linux are bytes and are kept as they are, so that every listed directory can be addressed
  // again (a debris name that is not UTF-8 stays removable).
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) {
      // Gone between the enumeration and the look (a concurrent deletion elsewhere): not a directory.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(ec);
    }
    if (status.type() == fs::file_type::directory) names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop finishes as if
  // complete and only `ec` tells the difference. The code left by a vanished entry is not seen
  // here, because the next successful increment clears it.
  if (ec) return std::unexpected(ec);
  return names;
}

std::expected<void, std::error_code> remove_cache_dir(const fs::path& cache_dir, std::string_view name) {
  std::error_code ec;
  fs::path doomed = cache_dir / fs::path(name);
  // If this rename fails, nothing has changed and the entry is still listed. The random suffix
  // keeps the target apart from the remains of an earlier deletion of the same name.
  if (!has_prefix(name, trash_prefix)) {
    fs::path trash =
        cache_dir / (std::string(trash_prefix) + std::string(name) + "-" + os::random_hex(kNameSuffixBytes));
    fs::rename(doomed, trash, ec);
    if (ec) return std::unexpected(ec);
    doomed = std::move(trash);
  }
  // An error from here on leaves a partly deleted trash directory for a later prune or clear. The
  // callers then see a failure and do not count it, although the entry has already left the
  // listings.
  fs::remove_all(doomed, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<std::uint64_t, std::error_code> dir_size(const fs::path& path) {
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return std::unexpected(ec);
  std::uint64_t total = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    // A file that vanishes during the walk is an error here, unlike in `list_subdirs`, and fails
    // the store that asked for the size.
    if (ec) return std::unexpected(ec);
    if (status.type() != fs::file_type::regular) continue;
    const auto size = it->file_size(ec);
    if (ec) return std::unexpected(ec);
    total += size;
  }
  if (ec) return std::unexpected(ec);
  return total;
}

// ---------------------------------------------------------------------------------------------------------
// Operations

std::expected<std::vector<ListedEntry>, ViewerCacheError> viewer_cache_list(const ViewerCache& cache) {
  std::lock_guard guard(CacheAccess::mutex(cache));
  return list_locked(cache.dir());
}

std::expected<std::optional<CachedViewer>, ViewerCacheError> viewer_cache_lookup(const ViewerCache& cache,
                                                                                 const CacheKeyBase& base,
                                                                                 const KeySets& sets) {
  std::lock_guard guard(CacheAccess::mutex(cache));
  auto listed = list_locked(cache.dir());
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Points into `listed`, which must not grow or be reordered while `best` is in use.
  ListedEntry* best = nullptr;
  for (auto& e : *listed) {
    if (!entry_matches_key(e.meta, base, sets)) continue;
    // `>=` lets a later entry replace an equal one: for times 5, 9 and 9 the third entry is
    // returned.
    if (!best || e.meta.last_opened >= best->meta.last_opened) best = &e;
  }
  if (!best) return std::optional<CachedViewer>{};
  return cached_viewer(cache.dir(), std::move(best->name), std::move(best->meta.title));
}

std::expected<StoredViewer, ViewerCacheError> viewer_cache_store(const ViewerCache& cache,
                                                                 const CacheKey& key, std::string title,
                                                                 const fs::path& generated_viewer,
                                                                 Completeness completeness, json::UtcTime now,
                                                                 const OpenEntriesLock& open) {
  // Held from the staging directory to the end of the clean-up; otherwise a prune or clear on this
  // cache, which removes staging directories, could take this one half built.
  std::lock_guard guard(CacheAccess::mutex(cache));
  const fs::path& dir = cache.dir();
  // The random suffix gives each store for one base its own name, so a new entry can be committed
  // while an older one is still open.
  const std::string name = entry_key_hex(key.base) + "-" + os::random_hex(kNameSuffixBytes);
  const std::string staging_name = std::string(staging_prefix) + name;
  const fs::path staging = dir / staging_name;

  // A failure up to the commit leaves the staging directory for the next prune or clear; no entry exists.
  if (auto r = os::create_private_dirs(staging); !r) return std::unexpected(ViewerCacheError::io(r.error()));
  CacheAccess::probe(cache, StoreStage::StagingCreated, staging);

  std::error_code ec;
  const fs::path viewer = staging / fs::path(viewer_dir_name);
  // From here on the viewer is gone from `generated_viewer`, even when a later step fails, so the
  // caller cannot repeat the store with the same path.
  fs::rename(generated_viewer, viewer, ec);
  if (ec) return std::unexpected(ViewerCacheError::io(ec));
  CacheAccess::probe(cache, StoreStage::ViewerMoved, staging);

  // Only the viewer's files are measured; "entry.json" is left out of the recorded size and so out
  // of the byte limit.
  auto size = dir_size(viewer);
  if (!size) return std::unexpected(ViewerCacheError::io(size.error()));
  const EntryMeta meta{key, title, completeness, now, *size};
  if (auto w = write_entry_meta_file(*entry_json_path(dir, staging_name), meta); !w)
    return std::unexpected(ViewerCacheError::state(std::move(w.error())));
  CacheAccess::probe(cache, StoreStage::MetaWritten, staging);

  // Viewer and metadata appear together: listings skip the staging name before this rename and
  // find a complete entry after it.
  fs::rename(staging, dir / name, ec);
  if (ec) return std::unexpected(ViewerCacheError::io(ec));

  StoredViewer stored{cached_viewer(dir, name, std::move(title)), std::nullopt};
  // The entry is committed by now, so a clean-up error travels inside the successful result.
  stored.cleanup_error = clean_up_after_store(cache, key.base, name, open);
  return stored;
}

std::expected<void, ViewerCacheError> viewer_cache_touch(const ViewerCache& cache, std::string_view entry,
                                                         json::UtcTime now) {
  // One lock spans the read and the write. A clear between them would remove an open entry's
  // "entry.json", and the write would bring it back.
  std::lock_guard guard(CacheAccess::mutex(cache));
  auto file = entry_json_path(cache.dir(), entry);
  auto meta = read_entry_meta_file(*file);
  if (!meta || !*meta) return {};
  (*meta)->last_opened = now;
  if (auto w = write_entry_meta_file(*file, **meta); !w)
    return std::unexpected(ViewerCacheError::state(std::move(w.error())));
  return {};
}

std::expected<std::uint64_t, ViewerCacheError> viewer_cache_total_size(const ViewerCache& cache) {
  std::lock_guard guard(CacheAccess::mutex(cache));
  auto listed = list_locked(cache.dir());
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::uint64_t total = 0;
  // Adds the sizes recorded at store time without measuring again; staging, trash and debris take
  // up space that this sum does not show.
  for (const auto& e : *listed) total += e.meta.size;
  return total;
}

std::expected<std::uint64_t, ViewerCacheError> viewer_cache_clear(const ViewerCache& cache,
                                                                  const OpenEntriesLock& open) {
  return remove_each_dir(cache, [&](const std::string& name) {
    if (!open.contains(name)) return remove_cache_dir(cache.dir(), name).has_value();
    // The open viewer keeps its files; without "entry.json" the entry is no longer listed.
    std::error_code ec;
    // Gives false for a file that is already absent as well as for a failure, so a second clear
    // does not count the same open entry again.
    return fs::remove(cache.dir() / name / fs::path(entry_file_name), ec);
  });
}

std::expected<std::uint64_t, ViewerCacheError> viewer_cache_prune(const ViewerCache& cache,
                                                                  std::chrono::nanoseconds max_age,
                                                                  json::UtcTime now,
                                                                  const OpenEntriesLock& open) {
  std::lock_guard guard(CacheAccess::mutex(cache));
  const fs::path& dir = cache.dir();
  auto names = list_subdirs(dir);
  if (!names) return std::unexpected(ViewerCacheError::io(names.error()));
  std::uint64_t removed = 0;
  // The entries that stay, open ones included, and the newest entry of each report: the one opened last,
  // of two opened at the same time the greater name.
  std::vector<ListedEntry> kept;
  std::vector<std::pair<CacheKeyBase, std::pair<json::UtcTime, std::string>>> newest;
  for (auto& name : *names) {
    std::optional<EntryMeta> meta;
    // A store killed just before its commit leaves a staging directory with valid metadata.
    // Skipping the read leaves `meta` empty, which sends the directory to the removal below
    // whatever its age.
    if (!is_staging_or_trash(name)) meta = read_meta(dir, name);
    const bool is_open = open.contains(name);
    if (!is_open && (!meta || now > add(meta->last_opened, max_age))) {
      // Whether or not the removal works, the entry is not recorded in `newest`, so an expired
      // entry never displaces another.
      if (remove_cache_dir(dir, name)) ++removed;
      continue;
    }
    if (!meta) continue;  // an open entry whose "entry.json" a clear removed
    remove_entry_temporaries(dir / name);
    // Takes a copy of the name, which is moved into `kept` further down. Pairs compare by time
    // first and by name when the times are equal.
    auto order = std::pair(meta->last_opened, name);
    auto seen =
        std::find_if(newest.begin(), newest.end(), [&](const auto& n) { return n.first == meta->key.base; });
    if (seen == newest.end()) {
      newest.emplace_back(meta->key.base, std::move(order));
    } else if (order > seen->second) {
      seen->second = std::move(order);
    }
    kept.push_back(ListedEntry{std::move(name), std::move(*meta)});
  }
  // Two entries of one report are left by a store killed between its commit and its clean-up: the older
  // one goes, as that store would have removed it.
  for (const auto& e : kept) {
    // Open entries stay but were counted in `newest`, so a newer open entry still causes an older
    // unopened one of the same report to go.
    if (open.contains(e.name)) continue;
    // Always finds a record, since the loop above made one for the base of each entry in `kept`.
    auto n =
        std::find_if(newest.begin(), newest.end(), [&](const auto& x) { return x.first == e.meta.key.base; });
    // The newest entry equals its own record and is not less than it, so it stays. With (5, "a"),
    // (9, "b") and (9, "c") the record is (9, "c"), and "a" and "b" are removed.
    if (std::pair(e.meta.last_opened, e.name) < n->second && remove_cache_dir(dir, e.name)) ++removed;
  }
  return removed;
}

}  // namespace qen::viewer_cache
