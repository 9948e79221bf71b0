// The report a fatal signal keeps, written here without a signal: the same file as the store writes,
// the switch, the limit of 20 and failures; and its time text against the store's.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>

#include "report/crash_signal_report.h"
#include "report/store.h"
#include "tests/report/report_test_env.h"
#include "tests/support/temp_dir.h"

namespace qen::report::crash_hook {
namespace {

using namespace report::testing;

// Runs the signal-time code as plain function calls and holds its results against the ordinary
// store's: the time text against json::format_rfc3339, the file's bytes against
// encode_report_file. The fixture first prepares a plan from the app settings, then calls keep on
// that plan with a fixed time and turns its outcome and its stderr text into things a test can
// check. Each test starts with the switch on and a reports directory that does not exist yet.
TEST(SignalReportTime, IsWrittenAsTheStoreWritesIt) {
  std::vector<struct timespec> times{
      {0, 0},          {1714564800, 0},        {1714564800, 500000000},   {1714564800, 1000},
      {1714564800, 1}, {951782400, 123456000}, {253402300799, 999999999}, {4102444800, 10000000}};
  // The fixed seed gives the same 2000 times on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const long nanos = static_cast<long>(rng() % 1000000000);
    // Cuts the fraction to whole microseconds, whole milliseconds or zero, since random
    // nanoseconds seldom end in zeros: 123456789 gives 123456000 and 123000000.
    const long rounded[] = {nanos, nanos / 1000 * 1000, nanos / 1000000 * 1000000, 0};
    // The modulus is the first second of the year 10000, so the years stay within the four digits
    // of RFC 3339.
    times.push_back({static_cast<time_t>(rng() % 253402300800), rounded[rng() % 4]});
  }
  for (const auto& t : times) {
    char out[40];
    const std::size_t n = format_created(t, out);
    const json::UtcTime expected(std::chrono::sys_seconds(std::chrono::seconds(t.tv_sec)),
                                 static_cast<std::uint32_t>(t.tv_nsec));
    ASSERT_EQ(std::string(out, n), json::format_rfc3339(expected)) << t.tv_sec << "." << t.tv_nsec;
  }
}

class SignalReport : public ::testing::Test, protected report::testing::ReportsDir {
 protected:
  SignalReport() : ReportsDir("qen-signal-report") {}
  report::InputOs os_ = report::testing::sample_input().os;
  struct timespec now_ {
    1714564800, 250000000
  };

  // The capture starts only after prepare, so `printed` holds just what keep wrote.
  SignalReportPlan::Outcome keep(const report::CrashReporting& app, std::string* printed = nullptr) {
    const SignalReportPlan plan = SignalReportPlan::prepare(app, os_);
    ::testing::internal::CaptureStderr();
    const auto outcome = plan.keep(now_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (printed) *printed = err;
    return outcome;
  }
};

TEST_F(SignalReport, WritesTheFileTheStoreWouldWrite) {
  EXPECT_EQ(keep(app_), SignalReportPlan::Outcome::Kept);
  // One entry in the whole directory also shows that no temporary file stayed behind.
  const auto names = dir_entries(dir_);
  ASSERT_EQ(names.size(), 1u);
  const auto ids = *report::list_report_names(dir_);
  ASSERT_EQ(ids.size(), 1u);
  const auto event = report::testing::sample_event();
  const json::UtcTime created(std::chrono::sys_seconds(std::chrono::seconds(1714564800)), 250000000);
  EXPECT_EQ(read_file(report::report_file_path(dir_, ids[0])),
            *report::encode_report_file(report::ReportFile{4, created, event}));
  const auto stored = *report::read_crash_report(dir_, ids[0]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->report.created, created);
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700, and 0600 for
  // the file.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(report::report_file_path(dir_, ids[0])).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SignalReport, KeepsNothingWhileOffOrWithTwentyStored) {
  switch_->store(false);
  EXPECT_EQ(keep(app_), SignalReportPlan::Outcome::NotKept);
  EXPECT_FALSE(fs::exists(dir_));
  switch_->store(true);

  fs::create_directories(dir_);
  // Nineteen reports leave room for one more: the first keep below fills it and the second is
  // turned away.
  for (int i = 0; i < 19; ++i) write_file(dir_ / (report::ReportId::generate().str() + ".json"), "{}");
  // Neither name is a report id, so neither counts towards the limit, although the directory now
  // holds 21 entries.
  write_file(dir_ / ".tmpAb12Cd", "");
  write_file(dir_ / "notes.json", "{}");
  EXPECT_EQ(keep(app_), SignalReportPlan::Outcome::Kept);
  std::string printed;
  EXPECT_EQ(keep(app_, &printed), SignalReportPlan::Outcome::NotKept);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(*report::count_crash_reports(dir_), 20u);
}

TEST_F(SignalReport, FailuresArePrintedWithTheStoresAndTheSanitisersTexts) {
  // This path is the parent of dir_, so the reports directory cannot be created below it.
  write_file(root_ / "roaming", "a file where the data root should be");
  std::string printed;
  EXPECT_EQ(keep(app_, &printed), SignalReportPlan::Outcome::Failed);
  EXPECT_EQ(printed, "the crash report could not be kept: the crash report could not be read or written\n");

  // The leading zero in 03 makes the version invalid, and the failure comes before any directory
  // is made.
  report::CrashReporting bad_version{"1.2.03", root_ / "elsewhere", switch_};
  EXPECT_EQ(keep(bad_version, &printed), SignalReportPlan::Outcome::Failed);
  EXPECT_EQ(printed, "the crash report could not be kept: the app version is not x.y.z\n");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

}  // namespace
}  // namespace qen::report::crash_hook
