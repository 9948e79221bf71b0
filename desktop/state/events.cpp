/*
 * Turns typed payloads into JSON events for the main page. Each typed emitter pairs a fixed event
 * name with its serialiser and passes both to emit_to_main, the one place that sends and reports
 * failures. The functions keep no state of their own.
 */
#include "desktop/state/events.h"

#include <iostream>

namespace qen::desktop {

// Returns nothing, so a caller cannot learn that an event was lost and must not depend on its
// arrival.
void emit_to_main(const webview::App& app, std::string_view event, std::string payload_json) {
  auto sent = app.emit_to(std::string(kMainLabel), event, std::move(payload_json));
  if (!sent) std::cerr << "could not emit " << event << ": " << sent.error().text() << "\n";
}

// The event name is plain text that the page's listener has to match exactly; renaming it on one
// side silently cuts the link.
void emit_job_started(const webview::App& app, const contracts::JobStarted& payload) {
  emit_to_main(app, "job-started", contracts::serialize_job_started(payload));
}
void emit_job_changed(const webview::App& app, const contracts::JobStatus& payload) {
  emit_to_main(app, "job-changed", contracts::serialize_job_status(payload));
}
void emit_consent_requested(const webview::App& app, const contracts::ConsentRequest& payload) {
  emit_to_main(app, "consent-requested", contracts::serialize_consent_request(payload));
}
void emit_report_choice_requested(const webview::App& app, const contracts::ReportChoiceRequest& payload) {
  emit_to_main(app, "report-choice-requested", contracts::serialize_report_choice_request(payload));
}
void emit_viewer_ready(const webview::App& app, const contracts::ViewerReady& payload) {
  emit_to_main(app, "viewer-ready", contracts::serialize_viewer_ready(payload));
}
void emit_viewer_closed(const webview::App& app, const contracts::ViewerIdPayload& payload) {
  emit_to_main(app, "viewer-closed", contracts::serialize_viewer_id_payload(payload));
}
void emit_menu_command(const webview::App& app, const contracts::MenuCommandEvent& payload) {
  emit_to_main(app, "menu-command", contracts::serialize_menu_command_event(payload));
}
// Carries no message data from the caller, so it only signals that something changed.
void emit_messages_changed(const webview::App& app) {
  emit_to_main(app, "messages-changed", contracts::serialize_messages_changed());
}
// Sends just the one entry passed in, not the whole log.
void emit_net_log_appended(const webview::App& app, const contracts::NetLogEntry& entry) {
  emit_to_main(app, "net-log-appended", contracts::serialize_net_log_appended(entry));
}
void emit_update_status_changed(const webview::App& app, const contracts::UpdateStatus& status) {
  emit_to_main(app, "update-status-changed", contracts::serialize_update_status_changed(status));
}

}  // namespace qen::desktop
