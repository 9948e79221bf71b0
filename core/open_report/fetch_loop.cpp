/*
 * Fetches missing taxonomy resources into the cache directory in passes and lets the generator
 * judge after each pass what is still missing. discovery_fetch_loop runs fetch_pass over the
 * current list, then the discover call, and once that list is empty generate_after_fetch, whose
 * own missing list can start another pass. Each resource goes through the attempted and fetched
 * records, the host policy and the destination check before a request is made. FetchLoopState
 * carries the results from pass to pass and between entries into the loop, so the steps must run
 * one after another.
 */
#include "core/open_report/fetch_loop.h"

#include <system_error>
#include <utility>

#include "egress/host_check.h"
#include "egress/host_policy.h"
#include "egress/net_log.h"
#include "platform/os/files.h"
#include "platform/runtime/runtime.h"
#include "url/url.h"

namespace qen::open_report {

namespace fs = std::filesystem;
using fetcher::FetchError;
using Kind = FetchError::Kind;

// The outer expected tells whether the job was cancelled, the inner one how the fetch itself
// ended.
runtime::Task<std::expected<FetchResult, runtime::Cancelled>> select_cancel_or_fetch(
    runtime::CancellationToken cancel, runtime::Task<FetchResult> fetch) {
  auto raced = co_await runtime::race_cancel(cancel, std::move(fetch));
  if (!raced || cancel.is_cancelled()) co_return std::unexpected(runtime::Cancelled{});
  co_return std::move(*raced);
}

namespace {

// The files of this job go when generation or discover fails (not when the job is cancelled: they stay for
// later jobs).
runtime::Task<void> discard_fetched(const OpenContext& ctx, FetchLoopState& state) {
  // The map is taken out of the state first, so the state no longer names files that are about to
  // go. The result of the deletion is ignored, so the caller still reports the failure that led
  // here.
  auto work = [files = std::exchange(state.fetched, {})] { remove_fetched_files(files); };
  (void)co_await runtime::run_blocking(ctx.cancel, std::move(work));
}

// Where a resource goes, and whether something is there already (a link is not followed).
struct Destination {
  fs::path path;
  bool occupied = false;
};

// Path checks, directory creation and the status call block, so they run on the blocking pool. The
// closure owns both paths and does not depend on this frame.
runtime::Task<std::expected<Destination, OpenError>> destination_of(const OpenContext& ctx,
                                                                    fs::path cache_dir,
                                                                    std::string cache_path) {
  auto work = [cache_dir = std::move(cache_dir),
               cache_path = std::move(cache_path)]() -> std::expected<Destination, OpenError> {
    auto path = resolve_cache_path(cache_dir, cache_path);
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    // Only a clear "not found" counts as free. A dangling link is occupied, and so is a path whose
    // status cannot be read.
    const bool occupied = fs::symlink_status(*path, ec).type() != fs::file_type::not_found;
    return Destination{std::move(*path), occupied};
  };
  auto resolved = co_await runtime::run_blocking(ctx.cancel, std::move(work));
  // This layer is about the blocking call not finishing; an unsafe path or I/O error from the work
  // itself comes through in the value returned below.
  if (!resolved) co_return std::unexpected(blocking_stop_error(resolved.error()));
  co_return std::move(*resolved);
}

// How one pass through the list ended.
enum class PassEnd : std::uint8_t { Done, FileLimit };

// The number of files fetched decides whether the loop asks the generator again or stops.
struct PassResult {
  PassEnd end = PassEnd::Done;
  std::uint64_t fetched = 0;
};

// Goes through the list once, fetching what the job may fetch. Hosts that need consent go to `waiting`.
runtime::Task<std::expected<PassResult, OpenError>> fetch_pass(
    const OpenContext& ctx, const GeneratorInputs& inputs,
    const std::vector<contracts::MissingResource>& list, FetchLoopState& state, HostSet& waiting) {
  const egress::NetLog& log = ctx.network.net_log;
  egress::HostPolicy& policy = *ctx.network.host_policy;
  PassResult pass;
  for (const auto& resource : list) {
    const std::string& url_text = resource.url;
    // An attempted URL is not tried again in this job, whether it comes from an earlier pass or
    // stands twice in the list.
    if (fetch_was_attempted(state, url_text)) continue;
    // A success is not marked as attempted when it is stored. If the generator lists the URL
    // again, fetching it once more would not help, so it is only marked. When that was the whole
    // list, the pass ends with 0 fetched and the loop stops.
    if (is_already_fetched(state, url_text)) {
      if (auto m = mark_fetch_attempted(state, url_text); !m) co_return std::unexpected(std::move(m.error()));
      continue;
    }
    auto url = url::parse(url_text);
    if (!url) {
      if (auto m = mark_fetch_attempted(state, url_text); !m) co_return std::unexpected(std::move(m.error()));
      continue;
    }
    auto host = egress::check_url_host(*url);
    if (!host) {
      egress::netlog_record_parsed(log, *url, egress::NetLogPurpose::Taxonomy);
      mark_resource_missing(state, url_text);
      if (auto m = mark_fetch_attempted(state, url_text); !m) co_return std::unexpected(std::move(m.error()));
      continue;
    }
    const egress::HostClass host_class = egress::classify_host(policy, *host);
    // Not marked as attempted, so a refused host uses up none of the 100 URLs and is classified
    // anew in each pass.
    if (host_class == egress::HostClass::Refused) {
      egress::build_net_log_entry(std::nullopt, egress::NetLogHost(*host), log,
                                  egress::NetLogDecision::Refused, egress::NetLogPurpose::Taxonomy);
      mark_resource_missing(state, url_text);
      continue;
    }
    if (host_class == egress::HostClass::NeedsConsent) {
      // The URL stays unattempted, so it can still be fetched in a later entry into the loop once
      // the user has allowed the host.
      waiting.insert(*host);
      continue;
    }

    auto placing = destination_of(ctx, inputs.cache_dir, resource.cache_path);
    auto destination = co_await std::move(placing);
    if (!destination) co_return std::unexpected(std::move(destination.error()));
    // An existing file is not overwritten, and it does not count as fetched, so it is not among
    // the files deleted after a failure.
    if (destination->occupied) {
      if (auto m = mark_fetch_attempted(state, url_text); !m) co_return std::unexpected(std::move(m.error()));
      continue;
    }

    auto fetching =
        fetcher::fetch_missing_resource(ctx.network.fetcher, policy, state.budget, *url, destination->path,
                                        false, egress::NetLogPurpose::Taxonomy);
    auto got = co_await select_cancel_or_fetch(ctx.cancel, std::move(fetching));
    if (!got) co_return std::unexpected(open_error::Cancelled{});
    // Any HTTP response sets this, a 404 or 500 included; a timeout or a failed lookup does not.
    if (*got || got->error().kind() == Kind::Status) state.answered = true;
    if (*got) {
      // The path is recorded at once, because discard_fetched deletes exactly the files this map
      // names.
      record_fetched_resource(state, url_text, std::move(destination->path));
      ++pass.fetched;
      continue;
    }

    const FetchError& error = got->error();
    // Cleared for outcomes that depend on the host policy, so that these URLs are not barred from
    // a later try.
    bool attempted = true;
    switch (error.kind()) {
      case Kind::NeedsConsent:
        // The fetch can itself end at a host that needs consent. The host the error names is the
        // one to ask about; the resource's own host stands in when it names none.
        waiting.insert(error.shell_host() ? error.shell_host()->value : *host);
        attempted = false;
        break;
      case Kind::Denied:
        mark_resource_missing(state, url_text);
        attempted = false;
        break;
      case Kind::Budget:
        // The current URL is neither fetched nor attempted at this point, so collect_entries keeps
        // it for the round after the consent. Other budget limits cannot be raised by the user and
        // end the job.
        if (error.budget_kind() == fetcher::BudgetKind::Files) {
          pass.end = PassEnd::FileLimit;
          co_return pass;  // the rest of the list is left for later
        }
        co_return std::unexpected(open_error::FetchLimit{});
      case Kind::Timeout:
        co_return std::unexpected(open_error::FetchLimit{});
      case Kind::Io:
        // A full disk would hit the next files too, so it ends the pass with an error. Other I/O
        // errors cost only this resource.
        if (auto io = error.io_error(); io && os::is_disk_full_error(*io))
          co_return std::unexpected(open_error::DiskFull{*io});
        break;
      case Kind::Host:
        mark_resource_missing(state, url_text);
        break;
      case Kind::Resolve: {
        // A name without addresses or with a refused one is recorded as missing, a failed lookup
        // separately. Other DNS errors leave only the attempted mark.
        const auto dns = error.dns_error()->kind();
        if (dns == egress::DnsError::Kind::NoAddresses || dns == egress::DnsError::Kind::Refused) {
          mark_resource_missing(state, url_text);
        } else if (dns == egress::DnsError::Kind::Lookup) {
          state.lookup_failed.insert(url_text);
        }
        break;
      }
      case Kind::Status:
        // Only 404 and 410 say that the resource does not exist. A 500, for example, is not
        // recorded as missing, though the URL is still not tried again.
        if (const auto code = error.status_code(); code == 404 || code == 410)
          mark_resource_missing(state, url_text);
        break;
      default:
        break;
    }
    if (attempted) {
      if (auto m = mark_fetch_attempted(state, url_text); !m) co_return std::unexpected(std::move(m.error()));
    }
  }
  co_return pass;
}

}  // namespace

runtime::Task<std::expected<GenerateOutcome, OpenError>> generate_after_fetch(const OpenContext& ctx,
                                                                              const GeneratorInputs& inputs,
                                                                              FetchLoopState& state) {
  auto run = generate_or_report_missing(ctx, inputs, sidecar::SidecarMode::offline());
  auto outcome = co_await std::move(run);
  // Resources reported as missing are a normal outcome, not an error, so the fetched files stay
  // for the next pass.
  if (!outcome && outcome.error().kind() != OpenError::Kind::Cancelled) co_await discard_fetched(ctx, state);
  co_return outcome;
}

runtime::Task<std::expected<FetchLoopOutcome, OpenError>> discovery_fetch_loop(
    const OpenContext& ctx, const GeneratorInputs& inputs, std::vector<contracts::MissingResource> missing,
    FetchLoopState& state) {
  // Gathers hosts over all passes of this entry; a later entry starts empty and finds the waiting
  // ones again from its own list.
  HostSet waiting;
  std::vector<contracts::MissingResource> current = std::move(missing);
  for (;;) {
    // The count lives in the state and so spans all entries: with 14 passes started a fifteenth
    // still runs, with 15 the loop stops before fetching.
    if (state.passes >= kFetchPassLimit) co_return FetchLoopStopped{std::move(current), std::move(waiting)};
    ++state.passes;
    if (ctx.on_progress) ctx.on_progress(OpenPhase::Download);

    HostSet pass_waiting;
    auto passing = fetch_pass(ctx, inputs, current, state, pass_waiting);
    auto pass = co_await std::move(passing);
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    waiting.insert(pass_waiting.begin(), pass_waiting.end());
    if (pass->end == PassEnd::FileLimit) {
      --state.passes;  // a pass cut short by the file limit does not count
      // Of five resources, two fetched and one attempted leave two in this list.
      co_return FetchLoopFileLimit{collect_entries(state, current), std::move(waiting)};
    }
    // Without a new file the discover call would see the same cache, so going on could not shorten
    // the list.
    if (pass->fetched == 0) co_return FetchLoopStopped{std::move(current), std::move(waiting)};

    auto discovering = run_sidecar_discover(ctx, inputs);
    auto discovered = co_await std::move(discovering);
    if (!discovered) {
      if (discovered.error().kind() != OpenError::Kind::Cancelled) co_await discard_fetched(ctx, state);
      co_return std::unexpected(std::move(discovered.error()));
    }
    current = std::move(*discovered);
    // Generation is tried only when discover reports nothing missing.
    if (!current.empty()) continue;

    auto generating = generate_after_fetch(ctx, inputs, state);
    auto generated = co_await std::move(generating);
    if (!generated) co_return std::unexpected(std::move(generated.error()));
    if (auto* viewer = std::get_if<GeneratedViewer>(&*generated))
      co_return FetchLoopOutcome(std::move(*viewer));
    // The generator can still miss something discover did not report; its list feeds the next
    // pass, under the same pass limit.
    current = std::move(std::get<GenerateMissing>(*generated).missing);
  }
}

}  // namespace qen::open_report
