#pragma once
// Command bodies: The network log: listing it and exporting it as CSV.
// Each body has the signature the dispatcher's table expects for its mode; see dispatcher.h.

#include "contracts/records/ui_requests.h"
#include "desktop/commands/command_types.h"
#include "platform/runtime/task.h"

namespace qen::desktop::commands {

// list_net_log (synchronous, on the event-loop thread; injected: state)
CommandOutcome list_net_log(const CommandArgs& args, const contracts::Empty& request);
// export_net_log (asynchronous, on the runtime; injected: state, app)
runtime::Task<CommandOutcome> export_net_log(CommandArgs args, contracts::Empty request);

}  // namespace qen::desktop::commands
