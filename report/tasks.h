#pragma once
// The work that the crash-report commands hand to the blocking pool, and the event text that is
// previewed and sent. Each task body is synchronous, owns what it is given and keeps no state between
// calls; failures come back as display texts, which the command writes after
// "crash report command failed: " before rejecting with INTERNAL_ERROR.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "contracts/records/ui_results.h"
#include "report/crash_reports.h"
#include "report/sanitizer.h"
#include "report/store.h"

namespace qen::report {

inline constexpr std::string_view kCommandFailedPrefix = "crash report command failed: ";

// An interface error: keeps a report with INTERNAL_ERROR, source "ui" and these frames. Nothing when no
// report was kept (switch off, 20 stored) or keeping it failed; a failure is written to standard error
// after "the crash report could not be kept: " and is not returned.
std::optional<ReportId> keep_crash_report_task(const CrashReporting& app, std::vector<InputFrame> frames);

struct CrashReportList {
  bool enabled = false;
  std::vector<contracts::CrashReportSummary> reports;  // oldest first
};

// With the switch off: not enabled and no reports, without touching the disk. Otherwise every readable
// report (the listing deletes unreadable ones), oldest first; a store failure as its text.
std::expected<CrashReportList, std::string> list_crash_reports_task(const CrashReporting& app);

// Deletes the report (a missing one is no error). Does not look at the switch.
std::expected<void, std::string> handle_crash_report_task(const CrashReporting& app, const ReportId& id);

// The event text of the report, or nothing when it is absent. Does not look at the switch.
std::expected<std::optional<std::string>, std::string> read_crash_report_task(const CrashReporting& app,
                                                                              const ReportId& id);

// The stored event alone as compact JSON (members in the event writer's order): exactly the bytes that a
// preview shows and a send posts. A writer failure as its text.
std::expected<std::string, std::string> report_event_json(const StoredReport& report);

}  // namespace qen::report
