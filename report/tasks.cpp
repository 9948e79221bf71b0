/*
 * Task bodies behind the crash-report commands: each calls the store or the report writer and
 * turns the outcome into what the interface needs. Store errors are reduced to their fixed display
 * text, while a failure to keep a report is only printed. Listing converts stored records into
 * summary records, and reading returns the event's compact JSON.
 */
#include "report/tasks.h"

#include <utility>

#include "contracts/core/patterns.h"
#include "contracts/json/writer.h"

namespace qen::report {

std::optional<ReportId> keep_crash_report_task(const CrashReporting& app, std::vector<InputFrame> frames) {
  auto kept = write_crash_report(app, contracts::ErrorCode::InternalError, contracts::EventSource::Ui,
                                 std::move(frames));
  // Two layers are unwrapped here: the outer one is a failure, which is printed, and the inner one
  // is empty when no report was kept, which passes through silently.
  if (!kept) {
    print_crash_diagnostic(kNotKeptPrefix, kept.error());
    return std::nullopt;
  }
  return std::move(*kept);
}

namespace {

contracts::CrashReportSource summary_source(contracts::EventSource s) {
  switch (s) {
    case contracts::EventSource::Shell:
      return contracts::CrashReportSource::Shell;
    case contracts::EventSource::Sidecar:
      return contracts::CrashReportSource::Sidecar;
    case contracts::EventSource::Ui:
      return contracts::CrashReportSource::Ui;
  }
  // Reached only by a value outside the enumerators; it is reported as Shell.
  return contracts::CrashReportSource::Shell;
}

// A stored time as the summary record holds it (a nanosecond clock reading, which ends in 2262); a time
// outside that range, which only an edited file can hold, is clamped to it.
contracts::UtcTime summary_time(json::UtcTime t) {
  using namespace std::chrono;
  // The nanosecond range runs from about -9223372036.85 s to 9223372036.85 s. Rounding the minimum
  // down gives -9223372037, which is outside it, so one second is added. The maximum rounds to
  // 9223372036, and one second is taken off so that 9223372035 plus any nanosecond part still
  // fits.
  constexpr auto lowest = floor<seconds>(sys_time<nanoseconds>::min()) + seconds(1);
  constexpr auto highest = floor<seconds>(sys_time<nanoseconds>::max()) - seconds(1);
  if (t.seconds < time_point_cast<seconds>(lowest)) return time_point_cast<nanoseconds>(lowest);
  if (t.seconds > time_point_cast<seconds>(highest)) return time_point_cast<nanoseconds>(highest);
  // The bounds were compared in whole seconds before this conversion, because converting an
  // out-of-range time to nanoseconds would overflow.
  return time_point_cast<nanoseconds>(t.seconds) + nanoseconds(t.nanos);
}

}  // namespace

std::expected<CrashReportList, std::string> list_crash_reports_task(const CrashReporting& app) {
  // The switch is tested before loading because a load can delete files.
  if (!app.reports_on()) return CrashReportList{false, {}};
  auto reports = load_crash_reports(app.reports_dir);
  if (!reports) return std::unexpected(std::string(reports.error().message()));
  CrashReportList list{true, {}};
  list.reports.reserve(reports->size());
  for (const StoredReport& r : *reports) {
    auto id = contracts::parse_crash_report_id(r.id.str());
    // An id that the contract's parser refuses drops that one report from the list, not the whole
    // list.
    if (!id) continue;
    list.reports.push_back(contracts::CrashReportSummary{summary_time(r.report.created),
                                                         r.report.event.error_code, std::move(*id),
                                                         summary_source(r.report.event.source)});
  }
  return list;
}

std::expected<void, std::string> handle_crash_report_task(const CrashReporting& app, const ReportId& id) {
  if (auto removed = remove_crash_report(app.reports_dir, id); !removed) {
    return std::unexpected(std::string(removed.error().message()));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> read_crash_report_task(const CrashReporting& app,
                                                                              const ReportId& id) {
  auto read = read_crash_report(app.reports_dir, id);
  if (!read) return std::unexpected(std::string(read.error().message()));
  // Nothing here also covers a file that exists but is not a current report; unlike the listing,
  // this read leaves it on disk.
  if (!*read) return std::optional<std::string>{};
  auto text = report_event_json(**read);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::string, std::string> report_event_json(const StoredReport& report) {
  // Only the event is written: the id, the creation time and the sanitiser version stay out of the
  // text. The error is the writer's own text, not a store message.
  auto text = event_compact_text(report.report.event);
  if (!text) return std::unexpected(std::move(text.error().text));
  return std::move(*text);
}

}  // namespace qen::report
