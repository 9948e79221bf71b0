/*
 * Downloads the remote assets that a viewer's files refer to and rewrites those files to use the
 * local copies. Work goes in rounds: the first scans the viewer's own files, and each later one
 * scans the style sheets downloaded in the round before. Within a round all files are read first,
 * then consent is asked once for their hosts, and only then are references fetched and files
 * rewritten one by one. One AssetRun carries the budget, the fetched and skipped URLs and the stop
 * flag through all rounds. A failed download costs only its reference, while cancellation ends the
 * whole step with an error.
 */
#include "core/assets/localise.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/assets/collection.h"
#include "core/assets/rewrite.h"
#include "egress/fetcher/fetcher.h"
#include "egress/host_check.h"
#include "egress/host_policy.h"
#include "egress/net_log.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"

namespace qen::assets {

namespace fs = std::filesystem;
using open_report::OpenError;

namespace {

// The state of one job's step. Fetches run one after another on the job's task, so plain fields do.
struct AssetRun {
  // One budget serves every fetch of all rounds; it is not renewed per file or round.
  fetcher::FetchBudget budget = fetcher::FetchBudget::assets();
  std::optional<state_files::StateFileError> store_error;
  std::uint64_t fetched_count = 0;
  AssetMap fetched;
  AssetBookkeeping skipped;
  bool stopped = false;  // the job's byte budget is used up: no further fetch or question

