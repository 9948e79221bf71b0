/*
 * Ties each registered viewer to one open count of its cache entry. register_viewer takes over the
 * count its caller holds, or gives it back when the entry already has a viewer;
 * viewer_registry_remove gives back the one that was kept. The map is keyed by id, so finding a
 * viewer by its entry is a linear scan.
 */
#include "desktop/state/viewer_registry.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstring>

namespace qen::desktop {

// Multiplying the second half first keeps ids whose two halves match from all hashing to 0, as a
// plain XOR would make them.
std::size_t ViewerIdHash::operator()(const ViewerId& id) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.data, 8);
  std::memcpy(&b, id.data + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
}

ViewerId register_viewer(ViewerRegistry& registry, RegisteredViewer viewer, viewer_cache::OpenEntries& open) {
  // The scan and the insertion share this one lock; otherwise two calls for the same entry could
  // both find nothing and both insert.
  std::lock_guard lock(registry.mutex_);
  for (const auto& [id, existing] : registry.viewers_) {
    if (existing.entry == viewer.entry) {
      auto entries = viewer_cache::lock_open_entries(open);
      viewer_cache::release_open_entry_locked(entries, viewer.entry);
      return id;
    }
  }
  // The system's random generator (getrandom); a fresh id is never one already registered in practice,
  // but a collision is still not allowed to replace a viewer.
  boost::uuids::random_generator generate;
  ViewerId id = generate();
  while (registry.viewers_.contains(id)) id = generate();
  registry.viewers_.emplace(id, std::move(viewer));
  return id;
}

std::optional<RegisteredViewer> viewer_registry_lookup(ViewerRegistry& registry, const ViewerId& id) {
  std::lock_guard lock(registry.mutex_);
  const auto it = registry.viewers_.find(id);
  if (it == registry.viewers_.end()) return std::nullopt;
  return it->second;
}

bool viewer_registry_remove(ViewerRegistry& registry, const ViewerId& id, viewer_cache::OpenEntries& open) {
  std::optional<RegisteredViewer> removed;
  {
    std::lock_guard lock(registry.mutex_);
    const auto it = registry.viewers_.find(id);
    if (it == registry.viewers_.end()) return false;
    // Moved out before the erase, because the entry's name is still needed for the release after
    // the lock is gone.
    removed = std::move(it->second);
    registry.viewers_.erase(it);
  }
  viewer_cache::release_open_entry(open, removed->entry);
  return true;
}

std::string viewer_id_text(const ViewerId& id) { return boost::uuids::to_string(id); }

std::optional<ViewerId> parse_viewer_id(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  ViewerId id{};
  std::size_t byte = 0;
  // The hyphens leave groups of 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a
  // hyphen and the last pair reads positions 34 and 35. The 32 digits fill exactly 16 bytes.
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.data[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return id;
}

}  // namespace qen::desktop
