#pragma once
// The worker of one queued job: waits for the job's turn, runs the job as a task of its own under a
// working-time clock, publishes `Slow` once after `kSlowAfter` of working time, stops the job when its
// token is cancelled, frees the running slot with the right end event and then hands the result to the
// job's watcher. See README.md beside this file.
//
//   auto ticket = queue.next_ticket();
//   auto start = queue.enqueue_unless_update_required(ticket);   // nullopt: refused, never queued
//   auto [result_tx, result_rx] = runtime::oneshot<queue::JobResult<Output>>();
//   queue.runtime().spawn(queue::run_queued_job(job, queue, token, ticket, std::move(*start),
//                                               std::move(result_tx)));
//
// `job` is called at most once, with the token, the job's clock and the ticket, and yields a
// `runtime::Task<Output>`.

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/queue/job_clock.h"
#include "core/queue/job_queue.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/channels.h"
#include "platform/runtime/notifier.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_set.h"

namespace qen::queue {

// The job's task ended without a result: it threw, or it was stopped without being cancelled.
struct JobFailed {
  bool operator==(const JobFailed&) const = default;
};
// The job was cancelled before or while it ran.
struct JobCancelled {
  bool operator==(const JobCancelled&) const = default;
};

// What the watcher receives: the job's own result (index 0, also when that result is the job's error),
// `JobFailed` or `JobCancelled`.
template <class Output>
using JobResult = std::variant<Output, JobFailed, JobCancelled>;

// The result type of a job function.
template <class Job>
using JobOutputOf =
    typename std::invoke_result_t<Job&, runtime::CancellationToken, JobClock, QueueTicket>::value_type;

namespace detail {

// What the worker shares with the job's task and the slow watch.
template <class Output>
struct JobRun {
  std::mutex mutex;
  bool ended = false;
  std::optional<Output> output;
  std::atomic<bool> slow_due{false};
  runtime::Notifier changed;

  void end(std::optional<Output> out) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      output = std::move(out);
    }
    changed.notify_all();
  }
  bool has_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
  std::optional<Output> take_output() {
    std::lock_guard lock(mutex);
    return std::move(output);
  }
};

// Marks the run ended however the job's task goes: returned, threw, or destroyed at a wait.
template <class Output>
struct EndMark {
  std::shared_ptr<JobRun<Output>> run;
  std::optional<Output> output;
  ~EndMark() { run->end(std::move(output)); }
};

template <class Output, class Job>
runtime::Task<void> run_job_task(Job job, runtime::CancellationToken cancel, JobClock clock,
                                 QueueTicket ticket, std::shared_ptr<JobRun<Output>> run) {
  EndMark<Output> mark{std::move(run), std::nullopt};
  try {
    auto body = job(std::move(cancel), std::move(clock), ticket);
    mark.output.emplace(co_await std::move(body));
  } catch (...) {
    // A job that throws has failed; what it threw stays here.
  }
}

template <class Output>
runtime::Task<void> watch_slow(JobClock clock, std::shared_ptr<JobRun<Output>> run) {
  const JobClock::duration limit = kSlowAfter;
  co_await run_job_clock(limit, std::move(clock));
  run->slow_due.store(true);
  run->changed.notify_all();
}

enum class RunChange : std::uint8_t { Ended, SlowDue };

// The next thing the worker must react to; the job's end is looked at before the clock.
template <class Output>
runtime::Task<RunChange> next_change(std::shared_ptr<JobRun<Output>> run, bool clock_armed) {
  for (;;) {
    const auto seen = run->changed.epoch();
    if (run->has_ended()) co_return RunChange::Ended;
    if (clock_armed && run->slow_due.load()) co_return RunChange::SlowDue;
    co_await run->changed.wait(seen);
  }
}

}  // namespace detail

// One worker per job, spawned by whoever queued the job, with the start signal `enqueue_job` returned for
// `ticket`. Ends with exactly one `finish_job` of the ticket (`Cancelled` before the start; `Finished`,
// `Cancelled` or `Failed` after it) followed by exactly one send on `result`. A watcher that has gone away
// is not an error. When the worker itself is dropped while the job runs, the job's task is stopped and the
// slot is freed with `Failed`; `result` then closes without a value.
template <class Job, class Output = JobOutputOf<Job>>
runtime::Task<void> run_queued_job(Job job, JobQueue queue, runtime::CancellationToken cancel,
                                   QueueTicket ticket, StartSignal start,
                                   runtime::OneshotSender<JobResult<Output>> result) {
  // Waiting: the token is looked at before the start signal.
  auto turn = co_await runtime::race_cancel(cancel, start.recv());
  if (!turn || !*turn) {
    // Cancelled, or the queue dropped the waiter: the job never runs and its function is never called.
    queue.finish_job(ticket, QueueEventKind::Cancelled);
    result.send(JobResult<Output>(std::in_place_index<2>));
    co_return;
  }

  // Declared in this order so that a dropped worker stops the job's tasks before its slot is freed.
  QueueSlot slot(queue, ticket);
  auto run = std::make_shared<detail::JobRun<Output>>();
  runtime::TaskSet job_task;
  runtime::TaskSet clock_task;
  {
    // A fresh clock: time spent waiting in the queue never counts.
    JobClock clock = new_job_clock(queue.time_source());
    const runtime::Executor executor = queue.runtime().context().get_executor();
    job_task.spawn(executor, detail::run_job_task<Output>(std::move(job), cancel, clock, ticket, run));
    clock_task.spawn(executor, detail::watch_slow<Output>(std::move(clock), run));
  }

  QueueEventKind end = QueueEventKind::Failed;
  JobResult<Output> outcome(std::in_place_index<1>);
  bool clock_armed = true;
  for (;;) {
    auto change = co_await runtime::race_cancel(cancel, detail::next_change<Output>(run, clock_armed));
    if (change && *change == detail::RunChange::SlowDue) {
      queue.publish(QueueEvent::of(QueueEventKind::Slow, ticket));
      clock_armed = false;
      clock_task.abort_all();
      continue;
    }
    if (!change || cancel.is_cancelled()) {
      // Cancellation wins, also over a job that ended at the same moment: stop the task, wait until it
      // has unwound, and drop whatever it produced.
      job_task.abort_all();
      co_await job_task.join();
      end = QueueEventKind::Cancelled;
      outcome.template emplace<2>();
    } else if (auto out = run->take_output()) {
      end = QueueEventKind::Finished;
      outcome.template emplace<0>(std::move(*out));
    } else {
      end = QueueEventKind::Failed;
    }
    break;
  }
  clock_task.abort_all();

  // The slot is freed, and the next job started, before the watcher hears of this one.
  slot.record(end);
  slot.release();
  result.send(std::move(outcome));
}

}  // namespace qen::queue
