#include "desktop/commands/messages.h"

namespace qen::desktop::commands {

// The bodies of the messages and licences commands are not part of this build yet; each answers INTERNAL_ERROR.

CommandOutcome list_messages(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

CommandOutcome dismiss_message(const CommandArgs&, const contracts::DismissMessageRequest&) { return not_in_this_build(); }

CommandOutcome list_licenses(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

}  // namespace qen::desktop::commands
