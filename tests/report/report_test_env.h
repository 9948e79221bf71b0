#pragma once
// What the crash-report tests share: times, a sample report, a reports directory with its switch, and the
// names of the contracts and file helpers they use (`using namespace testing;` brings them in).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "report/crash_reports.h"
#include "report/sanitizer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/utc_time.h"

namespace qen::report::testing {

namespace fs = std::filesystem;
using contracts::ErrorCode;
using contracts::EventSource;
using test_support::dir_entries;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using test_support::at;
using test_support::kT0;
using test_support::now_utc;

// Version 0.1.12 on Linux 6.1.0 (x86_64).
inline CrashInput sample_input(std::vector<InputFrame> frames = {},
                               contracts::ErrorCode code = contracts::ErrorCode::InternalError,
                               contracts::EventSource source = contracts::EventSource::Shell) {
  return CrashInput{"0.1.12",
                    InputOs{contracts::OsFamily::Linux, contracts::OsArch::X86_64, "6.1.0"},
                    std::move(frames),
                    std::nullopt,
                    source,
                    code};
}

inline contracts::DesktopEvent sample_event(std::vector<InputFrame> frames = {},
                                            contracts::ErrorCode code = contracts::ErrorCode::InternalError,
                                            contracts::EventSource source = contracts::EventSource::Shell) {
  return *sanitize_event(sample_input(std::move(frames), code, source));
}

// A reports directory (not created) below a fresh temporary directory, and the switch, on.
class ReportsDir {
 public:
  explicit ReportsDir(std::string_view prefix) : root_(prefix) {}
  test_support::TempDir root_;
  std::filesystem::path dir_ = root_ / "roaming" / "reports";
  std::shared_ptr<std::atomic<bool>> switch_ = std::make_shared<std::atomic<bool>>(true);
  CrashReporting app_{"0.1.12", dir_, switch_};
};

}  // namespace qen::report::testing
