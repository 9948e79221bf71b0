/*
 * Puts an open-report job on the job queue and carries its result back. The ticket and the start
 * gate come first, so a refused job builds no channel and spawns nothing. The worker gets the
 * sending end of a oneshot channel and the caller the receiving end. The result travels as an
 * `OpenJobOutput`, which owns the entry's open count until it is taken or destroyed.
 */
#include "core/open_report/queued_open.h"

#include <utility>

#include "core/open_report/open_report_job.h"
#include "platform/runtime/runtime.h"

namespace qen::open_report {

OpenJobOutput& OpenJobOutput::operator=(OpenJobOutput&& o) noexcept {
  if (this != &o) {
    give_back();
    // A moved-from optional would stay engaged, and its destructor would then release the same
    // count a second time.
    result_ = std::exchange(o.result_, std::nullopt);
    open_entries_ = o.open_entries_;
  }
  return *this;
}

void OpenJobOutput::give_back() noexcept {
  // A failed job's result holds no viewer, so there is no count to release.
  if (result_ && *result_ && open_entries_) {
    viewer_cache::release_open_entry(*open_entries_, (*result_)->viewer.entry);
  }
  result_.reset();
}

std::expected<OpenOutcome, OpenError> OpenJobOutput::take() {
  // Needs a value not yet taken or moved from: dereferencing the empty optional is undefined.
  auto taken = std::move(*result_);
  result_.reset();
  return taken;
}

namespace {

// The job's task: it keeps the context for as long as the job runs.
runtime::Task<OpenJobOutput> run_with_context(OpenContext ctx) {
  auto running = run_open_report(ctx);
  auto result = co_await std::move(running);
  // The output keeps the bare table pointer after the context is gone, so the table must outlive
  // it.
  co_return OpenJobOutput(std::move(result), ctx.open_entries);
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
