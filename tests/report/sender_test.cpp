// Sending reports to a loopback HTTPS server that stands in for the maker's service: what is posted,
// which answers delete the report and which keep it, and the outcomes that never reach the network.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/runtime/runtime.h"
#include "report/sender.h"
#include "report/tasks.h"
#include "tests/report/report_test_env.h"
#include "tests/support/loopback_net.h"
#include "tests/support/temp_dir.h"

namespace qen::report {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using contracts::SendOutcome;
using test_support::HttpServer;
using test_support::parse_url;
using test_support::pki;
using test_support::ScriptedResponse;
using test_support::test_client_options;

// Sends real report files through the whole path to a scripted server and then looks at three
// things: the outcome, the requests the server saw and whether the file is still there. send gives
// the outcome and the line printed on stderr; deliver_crash_report gives the error itself, for
// tests that must tell causes apart. The server, the network log and the set of running sends
// belong to the fixture, so consecutive sends in one test affect each other. A test that expects a
// post sets the route first.
class Sender : public ::testing::Test, protected testing::ReportsDir {
 protected:
  Sender() : ReportsDir("qen-report-send") {}
  runtime::Runtime rt_{2};
  egress::NetLog log_;
  HttpServer https_{pki()};
  // Built from log_ and https_, which therefore have to be declared above it: members are
  // initialised in the order of their declaration.
  SendContext ctx_{app_,
                   *fetcher::new_first_party_origin(parse_url(https_.origin("release.example.test") + "/")),
                   *fetcher::build_http_client(log_, test_client_options()), std::make_shared<Sending>()};

  ReportId keep(std::vector<InputFrame> frames = {{"qen::run", 4}}) {
    auto id = write_crash_report(ctx_.reports, contracts::ErrorCode::InternalError,
                                 contracts::EventSource::Shell, std::move(frames));
    // The result has two layers, an error or a value and then an id or none, so both are checked
    // before the double dereference.
    EXPECT_TRUE(id && *id);
    return **id;
  }
  fs::path file_of(const ReportId& id) const { return report_file_path(ctx_.reports.reports_dir, id); }
  std::string preview(const ReportId& id) { return **read_crash_report_task(ctx_.reports, id); }

  SendOutcome send(const ReportId& id, std::string* printed = nullptr) {
    ::testing::internal::CaptureStderr();
    const SendOutcome outcome = rt_.block_on(send_crash_report(ctx_, id));
    // Fetched even when the caller wants no text, because this call ends the capture and the next
    // send cannot start another before that.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (printed) *printed = err;
    return outcome;
  }
};

TEST_F(Sender, A200PostsThePreviewedTextAndDeletesTheReport) {
  https_.route("/desktop/events", ScriptedResponse::text(200, "{\"thanks\":true}", "application/json"));
  const ReportId id = keep();
  // Read before the send, since a delivered report is deleted.
  const std::string text = preview(id);
  std::string printed;
  EXPECT_EQ(send(id, &printed), SendOutcome::Sent);
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(fs::exists(file_of(id)));

  const auto requests = https_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/desktop/events");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, text);
  const auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(egress::to_string(entries[0].host), "release.example.test");
  EXPECT_EQ(entries[0].purpose, egress::NetLogPurpose::CrashReport);
  EXPECT_EQ(entries[0].decision, egress::NetLogDecision::Trusted);
  // The length of the answer {"thanks":true}, not of the posted report.
  EXPECT_EQ(entries[0].bytes, 15u);

  EXPECT_EQ(send(id), SendOutcome::Gone);  // delivered once; a second send finds nothing
  EXPECT_EQ(https_.requests().size(), 1u);
}

// The answer has no body, so the status alone decides.
TEST_F(Sender, Any2xxCountsAsDelivered) {
  https_.route("/desktop/events", ScriptedResponse::text(204, ""));
  const ReportId id = keep();
  EXPECT_EQ(send(id), SendOutcome::Sent);
  EXPECT_FALSE(fs::exists(file_of(id)));
}

TEST_F(Sender, ARefusalOrAFailedConnectionKeepsTheReport) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    fetcher::FetchError::Kind kind;
  };
  // Any status outside 2xx is a refusal, so the redirect ends as a Status error just like 500 and
  // 404.
  ScriptedResponse redirect = ScriptedResponse::redirect(302, "/elsewhere");
  const std::vector<Case> cases{
      {"500", ScriptedResponse::text(500, "oops"), fetcher::FetchError::Kind::Status},
      {"404", ScriptedResponse::text(404, ""), fetcher::FetchError::Kind::Status},
      {"redirect, not followed", redirect, fetcher::FetchError::Kind::Status},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    https_.route("/desktop/events", c.answer);
    const ReportId id = keep();
    std::string printed;
    EXPECT_EQ(send(id, &printed), SendOutcome::Failed);
    EXPECT_EQ(printed,
              "crash report not sent: the crash report could not be sent; it stays on this computer\n");
    EXPECT_TRUE(fs::exists(file_of(id)));
    // The refused report is still stored, so the same id can be delivered again, this time to see
    // the error kind that the printed sentence does not tell.
    auto delivered = rt_.block_on(deliver_crash_report(ctx_, id));
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error().kind(), SendError::Kind::Fetch);
    EXPECT_EQ(delivered.error().fetch_error()->kind(), c.kind);
  }
}

