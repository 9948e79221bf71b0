#pragma once
// Keeping crash reports: what every producer of a report (the fatal-error hook, the jobs bridge for a
// failed job, the interface-error command) goes through, and the tidy that runs once per start.
//
// A report is kept only while the crash-report switch is on (read at the moment of each decision), only
// while fewer than 20 reports are stored, and only after the sanitiser accepted it. Every failure is
// reduced to its display text; the producers print it and carry on, so a report that cannot be kept is
// simply missing. Synchronous file work: run it on the blocking pool (the hook runs it on the failing
// thread).

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/core/error_code.h"
#include "contracts/json/rfc3339.h"
#include "contracts/records/desktop_event.h"
#include "report/sanitizer.h"
#include "report/store.h"

namespace qen::report {

// At most this many reports are kept in the reports directory.
inline constexpr std::size_t kMaxStoredReports = 20;

// What keeping a report needs of the application state. Cheap to copy; every copy reads the same switch.
struct CrashReporting {
  std::string app_version;            // the running version as "major.minor.patch"
  std::filesystem::path reports_dir;  // "reports" under the roaming data root
  // The application state's crash-report switch (an aliasing handle keeps the state alive). A missing
  // switch counts as off.
  std::shared_ptr<const std::atomic<bool>> enabled;

  bool reports_on() const { return enabled != nullptr && enabled->load(std::memory_order_acquire); }
};

// The operating system this process runs on: family "linux", the architecture from uname's machine, and
// the kernel release's leading major.minor.patch numbers. Computed once, on first use; later calls copy.
const InputOs& os_description();

// The same from uname's texts: "x86_64" and "aarch64"/"arm64" name their architecture, anything else is
// taken for the architecture this program was built for.
InputOs describe_os(std::string_view machine, std::string_view release);
// "6.1.0-18-amd64" -> "6.1.0", "5.15" -> "5.15"; up to three leading dot-separated decimal numbers.
std::string kernel_version_numbers(std::string_view release);

// The id of a kept report, no report (switch off, 20 present), or a failure as its display text.
using KeepResult = std::expected<std::optional<ReportId>, std::string>;

// Decides, sanitises and writes, in this order: nothing at all while `enabled` is false; no report when
// 20 or more are stored; the sanitiser's and the store's failures as their texts.
KeepResult store_crash_report(const std::filesystem::path& reports_dir, bool enabled, const CrashInput& input,
                              json::UtcTime now);

// A report of this version and operating system with the given code, source and frames, created now.
KeepResult write_crash_report(const CrashReporting& app, contracts::ErrorCode error_code,
                              contracts::EventSource source, std::vector<InputFrame> frames);

// A report without frames for a failure that is not a fatal internal error (a failed job): only
// PROCESSING_FAILED and INTERNAL_ERROR are kept. A failure is written to standard error as
// "the crash report could not be kept: " and its text, and is not returned.
std::optional<ReportId> keep_crash_report(const CrashReporting& app, contracts::ErrorCode error_code,
                                          contracts::EventSource source);

// Once per start: while reports are on, deletes those older than 30 days; while they are off, deletes
// the whole reports directory. A failure is only written to standard error.
void tidy_crash_reports(const CrashReporting& app);

// Writes one diagnostic line ("<prefix><text>\n") to standard error.
void print_crash_diagnostic(std::string_view prefix, std::string_view text);

inline constexpr std::string_view kNotKeptPrefix = "the crash report could not be kept: ";

}  // namespace qen::report
