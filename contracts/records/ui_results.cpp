/*
 * Writes the results and events for the UI as JSON texts. Each record has a write_json overload
 * that builds a tree; the serialize functions turn such a tree, or a value wrapped under a key,
 * into a string through one shared helper, two fixed texts aside. No state is kept between calls.
 * In every builder chain the keys stand in ascending byte order, so a new key goes to its sorted
 * place and not at the end.
 */
#include "contracts/records/ui_results.h"

#include "contracts/json/rfc3339.h"
#include "contracts/json/value.h"
#include "contracts/json/writer.h"
#include "contracts/records/spellings.h"

namespace qen::contracts {

// The strings come from the lists that also serve the enumeration values in the JSON, so a changed
// spelling changes both at once.
std::string_view to_string(JobState v) { return json::spelling(v); }
std::string_view to_string(JobStep v) { return json::spelling(v); }
std::string_view to_string(NetLogDecision v) { return json::spelling(v); }
std::string_view to_string(NetLogPurpose v) { return json::spelling(v); }
std::string_view to_string(ConsentPurpose v) { return json::spelling(v); }
std::string_view to_string(UpdatePhase v) { return json::spelling(v); }
std::string_view to_string(MessageSeverity v) { return json::spelling(v); }
std::string_view to_string(CrashReportSource v) { return json::spelling(v); }
std::string_view to_string(SendOutcome v) { return json::spelling(v); }
std::string_view to_string(InstallOutcome v) { return json::spelling(v); }

// ---- Trees ----------------------------------------------------------------------------------------------

json::Value write_json(const JobStatus& v) {
  // Fields that a status may lack go through add_optional, the others through add; the choice has
  // to follow the field's type in the record.
  return json::ObjectBuilder()
      .add_optional("error", v.error)
      .add("jobId", v.job_id)
      .add_optional("queuePosition", v.queue_position)
      .add_optional("slow", v.slow)
      .add("state", v.state)
      .add_optional("step", v.step)
      .build();
}

json::Value write_json(const JobStarted& v) {
  return json::ObjectBuilder()
      .add("fileName", v.file_name)
      .add("jobId", v.job_id)
      .add("path", v.path)
      .build();
}

json::Value write_json(const MenuCommandEvent& v) {
  return json::ObjectBuilder().add("command", v.command).add_optional("index", v.index).build();
}

json::Value write_json(const ViewerReady& v) {
  // An empty list of unavailable hosts is left out by add_nonempty, unlike the lists in the
  // consent and report choice requests, which use add. A receiver must read a missing key as no
  // hosts.
  return json::ObjectBuilder()
      .add("jobId", v.job_id)
      .add_optional("reportPackageHash", v.report_package_hash)
      .add("title", v.title)
      .add_nonempty("unavailableHosts", v.unavailable_hosts)
      .add("viewerId", v.viewer_id)
      .build();
}

json::Value write_json(const ViewerIdPayload& v) {
  return json::ObjectBuilder().add("viewerId", v.viewer_id).build();
}

json::Value write_json(const NetLogEntry& v) {
  return json::ObjectBuilder()
      .add("at", v.at)
      .add_optional("bytes", v.bytes)
      .add("decision", v.decision)
      .add("host", v.host)
      .add("purpose", v.purpose)
      .build();
}

json::Value write_json(const ConsentRequest& v) {
  return json::ObjectBuilder()
      .add("consentId", v.consent_id)
      .add_optional("files", v.files)
      .add("hosts", v.hosts)
      .add("jobId", v.job_id)
      .add("purpose", v.purpose)
      .build();
}

json::Value write_json(const ReportChoiceRequest& v) {
  return json::ObjectBuilder().add("jobId", v.job_id).add("reports", v.reports).build();
}

json::Value write_json(const UpdateStatus& v) {
  return json::ObjectBuilder()
      .add("appVersion", v.app_version)
      .add_optional("minimumVersion", v.minimum_version)
      .add("phase", v.phase)
      .add_optional("ready", v.ready)
      .add_optional("version", v.version)
      .build();
}

json::Value write_json(const RecentItem& v) {
  // reportPackageHash comes before reportPath because the two first differ after "reportPa", where
  // c sorts before t.
  return json::ObjectBuilder()
      .add("found", v.found)
      .add("id", v.id)
      .add("openedAt", v.opened_at)
      .add("path", v.path)
      .add_optional("reportPackageHash", v.report_package_hash)
      .add("reportPath", v.report_path)
      .add("title", v.title)
      .build();
}

json::Value write_json(const SourceItem& v) {
  return json::ObjectBuilder()
      .add("hasLink", v.has_link)
      .add("name", v.name)
      .add("notice", v.notice)
      .add("owner", v.owner)
      .add("setId", v.set_id)
      .build();
}

json::Value write_json(const MessageItem& v) {
  return json::ObjectBuilder()
      .add("dismissed", v.dismissed)
      .add("id", v.id)
      .add_optional("linkLabel", v.link_label)
      .add("severity", v.severity)
      .add("text", v.text)
      .build();
}

json::Value write_json(const TaxonomySetUsage& v) {
  return json::ObjectBuilder().add("bytes", v.bytes).add("name", v.name).add("setId", v.set_id).build();
}

json::Value write_json(const CrashReportSummary& v) {
  return json::ObjectBuilder()
      .add("created", v.created)
      .add("errorCode", v.error_code)
      .add("id", v.id)
      .add("source", v.source)
      .build();
}

json::Value write_json(const StorageUsage& v) {
  return json::ObjectBuilder()
      .add("fetchedBytes", v.fetched_bytes)
      .add("sets", v.sets)
      .add("viewerCacheBytes", v.viewer_cache_bytes)
      .add("viewerCacheLimitBytes", v.viewer_cache_limit_bytes)
      .add("viewerCacheMaxAgeDays", v.viewer_cache_max_age_days)
      .build();
}

// ---- Texts ----------------------------------------------------------------------------------------------

namespace {

// The one step from tree to string: another writer here would change every result except the two
// fixed {} texts.
std::string text(const json::Value& v) { return json::write_compact_lossy(v); }

// Builds an object with one key. T can be whatever ObjectBuilder::add accepts, which here includes
// records, lists, enumerations, ids, numbers and bool: single("saved", true) gives {"saved":true}.
template <class T>
std::string single(std::string key, const T& value) {
  return text(json::ObjectBuilder().add(std::move(key), value).build());
}

// Kept apart from single so that an absent value is handled by add_optional, just as in the
// records.
template <class T>
std::string single_optional(std::string key, const std::optional<T>& value) {
  return text(json::ObjectBuilder().add_optional(std::move(key), value).build());
}

}  // namespace

std::string serialize_job_started(const JobStarted& v) { return text(write_json(v)); }
std::string serialize_job_status(const JobStatus& v) { return text(write_json(v)); }
std::string serialize_consent_request(const ConsentRequest& v) { return text(write_json(v)); }
std::string serialize_report_choice_request(const ReportChoiceRequest& v) { return text(write_json(v)); }
std::string serialize_viewer_ready(const ViewerReady& v) { return text(write_json(v)); }
std::string serialize_viewer_id_payload(const ViewerIdPayload& v) { return text(write_json(v)); }
std::string serialize_menu_command_event(const MenuCommandEvent& v) { return text(write_json(v)); }
// The event carries no data, but its payload is still an object, so a receiver can parse it like
// the others.
std::string serialize_messages_changed() { return "{}"; }
std::string serialize_net_log_appended(const NetLogEntry& entry) { return single("entry", entry); }
// Wraps the record under a key, while serialize_update_status returns the same record bare: the
// phase is at status.phase in this event and at the top level in that result, so a receiver cannot
// treat the two alike.
std::string serialize_update_status_changed(const UpdateStatus& status) { return single("status", status); }

std::string serialize_empty_result() { return "{}"; }
std::string serialize_open_report_result(const UuidString& job_id) { return single("jobId", job_id); }
// The elements have the same shape as the entry of serialize_net_log_appended, since both come
// from the NetLogEntry overload. Without entries the text is {"entries":[]}.
std::string serialize_net_log_result(const std::vector<NetLogEntry>& entries) {
  return single("entries", entries);
}
std::string serialize_recent_list_result(const std::vector<RecentItem>& items) {
  return single("items", items);
}
// Both settings are plain values here, not optionals as in SetSettingsRequest, so the result
// states both: Nl and Dark give {"language":"nl","theme":"dark"}.
std::string serialize_settings_result(Language language, Theme theme) {
  return text(json::ObjectBuilder().add("language", language).add("theme", theme).build());
}
std::string serialize_export_result(bool saved) { return single("saved", saved); }
std::string serialize_licenses_result(const std::vector<SourceItem>& sources,
                                      const std::optional<std::string>& third_party_notices) {
  return text(json::ObjectBuilder()
                  .add("sources", sources)
                  .add_optional("thirdPartyNotices", third_party_notices)
                  .build());
}
std::string serialize_messages_result(const std::vector<MessageItem>& messages) {
  return single("messages", messages);
}
// Shares its key with serialize_send_outcome_result, and "failed" is in both spelling lists, so
// the text alone does not tell which command it answers.
std::string serialize_install_outcome_result(InstallOutcome outcome) { return single("outcome", outcome); }
std::string serialize_record_ui_error_result(const std::optional<CrashReportId>& report_id) {
  return single_optional("reportId", report_id);
}
std::string serialize_picked_path_result(const std::optional<std::string>& path) {
  return single_optional("path", path);
}
std::string serialize_storage_usage_result(const StorageUsage& usage) { return text(write_json(usage)); }
std::string serialize_update_status(const UpdateStatus& status) { return text(write_json(status)); }
std::string serialize_send_outcome_result(SendOutcome outcome) { return single("outcome", outcome); }
std::string serialize_allowed_hosts_result(const std::vector<std::string>& hosts) {
  return single("hosts", hosts);
}
std::string serialize_crash_reports_result(bool enabled, const std::vector<CrashReportSummary>& reports) {
  return text(json::ObjectBuilder().add("enabled", enabled).add("reports", reports).build());
}
// The report goes in as a JSON string, not as nested JSON. Its quotes are escaped, so {"a":1}
// becomes {"json":"{\"a\":1}"}, and a receiver that wants its fields must parse the inner text
// separately.
std::string serialize_crash_report_preview_result(const std::optional<std::string>& json) {
  return single_optional("json", json);
}
// The count is not optional, so 0 is written too, as {"removedViewers":0}.
std::string serialize_clear_cache_result(std::uint64_t removed_viewers) {
  return single("removedViewers", removed_viewers);
}

}  // namespace qen::contracts
