#pragma once
// The open viewers by viewer id: each shows one viewer-cache entry from its viewer directory. A cache
// entry is registered at most once, so a report opened twice is shown by one viewer. The mutex is held
// for one map operation; registering takes the open-entries lock inside it, removing releases the
// entry only after giving the mutex back, and nothing takes the mutex while holding that lock.

#include <boost/uuid/uuid.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/viewer_cache/open_entries.h"

namespace qen::desktop {

using ViewerId = boost::uuids::uuid;

struct RegisteredViewer {
  std::string entry;                 // the viewer-cache entry it shows (a key of `OpenEntries`)
  std::filesystem::path viewer_dir;  // where its files are served from
  bool operator==(const RegisteredViewer&) const = default;
};

struct ViewerIdHash {
  std::size_t operator()(const ViewerId& id) const noexcept;
};

class ViewerRegistry {
 public:
  ViewerRegistry() = default;
  ViewerRegistry(const ViewerRegistry&) = delete;
  ViewerRegistry& operator=(const ViewerRegistry&) = delete;

 private:
  friend ViewerId register_viewer(ViewerRegistry&, RegisteredViewer, viewer_cache::OpenEntries&);
  friend std::optional<RegisteredViewer> viewer_registry_lookup(ViewerRegistry&, const ViewerId&);
  friend bool viewer_registry_remove(ViewerRegistry&, const ViewerId&, viewer_cache::OpenEntries&);
  std::mutex mutex_;
  std::unordered_map<ViewerId, RegisteredViewer, ViewerIdHash> viewers_;
};

// The id under which `viewer` is shown. The caller retained one open count of its entry; when a viewer
// of the same entry is registered already, that count is released again and the existing id returned.
// Otherwise the viewer gets a fresh random (version 4) id.
ViewerId register_viewer(ViewerRegistry& registry, RegisteredViewer viewer, viewer_cache::OpenEntries& open);

// A copy of the registered viewer, or none.
std::optional<RegisteredViewer> viewer_registry_lookup(ViewerRegistry& registry, const ViewerId& id);

// Removes the viewer and then releases its open entry; false when it was not registered.
bool viewer_registry_remove(ViewerRegistry& registry, const ViewerId& id, viewer_cache::OpenEntries& open);

// The lowercase hyphenated form ("0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b").
std::string viewer_id_text(const ViewerId& id);
// Only that form: upper-case digits, braces, the 32-digit form and the URN form are refused.
std::optional<ViewerId> parse_viewer_id(std::string_view text);

}  // namespace qen::desktop
