#pragma once
// What an open-report job knows about the report once it has hashed it (its identity), the record of the
// opening that goes into "recent.json", and what a successful job returns to the desktop.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "contracts/json/rfc3339.h"
#include "contracts/records/sidecar_messages.h"
#include "core/open_report/fetch_loop_state.h"
#include "core/open_report/viewer_finish.h"
#include "core/viewer_cache/entry.h"
#include "state_files/json_state_file.h"
#include "stores/recent_list.h"

namespace qen::open_report {

// The report's identity: what the cache key and the recent list are built from.
struct JobIdentity {
  contracts::InspectResultKind kind = contracts::InspectResultKind::Package;
  // The input's SHA-256, the chosen report as the inspect reply listed it, the application version.
  viewer_cache::CacheKeyBase base;
  // The generator's report package hash (16 characters); none for a document.
  std::optional<std::string> package_hash;
};

// The opening as "recent.json" records it: the report path the user opened, `title`, `opened_at`, and the
// identity (the chosen report only for a package) with the package hash.
stores::RecentEntry build_opened_report(const JobIdentity& identity, const std::filesystem::path& report_path,
                                        std::string title, json::UtcTime opened_at);

// What a successful job returns.
struct OpenOutcome {
  FinishedViewer viewer;  // the stored or reopened viewer
  // Storing the hosts the user chose to always allow failed; the job still succeeded.
  std::optional<state_files::StateFileError> always_allow_error;
  std::uint64_t skipped_assets = 0;  // external assets that were not localised
  std::string title;
  std::optional<std::string> report_package_hash;
  // Hosts whose files a partial viewer does without; empty for a complete or a cached viewer.
  HostSet unavailable_hosts;
  viewer_cache::Completeness completeness = viewer_cache::Completeness::Complete;
};

// What the generation and the asset step add to a freshly generated viewer's outcome. A reopened viewer
// has none of it.
struct GenerationExtras {
  std::optional<state_files::StateFileError> always_allow_error;
  std::uint64_t skipped_assets = 0;
  HostSet unavailable_hosts;
  viewer_cache::Completeness completeness = viewer_cache::Completeness::Complete;
};

OpenOutcome build_open_outcome(FinishedViewer viewer, std::string title, const JobIdentity& identity,
                               GenerationExtras extras = {});

}  // namespace qen::open_report
