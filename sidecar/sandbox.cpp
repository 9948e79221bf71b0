/*
 * Prepares what a sidecar run is given: its environment and its mode arguments. build_sidecar_env
 * creates the private directories first and names them in the variables, so every directory listed
 * exists when the child starts. Both functions must get the same mode, since the proxy address is
 * split between environment and arguments.
 */
#include "sidecar/sandbox.h"

#include <cstdlib>

#include "platform/os/files.h"

namespace qen::sidecar {

namespace fs = std::filesystem;

std::expected<EnvironmentList, std::error_code> create_env_dir(const fs::path& dir,
                                                               const std::vector<std::string_view>& names) {
  if (auto made = os::create_private_dirs(dir); !made) return std::unexpected(made.error());
  EnvironmentList out;
  out.reserve(names.size());
  for (auto name : names) out.emplace_back(std::string(name), dir.string());
  return out;
}

std::expected<EnvironmentList, std::error_code> build_sidecar_env(const fs::path& root,
                                                                  const SidecarMode& mode) {
  // The root should be absolute: launch_sidecar also makes it the child's working directory, so a
  // relative "run" would be looked up by the child as run/run/env.
  const fs::path env_dir = root / "env";
  EnvironmentList env;

  for (const char* name : {"PATH", "SYSTEMROOT", "WINDIR", "COMSPEC"}) {
    // An unset variable is left out, not passed as empty.
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  }

  struct Dir {
    fs::path path;
    std::vector<std::string_view> names;
  };
  const Dir dirs[] = {
      {env_dir / "home", {"HOME", "USERPROFILE"}},        {env_dir / "tmp", {"TMPDIR", "TEMP", "TMP"}},
      {env_dir / "appdata", {"APPDATA", "LOCALAPPDATA"}}, {env_dir / "xdg" / "config", {"XDG_CONFIG_HOME"}},
      {env_dir / "xdg" / "cache", {"XDG_CACHE_HOME"}},    {env_dir / "xdg" / "data", {"XDG_DATA_HOME"}},
      {env_dir / "xdg" / "state", {"XDG_STATE_HOME"}},
  };
  for (const auto& d : dirs) {
    auto pairs = create_env_dir(d.path, d.names);
    // The first failure ends the build; directories already created remain.
    if (!pairs) return std::unexpected(pairs.error());
    for (auto& p : *pairs) env.push_back(std::move(p));
  }

  if (const auto* proxy = mode.proxy_settings()) {
    const std::string url = "http://qen:" + proxy->password + "@127.0.0.1:" + std::to_string(proxy->port);
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"})
      env.emplace_back(name, url);
    env.emplace_back("NO_PROXY", "");
    env.emplace_back("no_proxy", "");
  }
  return env;
}

std::vector<std::string> sidecar_mode_args(const SidecarMode& mode) {
  if (const auto* proxy = mode.proxy_settings()) {
    // Only the port is passed here. The password travels in the environment, which keeps it out of
    // the argument list.
    return {"--mode", "proxy", "--proxy-port", std::to_string(proxy->port)};
  }
  return {"--mode", "offline"};
}

}  // namespace qen::sidecar
