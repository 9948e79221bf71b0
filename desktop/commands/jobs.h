#pragma once
// Command bodies: Jobs: starting, cancelling and answering the questions of open-report jobs, and the
// page's ready mark.
// Each body has the signature the dispatcher's table expects for its mode; see dispatcher.h.

#include <filesystem>
#include <memory>
#include <vector>

#include "contracts/records/ui_requests.h"
#include "desktop/commands/command_types.h"

namespace qen::desktop::commands {

// ui_ready (synchronous, on the event-loop thread; injected: opens, state, app)
CommandOutcome ui_ready(const CommandArgs& args, const contracts::Empty& request);
// open_report (synchronous, on the event-loop thread; injected: state, app)
CommandOutcome open_report(const CommandArgs& args, const contracts::OpenReportRequest& request);
// cancel_job (synchronous, on the event-loop thread; injected: state)
CommandOutcome cancel_job(const CommandArgs& args, const contracts::CancelJobRequest& request);
// choose_report (synchronous, on the event-loop thread; injected: state)
CommandOutcome choose_report(const CommandArgs& args, const contracts::ChooseReportRequest& request);
// answer_consent (synchronous, on the event-loop thread; injected: state)
CommandOutcome answer_consent(const CommandArgs& args, const contracts::AnswerConsentRequest& request);

}  // namespace qen::desktop::commands

namespace qen::desktop {

// Starts one job per path, in order. A job that cannot start is one line on standard error ("could not
// open a file from the OS: " and its error code) and the next path is still tried.
void handle_os_open_request(const std::shared_ptr<AppState>& state, const webview::App& app,
                            const std::vector<std::filesystem::path>& paths);

}  // namespace qen::desktop
