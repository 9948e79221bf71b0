#include "core/open_report/open_report_job.h"
#include "crypto/sha256.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/assets/localise.h"
#include "core/job_input/job_dir.h"
#include "core/job_input/job_input.h"
#include "core/job_input/job_paths.h"
#include "core/open_report/bookkeeping.h"
#include "core/open_report/consent.h"
#include "core/open_report/viewer_finish.h"
#include "core/open_report/viewer_generation.h"
#include "core/viewer_cache/viewer_cache.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"

namespace qen::open_report {

namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<OpenOutcome, OpenError>;

void report_progress(const OpenContext& ctx, OpenPhase phase) {
  if (ctx.on_progress) ctx.on_progress(phase);
}

// The report the user picks among several, with the job's clock paused for exactly the wait.
runtime::Task<std::expected<std::string, OpenError>> choose_report(const OpenContext& ctx,
                                                                   std::vector<std::string> reports) {
  if (reports.size() == 1) co_return std::move(reports.front());
  if (!ctx.choice_port) co_return std::unexpected(open_error::ChoiceUnanswered{});
  std::optional<std::expected<std::optional<std::string>, runtime::Cancelled>> answer;
  {
    queue::ClockPause pause = queue::pause_job_clock(ctx.clock);
    auto asking = ctx.choice_port->request_report_choice(reports);
    answer.emplace(co_await runtime::race_cancel(ctx.cancel, std::move(asking)));
  }
  if (!*answer || ctx.cancel.is_cancelled()) co_return std::unexpected(open_error::Cancelled{});
  if (!**answer) co_return std::unexpected(open_error::ChoiceUnanswered{});
  std::string chosen = std::move(***answer);
  if (std::find(reports.begin(), reports.end(), chosen) == reports.end()) {
    co_return std::unexpected(open_error::ChoiceNotOffered{});
  }
  co_return chosen;
}

// The asset step's consent question: purpose asset, refused hosts are simply done without.
runtime::Task<std::expected<std::optional<state_files::StateFileError>, OpenError>> ask_asset_hosts(
    const OpenContext& ctx, std::set<std::string> hosts) {
  auto asking = obtain_consent(ctx, contracts::ConsentPurpose::Asset, HostSet(hosts.begin(), hosts.end()));
  auto outcome = co_await std::move(asking);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (auto* allowed = std::get_if<ConsentAllowed>(&*outcome)) co_return std::move(allowed->store_error);
  co_return std::nullopt;
}

// Finishing or reopening on the blocking pool. When the job goes before it takes the result, the entry's
// open count taken for its viewer is given back (`ViewerHandoff`).
struct HandoffGuard {
  std::shared_ptr<ViewerHandoff> handoff;
  ~HandoffGuard() {
    if (handoff) handoff->abandon();
  }
};

template <class F>
runtime::Task<std::expected<FinishedViewer, OpenError>> hand_viewer_over(const OpenContext& ctx, F work) {
  HandoffGuard guard{std::make_shared<ViewerHandoff>(ctx.open_entries)};
  auto on_pool = [handoff = guard.handoff, work = std::move(work)]() mutable { return work(*handoff); };
  auto done = co_await runtime::run_blocking(ctx.cancel, std::move(on_pool));
  if (!done) co_return std::unexpected(blocking_stop_error(done.error()));
  if (*done) std::exchange(guard.handoff, nullptr)->taken();
  co_return std::move(*done);
}

// The input (copied and checked in the job directory), the report in it (inspected, chosen) and its
// identity (the content hash and, for a package, the package hash). The prepared input (and with it the
// job directory) goes to `input`.
runtime::Task<std::expected<JobIdentity, OpenError>> identify_report(
    const OpenContext& ctx, std::optional<job_input::PreparedInput>& input) {
  job_input::JobDir job_dir = job_input::new_job_dir(ctx.jobs_root());
  report_progress(ctx, OpenPhase::Started);

  // The input: the job directory travels with the work, so a job dropped meanwhile still has it removed.
  const archive::ArchiveLimits limits = ctx.archive_limits ? *ctx.archive_limits : archive::ArchiveLimits{};
  auto prepare = [source = ctx.report_path, dir = std::move(job_dir), limits]() mutable {
    return job_input::prepare_job_input(source, std::move(dir), limits);
  };
  auto prepared = co_await runtime::run_blocking(ctx.cancel, std::move(prepare));
  if (!prepared) co_return std::unexpected(blocking_stop_error(prepared.error()));
  if (!*prepared) co_return std::unexpected(open_error::InvalidInput{std::move(prepared->error())});
  input.emplace(std::move(**prepared));
  const fs::path job_path = input->job_dir.path();

  // Inspect.
  auto document = job_input::job_path_string(input->document);
  if (!document) co_return std::unexpected(job_path_error(document.error()));
  const contracts::InspectResultKind kind = input_kind(*input);
  contracts::InspectParams inspect_params{kind, *document};
  auto inspecting = offline_sidecar_call(ctx, job_path, std::move(inspect_params));
  auto inspected = co_await std::move(inspecting);
  if (!inspected) co_return std::unexpected(std::move(inspected.error()));
  std::vector<std::string> reports;
  for (auto& report : inspected->reports) reports.push_back(std::move(report.path));
  if (reports.empty()) co_return std::unexpected(open_error::NotAReport{});
  report_progress(ctx, OpenPhase::Inspected);

  // The report choice.
  auto choosing = choose_report(ctx, std::move(reports));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));

  // The content hash.
  auto hash = [path = input->document] { return crypto::sha256_file(path); };
  auto hashed = co_await runtime::run_blocking(ctx.cancel, std::move(hash));
  if (!hashed) co_return std::unexpected(blocking_stop_error(hashed.error()));
  if (!*hashed) co_return std::unexpected(open_error::Io{hashed->error(), {}});

  JobIdentity identity;
  identity.kind = kind;
  identity.base = viewer_cache::CacheKeyBase{crypto::to_hex(**hashed), std::move(*chosen), ctx.app_version};

  // The package hash.
  if (kind == contracts::InspectResultKind::Package) {
    contracts::HashParams hash_params{*document};
    auto asking = offline_sidecar_call(ctx, job_path, std::move(hash_params));
    auto package = co_await std::move(asking);
    if (!package) co_return std::unexpected(std::move(package.error()));
    identity.package_hash = std::move(package->report_package_hash).into_string();
  }
  co_return identity;
}

