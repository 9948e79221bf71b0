#pragma once
// The job's input once it is copied into the job directory and, for an archive, normalised: what the
// steps after the input step work on.

#include <filesystem>

#include "contracts/generated/sidecar_messages.h"

namespace qen::open_report {

struct PreparedInput {
  // The job directory (jobs/<32 hex digits>). The job keeps the guard that removes it; this is its path.
  std::filesystem::path job_dir;
  // "package" for an archive, "document" otherwise.
  contracts::InspectResultKind kind = contracts::InspectResultKind::Document;
  // <job>/package.zip for a package, the copied input for a document.
  std::filesystem::path prepared_path;
};

}  // namespace qen::open_report
