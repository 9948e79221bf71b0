#pragma once
// The two per-user data roots and the directories below them. The roaming root is the XDG data home
// joined with the application identifier, the local root the XDG cache home joined with it (the Linux
// places of Roaming and Local AppData). Both roots and their six directories are created at every start,
// each new directory with mode 0700; the JSON files only when first written.
//
//   roaming/  manifest/ reports/ updates/   recent.json allowed-hosts.json settings.json
//   local/    jobs/ viewer-cache/ taxonomies/ (zips/ and fetched/ inside, made by the taxonomy store)

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace qen::desktop {

struct DataDirs {
  std::filesystem::path roaming;
  std::filesystem::path local;

  std::filesystem::path jobs_dir() const { return local / "jobs"; }
  std::filesystem::path viewer_cache_dir() const { return local / "viewer-cache"; }
  std::filesystem::path taxonomies_dir() const { return local / "taxonomies"; }
  std::filesystem::path manifest_dir() const { return roaming / "manifest"; }
  std::filesystem::path reports_dir() const { return roaming / "reports"; }
  std::filesystem::path updates_dir() const { return roaming / "updates"; }
  // "recent.json", "allowed-hosts.json", "settings.json".
  std::filesystem::path data_file(std::string_view name) const { return roaming / name; }
};

// Which known folder a root lies in.
enum class KnownFolder : std::uint8_t {
  Roaming,  // $XDG_DATA_HOME, else $HOME/.local/share
  Local,    // $XDG_CACHE_HOME, else $HOME/.cache
};

// The folder joined with `identifier`, without creating anything. An unset or relative variable falls
// back to $HOME; without an absolute $HOME there is no such folder (none).
std::optional<std::filesystem::path> data_root(KnownFolder folder, std::string_view identifier);

// Creates, each with its missing parents and in this order, the roaming root, the local root, the local
// root's "jobs", "viewer-cache" and "taxonomies", then the roaming root's "manifest", "reports" and
// "updates". An existing directory is fine. The first failure stops the list and is returned; what was
// created before it stays.
std::expected<DataDirs, std::error_code> create_data_dirs(const std::filesystem::path& roaming,
                                                          const std::filesystem::path& local);

}  // namespace qen::desktop
