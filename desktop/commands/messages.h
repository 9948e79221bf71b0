#pragma once
// Command bodies: Messages for the user and the licence notices.
// Each body has the signature the dispatcher's table expects for its mode; see dispatcher.h.

#include "contracts/records/ui_requests.h"
#include "desktop/commands/command_types.h"

namespace qen::desktop::commands {

// list_messages (on the blocking pool; injected: state, app)
CommandOutcome list_messages(const CommandArgs& args, const contracts::Empty& request);
// dismiss_message (on the blocking pool; injected: state)
CommandOutcome dismiss_message(const CommandArgs& args, const contracts::DismissMessageRequest& request);
// list_licenses (on the blocking pool; injected: state)
CommandOutcome list_licenses(const CommandArgs& args, const contracts::Empty& request);

}  // namespace qen::desktop::commands