// A cache hit: the viewer the cache holds, or nothing when its directory has gone.
runtime::Task<std::expected<std::optional<OpenOutcome>, OpenError>> reopen(
    const OpenContext& ctx, const JobIdentity& identity, viewer_cache::CachedViewer cached) {
  std::string title = choose_report_title(cached.title, ctx.report_path);
  const json::UtcTime now = ctx.now();
  stores::RecentEntry record = build_opened_report(identity, ctx.report_path, title, now);
  auto work = [shelf = viewer_shelf_of(ctx), cached = std::move(cached), record = std::move(record),
               now](ViewerHandoff& handoff) mutable {
    return reopen_cached_viewer(shelf, cached, std::move(record), now, &handoff);
  };
  auto reopening = hand_viewer_over(ctx, std::move(work));
  auto reopened = co_await std::move(reopening);
  if (!reopened) {
    if (reopened.error().kind() == OpenError::Kind::CachedViewerGone) co_return std::nullopt;
    co_return std::unexpected(std::move(reopened.error()));
  }
  co_return build_open_outcome(std::move(*reopened), std::move(title), identity);
}

// A cache miss: generation, the asset step and the store. The prepared input goes into the store's work,
// which moves the viewer out of the job directory; the directory is removed once that work has ended.
runtime::Task<Outcome> generate_and_store(const OpenContext& ctx,
                                          std::optional<job_input::PreparedInput>& input,
                                          const JobIdentity& identity) {
  auto generating = generate_viewer(ctx, *input, identity.base.report_path);
  auto generated = co_await std::move(generating);
  if (!generated) co_return std::unexpected(std::move(generated.error()));

  auto ask = [&ctx](std::set<std::string> hosts) { return ask_asset_hosts(ctx, std::move(hosts)); };
  auto localising = assets::localise_assets(generated->viewer.viewer_dir, generated->viewer.viewer_files,
                                            ctx.network, ctx.cancel, std::move(ask));
  auto localised = co_await std::move(localising);
  if (!localised) co_return std::unexpected(std::move(localised.error()));
  if (ctx.cancel.is_cancelled()) co_return std::unexpected(open_error::Cancelled{});

  std::string title = choose_report_title(generated->viewer.title, ctx.report_path);
  viewer_cache::CacheKey key{identity.base, generated->sets};
  const json::UtcTime now = ctx.now();
  stores::RecentEntry record = build_opened_report(identity, ctx.report_path, title, now);
  auto work = [shelf = viewer_shelf_of(ctx), input = std::exchange(input, std::nullopt),
               viewer_dir = generated->viewer.viewer_dir, key = std::move(key),
               completeness = generated->completeness, record = std::move(record),
               now](ViewerHandoff& handoff) mutable {
    auto finished =
        finish_generated_viewer(shelf, viewer_dir, key, completeness, std::move(record), now, &handoff);
    // The job directory goes here, on the pool, after the viewer has left it.
    { auto done = std::move(input); }
    return finished;
  };
  auto finishing = hand_viewer_over(ctx, std::move(work));
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(std::move(finished.error()));

  GenerationExtras extras;
  // Of the two failures to store "always" answers, the one of the generation is kept.
  extras.always_allow_error = generated->always_allow_error ? std::move(generated->always_allow_error)
                                                            : std::move(localised->store_error);
  extras.skipped_assets = localised->skipped_count;
  extras.unavailable_hosts = std::move(generated->missing_hosts);
  extras.completeness = generated->completeness;
  co_return build_open_outcome(std::move(*finished), std::move(title), identity, std::move(extras));
}

