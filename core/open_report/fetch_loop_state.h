#pragma once
// The bookkeeping of the discovery fetch loop, kept for a whole job's viewer generation so its limits hold
// across every entry into the loop: the file and byte budget, the passes, what was fetched, attempted,
// recorded missing or failed to resolve, and the hosts the job gave up on.
//
// All sets and maps are ordered by the bytes of their texts. The state has no lock: the steps of one job
// use it one after another.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/records/sidecar_messages.h"
#include "core/open_report_base/open_error.h"
#include "egress/fetcher/fetch_limits.h"

namespace qen::open_report {

// Distinct URLs a job may attempt; the next one is `FetchLimit`.
inline constexpr std::size_t kAttemptedUrlLimit = 100;
// Passes of the fetch loop per job.
inline constexpr std::uint64_t kFetchPassLimit = 15;
// Files a fetch-limit consent adds to the budget.
inline constexpr std::uint32_t kConsentFileStep = 1000;

using FetchedFiles = std::map<std::string, std::filesystem::path, std::less<>>;
using UrlSet = std::set<std::string, std::less<>>;
using HostSet = std::set<std::string>;  // the form the job's errors carry hosts in

struct FetchLoopState {
  // 30 s per fetch, no job byte limit, 1000 files (its counter counts accepted responses), 50 MiB each.
  fetcher::FetchBudget budget = fetcher::FetchBudget::discovery();
  std::uint64_t passes = 0;  // passes started so far; a pass starts only while passes < 15
  FetchedFiles fetched;      // URL -> the file it was stored in
  UrlSet attempted;          // URLs counted against the limit of 100
  UrlSet missing;            // refused or bad host, 404, 410, address refused or absent
  UrlSet lookup_failed;      // the host name lookup failed
  HostSet generation_hosts;  // hosts refused at viewer generation's consent question (filled there)
  bool answered = false;     // some fetch got an HTTP response (a success or a status error)
};

bool fetch_was_attempted(const FetchLoopState& state, std::string_view url);
bool is_already_fetched(const FetchLoopState& state, std::string_view url);
// A second record for the same URL replaces the first.
void record_fetched_resource(FetchLoopState& state, std::string url, std::filesystem::path file);
void mark_resource_missing(FetchLoopState& state, std::string url);
// Inserts the URL first; then `FetchLimit` when more than 100 URLs were attempted. A URL counts once.
std::expected<void, OpenError> mark_fetch_attempted(FetchLoopState& state, std::string url);
// Copies, in list order, of the resources whose URL is neither fetched nor attempted.
std::vector<contracts::MissingResource> collect_entries(
    const FetchLoopState& state, const std::vector<contracts::MissingResource>& resources);

// Deletes every file the map names, ignoring errors. Blocking.
void remove_fetched_files(const FetchedFiles& files);
// Takes the fetched map out of the state (leaving it empty) and deletes its files. Blocking.
void delete_fetched_files(FetchLoopState& state);

// The file a resource is stored in: <cache dir>/<cache path>. The cache path must be relative, made of
// ordinary names only (no "..", ".", root or empty parts), and must stay inside the cache directory also
// through links: the nearest existing ancestor and, once the missing parent directories are created, the
// parent itself must lie inside the cache directory's canonical form. Otherwise `UnsafeCachePath`; an I/O
// failure on the way is `DiskFull` or `Io`. Blocking.
std::expected<std::filesystem::path, OpenError> resolve_cache_path(const std::filesystem::path& cache_dir,
                                                                   std::string_view cache_path);

// True when the URL parses and its host name (as the host checks normalise it) is a generation host.
bool url_host_in_set(const FetchLoopState& state, std::string_view url);
void extend_refused_hosts(FetchLoopState& state, const HostSet& hosts);

// The count, the hosts (as the URLs serialise them; a URL that does not parse or has no host gives none)
// and the URLs of a missing list.
MissingSummary job_inputs_from_slice(const std::vector<contracts::MissingResource>& resources);

}  // namespace qen::open_report
