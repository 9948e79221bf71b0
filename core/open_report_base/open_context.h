#pragma once
// What every step of an open-report job is given: the job's context. The job's starter builds it once;
// the steps take it by const reference and never change it. Through it they reach the shared parts of the
// application (caches, stores, fetcher, network log), the manifest in force when the job started, the
// job's own host policy, the user through two ports, the progress callback, the job's token and its
// working-time clock.
//
// The shared parts are held by pointer: the application state that owns them outlives every job. A test
// of a single step may leave the parts that step does not use null.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_limits.h"
#include "contracts/core/patterns.h"
#include "contracts/json/rfc3339.h"
#include "contracts/records/manifest.h"
#include "contracts/records/ui_results.h"
#include "core/open_report_base/open_phase.h"
#include "core/queue/job_clock.h"
#include "core/viewer_cache/entry.h"
#include "core/viewer_cache/open_entries.h"
#include "core/viewer_cache/viewer_cache.h"
#include "egress/fetcher/fetcher.h"
#include "egress/host_policy.h"
#include "egress/net_log.h"
#include "egress/proxy/proxy_state.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/task.h"
#include "sidecar/launch.h"
#include "state_files/json_state_file.h"
#include "taxonomy/taxonomy_store.h"

namespace qen::runtime {
class Runtime;
}

namespace qen::open_report {

// The bytes the at most two proxied generator runs of one job may relay together (500 MiB).
inline constexpr std::uint64_t kProxyRunBudget = 524288000;

// Where and how the proxied generator runs of a job serve the sidecar: the runtime their proxies run on,
// their time limits and ports (the product's by default; tests point the ports at loopback servers) and
// the byte budget the runs of one job share. The proxies resolve names with the fetcher's resolver.
struct ProxyRunSettings {
  runtime::Runtime* runtime = nullptr;  // none: a proxied run cannot start (`ProxyRunFailed`)
  proxy::ProxySettings settings;
  std::uint64_t budget = kProxyRunBudget;
};

// A question about hosts the job's policy does not admit yet.
struct ConsentQuestion {
  std::vector<std::string> hosts;
  contracts::ConsentPurpose purpose = contracts::ConsentPurpose::Taxonomy;
  std::uint64_t files = 0;  // FetchLimit: the number of files fetched so far
};

// The user's answers about hosts. Each call is one wait of the job: the caller races it against the job's
// token and holds a `ClockPause` while it waits.
class ConsentPort {
 public:
  virtual ~ConsentPort() = default;
  // Puts the question to the user; nothing when the question ends without an answer.
  virtual runtime::Task<std::optional<egress::ConsentAnswer>> request_consent(ConsentQuestion question) = 0;
  // Applies `answer` to each host of `hosts` in order in `policy` (on the caller's task) and adds every
  // host that answer "always" makes always allowed to the allowed-hosts store; later hosts are still
  // handled after a store failure. The first store failure, if any.
  virtual runtime::Task<std::optional<state_files::StateFileError>> remember_always_hosts(
      egress::ConsentAnswer answer, std::vector<std::string> hosts, egress::HostPolicy& policy) = 0;
};

// The user's choice among the reports of a package; same rules as `ConsentPort`.
class ReportChoicePort {
 public:
  virtual ~ReportChoicePort() = default;
  // The chosen report path, or nothing when the choice ends without an answer.
  virtual runtime::Task<std::optional<std::string>> request_report_choice(
      std::vector<std::string> reports) = 0;
};

// The job's network: what a step that fetches reads. The fetcher and the network log are the
// application's shared handles; the host policy is the job's own (its steps run one after another).
struct JobNetwork {
  fetcher::Fetcher fetcher;
  egress::NetLog net_log;
  std::shared_ptr<egress::HostPolicy> host_policy;
};

// The current time as a UTC date and time, for the times the job records.
using UtcNow = std::function<json::UtcTime()>;
json::UtcTime system_utc_now();

struct OpenContext {
  // The job.
  contracts::UuidString job_id;
  std::filesystem::path report_path;  // the file the user opened, unchanged
  std::string app_version;            // for the viewer-cache key

  // The job's user, progress and control.
  std::shared_ptr<ReportChoicePort> choice_port;
  std::shared_ptr<ConsentPort> consent_port;
  ProgressCallback on_progress;
  runtime::CancellationToken cancel;  // checked and raced by every step
  queue::JobClock clock;              // paused while the user is asked
  UtcNow now = system_utc_now;

  // Where the job works and what it runs.
  std::filesystem::path local_data_root;  // holds "jobs" and "taxonomies"
  const archive::ArchiveLimits* archive_limits = nullptr;
  sidecar::SidecarLaunch sidecar;  // program, base arguments and the branding directory

  // The shared stores. The recent list and the always-allowed hosts are the state files that the
  // stores work on (stores/recent_list.h: "recent.json", stores/allowed_hosts_store.h:
  // "allowed-hosts.json").
  viewer_cache::ViewerCache* viewer_cache = nullptr;
  viewer_cache::OpenEntries* open_entries = nullptr;
  const state_files::JsonStateFile* recent_store = nullptr;
  const state_files::JsonStateFile* allowed_hosts_store = nullptr;
  const taxonomy::TaxonomyStore* taxonomy_store = nullptr;

  // The manifest in force when the job started; later manifests do not reach a running job.
  std::shared_ptr<const contracts::Manifest> job_manifest;
  // Set id -> the `sha256` texts of the set's packages in the manifest's order, for every taxonomy set of
  // `job_manifest`: the request sets of `viewer_cache_lookup`.
  viewer_cache::KeySets set_zip_hashes;

  // The network.
  JobNetwork network;
  ProxyRunSettings proxy_runs;

  std::filesystem::path jobs_root() const { return local_data_root / "jobs"; }
  // The taxonomy-set catalogue and the egress allowlist of `job_manifest` (empty without one).
  const std::vector<contracts::TaxonomySet>& taxonomy_sets() const;
  const std::vector<contracts::AllowlistHost>& egress_allowlist() const;
};

}  // namespace qen::open_report
