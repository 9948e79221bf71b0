// Keeping reports: the operating-system description, the decisions of the store step (switch, the limit
// of 20, sanitiser and store failures), failed jobs, and the tidy at start-up.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <memory>

#include "report/crash_reports.h"
#include "tests/report/report_test_env.h"
#include "tests/support/temp_dir.h"

namespace qen::report {
namespace {

using namespace testing;

// These tests call the store, job and tidy functions directly in the test process, on a temporary
// reports directory. Most start from the valid event built here, and a test that needs a refusal
// spoils one field of it. Results have two layers: an outer error means that the store step
// failed, while a success without an id means that it chose to keep nothing. The tests flip the
// shared switch between calls to show that it takes effect at once.
CrashInput input() {
  return CrashInput{
      "0.1.12",           InputOs{contracts::OsFamily::Linux, contracts::OsArch::X86_64, "6.1.0"},
      {{"qen::run", 1}},  std::nullopt,
      EventSource::Shell, ErrorCode::InternalError};
}

TEST(OsDescription, TakesTheKernelReleasesLeadingNumbers) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.90.1-microsoft-standard-WSL2", "5.15.90"},
      {"6.8", "6.8"},
      {"6.8-rc1", "6.8"},
      {"6..1", "6"},
      {"abc", ""},
      {"", ""}};
  for (const auto& [release, version] : cases) EXPECT_EQ(kernel_version_numbers(release), version) << release;
}

TEST(OsDescription, NamesTheArchitectureAndFamily) {
  EXPECT_EQ(describe_os("x86_64", "6.1.0-18-amd64"),
            (InputOs{contracts::OsFamily::Linux, contracts::OsArch::X86_64, "6.1.0"}));
  EXPECT_EQ(describe_os("aarch64", "6.6.31+rpt-rpi-2712").arch, contracts::OsArch::Aarch64);
  EXPECT_EQ(describe_os("arm64", "6.6").arch, contracts::OsArch::Aarch64);
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  // The cached description must agree with one worked out from a fresh uname call, which ties it
  // to the machine running the test.
  EXPECT_EQ(os_description(), describe_os(u.machine, u.release));
  EXPECT_FALSE(os_description().version.empty());
  EXPECT_EQ(&os_description(), &os_description());  // computed once
}

class Keeping : public ::testing::Test, protected testing::ReportsDir {
 protected:
  Keeping() : ReportsDir("qen-report-keep") {}

  // Writes through the file layer, which skips the store step's switch and limit. A failed ASSERT
  // leaves just this helper, not the calling test.
  void fill(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(write_report_file(dir_, *sanitize_event(input()), now_utc()));
  }
};

TEST_F(Keeping, WithTheSwitchOffNothingIsTouched) {
  write_file(root_ / "blocker", "a file");
  // The second directory lies below a regular file, so any attempt to use it would fail. Success
  // for both shows that the switch is checked before the disk is touched.
  for (const fs::path& dir : {dir_, root_ / "blocker" / "reports"}) {
    auto kept = store_crash_report(dir, false, input(), now_utc());
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
  }
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Keeping, KeepsAtMostTwentyReports) {
  fill(19);
  write_file(dir_ / ".tmpAb12Cd", "{");
  // Neither this name nor the temporary one above is a report name, so the count stays at 19 and
  // the next report still fits as the twentieth.
  write_file(dir_ / "notes.json", "{}");
  auto twentieth = store_crash_report(dir_, true, input(), now_utc());
  ASSERT_TRUE(twentieth);
  ASSERT_TRUE(*twentieth);
  EXPECT_EQ(*count_crash_reports(dir_), 20u);
  ::testing::internal::CaptureStderr();
  auto twenty_first = store_crash_report(dir_, true, input(), now_utc());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Reaching the limit is a success without an id, not an error, and nothing is printed.
  ASSERT_TRUE(twenty_first);
  EXPECT_FALSE(*twenty_first);
  EXPECT_EQ(*count_crash_reports(dir_), 20u);
}

TEST_F(Keeping, FailuresComeBackAsTheirTexts) {
  CrashInput bad_version = input();
  // The leading zero in "03" is what makes this version unacceptable; the event is refused before
  // a file is written.
  bad_version.app_version = "1.2.03";
  auto refused = store_crash_report(dir_, true, bad_version, now_utc());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the app version is not x.y.z");
  EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{});

  write_file(root_ / "file", "x");
  fs::create_directories(root_ / "unreadable" / "0123456789abcdef0123456789abcdef.json");
  // One path is itself a regular file and the other lies below one. Both give the same general
  // text, which does not reveal the path.
  for (const fs::path& dir : {root_ / "file", root_ / "file" / "reports"}) {
    auto failed = store_crash_report(dir, true, input(), now_utc());
    ASSERT_FALSE(failed) << dir;
    EXPECT_EQ(failed.error(), "the crash report could not be read or written");
  }
}

