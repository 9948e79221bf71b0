#pragma once
// Job paths as text for the generator, and what a generator run leaves in the job directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace qen::job_input {

enum class JobPathError {
  NotUtf8 = 1,  // "a job path is not UTF-8"; its condition is `std::errc::illegal_byte_sequence`
};
const std::error_category& job_path_category();
std::error_code make_error_code(JobPathError e);

// The path as text, or the `NotUtf8` I/O error when its bytes are not valid UTF-8.
std::expected<std::string, std::error_code> job_path_string(const std::filesystem::path& path);
// The texts of `paths` in order, or the error of the first one that is not valid UTF-8.
std::expected<std::vector<std::string>, std::error_code> collect_job_paths(
    std::span<const std::filesystem::path> paths);

// What one successful generator run leaves: the viewer directory (the job's "out"), the generator's
// viewer files and its report title.
struct GeneratedViewer {
  std::filesystem::path viewer_dir;
  std::vector<std::string> viewer_files;
  std::optional<std::string> title;
  friend bool operator==(const GeneratedViewer&, const GeneratedViewer&) = default;
};

GeneratedViewer job_out_dir_with(const std::filesystem::path& job_dir, std::vector<std::string> viewer_files,
                                 std::optional<std::string> title);

}  // namespace qen::job_input

template <>
struct std::is_error_code_enum<qen::job_input::JobPathError> : std::true_type {};
