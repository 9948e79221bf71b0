/*
 * Decides whether a crash report is kept, then passes it through the sanitiser to the store.
 * Control runs from keep_crash_report, which filters error codes and prints failures, to
 * write_crash_report, which adds the version, system, time and switch state, and on to
 * store_crash_report, which checks and writes. Failures travel back up as text, while an empty
 * optional means that no report was due. The tidy at start-up works apart from this path.
 */
#include "report/crash_reports.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <utility>

namespace qen::report {

std::string kernel_version_numbers(std::string_view release) {
  std::size_t end = 0;
  int numbers = 0;
  // The end moves only after a whole number is read, so a dot without digits behind it is left
  // out: "5.x" gives "5", and a text that starts with no digit gives an empty version.
  while (numbers < 3) {
    std::size_t i = end;
    if (numbers > 0) {
      if (i >= release.size() || release[i] != '.') break;
      ++i;
    }
    const std::size_t digits = i;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') ++i;
    if (i == digits) break;
    end = i;
    ++numbers;
  }
  return std::string(release.substr(0, end));
}

InputOs describe_os(std::string_view machine, std::string_view release) {
  InputOs os;
  os.family = contracts::OsFamily::Linux;
  if (machine == "x86_64") {
    os.arch = contracts::OsArch::X86_64;
  } else if (machine == "aarch64" || machine == "arm64") {
    os.arch = contracts::OsArch::Aarch64;
  } else {
#if defined(__aarch64__)
    os.arch = contracts::OsArch::Aarch64;
#else
    os.arch = contracts::OsArch::X86_64;
#endif
  }
  os.version = kernel_version_numbers(release);
  return os;
}

const InputOs& os_description() {
  static const InputOs os = [] {
    struct utsname u {};
    // If uname fails, the empty texts lead to the architecture of the build and an empty version,
    // so callers still get a description.
    if (::uname(&u) != 0) return describe_os("", "");
    return describe_os(u.machine, u.release);
  }();
  return os;
}

void print_crash_diagnostic(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

KeepResult store_crash_report(const std::filesystem::path& reports_dir, bool enabled, const CrashInput& input,
                              json::UtcTime now) {
  if (!enabled) return std::optional<ReportId>{};
  auto count = count_crash_reports(reports_dir);
  if (!count) return std::unexpected(std::string(count.error().message()));
  // A full directory is an ordinary outcome, not an error, so the caller gets no text to print.
  if (*count >= kMaxStoredReports) return std::optional<ReportId>{};
  auto event = sanitize_event(input);
  if (!event) return std::unexpected(std::string(to_string(event.error())));
  auto id = write_report_file(reports_dir, *event, now);
  if (!id) return std::unexpected(std::string(id.error().message()));
  return std::optional<ReportId>(std::move(*id));
}

KeepResult write_crash_report(const CrashReporting& app, contracts::ErrorCode error_code,
                              contracts::EventSource source, std::vector<InputFrame> frames) {
  CrashInput input{app.app_version, os_description(), std::move(frames), std::nullopt, source, error_code};
  // The switch is read once and passed on as a value, so a change during the call does not affect
  // this report.
  const bool enabled = app.reports_on();
  const auto now = json::UtcTime::from(std::chrono::system_clock::now());
  return store_crash_report(app.reports_dir, enabled, input, now);
}

std::optional<ReportId> keep_crash_report(const CrashReporting& app, contracts::ErrorCode error_code,
                                          contracts::EventSource source) {
  if (error_code != contracts::ErrorCode::ProcessingFailed &&
      error_code != contracts::ErrorCode::InternalError) {
    return std::nullopt;
  }
  auto kept = write_crash_report(app, error_code, source, {});
  if (!kept) {
    print_crash_diagnostic(kNotKeptPrefix, kept.error());
    return std::nullopt;
  }
  // The inner optional may still be empty, when the switch is off or the directory is full. The
  // return value does not tell this from a failure, which has been printed by now.
  return std::move(*kept);
}

void tidy_crash_reports(const CrashReporting& app) {
  const bool enabled = app.reports_on();
  const auto now = json::UtcTime::from(std::chrono::system_clock::now());
  // Holds the failure of whichever branch runs; it is printed once at the end and goes no further.
  std::optional<ReportError> failed;
  if (enabled) {
    if (auto pruned = prune_crash_reports(app.reports_dir, now); !pruned) failed = pruned.error();
  } else {
    if (auto removed = remove_reports_dir(app.reports_dir); !removed) failed = removed.error();
  }
  if (failed) print_crash_diagnostic("crash reports could not be tidied: ", failed->message());
}

}  // namespace qen::report
