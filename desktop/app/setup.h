#pragma once
// The setup hook: once, on the event-loop thread, when the loop is ready. It turns the compiled-in
// configuration and the user's folders into the shared application state, starts the background work,
// opens the main window and hands over the files named on the command line. A failure of any step
// stops start-up ("Failed to setup app: " and the step's text); nothing later in the list happens.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "contracts/json/rfc3339.h"
#include "core/job_input/job_dir.h"
#include "egress/fetcher/first_party_origin.h"
#include "core/manifest/service.h"
#include "desktop/state/app_state.h"
#include "egress/resolver.h"
#include "platform/webview/webview.h"

namespace qen::runtime {
class Runtime;
}

namespace qen::desktop {

// What the hook takes from `run`: the program's own values, or a test's.
struct SetupInputs {
  std::string product_name;
  std::string identifier;
  // The release origin's text; none: the compiled-in one. An empty text: no release origin.
  std::optional<std::string> release_origin;
  std::optional<std::filesystem::path> resource_dir;  // none: the executable's directory
  std::optional<egress::Resolver> resolver;           // none: the egress resolver (public addresses only)
  std::optional<std::filesystem::path> ca_file;       // none: the system's certificate authorities
  bool automation = false;
  runtime::Runtime* runtime = nullptr;
};

std::expected<void, std::string> setup_app(webview::App& app, const SetupInputs& inputs);

// The release origin from `text` (or the compiled-in one): https, the path "/" only, no user
// information, query or fragment, a host name the first-party rule accepts. A refused text is a fatal
// internal error ("the release origin is checked at build time: " and why): the program ends at once.
std::optional<fetcher::FirstPartyOrigin> release_origin(const std::optional<std::string>& text);

// The jobs sweep and the refresh of the manifest from the stored and installer copies; on success the
// chosen manifest is put in force and the sweep's result returned (its failure included), otherwise the
// manifest service's error.
using CleanupResult = std::expected<std::expected<job_input::SweepReport, std::error_code>, manifest::ManifestError>;
CleanupResult startup_cleanup(AppState& state, json::UtcTime now);

// The current time in UTC.
json::UtcTime utc_now();

// Writes `text` as one line on standard error and ends the process (exit code 101).
[[noreturn]] void fatal_internal_error(std::string_view text);

}  // namespace qen::desktop
