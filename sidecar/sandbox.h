#pragma once
// The sandbox a sidecar run sees: a cleared environment with a few copied system variables, private
// home, temporary, application-data and XDG directories under the run's root, and in proxy mode the
// variables that point it at the local egress proxy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/os/process.h"

namespace qen::sidecar {

using EnvironmentList = os::EnvironmentList;

// Offline: no network at all. Proxy: through the local egress proxy on 127.0.0.1:`port`, which accepts
// the user "qen" with `password`. The password is a secret: nothing here prints or logs it.
struct SidecarMode {
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  struct Proxy {
    std::string password;
    std::uint16_t port = 0;
    bool operator==(const Proxy&) const = default;
  };
  std::variant<Offline, Proxy> kind;

  static SidecarMode offline() { return {Offline{}}; }
  static SidecarMode proxy(std::string password, std::uint16_t port) {
    return {Proxy{std::move(password), port}};
  }
  const Proxy* proxy_settings() const { return std::get_if<Proxy>(&kind); }
  bool operator==(const SidecarMode&) const = default;
};

// Creates `dir` with its missing parents and pairs every name with the directory's path.
std::expected<EnvironmentList, std::error_code> create_env_dir(const std::filesystem::path& dir,
                                                               const std::vector<std::string_view>& names);

// Creates the sandbox directories under `root`/env and returns the child's whole environment, in this
// order: PATH, SYSTEMROOT, WINDIR, COMSPEC (those set in our own environment, copied unchanged); HOME and
// USERPROFILE (env/home); TMPDIR, TEMP, TMP (env/tmp); APPDATA, LOCALAPPDATA (env/appdata);
// XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME, XDG_STATE_HOME (env/xdg/config, cache, data, state);
// in proxy mode HTTP_PROXY, HTTPS_PROXY, http_proxy, https_proxy ("http://qen:<password>@127.0.0.1:<port>")
// and NO_PROXY, no_proxy (empty). Existing directories are reused as they are. Blocking: run it on the
// blocking pool.
std::expected<EnvironmentList, std::error_code> build_sidecar_env(const std::filesystem::path& root,
                                                                  const SidecarMode& mode);

// "--mode" "offline", or "--mode" "proxy" "--proxy-port" <port in decimal>.
std::vector<std::string> sidecar_mode_args(const SidecarMode& mode);

}  // namespace qen::sidecar
