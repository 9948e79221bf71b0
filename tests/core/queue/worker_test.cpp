#include "core/queue/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/virtual_time/virtual_time.h"

namespace qen::queue {
namespace {

using namespace std::chrono_literals;
using runtime::CancellationToken;
using runtime::Task;
using testing::VirtualTime;
using K = QueueEventKind;

QueueEvent ev(K kind, QueueTicket t) { return QueueEvent::of(kind, t); }
QueueEvent queued(QueueTicket t, std::uint64_t position) { return QueueEvent::queued(t, position); }

struct NoUpdate final : StartGate {
  bool update_required() const override { return false; }
};

// What a scripted job does, and what the test sees of it.
struct Script {
  enum class Ending { Return, Throw, CancelOwnToken };
  Ending ending = Ending::Return;
  int value = 0;
  bool pauses_while_held = false;  // holds a clock pause while it waits to be released

  CancellationToken release;  // cancelled by the test: the job may end
  CancellationToken entered;  // cancelled by the job once it runs
  CancellationToken gone;     // cancelled once the job's body has unwound, however it ended
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::optional<JobClock> clock;  // the clock the job was given

  JobClock job_clock() {
    std::lock_guard lock(mutex);
    return *clock;
  }
};

Task<int> scripted_job(std::shared_ptr<Script> s, CancellationToken cancel, JobClock clock, QueueTicket) {
  ++s->calls;
  struct Gone {
    Script& s;
    ~Gone() { s.gone.cancel(); }
  } gone{*s};
  {
    std::optional<ClockPause> pause;
    if (s->pauses_while_held) pause.emplace(pause_job_clock(clock));
    {
      std::lock_guard lock(s->mutex);
      s->clock = clock;
    }
    s->entered.cancel();
    // Not raced against `cancel` on purpose: the worker must stop a job wherever it waits.
    co_await s->release.cancelled();
  }
  switch (s->ending) {
    case Script::Ending::Return:
      break;
    case Script::Ending::Throw:
      throw std::runtime_error("scripted fault");
    case Script::Ending::CancelOwnToken:
      cancel.cancel();
      break;
  }
  co_return s->value;
}

std::shared_ptr<Script> script(int value, bool released = false) {
  auto s = std::make_shared<Script>();
  s->value = value;
  if (released) s->release.cancel();
  return s;
}

Task<void> drop_when(CancellationToken stop, Task<void> worker) {
  (void)co_await runtime::race_cancel(stop, std::move(worker));
}

class WorkerTest : public ::testing::Test {
 protected:
  struct Launched {
    QueueTicket ticket;
    CancellationToken token;
    runtime::OneshotReceiver<JobResult<int>> result;
  };

  // Queues a job and spawns its worker; with `worker_stop`, the worker itself is dropped when that token
  // is cancelled.
  Launched launch(std::shared_ptr<Script> s, std::optional<CancellationToken> worker_stop = std::nullopt) {
    const auto ticket = queue.next_ticket();
    CancellationToken token;
    auto [tx, rx] = runtime::oneshot<JobResult<int>>();
    auto start = queue.enqueue_job(ticket);
    auto job = [s](CancellationToken c, JobClock k, QueueTicket t) {
      return scripted_job(s, std::move(c), std::move(k), t);
    };
    auto worker = run_queued_job(std::move(job), queue, token, ticket, std::move(start), std::move(tx));
    if (worker_stop) {
      rt.spawn(drop_when(*worker_stop, std::move(worker)));
    } else {
      rt.spawn(std::move(worker));
    }
    return Launched{ticket, token, std::move(rx)};
  }

  // The next events, each waited for at most 20 s of real time.
  std::vector<QueueEvent> next_events(std::size_t n) {
    std::vector<QueueEvent> out;
    while (out.size() < n) {
      auto r = rt.block_on(runtime::with_timeout(20s, events.recv()));
      if (!r || !*r) {
        ADD_FAILURE() << "event " << out.size() + 1 << " of " << n << " did not come";
        break;
      }
      out.push_back(**r);
    }
    return out;
  }
  // What has been published already, without waiting.
  std::vector<QueueEvent> published_so_far() {
    std::vector<QueueEvent> out;
    while (auto r = events.try_recv()) out.push_back(*r);
    return out;
  }

