#pragma once
// The discovery fetch loop: when the generator, run offline, reports taxonomy resources it could not find
// in the packages and the cache, the job fetches them itself into the cache directory, asks the generator
// (its discover call) what is still missing, and repeats, until nothing is missing and the generator
// builds the viewer, or the loop cannot make progress, waits for the user's consent, or reaches a limit.
// See README.md beside this file for the flow.

#include <expected>
#include <variant>
#include <vector>

#include "contracts/records/sidecar_messages.h"
#include "core/open_report/fetch_loop_state.h"
#include "core/open_report/generate_step.h"
#include "core/open_report_base/open_context.h"
#include "core/open_report_base/open_error.h"
#include "egress/fetcher/fetcher.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/task.h"

namespace qen::open_report {

// The pass limit was reached or a pass fetched nothing: the current missing list and the hosts that wait
// for consent (possibly none).
struct FetchLoopStopped {
  std::vector<contracts::MissingResource> missing;
  HostSet waiting_hosts;
  bool operator==(const FetchLoopStopped&) const = default;
};
// The budget's file limit was reached: the resources neither fetched nor attempted yet, and the hosts that
// wait for consent.
struct FetchLoopFileLimit {
  std::vector<contracts::MissingResource> remaining;
  HostSet waiting_hosts;
  bool operator==(const FetchLoopFileLimit&) const = default;
};
// A generator run with nothing missing built the viewer.
using FetchLoopOutcome = std::variant<GeneratedViewer, FetchLoopStopped, FetchLoopFileLimit>;

using FetchResult = std::expected<fetcher::FetchedFile, fetcher::FetchError>;

// One fetch raced against the job's token, the token looked at first (also once the fetch is done: a
// result that arrives with the cancellation is dropped). A dropped fetch deletes its temporary file.
runtime::Task<std::expected<FetchResult, runtime::Cancelled>> select_cancel_or_fetch(
    runtime::CancellationToken cancel, runtime::Task<FetchResult> fetch);

// An offline `generate_or_report_missing`; a failure other than `Cancelled` first deletes every file this
// job fetched.
runtime::Task<std::expected<GenerateOutcome, OpenError>> generate_after_fetch(const OpenContext& ctx,
                                                                              const GeneratorInputs& inputs,
                                                                              FetchLoopState& state);

// The loop, from the missing list of a generate run. It fetches with the context's fetcher under the job's
// host policy into `inputs.cache_dir`, reports progress 4 at the start of every pass, and records into
// `state`, which it shares with every other entry into the loop of the same job. Errors: `Cancelled`,
// `FetchLimit`, `DiskFull`, `UnsafeCachePath`, `Io` and the generator's.
runtime::Task<std::expected<FetchLoopOutcome, OpenError>> discovery_fetch_loop(
    const OpenContext& ctx, const GeneratorInputs& inputs, std::vector<contracts::MissingResource> missing,
    FetchLoopState& state);

}  // namespace qen::open_report
