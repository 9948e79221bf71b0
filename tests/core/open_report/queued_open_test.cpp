// An open-report job handed to the job queue: it runs the real job under the queue's worker once its turn
// has come, delivers the job's result, and is stopped by its token.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/open_report/queued_open.h"
#include "core/open_report/viewer_branding.h"
#include "tests/support/eventually.h"
#include "tests/support/open_job_env/open_job_env.h"

namespace qen::open_report {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

// Runs start_open_report_job through a real JobQueue, with a scripted fake sidecar playing the
// generator. Each job gets a factory that counts the contexts it builds, so a test can tell
// whether the job ever began its work. Its single result is a variant: index 0 carries the job's
// own outcome, viewer or error, and index 2 means cancelled. The gate is shared with the queue, so
// setting it changes what the queue does with the next job.
struct Gate final : queue::StartGate {
  std::atomic<bool> required{false};
  bool update_required() const override { return required.load(); }
};

// Names the same a/report.xhtml that the fixture's zip holds; an empty list here would end the job
// as NotAReport.
json inspect_call() {
  return {{"method", "inspect"},
          {"result", {{"kind", "package"}, {"reports", {{{"path", "a/report.xhtml"}}}}}}};
}
// The script file has to be written as well, because branding runs after generation and fails when
// brindle.js is absent.
json generate_call() {
  return {{"method", "generate"},
          {"viewer_files", {"index.html"}},
          {"write_files", {{"index.html", "<p>"}, {"brindle.js", std::string(kViewportTag)}}}};
}

class QueuedOpen : public ::testing::Test {
 protected:
  QueuedOpen() { env_.report_path = env_.write_zip("annual.zip", {{"a/report.xhtml", "<html/>"}}); }

  // The returned function captures the fixture by pointer, so no job may call it after the test
  // has ended.
  OpenContextFactory factory() {
    return [this](runtime::CancellationToken cancel, queue::JobClock clock) {
      ++contexts_built_;
      return env_.context(std::move(cancel), std::move(clock));
    };
  }
  // Blocks until the job has delivered; a channel closed without a result throws, which gtest
  // reports as a failure.
  OpenJobResult result_of(open_report::QueuedOpenJob& job) {
    auto got = rt_.block_on(job.result.recv());
    if (!got) throw std::runtime_error("the worker went away without a result");
    return std::move(*got);
  }

  std::uint64_t open_count(const std::string& entry) {
    return viewer_cache::lock_open_entries(env_.open_entries).count(entry);
  }

  // Declared first and so destroyed last, since env_ and queue_ are built on it.
  runtime::Runtime rt_{4};
  test_support::OpenJobEnv env_{rt_};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  queue::JobQueue queue_{rt_, gate_};
  std::atomic<int> contexts_built_{0};
};

TEST_F(QueuedOpen, AQueuedJobRunsTheOpenReportJobAndDeliversItsOutcome) {
  env_.scenario({inspect_call(), {{"method", "hash"}}, {{"method", "detect"}}, generate_call()});
  // Subscribed before the job starts, or its Queued event could be missed.
  auto events = queue_.subscribe();
  auto job = start_open_report_job(queue_, factory());
  ASSERT_TRUE(job);
  auto result = result_of(*job);
  ASSERT_EQ(result.index(), 0u);
  // After take() the open count is the caller's, so destroying the result no longer gives it back.
  auto outcome = std::get<0>(result).take();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(fs::exists(outcome->viewer.viewer_dir / "index.html"));
  result = OpenJobResult(std::in_place_index<2>);  // the taken output goes; the count is the caller's
  EXPECT_EQ(open_count(outcome->viewer.entry), 1u);
  EXPECT_EQ(env_.methods(), (std::vector<std::string>{"inspect", "hash", "detect", "generate"}));
  EXPECT_EQ(contexts_built_.load(), 1);
  EXPECT_TRUE(env_.job_dirs().empty());
  EXPECT_TRUE(queue_.snapshot().empty());

  // try_recv does not wait, so this needs Finished to be published by the time the result arrives.
  std::vector<queue::QueueEventKind> kinds;
  while (auto e = events.try_recv()) kinds.push_back(e->kind);
  EXPECT_EQ(kinds,
            (std::vector<queue::QueueEventKind>{queue::QueueEventKind::Queued, queue::QueueEventKind::Started,
                                                queue::QueueEventKind::Finished}));
}

TEST_F(QueuedOpen, TheJobsErrorIsItsOwnResult) {
  // An empty report list makes the job fail, yet the result is still index 0: the error travels
  // inside the outcome.
  env_.scenario({{{"method", "inspect"}, {"result", {{"kind", "package"}, {"reports", json::array()}}}}});
  auto job = start_open_report_job(queue_, factory());
  ASSERT_TRUE(job);
  auto result = result_of(*job);
  ASSERT_EQ(result.index(), 0u);
  auto outcome = std::get<0>(result).take();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), OpenError::Kind::NotAReport);
}

