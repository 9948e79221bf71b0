/*
 * Checks job paths for UTF-8 before handing them on as text, and pairs a run's files and title
 * with the job's output directory.
 */
#include "core/open_report/job_paths.h"

#include "contracts/json/writer.h"

namespace qen::open_report {

std::expected<std::string, OpenError> job_path_string(const std::filesystem::path& path) {
  // Checks the native bytes, which are then returned unchanged.
  if (!json::is_valid_utf8(path.native()))
    return std::unexpected(
        open_error::Io{std::make_error_code(std::errc::illegal_byte_sequence), "a job path is not UTF-8"});
  return path.native();
}

std::expected<std::vector<std::string>, OpenError> collect_job_paths(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& p : paths) {
    auto text = job_path_string(p);
    // All or nothing: if the second of three paths fails, the first one's text is discarded.
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

GeneratedViewer job_out_dir_with(const std::filesystem::path& job_dir, std::vector<std::string> viewer_files,
                                 std::optional<std::string> title) {
  return GeneratedViewer{job_out_dir(job_dir), std::move(viewer_files), std::move(title)};
}

}  // namespace qen::open_report
