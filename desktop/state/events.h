#pragma once
// The ten events to the main page. Each emitter serialises its payload and sends the event to the web
// view labelled "main" only; a failure to send is one line on standard error ("could not emit <event>:
// <reason>") and the event is lost. Callable from any thread, also while holding the jobs mutex: an
// emitter never calls back into the command layer. An event the page does not listen for is dropped
// without a line.

#include <string_view>

#include "contracts/records/ui_results.h"
#include "platform/webview/webview.h"

namespace qen::desktop {

inline constexpr std::string_view kMainLabel = "main";

void emit_job_started(const webview::App& app, const contracts::JobStarted& payload);
void emit_job_changed(const webview::App& app, const contracts::JobStatus& payload);
void emit_consent_requested(const webview::App& app, const contracts::ConsentRequest& payload);
void emit_report_choice_requested(const webview::App& app, const contracts::ReportChoiceRequest& payload);
void emit_viewer_ready(const webview::App& app, const contracts::ViewerReady& payload);
void emit_viewer_closed(const webview::App& app, const contracts::ViewerIdPayload& payload);
void emit_menu_command(const webview::App& app, const contracts::MenuCommandEvent& payload);
void emit_messages_changed(const webview::App& app);
void emit_net_log_appended(const webview::App& app, const contracts::NetLogEntry& entry);
void emit_update_status_changed(const webview::App& app, const contracts::UpdateStatus& status);

// Sends one event with its JSON payload to "main"; what every emitter above ends in.
void emit_to_main(const webview::App& app, std::string_view event, std::string payload_json);

}  // namespace qen::desktop
