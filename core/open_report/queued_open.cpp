#include "core/open_report/queued_open.h"

#include <utility>

#include "core/open_report/open_report_job.h"
#include "platform/runtime/runtime.h"

namespace qen::open_report {

namespace {

// The job's task: it keeps the context for as long as the job runs.
runtime::Task<OpenJobOutput> run_with_context(OpenContext ctx) {
  auto running = run_open_report(ctx);
  co_return co_await std::move(running);
}

}  // namespace

std::optional<QueuedOpenJob> start_open_report_job(const queue::JobQueue& queue,
                                                   OpenContextFactory make_context,
                                                   runtime::CancellationToken cancel) {
  const queue::QueueTicket ticket = queue.next_ticket();
  auto start = queue.enqueue_unless_update_required(ticket);
  if (!start) return std::nullopt;
  auto [result_tx, result_rx] = runtime::oneshot<OpenJobResult>();
  auto job = [make = std::move(make_context)](runtime::CancellationToken token, queue::JobClock clock,
                                              queue::QueueTicket) {
    return run_with_context(make(std::move(token), std::move(clock)));
  };
  queue.runtime().spawn(
      queue::run_queued_job(std::move(job), queue, cancel, ticket, std::move(*start), std::move(result_tx)));
  return QueuedOpenJob{ticket, std::move(cancel), std::move(result_rx)};
}

}  // namespace qen::open_report
