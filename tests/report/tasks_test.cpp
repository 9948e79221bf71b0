// The task bodies of the crash-report commands: keeping an interface error, listing, discarding and
// previewing.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "report/tasks.h"
#include "tests/report/report_test_env.h"
#include "tests/support/temp_dir.h"

namespace qen::report {
namespace {

using namespace testing;

class Tasks : public ::testing::Test, protected testing::ReportsDir {
 protected:
  Tasks() : ReportsDir("qen-report-tasks") {}

  // Writes straight into the store and so works whatever the switch says and however many reports
  // exist. The tests use it to set up states that the tasks under test would refuse to create.
  ReportId put(json::UtcTime created, ErrorCode code = ErrorCode::InternalError,
               EventSource source = EventSource::Shell) {
    return *write_report_file(dir_, testing::sample_event({{"qen::run", 4}}, code, source), created);
  }
};

TEST_F(Tasks, AnInterfaceErrorKeepsAUiReportWithItsFrames) {
  auto id = keep_crash_report_task(app_, {{"chunk.js:12", 12}, {"handleClick", std::nullopt}});
  ASSERT_TRUE(id);
  auto stored = *read_crash_report(dir_, *id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->report.event.source, EventSource::Ui);
  EXPECT_EQ(stored->report.event.error_code, ErrorCode::InternalError);
  ASSERT_EQ(stored->report.event.stack.size(), 2u);
  EXPECT_EQ(stored->report.event.stack[0].function.str(), "<redacted>");
  EXPECT_EQ(stored->report.event.stack[0].line, 12u);
  EXPECT_EQ(stored->report.event.stack[1].function.str(), "handleClick");
}

TEST_F(Tasks, AnInterfaceErrorKeepsNothingWhileOffOrFull) {
  // While off, the task returns no id and does not even create the directory.
  switch_->store(false);
  EXPECT_FALSE(keep_crash_report_task(app_, {}));
  EXPECT_FALSE(fs::exists(dir_));
  switch_->store(true);
  // Twenty reports fill the store. The next one is refused without a message on standard error,
  // and no older report is deleted to make room, so the count stays at 20.
  for (int i = 0; i < 20; ++i) put(at(1714564800 + i));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(keep_crash_report_task(app_, {}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(*count_crash_reports(dir_), 20u);
}

TEST_F(Tasks, ListingWithTheSwitchOffShowsNothingAndTouchesNothing) {
  put(at(1714564800));
  // A listing with the switch on would delete this file as unreadable. That both files are still
  // there shows that the task returned before it looked at the directory.
  write_file(dir_ / "0123456789abcdef0123456789abcdef.json", "{}");
  switch_->store(false);
  auto list = list_crash_reports_task(app_);
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->enabled);
  EXPECT_TRUE(list->reports.empty());
  EXPECT_EQ(dir_entries(dir_).size(), 2u);
}

TEST_F(Tasks, ListingShowsSummariesOldestFirstAndDropsCorruptedReports) {
  // The later report is written first, so the order in the result has to come from the times. They
  // are 100 seconds apart, which is why the texts read 12:00:00 and 12:01:40.
  const ReportId later = put(at(1714564900), ErrorCode::ProcessingFailed, EventSource::Sidecar);
  const ReportId earlier = put(at(1714564800), ErrorCode::InternalError, EventSource::Ui);
  const ReportId corrupted = put(at(1714564700));
  // Cuts a valid report off in the middle of its JSON. It would have been the oldest in the list;
  // instead it is left out and its file is deleted.
  write_file(report_file_path(dir_, corrupted), "{\"sanitizer\": 4");
  auto list = list_crash_reports_task(app_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->enabled);
  ASSERT_EQ(list->reports.size(), 2u);
  EXPECT_EQ(
      contracts::serialize_crash_reports_result(list->enabled, list->reports),
      "{\"enabled\":true,\"reports\":[{\"created\":\"2024-05-01T12:00:00Z\",\"errorCode\":\"INTERNAL_ERROR\","
      "\"id\":\"" +
          earlier.str() +
          "\",\"source\":\"ui\"},{\"created\":\"2024-05-01T12:01:40Z\","
          "\"errorCode\":\"PROCESSING_FAILED\",\"id\":\"" +
          later.str() + "\",\"source\":\"sidecar\"}]}");
  EXPECT_FALSE(fs::exists(report_file_path(dir_, corrupted)));
}

TEST_F(Tasks, AStoreFailureIsReturnedAsItsText) {
  // A directory under a report's name exists but cannot be read as a file. Both tasks must pass
  // that on as an error text, and the preview must not answer that the report is absent.
  fs::create_directories(dir_ / "0123456789abcdef0123456789abcdef.json");
  auto list = list_crash_reports_task(app_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "the crash report could not be read or written");
  auto preview = read_crash_report_task(app_, *parse_report_id("0123456789abcdef0123456789abcdef"));
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), "the crash report could not be read or written");
}

TEST_F(Tasks, DiscardAndPreviewIgnoreTheSwitch) {
  const ReportId id = put(at(1714564800));
  switch_->store(false);
  auto preview = read_crash_report_task(app_, id);
  ASSERT_TRUE(preview);
  ASSERT_TRUE(*preview);
  // The preview is the event alone in compact form. The id, the creation time and the sanitizer
  // number belong to the stored file and do not appear.
  EXPECT_EQ(
      **preview,
      "{\"appVersion\":\"0.1.12\",\"errorCode\":\"INTERNAL_ERROR\",\"kind\":\"crashReport\",\"os\":{\"arch\":"
      "\"x86_64\",\"family\":\"linux\",\"version\":\"6.1.0\"},\"schemaVersion\":1,\"source\":\"shell\","
      "\"stack\":[{\"function\":\"qen::run\",\"line\":4}]}");
  EXPECT_EQ(**preview, *report_event_json(**read_crash_report(dir_, id)));

  EXPECT_TRUE(handle_crash_report_task(app_, id));
  EXPECT_FALSE(fs::exists(report_file_path(dir_, id)));
  auto gone = read_crash_report_task(app_, id);
  // A missing report is a successful answer with nothing in it, which differs from the failed read
  // in the test above. Discarding an id that was never stored succeeds as well.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(handle_crash_report_task(app_, *parse_report_id("fedcba9876543210fedcba9876543210")));
}

}  // namespace
}  // namespace qen::report
