/*
 * Checks how coroutines end on the runtime, by value, exception, cancelled token or time limit,
 * and how the same holds for work on the blocking pool, for semaphore permits and for sets of
 * tasks. Each test makes its own runtime and blocks the test thread until the coroutine under test
 * has ended. Where timing matters, a latch shows that the work has begun before another thread
 * cancels. Flags that work may still use after its caller has gone on are held by shared pointers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task_set.h"

namespace qen::runtime {
namespace {

using namespace std::chrono_literals;

Task<int> ready_value() { co_return 42; }

// Stands for an operation that ends only by being cancelled, since an hour outlasts any test.
Task<int> forever() {
  co_await sleep_for(std::chrono::hours(1));
  co_return 0;
}

TEST(Cancellation, CancelledTokenWinsAgainstAnAlreadyReadyOperation) {
  Runtime rt(2);
  CancellationToken token;
  token.cancel();
  // The operation never suspends and could give 42 at once, so an empty result shows that the
  // token is preferred when both are ready.
  auto r = rt.block_on(race_cancel(token, ready_value()));
  EXPECT_FALSE(r.has_value());
}

TEST(Cancellation, OperationResultWhenNotCancelled) {
  Runtime rt(2);
  CancellationToken token;
  auto r = rt.block_on(race_cancel(token, ready_value()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST(Cancellation, CancelFromAnotherThreadEndsAWaitAndUnwindsTheOperation) {
  Runtime rt(2);
  CancellationToken token;
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::latch>(1);
  // Flag and latch are parameters and not captures. The lambda object is gone after this
  // statement, while the coroutine's frame lives on and holds its own copies of the parameters.
  auto op = [](std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::latch> started) -> Task<int> {
    struct Guard {
      std::shared_ptr<std::atomic<bool>> f;
      ~Guard() { *f = true; }
    } guard{flag};
    started->count_down();
    co_return co_await forever();
  }(unwound, running);
  // Cancels once the operation runs, so the race is decided at its wait and not by the first poll.
  std::thread canceller([&] {
    running->wait();
    token.cancel();
  });
  auto r = rt.block_on(race_cancel(token, std::move(op)));
  canceller.join();
  EXPECT_FALSE(r.has_value());
  // Read directly after block_on returns, so the operation has to be unwound by then and not some
  // time later.
  EXPECT_TRUE(*unwound);
}

// What a task that turns failures into values sees: cancelled while it waits on the blocking pool, the
// wait ends with `operation_aborted` and `unwind_if_cancelled` unwinds it as cancelled; when the work
// itself fails, the task goes on and reports the failure.
struct Seen {
  std::optional<boost::system::error_code> wait_ended_with;
  std::optional<boost::system::error_code> unwound_with;
  bool finished = false;
};

Task<int> report_failures_as_values(std::shared_ptr<Seen> seen, std::shared_ptr<std::latch> started,
                                    std::shared_ptr<std::atomic<bool>> release, bool work_fails) {
  // The captures are shared pointers because a cancelled waiter goes on while this still runs on a
  // thread of the pool.
  auto work = [started, release, work_fails] {
    started->count_down();
    while (!*release) std::this_thread::sleep_for(1ms);
    if (work_fails) throw boost::system::system_error(boost::asio::error::broken_pipe);
  };
  auto waiting = run_blocking(std::move(work));
  bool failed = false;
  try {
    co_await std::move(waiting);
  } catch (const boost::system::system_error& e) {
    seen->wait_ended_with = e.code();
    failed = true;
  }
  // co_await is not allowed inside a catch block, so the handler only notes the code and the
  // question whether this was a cancellation is asked here.
  if (failed) {
    // In a cancelled task this throws and the rethrow skips the lines that report a value.
    // Otherwise it returns, and the failure of the work becomes the value -1.
    auto unwinding = unwind_if_cancelled();
    try {
      co_await std::move(unwinding);
    } catch (const boost::system::system_error& e) {
      seen->unwound_with = e.code();
      throw;
    }
  }
  seen->finished = true;
  co_return failed ? -1 : 1;
}

TEST(Cancellation, ACancelledWaitEndsWithOperationAbortedAndUnwindsAsCancelled) {
  Runtime rt(2);
  CancellationToken token;
  auto seen = std::make_shared<Seen>();
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    started->wait();
    token.cancel();
  });
  // The work is told not to fail and cannot end before release is set further down, so only the
  // cancellation can end the wait.
  auto r = rt.block_on(race_cancel(token, report_failures_as_values(seen, started, release, false)));
  canceller.join();
  *release = true;
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(seen->wait_ended_with, boost::asio::error::operation_aborted);
  EXPECT_EQ(seen->unwound_with, boost::asio::error::operation_aborted);
  EXPECT_FALSE(seen->finished);
}

TEST(Cancellation, AFailureOfTheWorkIsNotTakenForACancellation) {
  Runtime rt(2);
  // Released from the start, so the work does not linger and its own result decides.
  auto release = std::make_shared<std::atomic<bool>>(true);
  auto seen = std::make_shared<Seen>();
  auto failing = rt.block_on(report_failures_as_values(seen, std::make_shared<std::latch>(1), release, true));
  EXPECT_EQ(failing, -1);
  EXPECT_EQ(seen->wait_ended_with, boost::asio::error::broken_pipe);
  EXPECT_FALSE(seen->unwound_with);
  EXPECT_TRUE(seen->finished);

  *seen = Seen{};
  // Each call gets a new latch, since one with a count of 1 may be counted down only once.
  EXPECT_EQ(rt.block_on(report_failures_as_values(seen, std::make_shared<std::latch>(1), release, false)), 1);
  EXPECT_FALSE(seen->wait_ended_with);
  // Outside a cancelled task the check does nothing.
  EXPECT_NO_THROW(rt.block_on(unwind_if_cancelled()));
}

TEST(Cancellation, ManyWaitersOnOneToken) {
  Runtime rt(4);
  CancellationToken token;
  std::atomic<int> woken = 0;
  std::latch waiting(20);
  std::latch done(20);
  for (int i = 0; i < 20; ++i) {
    // The tasks take the test's locals by reference. That works only because done.wait() holds the
    // test in this function until each task has counted down.
    rt.spawn([](CancellationToken t, std::atomic<int>& n, std::latch& w, std::latch& d) -> Task<void> {
      // Comes just before the wait, so the cancel may overtake some tasks. A token that is already
      // cancelled ends the race too, so all 20 are still counted.
      w.count_down();
      auto r = co_await race_cancel(t, forever());
      if (!r) ++n;
      d.count_down();
    }(token, woken, waiting, done));
  }
  waiting.wait();
  token.cancel();
  done.wait();
  EXPECT_EQ(woken.load(), 20);
}

// Sleeps first, so the exception comes after the coroutine has been suspended and resumed, not
// during its first run.
Task<int> throws_soon() {
  co_await sleep_for(1ms);
  throw std::runtime_error("lookup failed");
}

TEST(Cancellation, ExceptionOfTheOperationReachesTheCallerWithoutWaitingForTheToken) {
  Runtime rt(2);
  CancellationToken token;  // never cancelled: a lost exception would hang here
  EXPECT_THROW(rt.block_on(race_cancel(token, throws_soon())), std::runtime_error);
}

TEST(Timeout, ExceptionOfTheOperationIsNotMistakenForATimeout) {
  Runtime rt(2);
  // The limit of an hour cannot be reached here, so an empty result would mean that the exception
  // was swallowed.
  EXPECT_THROW(rt.block_on(with_timeout(std::chrono::hours(1), throws_soon())), std::runtime_error);
}

TEST(Timeout, LimitEndsASlowOperation) {
  Runtime rt(2);
  auto r = rt.block_on(with_timeout(10ms, forever()));
  EXPECT_FALSE(r.has_value());
  auto fast = rt.block_on(with_timeout(1s, ready_value()));
  EXPECT_EQ(fast.value(), 42);
}

TEST(Blocking, WorkRunsOffTheExecutorThreadsAndReturnsItsValue) {
  Runtime rt(2);
  auto r = rt.block_on([]() -> Task<std::pair<bool, bool>> {
    const bool caller_on_executor = on_executor_thread();
    const bool work_on_executor = co_await run_blocking([] { return on_executor_thread(); });
    co_return std::pair{caller_on_executor, work_on_executor};
  }());
  // The coroutine is on an executor thread and the work is not, so work that blocks does not hold
  // up other coroutines.
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second);
}

TEST(Blocking, ExceptionOfTheWorkReachesTheCaller) {
  Runtime rt(1);
  EXPECT_THROW(rt.block_on(run_blocking([]() -> int { throw std::runtime_error("disk"); })),
               std::runtime_error);
}

TEST(Blocking, CancelledCallerResumesWithoutWaitingForTheWork) {
  Runtime rt(2);
  CancellationToken token;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::latch>(1);
  std::thread canceller([&] {
    running->wait();
    token.cancel();
  });
  auto work = [release, running] {
    running->count_down();
    while (!*release) std::this_thread::sleep_for(1ms);
  };
  // The work spins until release is set, which happens only after this call: a caller that waited
  // for the work would hang here.
  auto r = rt.block_on(race_cancel(token, run_blocking(std::move(work))));
  canceller.join();
  EXPECT_FALSE(r.has_value());
  *release = true;
}

TEST(BlockingRacedAgainstAToken, EndsWithTheWorksValueOrWhyItHasNone) {
  Runtime rt(2);
  struct Case {
    const char* name;
    bool cancelled_before;  // the token is cancelled before the call
    bool cancels_at_end;    // the work cancels the token just before it returns: a tie
    bool throws;
    std::expected<int, BlockingStop> expected;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"the work's value", false, false, false, 7, true},
      {"cancelled before: the work never starts", true, false, false,
       std::unexpected(BlockingStop::Cancelled), false},
      {"cancelled as the work ends: cancellation wins the tie", false, true, false,
       std::unexpected(BlockingStop::Cancelled), true},
      {"the work threw", false, false, true, std::unexpected(BlockingStop::Failed), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken token;
    if (c.cancelled_before) token.cancel();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // The work gets copies of the token, the flag and the case, so it does not depend on the
    // variables of this loop.
    auto work = [token, ran, c]() -> int {
      *ran = true;
      // The work still returns 7 after this, but the cancelled token outweighs the value and the
      // caller gets Cancelled.
      if (c.cancels_at_end) token.cancel();
      if (c.throws) throw std::runtime_error("disk");
      return 7;
    };
    EXPECT_EQ(rt.block_on(run_blocking(token, std::move(work))), c.expected);
    // Two cases end as Cancelled, and only this flag tells work that never started from work whose
    // value was dropped.
    EXPECT_EQ(*ran, c.runs);
  }
  // Work without a value.
  CancellationToken token;
  auto nothing = [] {};
  // Work that returns nothing has no value to compare, so has_value() alone tells success from a
  // stop.
  EXPECT_TRUE(rt.block_on(run_blocking(token, std::move(nothing))).has_value());
}

TEST(BlockingRacedAgainstAToken, ACancelledTokenResumesTheCallerWhileTheWorkStillRuns) {
  Runtime rt(2);
  CancellationToken token;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::latch>(1);
  std::thread canceller([&] {
    running->wait();
    token.cancel();
  });
  auto work = [release, running] {
    running->count_down();
    while (!*release) std::this_thread::sleep_for(1ms);
    return 1;
  };
  auto r = rt.block_on(run_blocking(token, std::move(work)));
  canceller.join();
  // The work would have returned 1, but it is still spinning at this point, so the caller can only
  // have been resumed by the token.
  EXPECT_EQ(r, std::unexpected(BlockingStop::Cancelled));
  *release = true;
}

TEST(Semaphore, PermitsAreCountedAndGivenBack) {
  Runtime rt(2);
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  // a and b hold both permits, so a third try comes back empty instead of waiting.
  EXPECT_FALSE(sem.try_acquire().has_value());
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    // Resetting the optional destroys the permit, which gives it back and lets the acquire below
    // finish.
    a.reset();
  });
  auto c = rt.block_on(sem.acquire());
  releaser.join();
  // b and c now hold the two permits: 2 - 2 = 0.
  EXPECT_EQ(sem.available(), 0u);
}

TEST(TaskSet, AbortCancelsEveryTaskAndJoinWaitsForTheirEnd) {
  Runtime rt(4);
  TaskSet set;
  auto started = std::make_shared<std::latch>(10);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 10; ++i) {
    set.spawn(rt.context().get_executor(),
              [](std::shared_ptr<std::latch> s, std::shared_ptr<std::atomic<int>> n) -> Task<void> {
                struct Guard {
                  std::shared_ptr<std::atomic<int>> n;
                  ~Guard() { ++*n; }
                } g{n};
                // Counted down after the guard is made, so once started->wait() returns, each of
                // the ten tasks has a guard that its unwinding must destroy.
                s->count_down();
                co_await forever();
              }(started, unwound));
  }
  // Checked before waiting for the tasks to start: a task belongs to the set from the moment it is
  // spawned.
  EXPECT_EQ(set.size(), 10u);
  started->wait();
  set.abort_all();
  rt.block_on(set.join());
  // There is no polling, so join may return only after every task has unwound.
  EXPECT_EQ(unwound->load(), 10);
  EXPECT_EQ(set.size(), 0u);
}

}  // namespace
}  // namespace qen::runtime

namespace qen::runtime {
namespace {

TEST(TaskSet, TasksSpawnedFromInsideATaskRunInParallelWithIt) {
  Runtime rt(4);
  TaskSet set;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The parent spawns a child onto its own strand's executor and then blocks its thread until the child
  // has run: that can only finish when the child is not serialised behind the parent.
  auto parent = [](TaskSet& s, std::shared_ptr<std::atomic<bool>> f) -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto child = [](std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
      *f = true;
      co_return;
    };
    // The child gets the flag as a parameter, so its coroutine frame holds a share of its own.
    s.spawn(ex, child(f));
    // At most 2000 steps of 1 ms, about two seconds, so a child queued behind its parent shows as
    // false and not as a hang.
    for (int i = 0; i < 2000 && !*f; ++i) std::this_thread::sleep_for(1ms);
    co_return f->load();
  };
  EXPECT_TRUE(rt.block_on(parent(set, flag)));
  rt.block_on(set.join());
}

TEST(TaskSet, ATaskThatThrowsStillEndsAndJoinReturns) {
  Runtime rt(2);
  TaskSet set;
  set.spawn(rt.context().get_executor(), []() -> Task<void> {
    co_await sleep_for(1ms);
    // Nobody awaits this task, so the set has to deal with the exception itself: it must neither
    // end the process nor keep the size from falling back to 0.
    throw std::runtime_error("connection failed");
  }());
  rt.block_on(set.join());
  EXPECT_EQ(set.size(), 0u);
}

}  // namespace
}  // namespace qen::runtime
