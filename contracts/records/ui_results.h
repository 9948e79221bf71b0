#pragma once

// Everything the desktop writes to the web UI: the result objects of the commands that return data and
// the payloads of the ten events. All are written as compact JSON (no white space), keys in the order of
// the record's members, absent optional values left out (never null), and the lists that are marked so
// left out when empty. Times are RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits.
//
// Writing never fails: a text that is not valid UTF-8 (a file path, say) has each bad byte replaced by
// U+FFFD before it is written.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/core/error_code.h"
#include "contracts/core/patterns.h"
#include "contracts/records/ui_requests.h"

namespace qen::json {
class Value;
}

namespace qen::contracts {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// ---- Enumerations ---------------------------------------------------------------------------------------

enum class JobState : std::uint8_t {
  Queued,
  Running,
  WaitingConsent,
  WaitingChoice,
  Done,
  Failed,
  Cancelled
};
enum class JobStep : std::uint8_t { Check, Taxonomy, TaxonomyDownload, Viewer };
enum class NetLogDecision : std::uint8_t { Trusted, Allowed, Refused };
enum class NetLogPurpose : std::uint8_t { Taxonomy, Asset, Manifest, Update, CrashReport };
enum class ConsentPurpose : std::uint8_t { Taxonomy, Asset, FetchLimit };
enum class UpdatePhase : std::uint8_t { Current, Checking, Downloading, Required, Unavailable };
enum class MessageSeverity : std::uint8_t { Info, Warning };
enum class CrashReportSource : std::uint8_t { Shell, Sidecar, Ui };
enum class SendOutcome : std::uint8_t { Sent, Gone, Failed, Disabled, Busy };
enum class InstallOutcome : std::uint8_t { NotReady, Offline, Failed };

std::string_view to_string(JobState v);           // "queued", "running", "waitingConsent", ...
std::string_view to_string(JobStep v);            // "check", "taxonomy", "taxonomyDownload", "viewer"
std::string_view to_string(NetLogDecision v);     // "trusted", "allowed", "refused"
std::string_view to_string(NetLogPurpose v);      // "taxonomy", "asset", "manifest", "update", "crashReport"
std::string_view to_string(ConsentPurpose v);     // "taxonomy", "asset", "fetchLimit"
std::string_view to_string(UpdatePhase v);        // "current", "checking", "downloading", ...
std::string_view to_string(MessageSeverity v);    // "info", "warning"
std::string_view to_string(CrashReportSource v);  // "shell", "sidecar", "ui"
std::string_view to_string(SendOutcome v);        // "sent", "gone", "failed", "disabled", "busy"
std::string_view to_string(InstallOutcome v);     // "notReady", "offline", "failed"

// ---- Event payloads -------------------------------------------------------------------------------------

struct JobStatus {
  std::optional<ErrorInfo> error{};
  UuidString job_id;
  std::optional<std::uint64_t> queue_position{};  // 1-based place among the waiting jobs
  std::optional<bool> slow{};
  JobState state = JobState::Queued;
  std::optional<JobStep> step{};
  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

struct JobStarted {
  std::string file_name{};  // the last component of `path`
  UuidString job_id;
  std::string path{};
  friend bool operator==(const JobStarted&, const JobStarted&) = default;
};

struct MenuCommandEvent {
  MenuCommand command = MenuCommand::OpenReport;
  std::optional<std::int64_t> index{};  // with "showReport": 0 to 8
  friend bool operator==(const MenuCommandEvent&, const MenuCommandEvent&) = default;
};

struct ViewerReady {
  UuidString job_id;
  std::optional<std::string> report_package_hash{};
  std::string title{};
  std::vector<std::string> unavailable_hosts{};  // left out when empty
  UuidString viewer_id;
  friend bool operator==(const ViewerReady&, const ViewerReady&) = default;
};

struct ViewerIdPayload {
  UuidString viewer_id;
  friend bool operator==(const ViewerIdPayload&, const ViewerIdPayload&) = default;
};

struct NetLogEntry {
  UtcTime at{};
  std::optional<std::uint64_t> bytes{};
  NetLogDecision decision = NetLogDecision::Refused;
  std::string host{};
  NetLogPurpose purpose = NetLogPurpose::Taxonomy;
  friend bool operator==(const NetLogEntry&, const NetLogEntry&) = default;
};

struct ConsentRequest {
  UuidString consent_id;
  std::optional<std::uint64_t> files{};  // with "fetchLimit": the files fetched so far
  std::vector<std::string> hosts{};
  UuidString job_id;
  ConsentPurpose purpose = ConsentPurpose::Taxonomy;
  friend bool operator==(const ConsentRequest&, const ConsentRequest&) = default;
};

struct ReportChoiceRequest {
  UuidString job_id;
  std::vector<std::string> reports{};
  friend bool operator==(const ReportChoiceRequest&, const ReportChoiceRequest&) = default;
};

struct UpdateStatus {
  std::string app_version{};
  std::optional<std::string> minimum_version{};
  UpdatePhase phase = UpdatePhase::Current;
  std::optional<std::string> ready{};
  std::optional<std::string> version{};
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// ---- Rows of the command results ------------------------------------------------------------------------

struct RecentItem {
  bool found = false;
  std::string id{};
  UtcTime opened_at{};
  std::string path{};
  std::optional<std::string> report_package_hash{};
  std::string report_path{};
  std::string title{};
  friend bool operator==(const RecentItem&, const RecentItem&) = default;
};

struct SourceItem {
  bool has_link = false;
  std::string name{};
  std::string notice{};
  std::string owner{};
  std::string set_id{};
  friend bool operator==(const SourceItem&, const SourceItem&) = default;
};

struct MessageItem {
  bool dismissed = false;
  std::string id{};
  std::optional<std::string> link_label{};
  MessageSeverity severity = MessageSeverity::Info;
  std::string text{};
  friend bool operator==(const MessageItem&, const MessageItem&) = default;
};

struct TaxonomySetUsage {
  std::uint64_t bytes = 0;
  std::string name{};
  std::string set_id{};
  friend bool operator==(const TaxonomySetUsage&, const TaxonomySetUsage&) = default;
};

struct CrashReportSummary {
  UtcTime created{};
  ErrorCode error_code = ErrorCode::InternalError;
  CrashReportId id;
  CrashReportSource source = CrashReportSource::Shell;
  friend bool operator==(const CrashReportSummary&, const CrashReportSummary&) = default;
};

// The result of get_storage_usage.
struct StorageUsage {
  std::uint64_t fetched_bytes = 0;
  std::vector<TaxonomySetUsage> sets{};
  std::uint64_t viewer_cache_bytes = 0;
  std::uint64_t viewer_cache_limit_bytes = 0;
  std::uint64_t viewer_cache_max_age_days = 0;
  friend bool operator==(const StorageUsage&, const StorageUsage&) = default;
};

// ---- Trees (for callers that embed a record in a larger value) ------------------------------------------

json::Value write_json(const JobStatus& v);
json::Value write_json(const JobStarted& v);
json::Value write_json(const MenuCommandEvent& v);
json::Value write_json(const ViewerReady& v);
json::Value write_json(const ViewerIdPayload& v);
json::Value write_json(const NetLogEntry& v);
json::Value write_json(const ConsentRequest& v);
json::Value write_json(const ReportChoiceRequest& v);
json::Value write_json(const UpdateStatus& v);
json::Value write_json(const RecentItem& v);
json::Value write_json(const SourceItem& v);
json::Value write_json(const MessageItem& v);
json::Value write_json(const TaxonomySetUsage& v);
json::Value write_json(const CrashReportSummary& v);
json::Value write_json(const StorageUsage& v);

// ---- Event names and payload texts ----------------------------------------------------------------------

namespace events {
inline constexpr std::string_view job_started = "job-started";
inline constexpr std::string_view job_changed = "job-changed";
inline constexpr std::string_view consent_requested = "consent-requested";
inline constexpr std::string_view report_choice_requested = "report-choice-requested";
inline constexpr std::string_view viewer_ready = "viewer-ready";
inline constexpr std::string_view viewer_closed = "viewer-closed";
inline constexpr std::string_view menu_command = "menu-command";
inline constexpr std::string_view messages_changed = "messages-changed";
inline constexpr std::string_view net_log_appended = "net-log-appended";
inline constexpr std::string_view update_status_changed = "update-status-changed";
}  // namespace events

std::string serialize_job_started(const JobStarted& v);                     // job-started
std::string serialize_job_status(const JobStatus& v);                       // job-changed
std::string serialize_consent_request(const ConsentRequest& v);             // consent-requested
std::string serialize_report_choice_request(const ReportChoiceRequest& v);  // report-choice-requested
std::string serialize_viewer_ready(const ViewerReady& v);                   // viewer-ready
std::string serialize_viewer_id_payload(const ViewerIdPayload& v);          // viewer-closed
std::string serialize_menu_command_event(const MenuCommandEvent& v);        // menu-command
std::string serialize_messages_changed();                                   // messages-changed: {}
std::string serialize_net_log_appended(const NetLogEntry& entry);           // {"entry":...}
std::string serialize_update_status_changed(const UpdateStatus& status);    // {"status":...}

// ---- Command result texts -------------------------------------------------------------------------------

std::string serialize_empty_result();                                            // "{}"
std::string serialize_open_report_result(const UuidString& job_id);              // {"jobId"}
std::string serialize_net_log_result(const std::vector<NetLogEntry>& entries);   // {"entries"}
std::string serialize_recent_list_result(const std::vector<RecentItem>& items);  // {"items"}
std::string serialize_settings_result(Language language, Theme theme);           // {"language","theme"}
std::string serialize_export_result(bool saved);                                 // {"saved"}
std::string serialize_licenses_result(const std::vector<SourceItem>& sources,
                                      const std::optional<std::string>& third_party_notices);
std::string serialize_messages_result(const std::vector<MessageItem>& messages);  // {"messages"}
std::string serialize_install_outcome_result(InstallOutcome outcome);             // {"outcome"}
std::string serialize_record_ui_error_result(const std::optional<CrashReportId>& report_id);
std::string serialize_picked_path_result(const std::optional<std::string>& path);
std::string serialize_storage_usage_result(const StorageUsage& usage);
std::string serialize_update_status(const UpdateStatus& status);  // get_update_status: the record itself
std::string serialize_send_outcome_result(SendOutcome outcome);   // {"outcome"}
std::string serialize_allowed_hosts_result(const std::vector<std::string>& hosts);  // {"hosts"}
std::string serialize_crash_reports_result(bool enabled, const std::vector<CrashReportSummary>& reports);
std::string serialize_crash_report_preview_result(const std::optional<std::string>& json);  // {"json"}
std::string serialize_clear_cache_result(std::uint64_t removed_viewers);  // {"removedViewers"}

}  // namespace qen::contracts
