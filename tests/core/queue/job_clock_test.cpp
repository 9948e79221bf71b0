#include "core/queue/job_clock.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "tests/support/virtual_time/virtual_time.h"

namespace qen::queue {
namespace {

using namespace std::chrono_literals;
using testing::VirtualTime;

class JobClockTest : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  JobClock clock = new_job_clock(time);
};

TEST_F(JobClockTest, ANewClockRunsFromItsCreation) {
  EXPECT_FALSE(clock.paused());
  EXPECT_EQ(clock.working_time(), 0s);
  time->advance(7s);
  EXPECT_EQ(clock.working_time(), 7s);
}

TEST_F(JobClockTest, TimeInsideAPauseIsNotWorkingTime) {
  time->advance(5s);
  {
    auto pause = pause_job_clock(clock);
    EXPECT_TRUE(clock.paused());
    time->advance(100s);
    EXPECT_EQ(clock.working_time(), 5s);
  }
  EXPECT_FALSE(clock.paused());
  time->advance(3s);
  EXPECT_EQ(clock.working_time(), 8s);
}

TEST_F(JobClockTest, NestedPausesStopOnceAndRestartOnlyAtTheLastRelease) {
  time->advance(10s);
  auto outer = pause_job_clock(clock);
  time->advance(10s);
  auto inner = pause_job_clock(clock);
  EXPECT_EQ(clock.open_pauses(), 2u);
  time->advance(10s);
  outer.release();  // the order of the releases does not matter
  EXPECT_TRUE(clock.paused());
  time->advance(10s);
  EXPECT_EQ(clock.working_time(), 10s);
  inner.release();
  EXPECT_EQ(clock.open_pauses(), 0u);
  time->advance(10s);
  EXPECT_EQ(clock.working_time(), 20s);
}

TEST_F(JobClockTest, AMovedPauseClosesItsWaitOnce) {
  auto first = pause_job_clock(clock);
  auto second = pause_job_clock(clock);
  {
    ClockPause moved(std::move(first));
    ClockPause assigned = pause_job_clock(clock);
    assigned = std::move(moved);  // closes the wait `assigned` held, takes over the one of `first`
    EXPECT_EQ(clock.open_pauses(), 2u);
  }
  EXPECT_EQ(clock.open_pauses(), 1u);
  first.release();  // moved from: nothing to close
  EXPECT_EQ(clock.open_pauses(), 1u);
  second.release();
  second.release();
  EXPECT_FALSE(clock.paused());
}

// `run_job_clock` in virtual time: a finished flag the test can read, and a bounded wait for it.
class RunJobClockTest : public JobClockTest {
 protected:
  void start(JobClock::duration limit) {
    rt.spawn([](JobClock c, JobClock::duration l, runtime::CancellationToken done) -> runtime::Task<void> {
      co_await run_job_clock(l, std::move(c));
      done.cancel();
    }(clock, limit, done));
  }
  bool wait_done() { return rt.block_on(runtime::with_timeout(20s, done.cancelled())).has_value(); }

  runtime::Runtime rt{2};
  runtime::CancellationToken done;
};

TEST_F(RunJobClockTest, CompletesWhenTheWorkingTimeReachesTheLimit) {
  start(120s);
  ASSERT_TRUE(time->wait_for_sleeper_at(120s));
  time->advance(119s);
  EXPECT_EQ(time->sleepers(), 1u);  // 119 s do not reach its deadline
  EXPECT_FALSE(done.is_cancelled());
  time->advance(1s);
  EXPECT_TRUE(wait_done());
}

TEST_F(RunJobClockTest, AnOpenPauseHoldsItBackUntilReleased) {
  auto pause = pause_job_clock(clock);
  start(10s);
  time->advance(1000s);
  // Released after 1000 s: the clock runs from there and still needs its whole 10 s.
  pause.release();
  ASSERT_TRUE(time->wait_for_sleeper_at(1010s));
  EXPECT_FALSE(done.is_cancelled());
  time->advance(10s);
  EXPECT_TRUE(wait_done());
}

TEST_F(RunJobClockTest, APauseDuringTheSleepIsFoundAtTheNextLook) {
  start(60s);
  ASSERT_TRUE(time->wait_for_sleeper_at(60s));
  time->advance(30s);
  auto pause = pause_job_clock(clock);
  time->advance(300s);  // wakes the sleep, which finds the clock paused at 30 s of work
  pause.release();
  ASSERT_TRUE(time->wait_for_sleeper_at(360s));
  EXPECT_FALSE(done.is_cancelled());
  time->advance(30s);
  EXPECT_TRUE(wait_done());
}

TEST_F(RunJobClockTest, ALimitAlreadyReachedCompletesAtOnce) {
  time->advance(50s);
  start(50s);
  EXPECT_TRUE(wait_done());
}

}  // namespace
}  // namespace qen::queue
