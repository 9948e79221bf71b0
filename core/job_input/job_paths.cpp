/*
 * Turns job paths into UTF-8 strings and bundles a run's results. `collect_job_paths` puts each
 * path through `job_path_string`, whose failure is a `std::error_code` in the category defined
 * here.
 */
#include "core/job_input/job_paths.h"

#include "contracts/json/utf8.h"
#include "core/job_input/job_dir.h"

namespace qen::job_input {

namespace {
// The message ignores the value because the enum has a single error. The default condition lets
// callers compare with `std::errc` without knowing this category.
class JobPathCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "job path"; }
  std::string message(int) const override { return "a job path is not UTF-8"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::illegal_byte_sequence;
  }
};
}  // namespace

const std::error_category& job_path_category() {
  // Error categories compare by address, so all codes must share this one instance.
  static const JobPathCategory category;
  return category;
}

std::error_code make_error_code(JobPathError e) { return {static_cast<int>(e), job_path_category()}; }

std::expected<std::string, std::error_code> job_path_string(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!json::is_valid_utf8(bytes)) return std::unexpected(make_error_code(JobPathError::NotUtf8));
  return bytes;
}

std::expected<std::vector<std::string>, std::error_code> collect_job_paths(
    std::span<const std::filesystem::path> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto text = job_path_string(p);
    // The first bad path discards the texts gathered so far.
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

GeneratedViewer job_out_dir_with(const std::filesystem::path& job_dir, std::vector<std::string> viewer_files,
                                 std::optional<std::string> title) {
  return GeneratedViewer{job_out_dir(job_dir), std::move(viewer_files), std::move(title)};
}

}  // namespace qen::job_input
