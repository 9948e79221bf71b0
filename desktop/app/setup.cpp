#include "desktop/app/setup.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "core/manifest/trust.h"
#include "desktop/app/os_opens.h"
#include "desktop/app/startup_task.h"
#include "report/crash_hook.h"
#include "desktop/state/data_dirs.h"
#include "desktop/state/managed.h"
#include "desktop/windows/main_window.h"
#include "platform/runtime/runtime.h"
#include "sidecar/launch.h"

namespace qen::desktop {

void fatal_internal_error(std::string_view text) {
  std::cerr << text << std::endl;
  std::fflush(stderr);
  std::_Exit(101);
}

json::UtcTime utc_now() {
  return json::UtcTime::from(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::optional<fetcher::FirstPartyOrigin> release_origin(const std::optional<std::string>& text) {
  constexpr std::string_view fault = "the release origin is checked at build time: ";
  if (!text) {
    auto compiled = fetcher::compiled_release_origin();
    if (!compiled) fatal_internal_error(compiled.error());
    return std::move(*compiled);
  }
  if (text->empty()) return std::nullopt;
  auto parsed = url::parse(*text);
  if (!parsed) fatal_internal_error(std::string(fault) + std::string(url::to_string(parsed.error())));
  auto origin = fetcher::new_first_party_origin(*parsed);
  if (!origin) fatal_internal_error(std::string(fault) + origin.error().text());
  return std::move(*origin);
}

CleanupResult startup_cleanup(AppState& state, json::UtcTime now) {
  auto swept = job_input::sweep_jobs_dir(state.data_dirs.jobs_dir());
  auto refreshed = manifest::refresh_manifest(state.manifest_service, std::nullopt, now);
  if (!refreshed) return std::unexpected(refreshed.error());
  publish_manifest_in_force(state, std::move(*refreshed));
  return swept;
}

std::expected<void, std::string> setup_app(webview::App& app, const SetupInputs& in) {
  // 1. The release origin (a refused one ends the program here).
  auto origin = release_origin(in.release_origin);

  // 2, 3. The data roots, not created yet.
  const webview::Error unknown_path{webview::ErrorCode::UnknownPath, {}};
  const auto roaming = data_root(KnownFolder::Roaming, in.identifier);
  if (!roaming) return std::unexpected(unknown_path.text());
  const auto local = data_root(KnownFolder::Local, in.identifier);
  if (!local) return std::unexpected(unknown_path.text());

  // 4. The built-in manifest trust.
  auto trust = manifest::load_builtin_manifest_trust();
  if (!trust) return std::unexpected(trust.error().text());

  // 5, 6. The resource directory and the generator in it.
  std::filesystem::path resources;
  if (in.resource_dir) {
    resources = *in.resource_dir;
  } else {
    auto dir = app.resource_dir();
    if (!dir) return std::unexpected(dir.error().text());
    resources = std::move(*dir);
  }
  auto launch = sidecar::sidecar_launch_spec(resources);
  if (!launch) return std::unexpected(std::string(sidecar::NotBundled::message()));

  // 7-10. The application state, with a copy of the origin and the runtime.
  AppStateInputs inputs;
  inputs.roaming = *roaming;
  inputs.local = *local;
  inputs.trust = std::move(*trust);
  inputs.sidecar = std::move(*launch);
  inputs.origin = origin;
  inputs.runtime = in.runtime;
  inputs.resolver = in.resolver;
  inputs.ca_file = in.ca_file;
  auto built = build_app_state(std::move(inputs));
  if (!built) return std::unexpected(std::string(built.error().text()));
  std::shared_ptr<AppState> state = std::move(*built);

  // 11. The crash-report hook, from here on for every fatal internal error.
  report::crash_hook::install_crash_hook(crash_reporting(state));

  // 12. The jobs sweep and the manifest from the stored and installer copies.
  auto cleaned = startup_cleanup(*state, utc_now());
  if (!cleaned) return std::unexpected(cleaned.error().text());
  if (!*cleaned) {
    std::cerr << "start-up clean-up failed: " << cleaned->error().message() << "\n";
  } else if (!(*cleaned)->failures.empty()) {
    std::cerr << "start-up clean-up left " << (*cleaned)->failures.size() << " entries\n";
  }

  // 13. When there is an update service: `setup_updater` with the application, the release origin, the
  // network log, the data roots and the version decides here whether updates are on.

  // 14. The background tasks, not awaited.
  in.runtime->spawn(startup_task(app, state));
  // When there is an update service: `watch_update_status` with the application, the state and the
  // service starts here.
  app.manage(std::make_shared<ManagedUpdates>());
  // With the jobs bridge: `forward_job_changes` (queue events -> "job-changed") starts here.
  // With the network-log commands: `forward_net_log` (new entries -> "net-log-appended") starts here.

  // 15. From here on commands reach the state.
  app.manage(state);

  // 16. The main window.
  if (auto made = create_main_window(app, MainWindowOptions{in.product_name, in.automation}); !made)
    return std::unexpected(made.error().text());

  // 17. The files named on the command line; the page is not ready yet, so they wait for it.
  on_os_open_files(app, collect_cli_opens(app.arguments()));
  return {};
}

}  // namespace qen::desktop
