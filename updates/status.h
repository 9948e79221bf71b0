#pragma once
// The minimum-version enforcement, the update status and the update commands: what the page knows about
// updates and the work that changes it.

#include <memory>
#include <optional>

#include "contracts/records/ui_results.h"
#include "core/manifest/messages.h"
#include "platform/runtime/task.h"
#include "updates/ports.h"
#include "updates/service.h"
#include "updates/update_state.h"

namespace qen::updates {

// Compares the running version with the manifest's `minVersion` and, when it is below, checks the feed and
// downloads and stages the offered version, publishing each step under an epoch of its own (a later run
// makes the publications of an earlier one void). No manifest: nothing. A `minVersion` that is not a
// version: "the manifest's minVersion is not a version; not enforced". Never installs.
runtime::Task<void> enforce_min_version(UpdateApp app, std::shared_ptr<const UpdateService> service);

// The status record from its four sources. Pure.
contracts::UpdateStatus update_status_record(const UpdateState& state, const manifest::AppVersion& running,
                                             std::optional<manifest::AppVersion> minimum,
                                             std::optional<manifest::AppVersion> staged);

// The current status (the `get_update_status` answer). Never fails: what cannot be read is left out.
runtime::Task<contracts::UpdateStatus> refresh_update_status(UpdateApp app, std::shared_ptr<const UpdateService> service);

// `refresh_update_status`, then "update-status-changed" through the shell's port.
runtime::Task<void> emit_update_status(UpdateApp app, std::shared_ptr<const UpdateService> service);

// The update-status watcher: one emit after every accepted change of the update state (changes that come
// while an emit runs lead to one more emit with the newest state); ends when the channel goes away. It
// subscribes when it is called, so call it (and spawn the task) before anything can publish.
runtime::Task<void> watch_update_status(UpdateApp app, std::shared_ptr<const UpdateService> service);

// The start-up task's last step: `check_update_feed`, on an offer `download_and_stage_update` ("update
// check failed: " / "update download failed: " and the failure text), then the status event. Nothing
// without a service.
runtime::Task<void> check_and_stage(UpdateApp app, std::shared_ptr<const UpdateService> service);

// The `install_update` command: the decision without the gate; `Installed` relaunches (no answer);
// otherwise "update not installed: " and the reason, the enforcement, the status event, and the answer.
runtime::Task<contracts::InstallOutcome> install_update_command(UpdateApp app,
                                                                 std::shared_ptr<const UpdateService> service);

}  // namespace qen::updates

namespace qen::queue {
class StartGate;
}

namespace qen::updates {

// The job queue's start gate over the update state: no new job while an update is required.
std::shared_ptr<const queue::StartGate> update_start_gate(std::shared_ptr<const UpdateStateChannel> states);

}  // namespace qen::updates