// Removes the job directory on the pool and waits for it, so that a job that returns has left nothing.
// (A job dropped at a wait leaves the removal to the directory's own release.)
runtime::Task<void> release_job_dir(std::optional<job_input::PreparedInput>& input) {
  if (!input) co_return;
  auto remove = [input = std::exchange(input, std::nullopt)]() mutable { auto done = std::move(input); };
  co_await runtime::run_blocking(std::move(remove));
}

// The job's steps; the prepared input stays in `input` for the caller to release.
runtime::Task<Outcome> open_report_in(const OpenContext& ctx,
                                      std::optional<job_input::PreparedInput>& input) {
  auto identifying = identify_report(ctx, input);
  auto identified = co_await std::move(identifying);
  if (!identified) co_return std::unexpected(std::move(identified.error()));
  const JobIdentity identity = std::move(*identified);

  // The cache lookup.
  auto lookup = [cache = ctx.viewer_cache, base = identity.base, sets = ctx.set_zip_hashes] {
    return viewer_cache::viewer_cache_lookup(*cache, base, sets);
  };
  auto looked_up = co_await runtime::run_blocking(ctx.cancel, std::move(lookup));
  if (!looked_up) co_return std::unexpected(blocking_stop_error(looked_up.error()));
  if (!*looked_up) co_return std::unexpected(open_error::CacheFailed{std::move(looked_up->error())});

  std::optional<Outcome> outcome;
  if (auto& cached = **looked_up) {
    auto reopening = reopen(ctx, identity, std::move(*cached));
    auto reopened = co_await std::move(reopening);
    if (!reopened) {
      outcome.emplace(std::unexpected(std::move(reopened.error())));
    } else if (*reopened) {
      outcome.emplace(std::move(**reopened));
    }
    // Otherwise the cached viewer's directory has gone: generate it again.
  }
  if (!outcome) {
    auto storing = generate_and_store(ctx, input, identity);
    outcome.emplace(co_await std::move(storing));
  }
  co_return std::move(*outcome);
}

}  // namespace

runtime::Task<Outcome> run_open_report(const OpenContext& ctx) {
  std::optional<job_input::PreparedInput> input;
  auto running = open_report_in(ctx, input);
  auto outcome = co_await std::move(running);
  auto releasing = release_job_dir(input);
  co_await std::move(releasing);
  co_return outcome;
}

}  // namespace qen::open_report
