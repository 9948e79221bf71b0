/*
 * Answers the window, focus, link and file-picking commands with one common outcome, whatever the
 * arguments hold. Four are plain functions that return it directly; the other four are coroutines
 * that hand it over through their task.
 */
#include "desktop/commands/windows.h"

namespace qen::desktop::commands {

// The bodies of the window operations are not part of this build yet; each answers INTERNAL_ERROR.

CommandOutcome move_focus(const CommandArgs&, const contracts::MoveFocusRequest&) { return not_in_this_build(); }

CommandOutcome open_source_link(const CommandArgs&, const contracts::OpenSourceLinkRequest&) { return not_in_this_build(); }

CommandOutcome open_message_link(const CommandArgs&, const contracts::OpenMessageLinkRequest&) { return not_in_this_build(); }

CommandOutcome open_download_page(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

// The coroutines take their parameters by value so that the coroutine frame owns them; a reference
// could dangle once the body suspends and the caller has moved on.
runtime::Task<CommandOutcome> show_viewers(CommandArgs, contracts::ShowViewersRequest) { co_return not_in_this_build(); }

runtime::Task<CommandOutcome> open_viewer_window(CommandArgs, contracts::OpenViewerWindowRequest) { co_return not_in_this_build(); }

runtime::Task<CommandOutcome> close_viewer(CommandArgs, contracts::CloseViewerRequest) { co_return not_in_this_build(); }

runtime::Task<CommandOutcome> pick_report_file(CommandArgs, contracts::Empty) { co_return not_in_this_build(); }

}  // namespace qen::desktop::commands
