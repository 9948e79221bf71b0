#include "desktop/commands/net_log.h"

namespace qen::desktop::commands {

// The bodies of the network-log listing and export are not part of this build yet; each answers INTERNAL_ERROR.

CommandOutcome list_net_log(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

runtime::Task<CommandOutcome> export_net_log(CommandArgs, contracts::Empty) { co_return not_in_this_build(); }

}  // namespace qen::desktop::commands
