#pragma once
// Command bodies: Windows, focus, the file dialog and links: placing, detaching and closing viewers, moving
// the focus, picking a report file, opening source, message and download links.
// Each body has the signature the dispatcher's table expects for its mode; see dispatcher.h.

#include "contracts/records/ui_requests.h"
#include "desktop/commands/command_types.h"
#include "platform/runtime/task.h"

namespace qen::desktop::commands {

// move_focus (synchronous, on the event-loop thread; injected: app)
CommandOutcome move_focus(const CommandArgs& args, const contracts::MoveFocusRequest& request);
// open_source_link (synchronous, on the event-loop thread; injected: state, app)
CommandOutcome open_source_link(const CommandArgs& args, const contracts::OpenSourceLinkRequest& request);
// open_message_link (synchronous, on the event-loop thread; injected: state)
CommandOutcome open_message_link(const CommandArgs& args, const contracts::OpenMessageLinkRequest& request);
// open_download_page (synchronous, on the event-loop thread; injected: state)
CommandOutcome open_download_page(const CommandArgs& args, const contracts::Empty& request);
// show_viewers (asynchronous, on the runtime; injected: windows, state, app)
runtime::Task<CommandOutcome> show_viewers(CommandArgs args, contracts::ShowViewersRequest request);
// open_viewer_window (asynchronous, on the runtime; injected: windows, state, app)
runtime::Task<CommandOutcome> open_viewer_window(CommandArgs args, contracts::OpenViewerWindowRequest request);
// close_viewer (asynchronous, on the runtime; injected: windows, state, app)
runtime::Task<CommandOutcome> close_viewer(CommandArgs args, contracts::CloseViewerRequest request);
// pick_report_file (asynchronous, on the runtime; injected: app)
runtime::Task<CommandOutcome> pick_report_file(CommandArgs args, contracts::Empty request);

}  // namespace qen::desktop::commands
