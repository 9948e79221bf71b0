#pragma once
// What the asset table generator checks in a built page: the text of each inline script (the characters
// between its start tag and its end tag) and whether any element carries an inline event handler. A
// page that the main page's policy would not run as built is refused at build time.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qen::app_context::tools {

struct PageScan {
  std::vector<std::string> inline_scripts;  // executable scripts without src, in document order
};

// The inline scripts of `html`; an inline event handler ("onclick=...") is an error naming the attribute
// and its element.
std::expected<PageScan, std::string> scan_page(std::string_view html);

}  // namespace qen::app_context::tools