TEST_F(QueuedOpen, AnOutcomeDroppedWithoutBeingTakenGivesItsOpenCountBack) {
  env_.scenario({inspect_call(), {{"method", "hash"}}, {{"method", "detect"}}, generate_call()});
  auto job = start_open_report_job(queue_, factory());
  ASSERT_TRUE(job);
  std::string entry;
  {
    // result() only looks at the outcome, so the count goes from 1 to 0 when this variable leaves
    // the block.
    auto result = result_of(*job);
    ASSERT_EQ(result.index(), 0u);
    const auto& own = std::get<0>(result).result();
    ASSERT_TRUE(own && *own);
    entry = (*own)->viewer.entry;
    EXPECT_EQ(open_count(entry), 1u);
  }
  EXPECT_EQ(open_count(entry), 0u);
  EXPECT_EQ(env_.cache_entries().size(), 1u);  // the viewer stays cached
}

TEST_F(QueuedOpen, CancellingARunningJobStopsItsGeneratorAndRemovesItsDirectory) {
  env_.scenario({{{"method", "inspect"}, {"hold", true}}});
  auto job = start_open_report_job(queue_, factory());
  ASSERT_TRUE(job);
  // Waiting for the inspect call makes sure the cancellation hits a running job and not a queued
  // one.
  ASSERT_TRUE(eventually([&] { return env_.calls().size() == 1; }));
  job->cancel.cancel();
  auto result = result_of(*job);
  EXPECT_EQ(result.index(), 2u);  // JobCancelled
  EXPECT_TRUE(eventually([&] { return env_.job_dirs().empty(); }));
  EXPECT_TRUE(eventually([&] { return env_.sidecars_gone(); })) << env_.calls().dump();
}

TEST_F(QueuedOpen, AJobCancelledWhileWaitingNeverBuildsItsContext) {
  env_.scenario({{{"method", "inspect"}, {"hold", true}}});
  auto first = start_open_report_job(queue_, factory());
  auto second = start_open_report_job(queue_, factory());
  ASSERT_TRUE(first && second);
  // The first job now holds the worker on its unanswered inspect, so the second is certainly still
  // waiting.
  ASSERT_TRUE(eventually([&] { return env_.calls().size() == 1; }));
  second->cancel.cancel();
  // This returns while the first job is still held, so a waiting job is cancelled without getting
  // its turn.
  EXPECT_EQ(result_of(*second).index(), 2u);
  first->cancel.cancel();
  EXPECT_EQ(result_of(*first).index(), 2u);
  EXPECT_EQ(contexts_built_.load(), 1);
  EXPECT_EQ(env_.calls().size(), 1u);
}

TEST_F(QueuedOpen, NoJobIsQueuedWhileAnUpdateIsRequired) {
  gate_->required = true;
  EXPECT_FALSE(start_open_report_job(queue_, factory()));
  EXPECT_EQ(contexts_built_.load(), 0);
  EXPECT_TRUE(queue_.snapshot().empty());
}

}  // namespace
}  // namespace qen::open_report
