#pragma once
// Where the generator sidecar lives in the application's resources and how it is started.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qen::sidecar {

// The sidecar's launch description, resolved once at start-up from the resource directory.
struct SidecarLaunch {
  std::filesystem::path program;            // the interpreter: <resources>/sidecar/python/bin/python3
  std::vector<std::string> base_arguments;  // "-I", "-B", "-m", "qen_sidecar"
  std::filesystem::path branding_dir;       // <resources>/viewer-branding (need not exist)
  std::filesystem::path notices_file;       // <resources>/THIRD-PARTY-NOTICES.txt (need not exist)
};

// The build carries no interpreter in its resources.
struct NotBundled {
  // "this build has no assembled sidecar in its resources"
  static std::string_view message();
  // "NotBundled"
  static std::string_view debug_name();
  bool operator==(const NotBundled&) const = default;
};

// The interpreter inside the resource directory, relative to it.
inline constexpr std::string_view kSidecarInterpreter = "sidecar/python/bin/python3";

// Resolves the launch description. The interpreter must be an existing regular file: a directory, a
// symbolic link, a missing file or a failed query give `NotBundled` (the build's virtual environment
// therefore holds a copy of the interpreter, not a link).
std::expected<SidecarLaunch, NotBundled> sidecar_launch_spec(const std::filesystem::path& resource_dir);

}  // namespace qen::sidecar