  std::optional<JobResult<int>> result_of(Launched& job) {
    auto r = rt.block_on(runtime::with_timeout(20s, job.result.recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  bool reached(const CancellationToken& t) {
    return rt.block_on(runtime::with_timeout(20s, t.cancelled())).has_value();
  }

  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  runtime::Runtime rt{4};
  JobQueue queue{rt, std::make_shared<NoUpdate>(), time};
  QueueEvents events = queue.subscribe();
};

TEST_F(WorkerTest, AJobRunsInItsTurnAndItsResultReachesTheWatcher) {
  auto s = script(7, true);
  auto job = launch(s);
  auto result = result_of(job);
  // The slot is free before the watcher hears of the end.
  EXPECT_TRUE(queue.snapshot().empty());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, JobResult<int>(std::in_place_index<0>, 7));
  EXPECT_EQ(s->calls, 1);
  EXPECT_EQ(next_events(3),
            (std::vector{queued(job.ticket, 1), ev(K::Started, job.ticket), ev(K::Finished, job.ticket)}));
}

TEST_F(WorkerTest, TheEndEventAndTheResultFollowHowTheJobEnded) {
  struct Case {
    Script::Ending ending;
    K end;
    JobResult<int> result;
  };
  const Case cases[] = {
      {Script::Ending::Return, K::Finished, JobResult<int>(std::in_place_index<0>, 5)},
      {Script::Ending::Throw, K::Failed, JobFailed{}},
      // Ended and cancelled at the same moment: cancellation wins.
      {Script::Ending::CancelOwnToken, K::Cancelled, JobCancelled{}},
  };
  for (const auto& c : cases) {
    auto first = script(5);
    first->ending = c.ending;
    auto next = script(6, true);
    auto a = launch(first);
    auto b = launch(next);
    EXPECT_EQ(next_events(3),
              (std::vector{queued(a.ticket, 1), ev(K::Started, a.ticket), queued(b.ticket, 1)}));
    first->release.cancel();
    // Whatever the first job's end, the next one starts after it.
    EXPECT_EQ(next_events(3),
              (std::vector{ev(c.end, a.ticket), ev(K::Started, b.ticket), ev(K::Finished, b.ticket)}));
    EXPECT_EQ(result_of(a), c.result);
    EXPECT_EQ(result_of(b), (JobResult<int>(std::in_place_index<0>, 6)));
    EXPECT_TRUE(queue.snapshot().empty());
  }
}

TEST_F(WorkerTest, CancellingAWaitingJobMovesTheOthersUpAndNeverCallsIt) {
  auto first = script(1);
  auto second = script(2, true);
  auto third = script(3, true);
  auto a = launch(first);
  auto b = launch(second);
  auto c = launch(third);
  EXPECT_EQ(next_events(4), (std::vector{queued(a.ticket, 1), ev(K::Started, a.ticket), queued(b.ticket, 1),
                                         queued(c.ticket, 2)}));
  b.token.cancel();
  EXPECT_EQ(next_events(2), (std::vector{queued(c.ticket, 1), ev(K::Cancelled, b.ticket)}));
  EXPECT_EQ(result_of(b), JobResult<int>(JobCancelled{}));

  first->release.cancel();
  EXPECT_EQ(next_events(3),
            (std::vector{ev(K::Finished, a.ticket), ev(K::Started, c.ticket), ev(K::Finished, c.ticket)}));
  EXPECT_EQ(result_of(c), (JobResult<int>(std::in_place_index<0>, 3)));
  EXPECT_EQ(second->calls, 0);
}

TEST_F(WorkerTest, CancellingTheRunningJobStopsItWhereItWaitsAndStartsTheNext) {
  auto first = script(1);
  first->pauses_while_held = true;  // like a job waiting for the user's answer
  auto second = script(2, true);
  auto a = launch(first);
  auto b = launch(second);
  ASSERT_TRUE(reached(first->entered));
  const auto clock = first->job_clock();
  EXPECT_TRUE(clock.paused());
  EXPECT_EQ(next_events(3),
            (std::vector{queued(a.ticket, 1), ev(K::Started, a.ticket), queued(b.ticket, 1)}));

  a.token.cancel();
  EXPECT_EQ(next_events(1), (std::vector{ev(K::Cancelled, a.ticket)}));
  // The slot was freed only after the job had unwound, its pause included.
  EXPECT_TRUE(first->gone.is_cancelled());
  EXPECT_FALSE(clock.paused());
  EXPECT_EQ(next_events(2), (std::vector{ev(K::Started, b.ticket), ev(K::Finished, b.ticket)}));
  EXPECT_EQ(result_of(a), JobResult<int>(JobCancelled{}));
}

TEST_F(WorkerTest, ADroppedWorkerStillFreesTheSlotWithFailed) {
  CancellationToken drop;
  auto first = script(1);
  auto second = script(2, true);
  auto a = launch(first, drop);
  auto b = launch(second);
  ASSERT_TRUE(reached(first->entered));
  EXPECT_EQ(next_events(3),
            (std::vector{queued(a.ticket, 1), ev(K::Started, a.ticket), queued(b.ticket, 1)}));

  drop.cancel();
  EXPECT_EQ(next_events(3),
            (std::vector{ev(K::Failed, a.ticket), ev(K::Started, b.ticket), ev(K::Finished, b.ticket)}));
  // The watcher sees the result slot close without a value, and the job itself is stopped.
  auto r = rt.block_on(runtime::with_timeout(20s, a.result.recv()));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(reached(first->gone));
  EXPECT_EQ(first->calls, 1);
}

// The slow notice in virtual time. The job holds the slot the whole time; the test opens and closes the
// user waits on its clock.
TEST_F(WorkerTest, SlowComesOnceWhenTheWorkingTimeReaches120Seconds) {
  enum class Op { Advance, Pause, Release };
  struct Step {
    Op op;
    std::chrono::seconds by{};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::chrono::seconds slow_at;  // elapsed virtual time
  };
  const Case cases[] = {
      {"work only", {}, 120s},
      {"100 s of work, a 600 s user wait, then work",
       {{Op::Advance, 100s}, {Op::Pause}, {Op::Advance, 600s}, {Op::Release}},
       720s},
      {"nested waits count once",
       {{Op::Advance, 100s},
        {Op::Pause},
        {Op::Advance, 50s},
        {Op::Pause},
        {Op::Advance, 250s},
        {Op::Release},
        {Op::Advance, 300s},
        {Op::Release}},
       720s},
      {"two separate waits",
       {{Op::Advance, 60s},
        {Op::Pause},
        {Op::Advance, 30s},
        {Op::Release},
        {Op::Advance, 40s},
        {Op::Pause},
        {Op::Advance, 500s},
        {Op::Release}},
       650s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = time->elapsed();
    auto s = script(1);
    auto job = launch(s);
    ASSERT_TRUE(reached(s->entered));
    EXPECT_EQ(next_events(2), (std::vector{queued(job.ticket, 1), ev(K::Started, job.ticket)}));
    const auto clock = s->job_clock();
    ASSERT_TRUE(time->wait_for_sleeper_at(start + 120s));

    std::vector<ClockPause> pauses;
    for (const auto& step : c.steps) {
      switch (step.op) {
        case Op::Advance:
          time->advance(step.by);
          break;
        case Op::Pause:
          pauses.push_back(pause_job_clock(clock));
          break;
        case Op::Release:
          pauses.pop_back();
          break;
      }
    }
    // The clock has looked again and sleeps until the missing working time is reached: nothing before.
    ASSERT_TRUE(time->wait_for_sleeper_at(start + c.slow_at));
    EXPECT_TRUE(published_so_far().empty());
    time->advance(start + c.slow_at - time->elapsed());
    EXPECT_EQ(next_events(1), (std::vector{ev(K::Slow, job.ticket)}));
    EXPECT_EQ(time->elapsed() - start, c.slow_at);

    // Never twice, however long the job goes on.
    time->advance(1000s);
    time->advance(1000s);
    s->release.cancel();
    EXPECT_EQ(next_events(1), (std::vector{ev(K::Finished, job.ticket)}));
    EXPECT_EQ(result_of(job), (JobResult<int>(std::in_place_index<0>, 1)));
  }
}

// Many jobs queued and cancelled from several threads at once: the running slot is held by one job at a
// time, every job's function is called at most once, and every worker hands over exactly one result.
TEST(WorkerConcurrency, FiftyJobsQueuedAndCancelledFromSeveralThreadsRunOneAtATime) {
  constexpr int kJobs = 50;
  constexpr int kQueuers = 5;
  constexpr int kCancellers = 3;
  struct Shared {
    std::atomic<int> active{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls[kJobs]{};
  };
  auto shared = std::make_shared<Shared>();
  runtime::Runtime rt(4);
  JobQueue queue(rt, std::make_shared<NoUpdate>());

  auto body = [](std::shared_ptr<Shared> sh, int index) -> Task<int> {
    ++sh->calls[index];
    if (sh->active.fetch_add(1) != 0) ++sh->overlaps;
    struct Leave {
      Shared& sh;
      ~Leave() { --sh.active; }
    } leave{*sh};
    for (int i = 0; i < 3; ++i) co_await runtime::sleep_for(50us);
    co_return index;
  };

  std::vector<CancellationToken> tokens(kJobs);
  std::vector<std::optional<runtime::OneshotReceiver<JobResult<int>>>> results(kJobs);
  std::latch go(kQueuers + kCancellers);
  std::vector<std::thread> threads;
  for (int q = 0; q < kQueuers; ++q) {
    threads.emplace_back([&, q] {
      go.arrive_and_wait();
      for (int i = q; i < kJobs; i += kQueuers) {
        const auto ticket = queue.next_ticket();
        auto [tx, rx] = runtime::oneshot<JobResult<int>>();
        results[i].emplace(std::move(rx));
        auto start = queue.enqueue_job(ticket);
        auto job = [shared, i, body](CancellationToken, JobClock, QueueTicket) { return body(shared, i); };
        rt.spawn(run_queued_job(std::move(job), queue, tokens[i], ticket, std::move(start), std::move(tx)));
      }
    });
  }
  for (int c = 0; c < kCancellers; ++c) {
    threads.emplace_back([&, c] {
      std::minstd_rand random(static_cast<unsigned>(c + 1));
      go.arrive_and_wait();
      // Every odd job is cancelled, at a random moment: before it is queued, while it waits or while it runs.
      for (int i = 1 + 2 * c; i < kJobs; i += 2 * kCancellers) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        tokens[i].cancel();
      }
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    auto r = rt.block_on(runtime::with_timeout(30s, results[i]->recv()));
    ASSERT_TRUE(r.has_value()) << "no result";
    ASSERT_TRUE(r->has_value()) << "the result slot closed";
    const auto& result = **r;
    EXPECT_LE(shared->calls[i].load(), 1);
    if (i % 2 == 0) {
      EXPECT_EQ(result, (JobResult<int>(std::in_place_index<0>, i)));
    } else {
      // A cancelled job may also have finished before its cancellation came; it never fails.
      EXPECT_NE(result.index(), 1u);
      if (result.index() == 0) {
        EXPECT_EQ(shared->calls[i].load(), 1);
      }
    }
  }
  EXPECT_EQ(shared->overlaps.load(), 0);
  EXPECT_TRUE(queue.snapshot().empty());
}

}  // namespace
}  // namespace qen::queue
