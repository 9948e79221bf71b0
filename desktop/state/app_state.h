#pragma once
// The application state: built once by the setup hook, then shared through a reference-counted handle
// by every command, background task and job. It owns the data roots, the network log, the first-party
// fetcher, what every job's context copies, the update state, the viewer cache, the manifest service,
// the job queue, the version, the settings store, the pending answers, the job and viewer registries,
// the open entries, the manifest in force and the crash-report switch. Nothing in it is replaced after
// construction except what its mutexes and atomics guard.
//
//   auto state = build_app_state(inputs);       // StartupError: "could not create the app directories", ...
//   app.manage<AppState>(std::move(*state));    // commands reach it from here on
//
// Locks: each guards its own field; the open entries are locked before the viewer cache's own mutex; the
// jobs mutex before the job queue's and the viewer registry's.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "archive/archive_limits.h"
#include "core/manifest/messages.h"
#include "egress/fetcher/first_party_origin.h"
#include "core/manifest/service.h"
#include "core/manifest/trust.h"
#include "core/queue/job_queue.h"
#include "core/viewer_cache/open_entries.h"
#include "core/viewer_cache/viewer_cache.h"
#include "desktop/state/data_dirs.h"
#include "desktop/state/job_registry.h"
#include "desktop/state/viewer_registry.h"
#include "egress/fetcher/fetch_error.h"
#include "egress/fetcher/fetcher.h"
#include "egress/net_log.h"
#include "report/crash_reports.h"
#include "sidecar/launch.h"
#include "state_files/json_state_file.h"
#include "taxonomy/taxonomy_store.h"
#include "updates/update_state.h"

namespace qen::runtime {
class Runtime;
}

namespace qen::desktop {

// The viewer cache holds at most this many bytes.
inline constexpr std::uint64_t kViewerCacheByteLimit = 1073741824;

// What every job's context copies from the application state.
struct PipelineParts {
  std::filesystem::path sidecar_program;
  std::vector<std::string> sidecar_arguments;
  taxonomy::TaxonomyStore taxonomy_store;
  std::unique_ptr<state_files::JsonStateFile> recent;         // "recent.json"
  std::unique_ptr<state_files::JsonStateFile> allowed_hosts;  // "allowed-hosts.json"
  std::filesystem::path branding_dir;
  egress::NetLog net_log;
  archive::ArchiveLimits archive_limits;
};

class StartupError {
 public:
  enum class Kind : std::uint8_t { Directories, Fetcher, Version, Taxonomies };
  static StartupError directories(std::error_code io) { return StartupError(Kind::Directories, io); }
  static StartupError fetcher(fetcher::FetchError e);
  static StartupError version() { return StartupError(Kind::Version, {}); }
  static StartupError taxonomies(taxonomy::TaxonomyStoreError e);

  Kind kind() const { return kind_; }
  const std::error_code& io_error() const { return io_; }  // Directories
  const std::optional<fetcher::FetchError>& fetch_error() const { return fetch_; }
  const std::optional<taxonomy::TaxonomyStoreError>& taxonomy_error() const { return taxonomy_; }
  // The fixed text of the variant, without its cause: "could not create the app directories", "could not
  // create the HTTP client", "the app version is not a valid version", "could not open the taxonomy store".
  std::string_view text() const;
  std::string_view debug_name() const;

 private:
  StartupError(Kind k, std::error_code io) : kind_(k), io_(io) {}
  Kind kind_;
  std::error_code io_;
  std::optional<fetcher::FetchError> fetch_;
  std::optional<taxonomy::TaxonomyStoreError> taxonomy_;
};

// The job queue's start gate over the update state: no new job while an update is required.
class UpdateStartGate : public queue::StartGate {
 public:
  explicit UpdateStartGate(std::shared_ptr<const updates::UpdateStateChannel> states) : states_(std::move(states)) {}
  bool update_required() const override;

 private:
  std::shared_ptr<const updates::UpdateStateChannel> states_;
};

struct AppState {
  // Field by field in the order `build_app_state` makes them.
  DataDirs data_dirs;
  egress::NetLog net_log;
  fetcher::Fetcher first_party_fetcher;
  std::optional<fetcher::FirstPartyOrigin> origin;
  PipelineParts pipeline;
  std::shared_ptr<updates::UpdateStateChannel> update_state;
  viewer_cache::ViewerCache viewer_cache;
  manifest::ManifestService manifest_service;
  queue::JobQueue job_queue;
  manifest::AppVersion app_version;
  std::unique_ptr<state_files::JsonStateFile> settings;  // "settings.json"
  std::filesystem::path notices_file;
  std::shared_ptr<ConsentAnswers> consent_answers = std::make_shared<ConsentAnswers>();
  std::shared_ptr<ChoiceAnswers> choice_answers = std::make_shared<ChoiceAnswers>();
  Jobs jobs;
  ViewerRegistry viewers;
  viewer_cache::OpenEntries open_entries;
  manifest::PublishedManifest manifest_in_force;  // none until the first publish
  bool release_origin_present = false;
  // True until a published manifest switches crash reports off; read without a lock.
  std::atomic<bool> crash_reports_enabled{true};

  AppState(DataDirs dirs, egress::NetLog log, fetcher::Fetcher fetcher,
           std::optional<fetcher::FirstPartyOrigin> release_origin, PipelineParts parts,
           std::shared_ptr<updates::UpdateStateChannel> updates, manifest::ManifestTrust trust,
           runtime::Runtime& runtime, manifest::AppVersion version, std::filesystem::path notices);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

struct AppStateInputs {
  std::filesystem::path roaming;
  std::filesystem::path local;
  manifest::ManifestTrust trust;
  sidecar::SidecarLaunch sidecar;
  std::optional<fetcher::FirstPartyOrigin> origin;
  runtime::Runtime* runtime = nullptr;
  // The first-party client's name resolution and trusted authorities: the product's by default (the
  // egress resolver, the system's authorities); tests let loopback through and add their CA.
  std::optional<egress::Resolver> resolver;
  std::optional<std::filesystem::path> ca_file;
  std::string version_text;  // empty: the program's version
};

// In this order, the first failure returning at once: the data directories, the network log, the
// first-party client, the taxonomy store, the state-file holders, the pipeline parts, the update state,
// the viewer cache, the manifest service, the job queue, the version, the settings holder, the rest.
std::expected<std::shared_ptr<AppState>, StartupError> build_app_state(AppStateInputs inputs);

// The first-party HTTP client and the network log it records into: the egress resolver, no redirects,
// no proxy, no time-outs of its own, and the user agent "Dorla Report-viewer/" + the version.
std::expected<fetcher::Fetcher, fetcher::FetchError> build_http_client(egress::NetLog log, std::string_view version,
                                                                       std::optional<egress::Resolver> resolver = {},
                                                                       std::optional<std::filesystem::path> ca_file = {});
std::string first_party_user_agent(std::string_view version);

// Creates the store's "zips" and "fetched" and deletes what interrupted package downloads left in "zips"
// (entries whose names begin with ".qen-download-"); an entry gone meanwhile is not an error.
std::expected<taxonomy::TaxonomyStore, taxonomy::TaxonomyStoreError> init_taxonomy_store(
    const std::filesystem::path& taxonomies_dir);

// Puts a refreshed manifest in force and takes the crash-report switch from it.
void publish_manifest_in_force(AppState& state, manifest::ManifestInForce record);

// What keeping a crash report needs of the state (its switch stays the state's, through the handle).
report::CrashReporting crash_reporting(const std::shared_ptr<AppState>& state);

}  // namespace qen::desktop
