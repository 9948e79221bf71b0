#pragma once
// The open-report job: the whole life of one request to open a report file. It copies and checks the
// file in a job directory of its own, asks the generator which reports the file holds, lets the user pick
// one when there are several, works out the report's identity and then reopens the viewer the cache holds
// for it, or has a new viewer generated, localises its external assets and stores it in the cache. See
// README.md beside this file for the steps, the progress they report and the cancellation points.
//
//   auto outcome = co_await run_open_report(ctx);   // ctx outlives the task
//   if (!outcome) ... job_error_to_contract(outcome.error()) ...   // nothing: shown as cancelled

#include <expected>

#include "core/open_report/open_outcome.h"
#include "core/open_report_base/open_context.h"
#include "core/open_report_base/open_error.h"
#include "platform/runtime/task.h"

namespace qen::open_report {

// Runs the job. It may be dropped at any wait: the job directory is removed (after a blocking step that
// still works in it has ended), a running sidecar is stopped, an open clock pause ends, and an entry
// counted as open for the job's viewer is given back. `ctx` must outlive the task.
runtime::Task<std::expected<OpenOutcome, OpenError>> run_open_report(const OpenContext& ctx);

}  // namespace qen::open_report
