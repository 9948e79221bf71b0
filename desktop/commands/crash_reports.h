#pragma once
// Command bodies: Crash reports: keeping the interface's own errors, listing, previewing, discarding and
// sending them.
// Each body has the signature the dispatcher's table expects for its mode; see dispatcher.h.

#include "contracts/records/ui_requests.h"
#include "desktop/commands/command_types.h"
#include "platform/runtime/task.h"

namespace qen::desktop::commands {

// record_ui_error (on the blocking pool; injected: state)
CommandOutcome record_ui_error(const CommandArgs& args, const contracts::RecordUiErrorRequest& request);
// list_crash_reports (on the blocking pool; injected: state)
CommandOutcome list_crash_reports(const CommandArgs& args, const contracts::Empty& request);
// preview_crash_report (on the blocking pool; injected: state)
CommandOutcome preview_crash_report(const CommandArgs& args, const contracts::PreviewCrashReportRequest& request);
// discard_crash_report (on the blocking pool; injected: state, sending)
CommandOutcome discard_crash_report(const CommandArgs& args, const contracts::DiscardCrashReportRequest& request);
// send_crash_report (asynchronous, on the runtime; injected: state, sending)
runtime::Task<CommandOutcome> send_crash_report(CommandArgs args, contracts::SendCrashReportRequest request);

}  // namespace qen::desktop::commands
