#pragma once
// Where an installed program lives, and how a new version is put there.
//
//   <root>/versions/<version>/      one directory per installed version (the executable, sidecar/python/,
//                                   viewer-branding/, the notices, ...)
//   <root>/current -> versions/<v>  the version that starts; replaced by renaming a new link over it
//
// <root> is ~/.local/lib/report.dorla.viewer for an installation made by scripts/install. A program that
// does not run from such a layout (the build tree) has no layout, and updates are off for it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "archive/archive_limits.h"
#include "core/manifest/messages.h"
#include "updates/update_error.h"

namespace qen::updates {

inline constexpr std::string_view kProgramName = "dorla-report-viewer";

struct InstallLayout {
  std::filesystem::path root;
  std::string program{kProgramName};

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current() const { return root / "current"; }
  std::filesystem::path version_dir(const manifest::AppVersion& v) const { return versions() / v.text(); }
  // What a relaunch executes: the program of whatever `current` names at that moment.
  std::filesystem::path current_program() const { return current() / program; }
};

// The layout `executable` (the running program, links resolved) belongs to: its file must lie in
// <root>/versions/<running version>/ and <root>/current must be a symbolic link. Nothing otherwise.
// Touches the file system.
std::optional<InstallLayout> find_install_layout(const std::filesystem::path& executable,
                                                 const manifest::AppVersion& running);

// The running program's own layout (through /proc/self/exe).
std::optional<InstallLayout> running_install_layout(const manifest::AppVersion& running);

// Installs the package file (a ZIP of the application directory, file modes in the external attributes)
// as `version`: the archive is read back under `limits` (entry count, total size, ratio, safe names,
// regular files only) and must hold the program at its top; it is extracted into
// versions/<version>.partial (every file and directory flushed), renamed to versions/<version> (an
// existing directory of that name is moved aside first and removed), and `current` is replaced by a new
// link renamed over it. A process killed at any point leaves `current` naming the previous version or
// the new one, each whole; leftovers of an interrupted install are removed by the next one. When `current`
// names this version already (an earlier install finished but did not relaunch), nothing changes and the
// install succeeds. The previous version stays. Blocking.
std::expected<void, UpdaterError> install_package(const InstallLayout& layout, const std::filesystem::path& package,
                                                  const manifest::AppVersion& version,
                                                  const archive::ArchiveLimits& limits = {});

}  // namespace qen::updates
