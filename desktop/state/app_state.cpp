/*
 * Builds the shared application state step by step and turns the first failing step into a
 * StartupError that keeps its cause. Directories come first because the taxonomy store and the
 * JSON files live below them; the HTTP client, the store and the parsed version are then moved
 * into one AppState behind a shared pointer. After start-up, publishing a manifest also updates an
 * atomic switch, which crash reporting reads through a pointer into that same state.
 */
#include "desktop/state/app_state.h"

#include <utility>

#include "contracts/core/build_info.h"
#include "platform/os/files.h"
#include "ui/context/app_context.h"

namespace qen::desktop {

namespace fs = std::filesystem;

// The private constructor takes only a kind and an I/O code, so the fetch error is filled in
// afterwards; io_error() stays empty for this kind and the cause is read from fetch_error().
StartupError StartupError::fetcher(fetcher::FetchError e) {
  StartupError s(Kind::Fetcher, {});
  s.fetch_ = std::move(e);
  return s;
}

StartupError StartupError::taxonomies(taxonomy::TaxonomyStoreError e) {
  StartupError s(Kind::Taxonomies, {});
  s.taxonomy_ = std::move(e);
  return s;
}

std::string_view StartupError::text() const {
  switch (kind_) {
    case Kind::Directories:
      return "could not create the app directories";
    case Kind::Fetcher:
      return "could not create the HTTP client";
    case Kind::Version:
      return "the app version is not a valid version";
    case Kind::Taxonomies:
      return "could not open the taxonomy store";
  }
  // Reached only by a value outside the enum. With no default label in the switch, compilers can
  // warn when a new Kind lacks its text.
  return "could not build the app state";
}

std::string_view StartupError::debug_name() const {
  switch (kind_) {
    case Kind::Directories:
      return "Directories";
    case Kind::Fetcher:
      return "Fetcher";
    case Kind::Version:
      return "Version";
    case Kind::Taxonomies:
      return "Taxonomies";
  }
  return "Unknown";
}

// Takes a fresh snapshot on each call, so a changed update state counts from the next question the
// queue asks.
bool UpdateStartGate::update_required() const { return updates::is_update_required(states_->snapshot()); }

// Members initialise in declaration order, and the later ones read earlier members instead of the
// parameters, which have been moved from by then. data_dirs, first_party_fetcher, origin and
// update_state must therefore stay declared above viewer_cache, manifest_service, job_queue and
// settings; moving one below its reader would hand out an unconstructed object.
AppState::AppState(DataDirs dirs, egress::NetLog log, fetcher::Fetcher fetcher,
                   std::optional<fetcher::FirstPartyOrigin> release_origin, PipelineParts parts,
                   std::shared_ptr<updates::UpdateStateChannel> updates, manifest::ManifestTrust trust,
                   runtime::Runtime& runtime, manifest::AppVersion version, fs::path notices)
    : data_dirs(std::move(dirs)),
      net_log(std::move(log)),
      first_party_fetcher(std::move(fetcher)),
      origin(std::move(release_origin)),
      pipeline(std::move(parts)),
      update_state(std::move(updates)),
      viewer_cache(data_dirs.viewer_cache_dir(), kViewerCacheByteLimit),
      manifest_service(std::move(trust), manifest::manifest_store_new(data_dirs.manifest_dir()),
                       fetcher::FirstPartyFetcher{origin, first_party_fetcher}),
      job_queue(runtime, std::make_shared<UpdateStartGate>(update_state)),
      app_version(version),
      settings(state_files::json_file_new(data_dirs.data_file("settings.json"))),
      notices_file(std::move(notices)),
      release_origin_present(origin.has_value()) {}

// Version "1.2.0" gives the product name followed by "-viewer/1.2.0". The text goes in as passed,
// without a check that it parses as a version.
std::string first_party_user_agent(std::string_view version) {
  return std::string(build_info::kProductName) + "-viewer/" + std::string(version);
}

std::expected<fetcher::Fetcher, fetcher::FetchError> build_http_client(egress::NetLog log, std::string_view version,
                                                                       std::optional<egress::Resolver> resolver,
                                                                       std::optional<fs::path> ca_file) {
  fetcher::HttpClientOptions options;
  options.user_agent = first_party_user_agent(version);
  // Without a resolver the option keeps its own default, whereas ca_file is handed over even when
  // it holds nothing.
  if (resolver) options.resolver = std::move(*resolver);
  options.ca_file = std::move(ca_file);
  return fetcher::build_http_client(std::move(log), std::move(options));
}

// Belongs to start-up, before any job can use the store: it deletes by name prefix alone, so a
// later call would also remove the partial file of a download still running.
std::expected<taxonomy::TaxonomyStore, taxonomy::TaxonomyStoreError> init_taxonomy_store(
    const fs::path& taxonomies_dir) {
  taxonomy::TaxonomyStore store(taxonomies_dir);
  // Has to come before the listing, which fails if the zips directory does not exist.
  if (auto made = taxonomy::init_taxonomy_store(store); !made) return std::unexpected(made.error());
  // A full disk gets its own error value, so callers can tell it from other I/O failures.
  auto fail = [](const std::error_code& ec) {
    return std::unexpected(os::is_disk_full_error(ec) ? taxonomy::TaxonomyStoreError::disk_full()
                                                      : taxonomy::TaxonomyStoreError::io(ec));
  };
  std::error_code ec;
  fs::directory_iterator it(store.zips_dir(), ec), end;
  if (ec) return fail(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(ec);
    const std::string name = it->path().filename().string();
    if (!name.starts_with(os::kDownloadTempPrefix)) continue;
    std::error_code removed;
    fs::remove(it->path(), removed);
    if (removed && removed != std::errc::no_such_file_or_directory) return fail(removed);
  }
  // An increment that fails can also end the iterator, and the loop then stops without reaching
  // its own check. Testing here keeps a half-finished sweep from passing as success.
  if (ec) return fail(ec);
  return store;
}

std::expected<std::shared_ptr<AppState>, StartupError> build_app_state(AppStateInputs in) {
  auto dirs = create_data_dirs(in.roaming, in.local);
  if (!dirs) return std::unexpected(StartupError::directories(dirs.error()));
  egress::NetLog log = egress::new_net_log();
  // Settled once, so the user agent and the version parsed below come from the same text.
  const std::string version_text =
      in.version_text.empty() ? std::string(app_context::kAppVersion) : in.version_text;
  auto fetcher = build_http_client(log, version_text, std::move(in.resolver), std::move(in.ca_file));
  if (!fetcher) return std::unexpected(StartupError::fetcher(fetcher.error()));
  auto store = init_taxonomy_store(dirs->taxonomies_dir());
  if (!store) return std::unexpected(StartupError::taxonomies(store.error()));

  // dirs is still whole here and must stay so until the file paths are taken; it is moved only in
  // the final call. log is copied at each use because the client, these parts and the state all
  // receive one.
  PipelineParts parts{in.sidecar.program,
                      in.sidecar.base_arguments,
                      std::move(*store),
                      state_files::json_file_new(dirs->data_file("recent.json")),
                      state_files::json_file_new(dirs->data_file("allowed-hosts.json")),
                      in.sidecar.branding_dir,
                      log,
                      archive::ArchiveLimits{20000, 2147483648ull, 100}};
  auto updates = std::make_shared<updates::UpdateStateChannel>();
  // Parsed after the directories, client and store are made, so an invalid version fails the start
  // but leaves the created directories on disk.
  const auto version = manifest::app_version_from_str(version_text);
  if (!version) return std::unexpected(StartupError::version());
  // in.runtime is dereferenced without a check, so the caller must have set it even though its
  // default is null.
  return std::make_shared<AppState>(std::move(*dirs), log, std::move(*fetcher), std::move(in.origin),
                                    std::move(parts), std::move(updates), std::move(in.trust), *in.runtime,
                                    *version, in.sidecar.notices_file);
}

// The switch is read back from the manifest just published, so publishing has to come first. The
// two steps are separate: for a moment a reader can see the new manifest with the old switch.
void publish_manifest_in_force(AppState& state, manifest::ManifestInForce record) {
  manifest::publish_manifest(state.manifest_in_force, std::move(record));
  state.crash_reports_enabled.store(state.manifest_in_force.crash_reports_enabled(), std::memory_order_release);
}

// The aliasing shared_ptr points at the atomic but shares ownership of the whole AppState. The
// reporter therefore sees later switch changes and keeps the state alive; storing the result
// inside the state would form a cycle that is not freed.
report::CrashReporting crash_reporting(const std::shared_ptr<AppState>& state) {
  return report::CrashReporting{state->app_version.text(), state->data_dirs.reports_dir(),
                                std::shared_ptr<const std::atomic<bool>>(state, &state->crash_reports_enabled)};
}

}  // namespace qen::desktop
