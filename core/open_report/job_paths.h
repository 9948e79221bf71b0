#pragma once
// The job directory's paths in the form the generator is given them (text, which must be UTF-8), and the
// viewer that a generate run leaves in the job's "out" directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/open_report/open_error.h"

namespace qen::open_report {

// The path as text; `Io` (invalid data, "a job path is not UTF-8") when it is not valid UTF-8.
std::expected<std::string, OpenError> job_path_string(const std::filesystem::path& path);
// The texts of the paths in the same order, or the error of the first path that is not UTF-8.
std::expected<std::vector<std::string>, OpenError> collect_job_paths(
    const std::vector<std::filesystem::path>& paths);

// The generator's output directory: <job>/out.
inline std::filesystem::path job_out_dir(const std::filesystem::path& job_dir) { return job_dir / "out"; }

// A viewer the generator built: its directory (<job>/out), its files (relative to that directory, as the
// generator listed them) and its optional title. It holds no list of missing resources.
struct GeneratedViewer {
  std::filesystem::path viewer_dir;
  std::vector<std::string> viewer_files;
  std::optional<std::string> title;
  bool operator==(const GeneratedViewer&) const = default;
};

GeneratedViewer job_out_dir_with(const std::filesystem::path& job_dir, std::vector<std::string> viewer_files,
                                 std::optional<std::string> title);

}  // namespace qen::open_report
