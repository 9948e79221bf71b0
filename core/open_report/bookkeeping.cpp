/*
 * Picks the title a report is shown under and checks whether a proxy password can serve as a run
 * token. The two functions are independent and keep no state.
 */
#include "core/open_report/bookkeeping.h"

#include <algorithm>

#include "contracts/json/utf8.h"
#include "text/ascii.h"

namespace qen::open_report {

std::string choose_report_title(const std::optional<std::string>& title,
                                const std::filesystem::path& report_path) {
  if (title) {
    const std::string_view trimmed = json::trim_unicode_white_space(*title);
    // A title of only white space falls through to the file name: "  " with "/r/out.html" gives
    // "out.html".
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return json::utf8_lossy(report_path.filename().native());
}

std::optional<std::pair<std::string, std::uint16_t>> proxy_run_token(std::string_view password,
                                                                     std::uint16_t port) {
  const auto usable = [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_'; };
  // The empty test is needed because `all_of` is true for an empty range. "a_b-1" passes and "a b"
  // does not; the port is passed on unchecked.
  if (password.empty() || !std::all_of(password.begin(), password.end(), usable)) return std::nullopt;
  return std::pair<std::string, std::uint16_t>(std::string(password), port);
}

}  // namespace qen::open_report
