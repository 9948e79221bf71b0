/*
 * Builds the two records of an opened report from its identity: the recent-list entry and the
 * job's result. Both are plain assembly without I/O or failure results.
 */
#include "core/open_report/open_outcome.h"

#include <utility>

namespace qen::open_report {

stores::RecentEntry build_opened_report(const JobIdentity& identity, const std::filesystem::path& report_path,
                                        std::string title, json::UtcTime opened_at) {
  const bool package = identity.kind == contracts::InspectResultKind::Package;
  stores::RecentEntry entry;
  entry.path = report_path.string();
  entry.title = std::move(title);
  entry.opened_at = opened_at;
  entry.identity.report_hash = identity.base.content_sha256;
  // For a document, the chosen report and package hash keep the entry's defaults; the content hash
  // is set for both kinds.
  if (package) entry.identity.chosen_report = identity.base.report_path;
  if (package) entry.package_hash = identity.package_hash;
  return entry;
}

// With the default `extras`, as for a reopened viewer, the outcome reads as complete, with zero
// skipped assets and no unavailable hosts.
OpenOutcome build_open_outcome(FinishedViewer viewer, std::string title, const JobIdentity& identity,
                               GenerationExtras extras) {
  OpenOutcome outcome;
  outcome.viewer = std::move(viewer);
  outcome.always_allow_error = std::move(extras.always_allow_error);
  outcome.skipped_assets = extras.skipped_assets;
  outcome.title = std::move(title);
  outcome.report_package_hash = identity.package_hash;
  outcome.unavailable_hosts = std::move(extras.unavailable_hosts);
  outcome.completeness = extras.completeness;
  return outcome;
}

}  // namespace qen::open_report
