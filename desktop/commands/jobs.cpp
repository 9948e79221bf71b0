#include "desktop/commands/jobs.h"

#include <iostream>

#include "contracts/records/ui_results.h"
#include "desktop/bridge/jobs_bridge.h"

namespace qen::desktop {

void handle_os_open_request(const std::shared_ptr<AppState>& state, const webview::App& app,
                            const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    auto started = start_job(state, app, path);
    if (!started) std::cerr << "could not open a file from the OS: " << contracts::to_string(started.error().code) << "\n";
  }
}

}  // namespace qen::desktop

namespace qen::desktop::commands {

// The page is ready to follow jobs: the files that waited for it start now, in arrival order; files
// that arrive later start at once. The lock is given back before any job starts.
CommandOutcome ui_ready(const CommandArgs& args, const contracts::Empty&) {
  const auto waiting = mark_ui_ready(*args.opens);
  handle_os_open_request(args.state, *args.app, waiting);
  return empty_result();
}

CommandOutcome open_report(const CommandArgs& args, const contracts::OpenReportRequest& request) {
  auto job = start_job(args.state, *args.app, std::filesystem::path(request.path));
  if (!job) return std::unexpected(job.error());
  return contracts::serialize_open_report_result(*job);
}

// The bodies of the jobs bridge proper are not part of this build yet; each answers INTERNAL_ERROR.

CommandOutcome cancel_job(const CommandArgs&, const contracts::CancelJobRequest&) { return not_in_this_build(); }

CommandOutcome choose_report(const CommandArgs&, const contracts::ChooseReportRequest&) {
  return not_in_this_build();
}

CommandOutcome answer_consent(const CommandArgs&, const contracts::AnswerConsentRequest&) {
  return not_in_this_build();
}

}  // namespace qen::desktop::commands
