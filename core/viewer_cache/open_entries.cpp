/*
 * Keeps the number of viewers per name in a map that is reached through a lock object: callers
 * pass one in, or `release_open_entry` makes one for the length of its call, so the mutex covers
 * the lookup and the change together.
 */
#include "core/viewer_cache/open_entries.h"

namespace qen::viewer_cache {

OpenEntriesLock::OpenEntriesLock(OpenEntries& owner) : owner_(&owner), lock_(owner.mutex_) {}

bool OpenEntriesLock::contains(std::string_view name) const { return owner_->counts_.contains(name); }

std::uint64_t OpenEntriesLock::count(std::string_view name) const {
  auto it = owner_->counts_.find(name);
  return it == owner_->counts_.end() ? 0 : it->second;
}

const std::map<std::string, std::uint64_t, std::less<>>& OpenEntriesLock::entries() const {
  return owner_->counts_;
}

OpenEntriesLock lock_open_entries(OpenEntries& open) { return OpenEntriesLock(open); }

void retain_open_entry(OpenEntriesLock& open, std::string name) { ++open.owner_->counts_[std::move(name)]; }

void release_open_entry_locked(OpenEntriesLock& open, std::string_view name) {
  auto& counts = open.owner_->counts_;
  auto it = counts.find(name);
  if (it == counts.end()) return;
  // Erasing at zero keeps `contains` true just for counts above zero: 2 becomes 1 and stays, 1
  // becomes 0 and the name goes.
  if (--it->second == 0) counts.erase(it);
}

void release_open_entry(OpenEntries& open, std::string_view name) {
  auto locked = lock_open_entries(open);
  release_open_entry_locked(locked, name);
}

}  // namespace qen::viewer_cache
