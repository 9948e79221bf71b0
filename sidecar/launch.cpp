/*
 * Checks that the interpreter is present under the resource directory and only then describes how
 * to start it; nothing is launched here.
 */
#include "sidecar/launch.h"

#include <system_error>

namespace qen::sidecar {

namespace fs = std::filesystem;

std::string_view NotBundled::message() { return "this build has no assembled sidecar in its resources"; }
std::string_view NotBundled::debug_name() { return "NotBundled"; }

std::expected<SidecarLaunch, NotBundled> sidecar_launch_spec(const fs::path& resource_dir) {
  auto program = resource_dir / fs::path(kSidecarInterpreter);
  std::error_code ec;
  // symlink_status does not follow a link in the last path component, so a linked interpreter is
  // refused where status would accept it.
  const auto status = fs::symlink_status(program, ec);
  if (ec || !fs::is_regular_file(status)) return std::unexpected(NotBundled{});
  return SidecarLaunch{
      .program = std::move(program),
      .base_arguments = {"-I", "-B", "-m", "qen_sidecar"},
      .branding_dir = resource_dir / "viewer-branding",
      .notices_file = resource_dir / "THIRD-PARTY-NOTICES.txt",
  };
}

}  // namespace qen::sidecar
