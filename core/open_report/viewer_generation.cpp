#include "core/open_report/viewer_generation.h"

#include <utility>
#include <variant>
#include <vector>

#include "core/manifest/catalogue.h"
#include "core/open_report/bookkeeping.h"
#include "core/open_report/consent.h"
#include "core/open_report/fetch_loop.h"
#include "core/open_report/generate_step.h"
#include "core/open_report/set_resolution.h"
#include "egress/proxy/egress_proxy.h"
#include "taxonomy/taxonomy_store.h"

namespace qen::open_report {

contracts::InspectResultKind input_kind(const job_input::PreparedInput& input) {
  return input.single_document ? contracts::InspectResultKind::Document
                               : contracts::InspectResultKind::Package;
}

std::vector<std::string> zip_hashes_of(const contracts::TaxonomySet& set) {
  std::vector<std::string> hashes;
  hashes.reserve(set.zips.size());
  for (const auto& zip : set.zips) hashes.push_back(zip.sha256.str());
  return hashes;
}

namespace {

using Result = std::expected<GenerationResult, OpenError>;

// What the taxonomy step leaves: the package archives of the required sets, in the order the generator
// is given them, and the sets of the viewer's cache key.
struct TaxonomyPreparation {
  std::vector<std::filesystem::path> packages;
  viewer_cache::KeySets sets;
};

// Detect (offline, in the job directory's sandbox), the required sets of the detected entry points, and
// their packages made present.
runtime::Task<std::expected<TaxonomyPreparation, OpenError>> prepare_taxonomy(
    const OpenContext& ctx, const job_input::PreparedInput& input, const std::string& report_path) {
  auto path = job_input::job_path_string(input.document);
  if (!path) co_return std::unexpected(job_path_error(path.error()));
  contracts::DetectParams params;
  params.kind = input_kind(input);
  params.path = std::move(*path);
  params.report_path = report_path;
  auto detecting = offline_sidecar_call(ctx, input.job_dir.path(), std::move(params));
  auto detected = co_await std::move(detecting);
  if (!detected) co_return std::unexpected(std::move(detected.error()));

  auto required = required_sets_for(manifest::catalogue_of(ctx.taxonomy_sets()), detected->entrypoints);
  if (!required) co_return std::unexpected(std::move(required.error()));

  auto ensuring = taxonomy::ensure_set_zips(*ctx.taxonomy_store, ctx.network.fetcher, *required, ctx.cancel);
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(open_error::Cancelled{});
  if (!*ensured) co_return std::unexpected(open_error::TaxonomyStore{std::move(ensured->error())});

  TaxonomyPreparation prepared;
  prepared.packages = std::move(**ensured);
  for (const contracts::TaxonomySet* set : *required) prepared.sets[set->id.str()] = zip_hashes_of(*set);
  co_return prepared;
}

// Everything one call shares between its phases.
struct Generation {
  const OpenContext& ctx;
  GeneratorInputs inputs;
  viewer_cache::KeySets sets;
  FetchLoopState state;  // one per call: every fetch and consent of the call, and the fallback's hosts
};

Result complete(Generation& g, GeneratedViewer viewer,
                std::optional<state_files::StateFileError> store_error) {
  GenerationResult r;
  r.viewer = std::move(viewer);
  r.sets = std::move(g.sets);
  r.completeness = viewer_cache::Completeness::Complete;
  r.always_allow_error = std::move(store_error);
  return r;
}

UrlSet urls_of(const std::vector<contracts::MissingResource>& missing) {
  UrlSet urls;
  for (const auto& m : missing) urls.insert(m.url);
  return urls;
}

bool all_hosts_refused(const FetchLoopState& state, const UrlSet& urls) {
  for (const auto& url : urls) {
    if (!url_host_in_set(state, url)) return false;
  }
  return true;
}

// The last resort: a viewer built offline with "acceptMissing", kept only when every resource it does
// without is on a host the user refused at the offline question. Otherwise `saved` stands, except that a
// cancellation or a full disk of the accepting run is reported as itself.
runtime::Task<Result> partial_fallback(Generation& g, OpenError saved, UrlSet known_missing) {
  if (known_missing.empty() || !all_hosts_refused(g.state, known_missing))
    co_return std::unexpected(std::move(saved));
  auto accepting = generate_accepting_missing(g.ctx, g.inputs);
  auto accepted = co_await std::move(accepting);
  if (!accepted) {
    const auto kind = accepted.error().kind();
    if (kind == OpenError::Kind::Cancelled || kind == OpenError::Kind::DiskFull)
      co_return std::unexpected(std::move(accepted.error()));
    co_return std::unexpected(std::move(saved));
  }
  if (!*accepted) co_return std::unexpected(std::move(saved));
  AcceptedViewer& viewer = **accepted;
  if (viewer.missing.empty()) co_return complete(g, std::move(viewer.viewer), std::nullopt);
  if (!all_hosts_refused(g.state, urls_of(viewer.missing))) co_return std::unexpected(std::move(saved));

  GenerationResult r;
  r.viewer = std::move(viewer.viewer);
  r.sets = std::move(g.sets);
  r.completeness = viewer_cache::Completeness::Partial;
  r.missing_hosts = job_inputs_from_slice(viewer.missing).hosts;
  co_return r;
}

// The offline road's end when it is not a viewer: the proxy phase, or (after a refusal at the offline
// question) the partial fallback.
struct GoProxied {};
struct GoFallback {
  OpenError saved;
  UrlSet missing;
};
using OfflineEnd = std::variant<GeneratedViewer, GoProxied, GoFallback>;
struct OfflineResult {
  OfflineEnd end;
  std::optional<state_files::StateFileError> store_error;  // of the offline question's "always" answers
};

runtime::Task<std::expected<OfflineResult, OpenError>> offline_phase(Generation& g) {
  const OpenContext& ctx = g.ctx;
  auto first_run = generate_after_fetch(ctx, g.inputs, g.state);
  auto first = co_await std::move(first_run);
  if (!first) co_return std::unexpected(std::move(first.error()));

  FetchLoopOutcome looped;
  if (auto* viewer = std::get_if<GeneratedViewer>(&*first)) {
    looped = std::move(*viewer);
  } else {
    auto looping =
        discovery_fetch_loop(ctx, g.inputs, std::move(std::get<GenerateMissing>(*first).missing), g.state);
    auto loop = co_await std::move(looping);
    if (!loop) co_return std::unexpected(std::move(loop.error()));
    looped = std::move(*loop);
  }
  auto asking = consent_then_fetch(ctx, g.inputs, std::move(looped), g.state);
  auto fetched = co_await std::move(asking);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (auto* viewer = std::get_if<GeneratedViewer>(&*fetched)) co_return OfflineResult{std::move(*viewer), {}};

  auto& unresolved = std::get<FetchUnresolved>(*fetched);
  if (unresolved.needing_consent.empty()) co_return OfflineResult{GoProxied{}, {}};

  // The one question of the offline road.
  auto consenting = obtain_consent(ctx, contracts::ConsentPurpose::Taxonomy, unresolved.needing_consent);
  auto consent = co_await std::move(consenting);
  if (!consent) {
    if (const auto* refused = consent.error().get_if<open_error::ConsentRefused>()) {
      extend_refused_hosts(g.state, refused->hosts);
      co_return OfflineResult{GoFallback{std::move(consent.error()), urls_of(unresolved.missing)}, {}};
    }
    co_return std::unexpected(std::move(consent.error()));
  }
  if (std::holds_alternative<ConsentGoOnWithout>(*consent)) {
    // Not given for purpose taxonomy; taken as a refusal of the hosts asked about.
    extend_refused_hosts(g.state, unresolved.needing_consent);
    OpenError saved = open_error::ConsentRefused{unresolved.needing_consent};
    co_return OfflineResult{GoFallback{std::move(saved), urls_of(unresolved.missing)}, {}};
  }
  std::optional<state_files::StateFileError> store_error;
  if (auto* allowed = std::get_if<ConsentAllowed>(&*consent)) store_error = std::move(allowed->store_error);

  auto again = discovery_fetch_loop(ctx, g.inputs, std::move(unresolved.missing), g.state);
  auto second = co_await std::move(again);
  if (!second) co_return std::unexpected(std::move(second.error()));
  auto asking_again = consent_then_fetch(ctx, g.inputs, std::move(*second), g.state);
  auto final_fetch = co_await std::move(asking_again);
  if (!final_fetch) co_return std::unexpected(std::move(final_fetch.error()));
  if (auto* viewer = std::get_if<GeneratedViewer>(&*final_fetch))
    co_return OfflineResult{std::move(*viewer), std::move(store_error)};
  co_return OfflineResult{GoProxied{}, std::move(store_error)};
}

// One proxied run: a fresh proxy (fresh credential, 127.0.0.1 with a port the system chooses, the job's
// host policy as it is now, the budget left), the generator behind it, and the proxy stopped before its
// read-back is looked at.
struct ProxiedRun {
  std::expected<GenerateOutcome, OpenError> outcome;
  HostSet recorded_hosts;
  bool budget_exceeded = false;
  std::uint64_t bytes_relayed = 0;
};

runtime::Task<std::expected<ProxiedRun, OpenError>> proxied_run(Generation& g, std::uint64_t budget) {
  const OpenContext& ctx = g.ctx;
  if (!ctx.proxy_runs.runtime) co_return std::unexpected(open_error::ProxyRunFailed{});
  proxy::ProxyOptions options =
      proxy::proxied_run_options(budget, *ctx.network.host_policy, ctx.network.net_log);
  options.settings = ctx.proxy_runs.settings;
  options.resolver = ctx.network.fetcher.client().options().resolver;
  auto started = proxy::start_egress_proxy(*ctx.proxy_runs.runtime, std::move(options));
  if (!started) co_return std::unexpected(open_error::ProxyRunFailed{});
  proxy::EgressProxy& running = *started;  // released (and so aborted) with this frame if it is dropped

  auto token = proxy_run_token(running.credential().password, running.port());
  if (!token) {
    co_await running.stop();
    co_return std::unexpected(open_error::ProxyToken{});
  }
  auto generating = generate_or_report_missing(
      ctx, g.inputs, sidecar::SidecarMode::proxy(std::move(token->first), token->second));
  auto outcome = co_await std::move(generating);

  // The shutdown signal, then every connection aborted and joined: the read-back is final.
  co_await running.stop();
  co_return ProxiedRun{std::move(outcome), running.recorded_hosts(), running.budget_exceeded(),
                       running.bytes_relayed()};
}

// The generator fetches for itself through the egress proxy: at most two runs sharing one byte budget,
// with one consent question between them. `TaxonomyIncomplete` goes on to the partial fallback.
struct ProxyPhaseEnd {
  std::variant<GeneratedViewer, open_error::TaxonomyIncomplete> end;
  std::optional<state_files::StateFileError> store_error;  // of the question between the runs
};

inline constexpr int kProxiedRuns = 2;

runtime::Task<std::expected<ProxyPhaseEnd, OpenError>> proxy_phase(Generation& g) {
  const OpenContext& ctx = g.ctx;
  std::uint64_t remaining = ctx.proxy_runs.budget;
  std::optional<state_files::StateFileError> store_error;
  for (int run = 1;; ++run) {
    if (ctx.on_progress) ctx.on_progress(OpenPhase::Download);
    auto running = proxied_run(g, remaining);
    auto done = co_await std::move(running);
    if (!done) co_return std::unexpected(std::move(done.error()));
    const std::uint64_t before = remaining;
    remaining = done->bytes_relayed >= remaining ? 0 : remaining - done->bytes_relayed;

    if (done->budget_exceeded) {
      if (!done->outcome && done->outcome.error().kind() == OpenError::Kind::Cancelled)
        co_return std::unexpected(open_error::Cancelled{});
      co_return std::unexpected(open_error::FetchLimit{});
    }
    if (!done->outcome) co_return std::unexpected(std::move(done->outcome.error()));
    if (auto* viewer = std::get_if<GeneratedViewer>(&*done->outcome))
      co_return ProxyPhaseEnd{std::move(*viewer), std::move(store_error)};

    auto& missing = std::get<GenerateMissing>(*done->outcome).missing;
    if (run == kProxiedRuns || done->recorded_hosts.empty())
      co_return ProxyPhaseEnd{open_error::TaxonomyIncomplete{job_inputs_from_slice(missing)}, {}};
    if (before <= done->bytes_relayed) co_return std::unexpected(open_error::FetchLimit{});

    // The one question between the runs; its answers reach the next proxy through the job's policy.
    auto consenting = obtain_consent(ctx, contracts::ConsentPurpose::Taxonomy, done->recorded_hosts);
    auto consent = co_await std::move(consenting);
    if (!consent) co_return std::unexpected(std::move(consent.error()));
    if (std::holds_alternative<ConsentGoOnWithout>(*consent))
      co_return std::unexpected(open_error::ConsentRefused{std::move(done->recorded_hosts)});
    if (auto* allowed = std::get_if<ConsentAllowed>(&*consent)) store_error = std::move(allowed->store_error);
  }
}

}  // namespace

runtime::Task<std::expected<GenerationResult, OpenError>> generate_viewer(
    const OpenContext& ctx, const job_input::PreparedInput& input, std::string report_path) {
  if (ctx.on_progress) ctx.on_progress(OpenPhase::Taxonomy);

  auto preparing = prepare_taxonomy(ctx, input, report_path);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  Generation g{ctx,
               generator_inputs(input, std::move(report_path), ctx.taxonomy_store->fetched_dir(),
                                std::move(prepared->packages)),
               std::move(prepared->sets),
               {}};

  auto offline_run = offline_phase(g);
  auto offline = co_await std::move(offline_run);
  if (!offline) co_return std::unexpected(std::move(offline.error()));
  if (auto* viewer = std::get_if<GeneratedViewer>(&offline->end))
    co_return complete(g, std::move(*viewer), std::move(offline->store_error));
  if (auto* fallback = std::get_if<GoFallback>(&offline->end)) {
    auto falling_back = partial_fallback(g, std::move(fallback->saved), std::move(fallback->missing));
    co_return co_await std::move(falling_back);
  }

  auto proxying = proxy_phase(g);
  auto proxied = co_await std::move(proxying);
  if (!proxied) co_return std::unexpected(std::move(proxied.error()));
  // The offline question's storing error, or else the one of the question between the runs.
  auto store_error = offline->store_error ? std::move(offline->store_error) : std::move(proxied->store_error);
  if (auto* viewer = std::get_if<GeneratedViewer>(&proxied->end))
    co_return complete(g, std::move(*viewer), std::move(store_error));
  // Only a refusal at the offline question fills the generation hosts, and that road never reaches the
  // proxy; so here the fallback ends with the saved error, without running the generator.
  auto& incomplete = std::get<open_error::TaxonomyIncomplete>(proxied->end);
  UrlSet urls(incomplete.missing.urls.begin(), incomplete.missing.urls.end());
  auto falling_back = partial_fallback(g, OpenError(std::move(incomplete)), std::move(urls));
  co_return co_await std::move(falling_back);
}

}  // namespace qen::open_report
