/*
 * Pins the numeric value of five open phases and the job step `open_phase_step` gives for each;
 * values 0 and 1 share the Check step.
 */
#include "core/open_report_base/open_phase.h"

#include <gtest/gtest.h>

namespace qen::open_report {
namespace {

using contracts::JobStep;

TEST(OpenPhase, EachPhaseShowsItsStep) {
  struct Case {
    std::uint8_t value;
    OpenPhase phase;
    JobStep step;
  };
  const Case cases[] = {
      {0, OpenPhase::Started, JobStep::Check},
      {1, OpenPhase::Inspected, JobStep::Check},
      {2, OpenPhase::Taxonomy, JobStep::Taxonomy},
      {3, OpenPhase::Viewer, JobStep::Viewer},
      {4, OpenPhase::Download, JobStep::TaxonomyDownload},
  };
  for (const auto& c : cases) {
    // Without the cast a std::uint8_t would stream as a character, not as a number.
    SCOPED_TRACE(static_cast<int>(c.value));
    EXPECT_EQ(static_cast<std::uint8_t>(c.phase), c.value);
    EXPECT_EQ(open_phase_step(c.phase), c.step);
  }
}

}  // namespace
}  // namespace qen::open_report
