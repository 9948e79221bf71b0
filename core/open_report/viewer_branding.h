#pragma once
// What a freshly generated viewer gets before it is stored: the product's branding files, the viewer's
// configuration naming the branding style sheet, and the viewport tag of the viewer script closed so that
// it also parses in XHTML documents.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qen::open_report {

// The viewer's configuration file and its fixed content (41 bytes, no space, no line end).
inline constexpr std::string_view kViewerConfigName = "brindle.config.json";
inline constexpr std::string_view kViewerConfig = R"({"skin":{"stylesheetUrl":"branding.css"}})";
// The viewer script and the viewport tag it inserts: 68 bytes, closed to 69 bytes by a "/" before ">".
inline constexpr std::string_view kViewerScriptName = "brindle.js";
inline constexpr std::string_view kViewportTag =
    R"(<meta name="viewport" content="width=device-width, initial-scale=1">)";
inline constexpr std::string_view kClosedViewportTag =
    R"(<meta name="viewport" content="width=device-width, initial-scale=1"/>)";
static_assert(kViewerConfig.size() == 41 && kViewportTag.size() == 68 && kClosedViewportTag.size() == 69);

// `text` with every viewport tag, left to right without overlap, closed; nothing when it holds none.
std::optional<std::string> close_viewport_tags(std::string_view text);

// Brands the viewer in `viewer_dir`, in this order, stopping at the first failure (what was written
// before stays):
// 1. every regular file directly in `branding_dir` is copied into the viewer under its own name,
//    replacing a file of that name (sub-directories, links and other kinds of entries are passed over);
//    a missing branding directory is an error;
// 2. "brindle.config.json" is written with its fixed content, also over a branding file of that name;
// 3. "brindle.js" is read as UTF-8 (a missing one, a link, or text that is not UTF-8 is an error) and
//    written back only when it held the viewport tag.
// Every file is replaced by one rename of a flushed sibling, so a link the generator left at a file's
// name is replaced, never written through. Blocking.
std::expected<void, std::error_code> brand_viewer(const std::filesystem::path& branding_dir,
                                                  const std::filesystem::path& viewer_dir);

}  // namespace qen::open_report
