#include "desktop/commands/stores.h"

namespace qen::desktop::commands {

// The bodies of the store commands are not part of this build yet; each answers INTERNAL_ERROR.

CommandOutcome get_settings(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

CommandOutcome set_settings(const CommandArgs&, const contracts::SetSettingsRequest&) { return not_in_this_build(); }

CommandOutcome list_recent(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

CommandOutcome remove_recent(const CommandArgs&, const contracts::RemoveRecentRequest&) { return not_in_this_build(); }

CommandOutcome list_allowed_hosts(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

CommandOutcome revoke_allowed_host(const CommandArgs&, const contracts::RevokeAllowedHostRequest&) { return not_in_this_build(); }

}  // namespace qen::desktop::commands