TEST_F(Keeping, AKeptReportHoldsTheSanitisedEventAndItsTime) {
  // The time has a part below one second (250000000 ns is a quarter), so the comparison below also
  // proves that the fraction survives writing and reading.
  const auto at = json::UtcTime(std::chrono::sys_seconds(std::chrono::seconds(1714564800)), 250000000);
  auto id = store_crash_report(dir_, true, input(), at);
  // The first check rules out an error, the second a decision to keep nothing; only then may the
  // id be taken out with two dereferences.
  ASSERT_TRUE(id && *id);
  auto stored = *read_crash_report(dir_, **id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->report.created, at);
  EXPECT_EQ(stored->report.event, *sanitize_event(input()));
}

TEST_F(Keeping, TheSwitchIsReadAtEachDecision) {
  auto first = write_crash_report(app_, ErrorCode::InternalError, EventSource::Shell, {{"qen::a", 1}});
  // app_ holds the same switch object, so this store is visible to the next call without building
  // a new configuration.
  switch_->store(false);
  auto second = write_crash_report(app_, ErrorCode::InternalError, EventSource::Shell, {});
  switch_->store(true);
  auto third = write_crash_report(app_, ErrorCode::InternalError, EventSource::Shell, {});
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(*third);
  auto stored = *read_crash_report(dir_, **first);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->report.event.app_version.str(), "0.1.12");
  EXPECT_EQ(stored->report.event.os.version.str(), os_description().version);
  ASSERT_EQ(stored->report.event.stack.size(), 1u);
  EXPECT_EQ(stored->report.event.stack[0].function.str(), "qen::a");
}

TEST_F(Keeping, AFailedJobKeepsAReportOnlyForProcessingAndInternalErrors) {
  // Walks through the error codes by ordinal, and the dereference below relies on all ten being
  // valid. Two of them qualify, hence the count of 2 after the loop.
  for (std::uint8_t ordinal = 0; ordinal < 10; ++ordinal) {
    const ErrorCode code = *contracts::error_code_from_ordinal(ordinal);
    SCOPED_TRACE(std::string(contracts::to_string(code)));
    auto id = keep_crash_report(app_, code, EventSource::Sidecar);
    const bool kept_kind = code == ErrorCode::ProcessingFailed || code == ErrorCode::InternalError;
    // This function returns a plain optional, so a job's caller cannot tell a skipped report from
    // a failed one; failures go to stderr.
    ASSERT_EQ(id.has_value(), kept_kind);
    if (!id) continue;
    auto stored = *read_crash_report(dir_, *id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->report.event.error_code, code);
    EXPECT_EQ(stored->report.event.source, EventSource::Sidecar);
    EXPECT_TRUE(stored->report.event.stack.empty());
  }
  EXPECT_EQ(*count_crash_reports(dir_), 2u);

  switch_->store(false);
  EXPECT_FALSE(keep_crash_report(app_, ErrorCode::ProcessingFailed, EventSource::Shell));
  EXPECT_EQ(*count_crash_reports(dir_), 2u);
}

TEST_F(Keeping, AJobReportThatCannotBeKeptIsPrintedNotReturned) {
  write_file(root_ / "file", "x");
  CrashReporting blocked{"0.1.12", root_ / "file" / "reports", switch_};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(keep_crash_report(blocked, ErrorCode::InternalError, EventSource::Shell));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the crash report could not be kept: the crash report could not be read or written\n");
}

TEST_F(Keeping, TidyPrunesOldReportsWhileOnAndRemovesTheDirectoryWhileOff) {
  const auto now = now_utc();
  // One second beyond the maximum age, so this report is just old enough to be pruned while the
  // one stamped now stays.
  const auto old = json::UtcTime(now.seconds - kReportMaxAge - std::chrono::seconds(1), now.nanos);
  ASSERT_TRUE(write_report_file(dir_, *sanitize_event(input()), old));
  auto fresh = write_report_file(dir_, *sanitize_event(input()), now);
  ASSERT_TRUE(fresh);
  write_file(dir_ / "notes.txt", "x");
  tidy_crash_reports(app_);
  // Pruning leaves files that are not reports alone, so notes.txt survives here.
  EXPECT_EQ(dir_entries(dir_), (std::vector<std::string>{fresh->str() + ".json", "notes.txt"}));

  switch_->store(false);
  tidy_crash_reports(app_);
  // With the switch off the whole directory goes, including the fresh report and notes.txt.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Keeping, ATidyThatFailsIsPrinted) {
  // A directory bearing a report's name cannot be read as a file, which makes the tidy fail. The
  // call returns nothing, so the printed line is the only sign of it.
  fs::create_directories(dir_ / "0123456789abcdef0123456789abcdef.json");
  ::testing::internal::CaptureStderr();
  tidy_crash_reports(app_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "crash reports could not be tidied: the crash report could not be read or written\n");
}

}  // namespace
}  // namespace qen::report
