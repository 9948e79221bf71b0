#pragma once
// Command bodies: Updates: the update status and installing a staged update.
// Each body has the signature the dispatcher's table expects for its mode; see dispatcher.h.

#include "contracts/records/ui_requests.h"
#include "desktop/commands/command_types.h"
#include "platform/runtime/task.h"

namespace qen::desktop::commands {

// get_update_status (asynchronous, on the runtime; injected: state, updates)
runtime::Task<CommandOutcome> get_update_status(CommandArgs args, contracts::Empty request);
// install_update (asynchronous, on the runtime; injected: state, app, updates)
runtime::Task<CommandOutcome> install_update(CommandArgs args, contracts::Empty request);

}  // namespace qen::desktop::commands
