#pragma once
// Hands an open-report job to the job queue: the job waits for its turn behind the other jobs and then runs
// `run_open_report` under the queue's worker (core/queue/worker.h), which gives it its working-time clock,
// reports it as slow and stops it when its token is cancelled. The desktop's jobs bridge starts every job
// this way; it builds the job's context once the turn has come, from the job's token and clock.
//
//   auto job = start_open_report_job(queue, [state](runtime::CancellationToken cancel, queue::JobClock clock)
//   {
//     return state->job_context(cancel, clock);     // report path, stores, ports, progress, ...
//   });
//   if (!job) ... refused: an update is required ...
//   auto result = co_await job->result.recv();      // JobResult: the job's own result, failed, cancelled
//   if (auto* own = std::get_if<0>(&*result)) { auto outcome = own->take(); ... register the viewer ... }
//   job->cancel.cancel();                           // the only outside stop of the job

#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "core/open_report/open_outcome.h"
#include "core/open_report_base/open_context.h"
#include "core/open_report_base/open_error.h"
#include "core/queue/job_clock.h"
#include "core/queue/job_queue.h"
#include "core/queue/worker.h"
#include "core/viewer_cache/open_entries.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/channels.h"

namespace qen::open_report {

// A queued job's own result, as the worker hands it to the watcher. A successful job has counted its
// viewer's cache entry as open for the viewer the watcher is to register; until `take` is called that count
// belongs to this value, and a value dropped untaken (the worker dropped it because the cancellation won a
// tie with the job's end, or the watcher went away) gives it back.
class OpenJobOutput {
 public:
  OpenJobOutput(std::expected<OpenOutcome, OpenError> result, viewer_cache::OpenEntries* open_entries)
      : result_(std::move(result)), open_entries_(open_entries) {}
  OpenJobOutput(OpenJobOutput&& o) noexcept
      : result_(std::exchange(o.result_, std::nullopt)), open_entries_(o.open_entries_) {}
  OpenJobOutput& operator=(OpenJobOutput&& o) noexcept;
  ~OpenJobOutput() { give_back(); }

  // The result, for a look; empty after `take`.
  const std::optional<std::expected<OpenOutcome, OpenError>>& result() const { return result_; }
  // The result; the open count of its viewer now belongs to the caller (the viewer it registers).
  std::expected<OpenOutcome, OpenError> take();

 private:
  void give_back() noexcept;
  std::optional<std::expected<OpenOutcome, OpenError>> result_;
  viewer_cache::OpenEntries* open_entries_;
};

using OpenJobResult = queue::JobResult<OpenJobOutput>;

// Builds the context of a job whose turn has come: `cancel` and `clock` are the job's token and its
// working-time clock, and go into the context's `cancel` and `clock`. Called at most once, on the job's
// task.
using OpenContextFactory =
    std::function<OpenContext(runtime::CancellationToken cancel, queue::JobClock clock)>;

struct QueuedOpenJob {
  queue::QueueTicket ticket = 0;
  runtime::CancellationToken cancel;               // cancels the job, waiting or running
  runtime::OneshotReceiver<OpenJobResult> result;  // one value; closed when the worker went away
};

// Queues the job and spawns its worker on the queue's runtime. Nothing when the queue's start gate says
// that an update is required: the job was refused (`Refused` published) and never runs.
std::optional<QueuedOpenJob> start_open_report_job(const queue::JobQueue& queue,
                                                   OpenContextFactory make_context,
                                                   runtime::CancellationToken cancel = {});

}  // namespace qen::open_report
