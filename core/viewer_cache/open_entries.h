#pragma once
// The cache entries that open viewers show, with the number of viewers showing each. Such entries are never
// superseded, evicted or pruned, and a clear removes only their "entry.json". Lock order: this table's
// lock is always taken before the viewer cache's own mutex; the cache operations that need both take an
// `OpenEntriesLock` from their caller, so they cannot take them the other way round.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qen::viewer_cache {

class OpenEntries;

// Proof that the table's lock is held, and access to the table while it is.
class OpenEntriesLock {
 public:
  OpenEntriesLock(OpenEntriesLock&&) noexcept = default;
  OpenEntriesLock& operator=(OpenEntriesLock&&) noexcept = default;

  bool contains(std::string_view name) const;
  // The number of open viewers showing `name` (0 when absent).
  std::uint64_t count(std::string_view name) const;
  const std::map<std::string, std::uint64_t, std::less<>>& entries() const;

 private:
  friend OpenEntriesLock lock_open_entries(OpenEntries& open);
  friend void retain_open_entry(OpenEntriesLock& open, std::string name);
  friend void release_open_entry_locked(OpenEntriesLock& open, std::string_view name);
  explicit OpenEntriesLock(OpenEntries& owner);
  OpenEntries* owner_;
  std::unique_lock<std::mutex> lock_;
};

class OpenEntries {
 public:
  OpenEntries() = default;
  OpenEntries(const OpenEntries&) = delete;
  OpenEntries& operator=(const OpenEntries&) = delete;

 private:
  friend class OpenEntriesLock;
  friend void retain_open_entry(OpenEntriesLock& open, std::string name);
  friend void release_open_entry_locked(OpenEntriesLock& open, std::string_view name);
  std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

// Takes the table's lock (released when the result goes). A holder that ended by an exception released it.
OpenEntriesLock lock_open_entries(OpenEntries& open);
// One more viewer shows `name` (an absent name starts at 1).
void retain_open_entry(OpenEntriesLock& open, std::string name);
// One viewer fewer shows `name`; the name goes at 0; an absent name is passed over.
void release_open_entry_locked(OpenEntriesLock& open, std::string_view name);
// The same for a caller that does not hold the lock.
void release_open_entry(OpenEntries& open, std::string_view name);

}  // namespace qen::viewer_cache
