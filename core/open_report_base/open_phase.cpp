/*
 * Translates a job's progress phases into the UI steps that show them, with a fallback for a value
 * that names no phase.
 */
#include "core/open_report_base/open_phase.h"

namespace qen::open_report {

contracts::JobStep open_phase_step(OpenPhase phase) {
  switch (phase) {
    case OpenPhase::Started:
    case OpenPhase::Inspected:
      return contracts::JobStep::Check;
    case OpenPhase::Taxonomy:
      return contracts::JobStep::Taxonomy;
    case OpenPhase::Viewer:
      return contracts::JobStep::Viewer;
    case OpenPhase::Download:
      return contracts::JobStep::TaxonomyDownload;
  }
  // Only a value outside the enumerators gets here; it shows as the first step.
  return contracts::JobStep::Check;
}

}  // namespace qen::open_report
