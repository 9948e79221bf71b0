#pragma once
// Viewer generation: the step of an open-report job that produces a viewer when the viewer cache has none
// for the report. It finds out which taxonomy sets the report needs and makes their packages present, has
// the generator build the viewer offline while the job fetches what it reports missing (with one consent
// question on that road), lets the generator fetch for itself through the local egress proxy when the
// offline road ends unresolved (at most two proxied runs sharing one byte budget, one consent question
// between them), and as a last resort builds a partial viewer when everything still missing is on hosts
// the user refused. See README.md beside this file for the roads and their errors.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "contracts/records/manifest.h"
#include "contracts/records/sidecar_messages.h"
#include "core/job_input/job_input.h"
#include "core/job_input/job_paths.h"
#include "core/open_report/fetch_loop_state.h"
#include "core/open_report_base/open_context.h"
#include "core/open_report_base/open_error.h"
#include "core/viewer_cache/entry.h"
#include "platform/runtime/task.h"
#include "sidecar/client.h"
#include "state_files/json_state_file.h"

namespace qen::open_report {

// The prepared input's kind as the generator is told it.
contracts::InspectResultKind input_kind(const job_input::PreparedInput& input);

// The `sha256` texts of a taxonomy set's packages, in the set's order: the set's entry in a viewer's
// cache key.
std::vector<std::string> zip_hashes_of(const contracts::TaxonomySet& set);

// One call of the generator, as every call of the job outside the generate step is made: offline, in the
// job directory's sandbox, progress notifications ignored, raced against the job's token. A launch
// failure, an error reply or a broken exchange is `Sidecar`; the cancellation is `Cancelled`.
template <class Params>
runtime::Task<std::expected<typename contracts::SidecarResultOf<Params>::type, OpenError>>
offline_sidecar_call(const OpenContext& ctx, std::filesystem::path job_dir, Params params) {
  auto running = sidecar::run_sidecar(ctx.sidecar, sidecar::SidecarMode::offline(), std::move(job_dir),
                                      std::move(params), ctx.cancel);
  auto reply = co_await std::move(running);
  if (!reply) co_return std::unexpected(sidecar_error_to_open_error(std::move(reply.error())));
  co_return std::move(*reply);
}

// A generated viewer and what the job records with it.
struct GenerationResult {
  job_input::GeneratedViewer viewer;
  // Every required taxonomy set -> the `sha256` texts of its packages, in the set's order: the sets of the
  // viewer's cache key.
  viewer_cache::KeySets sets;
  viewer_cache::Completeness completeness = viewer_cache::Completeness::Complete;
  // For a partial viewer, the hosts of the resources it does without; empty otherwise.
  HostSet missing_hosts;
  // The failure to store "always" answers of this step's offline consent question or, when that had none,
  // of the question between proxied runs. Always none for a partial viewer.
  std::optional<state_files::StateFileError> always_allow_error;
};

// Generates the viewer of `report_path` (as the inspect reply listed it) of the prepared input into
// <job>/out. Reports progress 2 at its start and 4 at the start of every proxied run (the generate step
// reports 3, the fetch loop 4 per pass). May be dropped at any await: its sidecar process, proxy and
// consent question go with it. `ctx` and `input` must outlive the task.
runtime::Task<std::expected<GenerationResult, OpenError>> generate_viewer(
    const OpenContext& ctx, const job_input::PreparedInput& input, std::string report_path);

}  // namespace qen::open_report
