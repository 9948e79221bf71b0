/*
 * Fixes the wire text of the records by building each one by hand, passing it to its serializer
 * and comparing the outcome with a literal JSON string. Because nearly all comparisons cover the
 * complete text, key order (alphabetical within each object), absent keys, number formats and
 * escaping all count, and a harmless-looking reordering fails here. The tests share a few constant
 * ids and one time, keep no other state and can run in any order. Only one case goes the other way
 * and feeds written text to the JSON reader.
 */
#include "contracts/records/ui_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/json/reader.h"

namespace qen::contracts {
namespace {

using namespace std::chrono_literals;

// The expected strings repeat these digits literally, so changing an id here means changing it in
// the literals too.
const UuidString kJob = parse_uuid_id("0f8fad5b-d9cb-469f-a165-70867728950e").value();
const UuidString kViewer = parse_uuid_id("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();
const UuidString kConsent = parse_uuid_id("16fd2706-8baf-433b-82eb-8c7fada847da").value();
// A report id is 32 hex digits without hyphens, unlike the UUIDs above, and has its own parser and
// type.
const CrashReportId kReport = parse_crash_report_id("0123456789abcdef0123456789abcdef").value();

// 2024-05-01T12:00:00Z
const UtcTime kNoon =
    UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch() + 12h);

// Moves from the smallest status to a full one. A key is left out when its optional field has no
// value, not when the value is zero or false.
TEST(JobStatusPayload, WritesOnlyTheKeysThatAreSet) {
  // Designated initializers leave the error, queue position, slow flag and step unset, and none of
  // them may appear, not even as null.
  EXPECT_EQ(serialize_job_status(JobStatus{.job_id = kJob, .state = JobState::Running}),
            R"({"jobId":"0f8fad5b-d9cb-469f-a165-70867728950e","state":"running"})");

  // With only a code set, the error still writes "params":{} but no reportId: params is a fixed
  // key whose contents are optional.
  ErrorInfo error;
  error.code = ErrorCode::DiskFull;
  // slow is false yet written, since false is a value that was set.
  EXPECT_EQ(serialize_job_status(JobStatus{.error = error,
                                           .job_id = kJob,
                                           .queue_position = 2,
                                           .slow = false,
                                           .state = JobState::WaitingConsent,
                                           .step = JobStep::TaxonomyDownload}),
            R"({"error":{"code":"DISK_FULL","params":{}},"jobId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("queuePosition":2,"slow":false,"state":"waitingConsent","step":"taxonomyDownload"})");

  // The order here is bytes, count, hosts. A byte count of 0 must be written as "bytes":0, which a
  // test for non-zero in the serializer would lose.
  error.params = ErrorInfoParams{0, 3, {"a.example", "b.example"}};
  error.report_id = kReport;
  EXPECT_EQ(
      serialize_job_status(JobStatus{.error = error, .job_id = kJob, .state = JobState::Failed}),
      R"({"error":{"code":"DISK_FULL","params":{"bytes":0,"count":3,"hosts":["a.example","b.example"]},)"
      R"("reportId":"0123456789abcdef0123456789abcdef"},"jobId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("state":"failed"})");
}

// The records are filled by position, so the field order in the structs matters as well: swapping
// two fields of the same type, such as file name and path, would still compile but exchange the
// values under their keys.
TEST(EventPayloads, HaveTheirKeysInOrder) {
  EXPECT_EQ(
      serialize_job_started(JobStarted{"a.xbri", kJob, "/home/u/a.xbri"}),
      R"({"fileName":"a.xbri","jobId":"0f8fad5b-d9cb-469f-a165-70867728950e","path":"/home/u/a.xbri"})");

  // The {} in fourth place gives no unavailableHosts key at all. This differs from the hosts of a
  // consent request below, where {} gives an empty array.
  EXPECT_EQ(serialize_viewer_ready(ViewerReady{kJob, std::nullopt, "T", {}, kViewer}),
            R"({"jobId":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"T",)"
            R"("viewerId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
  // The hash holds +, / and =, which must pass through unescaped; in particular the slash does not
  // become \/.
  EXPECT_EQ(
      serialize_viewer_ready(ViewerReady{kJob, "AbC+/=09zzzzzzzz", "T", {"h.example"}, kViewer}),
      R"({"jobId":"0f8fad5b-d9cb-469f-a165-70867728950e","reportPackageHash":"AbC+/=09zzzzzzzz","title":"T",)"
      R"("unavailableHosts":["h.example"],"viewerId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");

  EXPECT_EQ(serialize_viewer_id_payload(ViewerIdPayload{kViewer}),
            R"({"viewerId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");

  // A command without an index has no index key; the next two cases show that 0 and -1 are both
  // written as they are, so the serializer does no range check.
  EXPECT_EQ(serialize_menu_command_event(MenuCommandEvent{MenuCommand::Settings, std::nullopt}),
            R"({"command":"settings"})");
  EXPECT_EQ(serialize_menu_command_event(MenuCommandEvent{MenuCommand::ShowReport, 0}),
            R"({"command":"showReport","index":0})");
  EXPECT_EQ(serialize_menu_command_event(MenuCommandEvent{MenuCommand::ShowReport, -1}),
            R"({"command":"showReport","index":-1})");

  // Without a file count the files key is absent, while the empty host list stays as [], so a
  // reader can count on hosts being there.
  EXPECT_EQ(
      serialize_consent_request(ConsentRequest{kConsent, std::nullopt, {}, kJob, ConsentPurpose::Taxonomy}),
      R"({"consentId":"16fd2706-8baf-433b-82eb-8c7fada847da","hosts":[],)"
      R"("jobId":"0f8fad5b-d9cb-469f-a165-70867728950e","purpose":"taxonomy"})");
  EXPECT_EQ(serialize_consent_request(
                ConsentRequest{kConsent, 1000, {"x.example"}, kJob, ConsentPurpose::FetchLimit}),
            R"({"consentId":"16fd2706-8baf-433b-82eb-8c7fada847da","files":1000,"hosts":["x.example"],)"
            R"("jobId":"0f8fad5b-d9cb-469f-a165-70867728950e","purpose":"fetchLimit"})");

  // The reports keep the order in which they were given.
  EXPECT_EQ(serialize_report_choice_request(ReportChoiceRequest{kJob, {"a/r1.xhtml", "r2.xhtml"}}),
            R"({"jobId":"0f8fad5b-d9cb-469f-a165-70867728950e","reports":["a/r1.xhtml","r2.xhtml"]})");

  // An event that carries no data is still an object, not null or empty text.
  EXPECT_EQ(serialize_messages_changed(), "{}");

  // The values stand for at, bytes, decision, host and purpose; the missing byte count drops the
  // bytes key.
  const NetLogEntry entry{kNoon, std::nullopt, NetLogDecision::Refused, "10.0.0.1",
                          NetLogPurpose::CrashReport};
  // As an event the entry is wrapped under "entry"; serialize_net_log_result puts the same record
  // in an "entries" array instead.
  EXPECT_EQ(
      serialize_net_log_appended(entry),
      R"({"entry":{"at":"2024-05-01T12:00:00Z","decision":"refused","host":"10.0.0.1","purpose":"crashReport"}})");

  // The changed event wraps the status under "status", whereas the plain result below writes the
  // same fields at the top level.
  EXPECT_EQ(
      serialize_update_status_changed(UpdateStatus{"1.2.3", std::nullopt, UpdatePhase::Checking, {}, {}}),
      R"({"status":{"appVersion":"1.2.3","phase":"checking"}})");
  EXPECT_EQ(
      serialize_update_status(UpdateStatus{"1.2.3", "1.0.0", UpdatePhase::Required, "1.3.0", "1.4.0"}),
      R"({"appVersion":"1.2.3","minimumVersion":"1.0.0","phase":"required","ready":"1.3.0","version":"1.4.0"})");
}

// The fraction of a second grows in groups of three digits, to the shortest group that holds the
// time exactly: none, .500, .000001 or .000000001. So 120 ms + 300 us is 120300 us and gives
// .120300, with its trailing zeros kept.
TEST(NetLogEntryPayload, TimesAndSizes) {
  struct Case {
    UtcTime at;
    std::optional<std::uint64_t> bytes;
    // A prefix that runs on to the decision key also proves that no bytes key comes between it and
    // the time.
    std::string expected_prefix;
  };
  // The largest 64-bit count, 18446744073709551615, has to come out digit for digit; passing it
  // through a double would round it.
  const std::vector<Case> cases{
      {kNoon, std::nullopt, R"({"at":"2024-05-01T12:00:00Z","decision")"},
      {kNoon, 0, R"({"at":"2024-05-01T12:00:00Z","bytes":0,"decision")"},
      {kNoon + 500ms, 18446744073709551615ull,
       R"({"at":"2024-05-01T12:00:00.500Z","bytes":18446744073709551615,)"},
      {kNoon + 1us, std::nullopt, R"({"at":"2024-05-01T12:00:00.000001Z","decision")"},
      {kNoon + 1ns, std::nullopt, R"({"at":"2024-05-01T12:00:00.000000001Z","decision")"},
      {kNoon + 120ms + 300us, std::nullopt, R"({"at":"2024-05-01T12:00:00.120300Z","decision")"},
  };
  for (const auto& c : cases) {
    const auto text = serialize_net_log_result(
        {NetLogEntry{c.at, c.bytes, NetLogDecision::Allowed, "h", NetLogPurpose::Asset}});
    // The prefix starts at the outer object, so the entries wrapper is checked along with each
    // time.
    EXPECT_TRUE(text.starts_with(R"({"entries":[)" + c.expected_prefix)) << text;
  }
  // No entries still means an array, never a missing key.
  EXPECT_EQ(serialize_net_log_result({}), R"({"entries":[]})");
}

// Results with a single optional value become {} when it is absent, while lists and booleans are
// written even when empty or false.
TEST(CommandResults, HaveTheirKeysInOrder) {
  EXPECT_EQ(serialize_empty_result(), "{}");
  EXPECT_EQ(serialize_open_report_result(kJob), R"({"jobId":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  EXPECT_EQ(serialize_settings_result(Language::Nl, Theme::System), R"({"language":"nl","theme":"system"})");
  EXPECT_EQ(serialize_export_result(false), R"({"saved":false})");
  EXPECT_EQ(serialize_install_outcome_result(InstallOutcome::NotReady), R"({"outcome":"notReady"})");
  EXPECT_EQ(serialize_send_outcome_result(SendOutcome::Busy), R"({"outcome":"busy"})");
  EXPECT_EQ(serialize_record_ui_error_result(std::nullopt), "{}");
  EXPECT_EQ(serialize_record_ui_error_result(kReport), R"({"reportId":"0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(serialize_picked_path_result(std::nullopt), "{}");
  EXPECT_EQ(serialize_picked_path_result("/a b/c.zip"), R"({"path":"/a b/c.zip"})");
  EXPECT_EQ(serialize_crash_report_preview_result(std::nullopt), "{}");
  // The preview is text that happens to be JSON, so it travels as one escaped string and not as a
  // nested object: {"a":1} arrives as "{\"a\":1}".
  EXPECT_EQ(serialize_crash_report_preview_result(R"({"a":1})"), R"({"json":"{\"a\":1}"})");
  EXPECT_EQ(serialize_clear_cache_result(0), R"({"removedViewers":0})");
  EXPECT_EQ(serialize_allowed_hosts_result({}), R"({"hosts":[]})");
  EXPECT_EQ(serialize_allowed_hosts_result({"a.example", "b.example"}),
            R"({"hosts":["a.example","b.example"]})");

  // The first item lacks a package hash and loses that key, but its empty reportPath is written as
  // "", as is the second item's title. An empty string is a value; only an unset optional is left
  // out.
  EXPECT_EQ(serialize_recent_list_result(
                {RecentItem{true, "r1", kNoon + 1ms, "/x.xbri", std::nullopt, "", "T"},
                 RecentItem{false, "r2", kNoon, "/y.zip", "AbC+/=09zzzzzzzz", "a.xhtml", ""}}),
            R"({"items":[{"found":true,"id":"r1","openedAt":"2024-05-01T12:00:00.001Z","path":"/x.xbri",)"
            R"("reportPath":"","title":"T"},{"found":false,"id":"r2","openedAt":"2024-05-01T12:00:00Z",)"
            R"("path":"/y.zip","reportPackageHash":"AbC+/=09zzzzzzzz","reportPath":"a.xhtml","title":""}]})");

  EXPECT_EQ(serialize_licenses_result({SourceItem{true, "N", "CC", "O", "nl-2024"}}, std::nullopt),
            R"({"sources":[{"hasLink":true,"name":"N","notice":"CC","owner":"O","setId":"nl-2024"}]})");
  // The raw literal holds a backslash and an n, so the real newline in the notices must be
  // escaped.
  EXPECT_EQ(serialize_licenses_result({}, "notices\n"), R"({"sources":[],"thirdPartyNotices":"notices\n"})");

  EXPECT_EQ(serialize_messages_result({MessageItem{false, "m1", std::nullopt, MessageSeverity::Warning, "t"},
                                       MessageItem{true, "m2", "Lees", MessageSeverity::Info, "u"}}),
            R"({"messages":[{"dismissed":false,"id":"m1","severity":"warning","text":"t"},)"
            R"({"dismissed":true,"id":"m2","linkLabel":"Lees","severity":"info","text":"u"}]})");

  // The numbers all differ, so two exchanged fields cannot go unnoticed.
  EXPECT_EQ(serialize_storage_usage_result(StorageUsage{1, {TaxonomySetUsage{2, "N", "s"}}, 3, 4, 30}),
            R"({"fetchedBytes":1,"sets":[{"bytes":2,"name":"N","setId":"s"}],"viewerCacheBytes":3,)"
            R"("viewerCacheLimitBytes":4,"viewerCacheMaxAgeDays":30})");

  // Error codes are spelled in capitals with underscores, unlike the camelCase of the other
  // enumerations.
  EXPECT_EQ(
      serialize_crash_reports_result(
          true, {CrashReportSummary{kNoon, ErrorCode::TaxonomyUnavailable, kReport, CrashReportSource::Ui}}),
      R"({"enabled":true,"reports":[{"created":"2024-05-01T12:00:00Z","errorCode":"TAXONOMY_UNAVAILABLE",)"
      R"("id":"0123456789abcdef0123456789abcdef","source":"ui"}]})");
  EXPECT_EQ(serialize_crash_reports_result(false, {}), R"({"enabled":false,"reports":[]})");
}

TEST(CommandResults, StringsGetStandardEscapingOnly) {
  // The length 14 counts the bytes from a to 0x7F; after them come a two-byte and a three-byte
  // UTF-8 character.
  const std::string path = std::string("a\"b\\c/d\b\f\n\r\t\x01\x7f", 14) + "\xC3\xAB\xE2\x82\xAC";
  EXPECT_EQ(serialize_picked_path_result(path),
            "{\"path\":\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\x7f\xC3\xAB\xE2\x82\xAC\"}");
  // A path that is not valid UTF-8 is still written, its bad bytes replaced.
  const auto text = serialize_picked_path_result(std::string("/r\xFF.zip"));
  // The single byte 0xFF becomes one U+FFFD, the bytes EF BF BD, and the rest of the path
  // survives.
  EXPECT_EQ(text, "{\"path\":\"/r\xEF\xBF\xBD.zip\"}");
  // Reading the text back shows that the replacement left well-formed JSON.
  EXPECT_TRUE(json::parse(text));
}

// Checks chosen values of each enumeration, including names of two words such as waitingChoice.
// The same word may belong to several types: failed is both a send and an install outcome.
TEST(Enumerations, SpellingsInOrdinalOrder) {
  EXPECT_EQ(to_string(JobState::Queued), "queued");
  EXPECT_EQ(to_string(JobState::WaitingChoice), "waitingChoice");
  EXPECT_EQ(to_string(JobState::Cancelled), "cancelled");
  EXPECT_EQ(to_string(JobStep::Check), "check");
  EXPECT_EQ(to_string(JobStep::Viewer), "viewer");
  EXPECT_EQ(to_string(NetLogDecision::Trusted), "trusted");
  EXPECT_EQ(to_string(NetLogPurpose::Manifest), "manifest");
  EXPECT_EQ(to_string(NetLogPurpose::Update), "update");
  EXPECT_EQ(to_string(ConsentPurpose::Asset), "asset");
  EXPECT_EQ(to_string(UpdatePhase::Current), "current");
  EXPECT_EQ(to_string(UpdatePhase::Downloading), "downloading");
  EXPECT_EQ(to_string(UpdatePhase::Unavailable), "unavailable");
  EXPECT_EQ(to_string(CrashReportSource::Shell), "shell");
  EXPECT_EQ(to_string(CrashReportSource::Sidecar), "sidecar");
  EXPECT_EQ(to_string(SendOutcome::Sent), "sent");
  EXPECT_EQ(to_string(SendOutcome::Gone), "gone");
  EXPECT_EQ(to_string(SendOutcome::Failed), "failed");
  EXPECT_EQ(to_string(SendOutcome::Disabled), "disabled");
  EXPECT_EQ(to_string(InstallOutcome::Offline), "offline");
  EXPECT_EQ(to_string(InstallOutcome::Failed), "failed");
  EXPECT_EQ(to_string(Theme::Light), "light");
  EXPECT_EQ(to_string(Language::En), "en");
  EXPECT_EQ(to_string(AnswerConsentRequestDecision::Cancel), "cancel");
  EXPECT_EQ(to_string(MoveFocusRequestTarget::Main), "main");
}

}  // namespace
}  // namespace qen::contracts
