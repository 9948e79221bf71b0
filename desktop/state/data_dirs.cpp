/*
 * Works out the per-user data roots from the environment and creates the directory tree below
 * them. Finding a root touches no disk; creating the tree hands back the paths only once all eight
 * directories are in place.
 */
#include "desktop/state/data_dirs.h"

#include <cstdlib>
#include <optional>

#include "platform/os/files.h"

namespace qen::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> data_root(KnownFolder folder, std::string_view identifier) {
  const char* var = folder == KnownFolder::Roaming ? "XDG_DATA_HOME" : "XDG_CACHE_HOME";
  const char* fallback = folder == KnownFolder::Roaming ? ".local/share" : ".cache";
  fs::path base;
  // Testing the first character rejects empty and relative values alike: with XDG_DATA_HOME="data"
  // and HOME="/home/u", the roaming base becomes /home/u/.local/share.
  if (const char* v = std::getenv(var); v && *v == '/') {
    base = v;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = fs::path(home) / fallback;
  } else {
    return std::nullopt;
  }
  // identifier must be relative, since joining an absolute path would replace the base.
  return base / std::string(identifier);
}

std::expected<DataDirs, std::error_code> create_data_dirs(const fs::path& roaming, const fs::path& local) {
  const DataDirs dirs{roaming, local};
  for (const fs::path& dir : {dirs.roaming, dirs.local, dirs.jobs_dir(), dirs.viewer_cache_dir(),
                              dirs.taxonomies_dir(), dirs.manifest_dir(), dirs.reports_dir(), dirs.updates_dir()}) {
    if (auto made = os::create_private_dirs(dir); !made) return std::unexpected(made.error());
  }
  return dirs;
}

}  // namespace qen::desktop
