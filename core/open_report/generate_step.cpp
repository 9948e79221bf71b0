/*
 * Turns a job's inputs into sidecar requests, awaits one sidecar call per request and translates
 * its reply or failure into the pipeline's own results. Both generate variants go through
 * `run_sidecar_generate`, which builds the parameters, relays viewer progress and converts errors.
 * They differ in the sidecar mode, in whether missing resources are accepted, and in how they read
 * the reply's `missing` and `viewer_files`. Discover shares the path conversion but names no
 * output directory and passes no progress callback.
 */
#include "core/open_report/generate_step.h"

#include <atomic>
#include <memory>
#include <utility>

#include "core/open_report/viewer_generation.h"
#include "sidecar/client.h"

namespace qen::open_report {

GeneratorInputs generator_inputs(const job_input::PreparedInput& input, std::string report_path,
                                 std::filesystem::path cache_dir,
                                 std::vector<std::filesystem::path> taxonomy_packages) {
  // The initialisers are positional and several members are paths, so their order must follow the
  // fields of `GeneratorInputs`; swapping two paths would still compile.
  return GeneratorInputs{input.job_dir.path(),   input_kind(input),    input.document,
                         std::move(report_path), std::move(cache_dir), std::move(taxonomy_packages)};
}

namespace {

// The paths every generator request names, as text.
struct RequestPaths {
  std::string path;
  std::string cache_dir;
  std::vector<std::string> taxonomy_packages;
};

// Converts in a fixed order and stops at the first failure: if both the prepared path and the
// cache directory are bad, the error is the prepared path's.
std::expected<RequestPaths, OpenError> request_paths(const GeneratorInputs& inputs) {
  auto path = job_input::job_path_string(inputs.prepared_path);
  if (!path) return std::unexpected(job_path_error(path.error()));
  auto cache_dir = job_input::job_path_string(inputs.cache_dir);
  if (!cache_dir) return std::unexpected(job_path_error(cache_dir.error()));
  auto packages = job_input::collect_job_paths(inputs.taxonomy_packages);
  if (!packages) return std::unexpected(job_path_error(packages.error()));
  return RequestPaths{std::move(*path), std::move(*cache_dir), std::move(*packages)};
}

}  // namespace

std::expected<contracts::GenerateParams, OpenError> generate_params(const GeneratorInputs& inputs,
                                                                    AcceptMissing accept) {
  auto paths = request_paths(inputs);
  if (!paths) return std::unexpected(std::move(paths.error()));
  // Converted here and not in `request_paths`, because discover has no output directory to name.
  auto output_dir = job_input::job_path_string(job_input::job_out_dir(inputs.job_dir));
  if (!output_dir) return std::unexpected(job_path_error(output_dir.error()));
  contracts::GenerateParams params;
  if (accept == AcceptMissing::Yes) params.accept_missing = true;
  params.cache_dir = std::move(paths->cache_dir);
  params.kind = inputs.kind;
  params.output_dir = std::move(*output_dir);
  params.path = std::move(paths->path);
  // Copied as it stands: this is the report's name from the inspect reply, already text, so it
  // needs no path conversion.
  params.report_path = inputs.report_path;
  params.taxonomy_packages = std::move(paths->taxonomy_packages);
  return params;
}

// Success here means only that the sidecar replied. The reply may still list missing resources or
// hold no viewer files, and the callers decide what that means.
runtime::Task<std::expected<contracts::GenerateResult, OpenError>> run_sidecar_generate(
    const OpenContext& ctx, const GeneratorInputs& inputs, sidecar::SidecarMode mode, AcceptMissing accept) {
  auto params = generate_params(inputs, accept);
  if (!params) co_return std::unexpected(std::move(params.error()));

  // The viewer phase is reported once per run, by whichever of the two places sees it first.
  auto viewer_reported = std::make_shared<std::atomic<bool>>(false);
  const ProgressCallback on_progress = ctx.on_progress;
  // The callback holds its own copy of `on_progress` and a share of the flag, so it needs nothing
  // from this coroutine's frame.
  sidecar::SidecarProgress progress = [viewer_reported, on_progress](contracts::ProgressParamsStep step) {
    if (step != contracts::ProgressParamsStep::BuildingViewer) return;
    // `exchange` returns the old value: the first report gets false and goes through, a second
    // gets true and stays silent. Being atomic, it lets one caller win even if calls overlap.
    if (!viewer_reported->exchange(true) && on_progress) on_progress(OpenPhase::Viewer);
  };
  auto running = sidecar::run_sidecar(ctx.sidecar, std::move(mode), inputs.job_dir, std::move(*params),
                                      ctx.cancel, std::move(progress));
  auto reply = co_await std::move(running);
  if (!reply) co_return std::unexpected(sidecar_error_to_open_error(std::move(reply.error())));
  // Covers a generator that delivered files without announcing the step. The file check comes
  // first, so a reply without files reports nothing.
  if (!reply->viewer_files.empty() && !viewer_reported->exchange(true) && on_progress)
    on_progress(OpenPhase::Viewer);
  co_return std::move(*reply);
}

runtime::Task<std::expected<GenerateOutcome, OpenError>> generate_or_report_missing(
    const OpenContext& ctx, const GeneratorInputs& inputs, sidecar::SidecarMode mode) {
  auto run = run_sidecar_generate(ctx, inputs, std::move(mode), AcceptMissing::No);
  auto reply = co_await std::move(run);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Tested before the viewer files, so a reply with two missing resources and five files still
  // yields `GenerateMissing`. Past this line nothing is missing.
  if (!reply->missing.empty()) co_return GenerateOutcome(GenerateMissing{std::move(reply->missing)});
  if (reply->viewer_files.empty()) co_return std::unexpected(open_error::NoViewerFiles{});
  co_return GenerateOutcome(
      job_input::job_out_dir_with(inputs.job_dir, std::move(reply->viewer_files), std::move(reply->title)));
}

runtime::Task<std::expected<std::optional<AcceptedViewer>, OpenError>> generate_accepting_missing(
    const OpenContext& ctx, const GeneratorInputs& inputs) {
  auto run = run_sidecar_generate(ctx, inputs, sidecar::SidecarMode::offline(), AcceptMissing::Yes);
  auto reply = co_await std::move(run);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // An empty optional inside a successful result, so callers must check both layers. The reply's
  // missing list is dropped on this path.
  if (reply->viewer_files.empty()) co_return std::optional<AcceptedViewer>();
  AcceptedViewer accepted{
      job_input::job_out_dir_with(inputs.job_dir, std::move(reply->viewer_files), std::move(reply->title)),
      std::move(reply->missing)};
  co_return std::optional<AcceptedViewer>(std::move(accepted));
}

runtime::Task<std::expected<std::vector<contracts::MissingResource>, OpenError>> run_sidecar_discover(
    const OpenContext& ctx, const GeneratorInputs& inputs) {
  auto paths = request_paths(inputs);
  if (!paths) co_return std::unexpected(std::move(paths.error()));
  contracts::DiscoverParams params;
  params.cache_dir = std::move(paths->cache_dir);
  params.kind = inputs.kind;
  params.path = std::move(paths->path);
  params.report_path = inputs.report_path;
  params.taxonomy_packages = std::move(paths->taxonomy_packages);
  auto running = sidecar::run_sidecar(ctx.sidecar, sidecar::SidecarMode::offline(), inputs.job_dir,
                                      std::move(params), ctx.cancel);
  auto reply = co_await std::move(running);
  if (!reply) co_return std::unexpected(sidecar_error_to_open_error(std::move(reply.error())));
  // An empty list is a success: the generator lacks nothing.
  co_return std::move(reply->missing);
}

}  // namespace qen::open_report
