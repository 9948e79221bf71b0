#pragma once
// What the update service needs of the shell, declared here and implemented there.
//
// The update code never includes the shell. The shell builds one `UpdateApp` in its setup hook from its
// application state and hands copies of it, with the optional `UpdateService`, to the entry functions
// (README.md lists them).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "contracts/records/ui_results.h"
#include "core/manifest/messages.h"
#include "core/manifest/service.h"
#include "updates/update_state.h"

namespace qen::updates {

struct UpdatePorts {
  // The install gate: true only when no job runs or waits, no viewer is open, the page has said it is
  // ready and no file handed over by the operating system waits. Read-only; called from any thread.
  std::function<bool()> install_gate_open;
  // After an installed update: cancels jobs, stops generator processes, closes windows and executes the
  // program again in place (`os::exec_in_place` with the layout's current program). Does not return in
  // the product; when it returns (tests), the caller goes on as if the install had not restarted anything.
  std::function<void(manifest::AppVersion installed)> relaunch_after_update;
  // Emits "update-status-changed" with {"status": ...} to the main page; the shell writes "could not emit
  // update-status-changed: " and the error itself when that fails.
  std::function<void(const contracts::UpdateStatus&)> emit_update_status_changed;
  // The `minVersion` text of the manifest in force; nothing while no manifest is in force.
  std::function<std::optional<std::string>()> manifest_min_version;
};

// The `minVersion` text of the manifest in force, for the port above.
std::optional<std::string> manifest_min_version(const manifest::PublishedManifest& published);

// The application as the update entry functions see it. Cheap to copy.
struct UpdateApp {
  manifest::AppVersion running_version;
  std::shared_ptr<UpdateStateChannel> states;  // the application state's channel
  UpdatePorts ports;
};

}  // namespace qen::updates
