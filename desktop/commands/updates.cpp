#include "desktop/commands/updates.h"

namespace qen::desktop::commands {

// The bodies of the update commands are not part of this build yet; each answers INTERNAL_ERROR.

runtime::Task<CommandOutcome> get_update_status(CommandArgs, contracts::Empty) { co_return not_in_this_build(); }

runtime::Task<CommandOutcome> install_update(CommandArgs, contracts::Empty) { co_return not_in_this_build(); }

}  // namespace qen::desktop::commands
