#pragma once
// Download and staging: one offered version brought onto the disk, verified twice and staged in the
// pending-update store, from which a later start (or the install command) installs it. Never installs,
// never changes the update state.

#include <expected>
#include <memory>

#include "core/manifest/messages.h"
#include "platform/runtime/task.h"
#include "updates/service.h"
#include "updates/update_state.h"

namespace qen::updates {

// Takes the download lock for its whole run; the lock travels into the staging work on the blocking pool
// and is released there, so a cancelled download cannot let a second one start while files are still
// written. The package streams into "package.download" in the pending directory (capped); leftovers of a
// killed download are removed first.
runtime::Task<std::expected<manifest::AppVersion, UpdateFailure>> download_and_stage_update(
    std::shared_ptr<const UpdateService> service, manifest::AppVersion version);

}  // namespace qen::updates
