#pragma once
// The asset localisation step of an open-report job: the external style sheets, fonts and images of a
// freshly generated viewer are downloaded into its "assets" directory and the viewer's files are rewritten
// to point at the copies, so that the viewer opens later without the network. See README.md beside this
// header for the flow and its limits.
//
//   auto ask = [&ctx](std::set<std::string> hosts) { return ask_asset_hosts(ctx, std::move(hosts)); };
//   auto done = co_await localise_assets(viewer.dir, viewer.files, ctx.network, ctx.cancel, std::move(ask));
//   if (!done) co_return std::unexpected(done.error());  // cancelled, or the consent exchange failed
//   outcome.skipped_assets = done->skipped_count;

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/assets/references.h"
#include "core/open_report_base/open_context.h"
#include "core/open_report_base/open_error.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/task.h"
#include "state_files/json_state_file.h"

namespace qen::assets {

// Limits of one job's step.
inline constexpr int kAssetRounds = 6;                // round 0 to round 5
inline constexpr std::uint64_t kAssetUrlLimit = 300;  // URLs fetched plus skipped

// How the step asks the user about asset hosts: the job's consent exchange with purpose "asset"
// (`obtain_consent`). `hosts` are the hosts that need consent, distinct, in the job's host-set form. The
// exchange records the answer in the job's host policy (refused hosts are then simply not admitted) and
// gives the error of storing "always" answers, if any; its error (cancellation included) ends the step.
using AssetConsent = std::function<
    runtime::Task<std::expected<std::optional<state_files::StateFileError>, open_report::OpenError>>(
        std::set<std::string> hosts)>;

struct AssetStepResult {
  std::uint64_t fetched_count = 0;
  std::uint64_t skipped_count = 0;  // distinct URLs left out
  // The first error of storing "always" consent answers.
  std::optional<state_files::StateFileError> store_error;
  AssetMap fetched;                            // URL -> local name of every asset downloaded
  std::set<std::string, std::less<>> skipped;  // every URL left out
};

// Localises the assets of the viewer in `viewer_dir` whose files the generator named `viewer_files`.
// Fetches through `network.fetcher` under `network.host_policy` (none: no host is admitted) and logs
// refusals to `network.net_log`; every wait races `cancel`. Without `consent` (empty), hosts that need
// consent are not asked about and their assets are skipped. Never fails for an asset: only cancellation
// (`Cancelled`) and an error of the consent exchange end it. `network` must outlive the task.
runtime::Task<std::expected<AssetStepResult, open_report::OpenError>> localise_assets(
    std::filesystem::path viewer_dir, std::vector<std::string> viewer_files,
    const open_report::JobNetwork& network, runtime::CancellationToken cancel, AssetConsent consent);

}  // namespace qen::assets
