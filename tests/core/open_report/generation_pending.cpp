// Until viewer generation lands on this branch: one offline generate run, no taxonomy step. Removed at the
// merge that brings the real step.
#include "core/open_report/generate_step.h"
#include "core/open_report/viewer_generation.h"

namespace qen::open_report {

contracts::InspectResultKind input_kind(const job_input::PreparedInput& input) {
  return input.single_document ? contracts::InspectResultKind::Document
                               : contracts::InspectResultKind::Package;
}

runtime::Task<std::expected<GenerationResult, OpenError>> generate_viewer(
    const OpenContext& ctx, const job_input::PreparedInput& input, std::string report_path) {
  if (ctx.on_progress) ctx.on_progress(OpenPhase::Taxonomy);
  GeneratorInputs in = generator_inputs(input, std::move(report_path), ctx.taxonomy_store->fetched_dir(), {});
  auto running = generate_or_report_missing(ctx, in, sidecar::SidecarMode::offline());
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto* viewer = std::get_if<GeneratedViewer>(&*outcome);
  if (!viewer) co_return std::unexpected(open_error::FetchLimit{});
  GenerationResult result;
  result.viewer = std::move(*viewer);
  co_return result;
}

}  // namespace qen::open_report
