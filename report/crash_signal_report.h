#pragma once
// The crash report that a fatal signal can keep. A signal handler may only do async-signal-safe work:
// no allocation, no locks, no stdio, no symbol lookup. Everything that needs those is done once, when
// the hook is installed: the event is sanitised then (it has no stack, since naming the frames of a
// crashed thread is not possible safely) and its report file is laid out around the creation time. At
// the crash the plan only reads the switch, counts the reports with getdents64, and writes the file with
// open/write/fsync/rename relative to the directory, the same ".tmp" sibling and rename as every report.
//
// The plan, the signal handlers and the alternate stacks are the hook's Linux half (crash_hook_linux.cpp);
// the terminate path and the shared counter are in crash_hook.cpp. `detail` is what the halves share.

#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "report/crash_reports.h"
#include "report/sanitizer.h"

namespace qen::report::crash_hook {

class SignalReportPlan {
 public:
  enum class Outcome : std::uint8_t { Kept, NotKept, Failed };

  // Lays out the report for this application and operating system. `app`'s switch must outlive the plan.
  static SignalReportPlan prepare(const report::CrashReporting& app, const report::InputOs& os);

  // Keeps a report created at `now` unless the switch is off or 20 reports are stored. A failure is
  // written to standard error as "the crash report could not be kept: " and its text. Async-signal-safe.
  Outcome keep(const struct timespec& now) const noexcept;

 private:
  std::string dir_;                             // the reports directory
  std::string head_;                            // the file text up to the creation time
  std::string tail_;                            // the file text after it
  std::string failure_;                         // why the event could not be built, if it could not
  std::string io_failure_;                      // the store's text for a failed read or write
  const std::atomic<bool>* enabled_ = nullptr;  // the crash-report switch
};

// Writes the RFC 3339 form of a UTC time as the store writes "created" ("2024-05-01T12:00:00Z", a
// fraction of 3, 6 or 9 digits only when not zero) into `out`, which must hold 40 bytes; the length.
// Async-signal-safe.
std::size_t format_created(const struct timespec& t, char* out) noexcept;

namespace detail {

// Counts one fatal error; true while the count allows a report (the first `kMaxHookReports`).
// Async-signal-safe.
bool claim_report_slot() noexcept;

// True while the calling thread is inside the terminate path. Async-signal-safe.
bool in_terminate_path() noexcept;

// Gives the calling thread an alternate signal stack and installs the fatal-signal handlers, which keep
// `plan`'s report. `plan` is never freed. Called once, by `install_crash_hook`.
void install_fatal_signal_handlers(const SignalReportPlan* plan);

}  // namespace detail

}  // namespace qen::report::crash_hook
