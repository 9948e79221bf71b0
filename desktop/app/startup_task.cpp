#include "desktop/app/startup_task.h"

#include <iostream>

#include "core/manifest/endpoint.h"
#include "egress/fetcher/first_party_origin.h"
#include "desktop/app/setup.h"
#include "desktop/state/events.h"
#include "platform/runtime/runtime.h"

namespace qen::desktop {

std::expected<std::uint64_t, viewer_cache::ViewerCacheError> prune_unused_viewers_task(
    const std::shared_ptr<AppState>& state) {
  const json::UtcTime now = utc_now();
  auto open = viewer_cache::lock_open_entries(state->open_entries);
  return viewer_cache::viewer_cache_prune(state->viewer_cache, viewer_cache::default_max_age, now, open);
}

runtime::Task<void> startup_task(webview::App app, std::shared_ptr<AppState> state) {
  // 1. Cached viewers not opened for 30 days. A lost blocking task is not reported.
  try {
    auto prune = [state] { return prune_unused_viewers_task(state); };
    auto pruned = co_await runtime::run_blocking(std::move(prune));
    if (!pruned) std::cerr << "removing unused viewers failed: " << pruned.error().display() << "\n";
  } catch (const std::exception&) {
    // The blocking task ended without a result; the task is never cancelled, so this is not one.
  }

  // 2. When there is an update service: the staged-update decision (install, keep or discard), holding
  // the service's operation lock, with the install gate over the job queue, the open entries and OsOpens.

  // 3. The manifest from the release origin.
  // When there is an update service: `enforce_min_version` on the manifest put in force by the setup.
  if (state->release_origin_present) {
    auto fetched = co_await manifest::fetch_signed_manifest(state->manifest_service.fetcher());
    std::optional<manifest::ManifestCandidate> candidate;
    std::optional<fetcher::FetchError> fetch_error;
    if (fetched) {
      candidate = std::move(*fetched);
    } else {
      fetch_error = std::move(fetched.error());
    }
    // The refresh reads and writes the manifest store: file work, on the blocking pool.
    auto refresh = [state, candidate = std::move(candidate)]() mutable {
      return manifest::refresh_manifest(state->manifest_service, std::move(candidate), utc_now());
    };
    std::optional<std::expected<manifest::ManifestInForce, manifest::ManifestError>> refreshed;
    try {
      refreshed.emplace(co_await runtime::run_blocking(std::move(refresh)));
    } catch (const std::exception& e) {
      std::cerr << "manifest refresh failed: " << e.what() << "\n";
    }
    if (refreshed && *refreshed) {
      if (fetch_error) std::cerr << "manifest fetch failed, keeping the local copy: " << fetch_error->message() << "\n";
      (*refreshed)->fetch_error = fetch_error;
      publish_manifest_in_force(*state, std::move(**refreshed));
      // When there is an update service: `enforce_min_version` again, on the new manifest in force.
    } else if (refreshed) {
      std::cerr << "manifest refresh failed: " << (*refreshed).error().text() << "\n";
    }
  }

  // 4. The page may show other messages now.
  emit_messages_changed(app);

  // 5. The crash reports.
  try {
    auto tidy = [reporting = crash_reporting(state)] { report::tidy_crash_reports(reporting); };
    co_await runtime::run_blocking(std::move(tidy));
  } catch (const std::exception& e) {
    std::cerr << "crash report tidying stopped: " << e.what() << "\n";
  }

  // 6. When there is an update service: `check_update_feed`, on an offer `download_and_stage_update`,
  // then `emit_update_status`.
}

}  // namespace qen::desktop
