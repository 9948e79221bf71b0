#pragma once
// The progress values of an open-report job, as its steps report them to the progress callback, and the
// step of the UI each one shows.

#include <cstdint>
#include <functional>

#include "contracts/records/ui_results.h"

namespace qen::open_report {

enum class OpenPhase : std::uint8_t {
  Started = 0,    // the job directory's name is chosen
  Inspected = 1,  // the input holds at least one report
  Taxonomy = 2,   // viewer generation begins with the taxonomy sets
  Viewer = 3,     // a generate run builds the viewer
  Download = 4,   // a fetch-loop pass or a proxied run fetches what is missing
};

// 0 and 1 "check", 2 "taxonomy", 3 "viewer", 4 "taxonomyDownload".
contracts::JobStep open_phase_step(OpenPhase phase);

// Called on the job's task, in the order the phases are reached.
using ProgressCallback = std::function<void(OpenPhase)>;

}  // namespace qen::open_report
