#pragma once
// Two small rules of the open-report job: the title a report is shown under, and the token a proxied
// generator run is given.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qen::open_report {

// The title trimmed of white space (Unicode White_Space) when that leaves any text; else the file name of
// the report path, with invalid UTF-8 replaced by U+FFFD; else the empty text.
std::string choose_report_title(const std::optional<std::string>& title,
                                const std::filesystem::path& report_path);

// The proxy credential's password and the proxy's port, when the password is not empty and holds only
// ASCII letters, digits, "-" and "_"; nothing otherwise (the proxied run then fails with `ProxyToken`).
std::optional<std::pair<std::string, std::uint16_t>> proxy_run_token(std::string_view password,
                                                                     std::uint16_t port);

}  // namespace qen::open_report
