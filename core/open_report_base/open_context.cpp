/*
 * Supplies the default source of the job's UTC time and hands out the manifest's lists by
 * reference, with or without a manifest.
 */
#include "core/open_report_base/open_context.h"

#include <chrono>

namespace qen::open_report {

json::UtcTime system_utc_now() {
  return json::UtcTime::from(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

const std::vector<contracts::TaxonomySet>& OpenContext::taxonomy_sets() const {
  // Static, so the returned reference stays valid; both branches are const lvalues, so nothing is
  // copied.
  static const std::vector<contracts::TaxonomySet> none;
  return job_manifest ? job_manifest->taxonomy_sets : none;
}

const std::vector<contracts::AllowlistHost>& OpenContext::egress_allowlist() const {
  static const std::vector<contracts::AllowlistHost> none;
  return job_manifest ? job_manifest->egress.allowlist : none;
}

}  // namespace qen::open_report
