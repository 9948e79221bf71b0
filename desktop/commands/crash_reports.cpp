#include "desktop/commands/crash_reports.h"

namespace qen::desktop::commands {

// The bodies of the crash-report commands are not part of this build yet; each answers INTERNAL_ERROR.

CommandOutcome record_ui_error(const CommandArgs&, const contracts::RecordUiErrorRequest&) { return not_in_this_build(); }

CommandOutcome list_crash_reports(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

CommandOutcome preview_crash_report(const CommandArgs&, const contracts::PreviewCrashReportRequest&) { return not_in_this_build(); }

CommandOutcome discard_crash_report(const CommandArgs&, const contracts::DiscardCrashReportRequest&) { return not_in_this_build(); }

runtime::Task<CommandOutcome> send_crash_report(CommandArgs, contracts::SendCrashReportRequest) { co_return not_in_this_build(); }

}  // namespace qen::desktop::commands
