#pragma once
// One run of the generator's "generate" method for a job, and its discover call: a fresh sidecar process
// in the job's sandbox (offline, or behind the local egress proxy), asked to build the viewer into the
// job's "out" directory, the reply turned into what the pipeline acts on.
//
// - `generate_or_report_missing`: while resources may still be fetched (the fetch loop, the proxied runs):
//   a reply that lists missing resources is handed back so they can be fetched or consented to.
// - `generate_accepting_missing`: once the pipeline lives with what is missing: always offline, with
//   "acceptMissing", keeping whatever viewer results together with what is still missing.
//
// Each run reports the job's progress 3 ("viewer") at most once. Every run may be dropped at any await;
// dropping it stops its sidecar process. The context and the inputs must outlive the run.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contracts/records/sidecar_messages.h"
#include "core/job_input/job_input.h"
#include "core/job_input/job_paths.h"
#include "core/open_report_base/open_context.h"
#include "core/open_report_base/open_error.h"
#include "platform/runtime/task.h"
#include "sidecar/sandbox.h"

namespace qen::open_report {

// What a successful generate run leaves: <job>/out, its viewer files and title (the job's form of it).
using job_input::GeneratedViewer;

// What every generator run of a job is given.
struct GeneratorInputs {
  std::filesystem::path job_dir;  // the sandbox root and working directory; the viewer goes to <job>/out
  contracts::InspectResultKind kind = contracts::InspectResultKind::Document;
  std::filesystem::path prepared_path;
  std::string report_path;                               // the chosen report, as the inspect reply listed it
  std::filesystem::path cache_dir;                       // the taxonomy store's "fetched" directory
  std::vector<std::filesystem::path> taxonomy_packages;  // in the order the taxonomy step gave them
};

// The inputs of the prepared input `input` (the input step's result, which keeps owning the job directory):
// a package for an archive normalised into "package.zip", a document otherwise.
GeneratorInputs generator_inputs(const job_input::PreparedInput& input, std::string report_path,
                                 std::filesystem::path cache_dir,
                                 std::vector<std::filesystem::path> taxonomy_packages);

enum class AcceptMissing : bool { No = false, Yes = true };

// The generate request of a run: the paths as text ("acceptMissing" only when set), or the `Io` error of
// the first path that is not UTF-8.
std::expected<contracts::GenerateParams, OpenError> generate_params(const GeneratorInputs& inputs,
                                                                    AcceptMissing accept);

// One generate call: the reply unchanged, or `Io` (a path not UTF-8, before any launch), `Sidecar`
// (launch failure, error reply, broken exchange) or `Cancelled`. Progress 3 is reported when the
// generator first reports "buildingViewer", else after a reply with viewer files.
runtime::Task<std::expected<contracts::GenerateResult, OpenError>> run_sidecar_generate(
    const OpenContext& ctx, const GeneratorInputs& inputs, sidecar::SidecarMode mode, AcceptMissing accept);

// The generator still lacks these resources (never empty).
struct GenerateMissing {
  std::vector<contracts::MissingResource> missing;
  bool operator==(const GenerateMissing&) const = default;
};
using GenerateOutcome = std::variant<GenerateMissing, GeneratedViewer>;

// A reply listing missing resources is `GenerateMissing` (its viewer files are dropped); one with viewer
// files and nothing missing is the viewer; one with neither is `NoViewerFiles`.
runtime::Task<std::expected<GenerateOutcome, OpenError>> generate_or_report_missing(
    const OpenContext& ctx, const GeneratorInputs& inputs, sidecar::SidecarMode mode);

// A viewer built with "acceptMissing", and what it still lacks (possibly nothing).
struct AcceptedViewer {
  GeneratedViewer viewer;
  std::vector<contracts::MissingResource> missing;
  bool operator==(const AcceptedViewer&) const = default;
};

// Offline with "acceptMissing": nothing when the reply has no viewer files (not an error).
runtime::Task<std::expected<std::optional<AcceptedViewer>, OpenError>> generate_accepting_missing(
    const OpenContext& ctx, const GeneratorInputs& inputs);

// One offline discover call: the resources the generator still lacks.
runtime::Task<std::expected<std::vector<contracts::MissingResource>, OpenError>> run_sidecar_discover(
    const OpenContext& ctx, const GeneratorInputs& inputs);

}  // namespace qen::open_report