  // Skipped URLs count towards kAssetUrlLimit just as fetched ones do.
  std::uint64_t handled() const { return fetched_count + skipped.skipped_count; }
};

OpenError cancelled() { return OpenError(open_report::open_error::Cancelled{}); }

// The references of a file that this round handles, in text order. The last round leaves style sheets
// alone: what they would import could not be scanned any more.
std::vector<const ResolvedReference*> considered_references(const ScannedFile& file, bool last_round) {
  // The pointers refer into file.references, so the file must stay alive and unmoved while the
  // list is in use.
  std::vector<const ResolvedReference*> out;
  for (const ResolvedReference& r : file.references) {
    if (!last_round || r.resource) out.push_back(&r);
  }
  // The stable sort keeps references that start at the same byte in the order the scan gave them.
  std::stable_sort(out.begin(), out.end(), [](const ResolvedReference* a, const ResolvedReference* b) {
    return a->start < b->start;
  });
  return out;
}

// The hosts of the round's references that need the user's consent.
std::set<std::string> round_hosts_needing_consent(const std::vector<ScannedFile>& files, bool last_round,
                                                  const egress::HostPolicy& policy) {
  std::set<std::string> hosts;
  std::set<std::string_view> seen;
  for (const ScannedFile& file : files) {
    for (const ResolvedReference* r : considered_references(file, last_round)) {
      // A URL that occurs in several files is parsed and classified once. The views in the set
      // borrow from the scanned files, which outlive it.
      if (!seen.insert(r->url).second) continue;
      auto url = url::parse(r->url);
      if (!url) continue;
      auto host = egress::check_url_host(*url);
      if (host && egress::classify_host(policy, *host) == egress::HostClass::NeedsConsent)
        hosts.insert(*host);
    }
  }
  return hosts;
}

// Only an exhausted byte or file budget makes further fetches pointless. Any other error,
// including other budget kinds, concerns just the one URL.
bool stops_the_step(const fetcher::FetchError& e) {
  if (e.kind() != fetcher::FetchError::Kind::Budget) return false;
  const auto kind = e.budget_kind();
  return kind == fetcher::BudgetKind::JobBytes || kind == fetcher::BudgetKind::Files;
}

}  // namespace

// The network is taken by reference, so it must outlive the task; the paths and file names are
// owned by the coroutine and survive its suspensions.
runtime::Task<std::expected<AssetStepResult, OpenError>> localise_assets(
    fs::path viewer_dir, std::vector<std::string> viewer_files, const open_report::JobNetwork& network,
    runtime::CancellationToken cancel, AssetConsent consent) {
  // Static because the policy reference is used across suspensions; it stands in when the job
  // brings no policy.
  static const egress::HostPolicy no_hosts;
  const egress::HostPolicy& policy = network.host_policy ? *network.host_policy : no_hosts;
  const fs::path assets_dir = viewer_dir / "assets";
  AssetRun run;
  bool assets_dir_ready = false;

  auto collect = [viewer_dir, viewer_files] { return files_to_scan(viewer_dir, viewer_files); };
  auto first_sources = co_await runtime::run_blocking(cancel, std::move(collect));
  if (!first_sources) co_return std::unexpected(open_report::blocking_stop_error(first_sources.error()));
  std::vector<ScanEntry> sources = std::move(*first_sources);

  // A sheet fetched in round 0 is scanned in round 1, and a sheet it imports in round 2. The loop
  // ends early once a round downloads no sheet.
  for (int round = 0; round < kAssetRounds && !sources.empty(); ++round) {
    const bool last_round = round == kAssetRounds - 1;

    // 1. Scan every source; a file that cannot be read drops out of the round.
    std::vector<ScannedFile> files;
    for (ScanEntry& source : sources) {
      auto read = [entry = std::move(source)] { return read_asset_file(entry); };
      auto scanned = co_await runtime::run_blocking(cancel, std::move(read));
      if (!scanned) co_return std::unexpected(open_report::blocking_stop_error(scanned.error()));
      if (*scanned) files.push_back(std::move(**scanned));
    }

    // 2. One question for the round's hosts that need consent.
    if (!run.stopped && run.handled() < kAssetUrlLimit && consent) {
      // The question is dropped when nothing more could be fetched, so the user is not asked in
      // vain.
      std::set<std::string> hosts = round_hosts_needing_consent(files, last_round, policy);
      if (!hosts.empty()) {
        auto question = consent(std::move(hosts));
        auto answer = co_await std::move(question);
        // An outer error ends the step. An error inside a successful answer is only kept, the
        // first one winning, and the downloads go on.
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (*answer && !run.store_error) run.store_error = std::move(**answer);
      }
    }

    // 3. Each file: its references in text order, then its rewrite with what has been fetched so far.
    std::vector<ScanEntry> next_sources;
    for (ScannedFile& file : files) {
      for (const ResolvedReference* r : considered_references(file, last_round)) {
        // A URL recorded by an earlier file or round is neither fetched nor counted again.
        if (run.fetched.contains(r->url) || run.skipped.skipped.contains(r->url)) continue;
        // The loop carries on instead of breaking off, so the remaining URLs are recorded as
        // skipped and the file still gets its rewrite.
        if (run.stopped || run.handled() >= kAssetUrlLimit) {
          record_skipped_asset(run.skipped, r->url);
          continue;
        }
        auto url = url::parse(r->url);
        if (!url) {
          record_skipped_asset(run.skipped, r->url);
          continue;
        }
        auto host = egress::check_url_host(*url);
        // Hosts are classified again here, after the consent question, rather than reusing the
        // earlier classification.
        if (!host || !egress::admits(egress::classify_host(policy, *host))) {
          // A refused URL never reaches the fetcher, so its log entry is made here.
          egress::netlog_record_parsed(network.net_log, *url, egress::NetLogPurpose::Asset);
          record_skipped_asset(run.skipped, r->url);
          continue;
        }
        // The directory is made only when a first reference is admitted. If that fails, the flag
        // stays false and the next admitted reference tries again.
        if (!assets_dir_ready) {
          auto make = [dir = assets_dir] {
            std::error_code ec;
            fs::create_directories(dir, ec);
            return !ec;
          };
          auto made = co_await runtime::run_blocking(cancel, std::move(make));
          if (!made) co_return std::unexpected(open_report::blocking_stop_error(made.error()));
          assets_dir_ready = *made;
          if (!assets_dir_ready) {
            record_skipped_asset(run.skipped, r->url);
            continue;
          }
        }
        const std::string name = local_asset_name(*url, r->resource);
        const fs::path destination = assets_dir / name;
        auto fetch = fetcher::fetch_missing_resource(network.fetcher, policy, run.budget, *url, destination,
                                                     true, egress::NetLogPurpose::Asset);
        auto got = co_await runtime::race_cancel(cancel, std::move(fetch));
        // Two layers of failure: an empty outer result means the job was cancelled, an inner error
        // means only this download failed.
        if (!got) co_return std::unexpected(cancelled());
        if (!*got) {
          if (stops_the_step(got->error())) run.stopped = true;
          record_skipped_asset(run.skipped, r->url);
          continue;
        }
        run.fetched.emplace(r->url, name);
        ++run.fetched_count;
        // A downloaded style sheet is scanned in the next round, its relative references resolved against
        // the URL it was served from.
        if (!r->resource)
          next_sources.push_back({destination, ScanKind::StyleSheet, std::move((*got)->final_url)});
      }
      // The file can be moved now that no pointer into its references is needed. The map is copied
      // because the closure runs as a blocking task and owns what it reads; URLs that were skipped
      // are absent from it.
      auto rewrite = [file = std::move(file), viewer_dir, assets = run.fetched] {
        return rewrite_asset_file(file.entry.path, file.text, file.references, viewer_dir, assets);
      };
      auto rewritten = co_await runtime::run_blocking(cancel, std::move(rewrite));
      if (!rewritten) co_return std::unexpected(open_report::blocking_stop_error(rewritten.error()));
    }
    sources = std::move(next_sources);
  }

  // Skipped assets and a consent store error travel inside a successful result, so callers must
  // look at its fields to notice them.
  AssetStepResult result;
  result.fetched_count = run.fetched_count;
  result.skipped_count = run.skipped.skipped_count;
  result.store_error = std::move(run.store_error);
  result.fetched = std::move(run.fetched);
  result.skipped = std::move(run.skipped.skipped);
  co_return result;
}

}  // namespace qen::assets
