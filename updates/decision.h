#pragma once
// The staged-update decision and the install: whether a staged update is installed now, left for later,
// replaced or given up, decided against the feed and the attempt counter.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "core/manifest/messages.h"
#include "platform/runtime/task.h"
#include "updates/check.h"
#include "updates/pending_store.h"
#include "updates/ports.h"
#include "updates/service.h"
#include "updates/update_error.h"

namespace qen::updates {

namespace outcome {
struct NothingPending {
  bool operator==(const NothingPending&) const = default;
};
struct Installed {
  manifest::AppVersion version;
  bool operator==(const Installed&) const = default;
};
struct Superseded {
  bool operator==(const Superseded&) const = default;
};
struct Withdrawn {
  bool operator==(const Withdrawn&) const = default;
};
struct Abandoned {
  bool operator==(const Abandoned&) const = default;
};
struct Deferred {
  bool operator==(const Deferred&) const = default;
};
}  // namespace outcome
using PendingOutcome = std::variant<outcome::NothingPending, outcome::Installed, outcome::Superseded,
                                    outcome::Withdrawn, outcome::Abandoned, outcome::Deferred>;

// "NothingPending", "Installed", "Superseded", "Withdrawn", "Abandoned", "Deferred".
std::string_view variant_name(const PendingOutcome& outcome);

// Installs the verified staged package with the offer's release through the updater, on the blocking
// pool: `InstallFailed` (or `SignatureInvalid`) with the line "updater Install: ..." when the updater
// fails, `InstallFailed` with "update install task stopped: ..." when the work is lost. Success means the
// new version is in place and `current` names it; the caller relaunches.
runtime::Task<std::expected<void, UpdateError>> install_pending_update(std::shared_ptr<const UpdateService> service,
                                                                       StagedUpdate staged,
                                                                       std::shared_ptr<const UpdateOffer> offer);

// The decision. `gate` is the install gate, or empty when it does not apply (the install command). Holds
// the download lock from start to end; each attempt is counted on disk before the install starts; a
// staged version that had three attempts is abandoned.
runtime::Task<std::expected<PendingOutcome, UpdateError>> install_staged_update(
    std::shared_ptr<const UpdateService> service, std::function<bool()> gate);

// Waits until `gate` is open, looking every `poll`, for at most `bound`. True when it opened.
runtime::Task<bool> wait_for_gate(std::function<bool()> gate, std::chrono::steady_clock::duration bound,
                                  std::chrono::steady_clock::duration poll);

// Writes "installed update <v>; relaunching" and calls the shell's relaunch port.
void relaunch_after_update(const UpdateApp& app, const manifest::AppVersion& installed);

// The start-up task's step: when a newer version is staged, waits (bounded by the service's gate wait)
// for the install gate to open, then runs the decision with the gate and reports it: nothing for
// `NothingPending`, the relaunch for `Installed`, otherwise "pending update not installed: " with the
// variant name or the error text. Returns the outcome (the product does not come back from `Installed`).
runtime::Task<std::expected<PendingOutcome, UpdateError>> decide_staged_update(UpdateApp app,
                                                                               std::shared_ptr<const UpdateService> service);

}  // namespace qen::updates