TEST_F(Sender, AnAnswerThatDoesNotComeWithinTheTimeLimitKeepsTheReport) {
  ScriptedResponse slow = ScriptedResponse::text(200, "late");
  // Far longer than the limit set below, so the limit must end the wait. Even a 200 does not count
  // once it comes too late.
  slow.head_delay = 10s;
  https_.route("/desktop/events", slow);
  ctx_.time_limit = 300ms;  // stands in for the 30 seconds
  const ReportId id = keep();
  auto delivered = rt_.block_on(deliver_crash_report(ctx_, id));
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().debug(), "Fetch(Timeout)");
  EXPECT_EQ(delivered.error().message(), "the crash report could not be sent; it stays on this computer");
  EXPECT_TRUE(fs::exists(file_of(id)));
}

TEST_F(Sender, AReportEditedBeyondTheSizeLimitIsRefusedAndKept) {
  https_.route("/desktop/events", ScriptedResponse::text(200, ""));
  const ReportId id = keep();
  // Each frame passes the event's own rules; together they exceed 16384 bytes of compact JSON.
  auto stored = **read_crash_report(ctx_.reports.reports_dir, id);
  // The added names alone have 70 × 250 = 17500 characters, more than the 16384 allowed.
  for (int i = 0; i < 70; ++i) {
    stored.report.event.stack.push_back(
        contracts::Frame{*contracts::parse_frame_function(std::string(250, 'x')), std::nullopt});
  }
  // Writes the file directly, past the sanitiser, which would have cut the stack to 64 frames and
  // then to the size limit.
  write_file(file_of(id), *encode_report_file(stored.report));
  // Makes sure the report really is too large and can still be read, so that the refusal comes
  // from the size check.
  ASSERT_GT(preview(id).size(), kMaxEventBytes);

  std::string printed;
  EXPECT_EQ(send(id, &printed), SendOutcome::Failed);
  EXPECT_EQ(printed, "crash report not sent: the crash report is larger than brindle accepts\n");
  EXPECT_TRUE(fs::exists(file_of(id)));
  // The size is checked before anything is posted, although a route that would accept the report
  // is set.
  EXPECT_TRUE(https_.requests().empty());
}

TEST_F(Sender, OutcomesDecidedBeforeTheNetwork) {
  const ReportId id = keep();
  switch_->store(false);
  EXPECT_EQ(send(id), SendOutcome::Disabled);
  switch_->store(true);

  SendContext no_origin = ctx_;
  // Reset on a copy, so the sends below still have an origin.
  no_origin.release_origin.reset();
  EXPECT_EQ(rt_.block_on(send_crash_report(no_origin, id)), SendOutcome::Failed);

  // False means that the id was not in the set before, so the disabled and the failed attempt
  // above left nothing behind. From here on the id counts as being sent.
  EXPECT_FALSE(ctx_.sending->begin_sending(id));
  EXPECT_EQ(send(id), SendOutcome::Busy);
  EXPECT_TRUE(ctx_.sending->is_sending(id));  // the busy answer leaves the running send alone
  ctx_.sending->end_sending(id);

  // The id is well formed but no report has it, which gives Gone and not a failure.
  EXPECT_EQ(send(*parse_report_id("fedcba9876543210fedcba9876543210")), SendOutcome::Gone);
  EXPECT_TRUE(https_.requests().empty());
  EXPECT_TRUE(fs::exists(file_of(id)));
}

// If the failed send left its id in the set, the second send would answer Busy and the report
// could not be sent again.
TEST_F(Sender, TheIdLeavesTheSendingSetWhateverTheOutcome) {
  https_.route("/desktop/events", ScriptedResponse::text(500, ""));
  const ReportId id = keep();
  EXPECT_EQ(send(id), SendOutcome::Failed);
  EXPECT_FALSE(ctx_.sending->is_sending(id));
  https_.route("/desktop/events", ScriptedResponse::text(201, ""));
  EXPECT_EQ(send(id), SendOutcome::Sent);
  EXPECT_FALSE(ctx_.sending->is_sending(id));
}

}  // namespace
}  // namespace qen::report
