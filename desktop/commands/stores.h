#pragma once
// Command bodies: The store commands: settings, the recent list and the always-allowed hosts.
// Each body has the signature the dispatcher's table expects for its mode; see dispatcher.h.

#include "contracts/records/ui_requests.h"
#include "desktop/commands/command_types.h"

namespace qen::desktop::commands {

// get_settings (on the blocking pool; injected: state)
CommandOutcome get_settings(const CommandArgs& args, const contracts::Empty& request);
// set_settings (on the blocking pool; injected: state, app)
CommandOutcome set_settings(const CommandArgs& args, const contracts::SetSettingsRequest& request);
// list_recent (on the blocking pool; injected: state)
CommandOutcome list_recent(const CommandArgs& args, const contracts::Empty& request);
// remove_recent (on the blocking pool; injected: state)
CommandOutcome remove_recent(const CommandArgs& args, const contracts::RemoveRecentRequest& request);
// list_allowed_hosts (on the blocking pool; injected: state)
CommandOutcome list_allowed_hosts(const CommandArgs& args, const contracts::Empty& request);
// revoke_allowed_host (on the blocking pool; injected: state)
CommandOutcome revoke_allowed_host(const CommandArgs& args, const contracts::RevokeAllowedHostRequest& request);

}  // namespace qen::desktop::commands
