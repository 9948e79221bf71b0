#pragma once
// Which files of a generated viewer are scanned for external assets, how one file is read with its
// references, the local file name of a downloaded asset, and the record of assets left out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/references.h"
#include "url/url.h"

namespace qen::assets {

// At most this many style sheets are taken from a viewer directory.
inline constexpr std::size_t kMaxViewerStyleSheets = 500;

// The local file name of an asset: the first 32 lowercase hex digits of the SHA-256 of the URL's
// serialisation without fragment, ".", and the extension of the URL's last path segment when it is one of
// the known asset extensions, else "bin" for a resource and "css" for a style sheet.
std::string local_asset_name(const url::Url& url, bool resource);

enum class ScanKind : std::uint8_t {
  ViewerDocument,  // scanned as HTML
  StyleSheet,      // scanned as CSS
};

// One file to scan. A style sheet downloaded by the job carries the URL it came from, against which its
// relative references resolve; files of the viewer directory carry none.
struct ScanEntry {
  std::filesystem::path path;
  ScanKind kind = ScanKind::ViewerDocument;
  std::optional<url::Url> url;
};

// A scanned file: its text and its references, in the order found (HTML: the style blocks' references
// block by block, then the style-sheet links).
struct ScannedFile {
  ScanEntry entry;
  std::string text;
  std::vector<ResolvedReference> references;
};

// The viewer files named by the generator (in its order) as viewer documents, then the style sheets of the
// viewer directory. A name that would leave the viewer directory (absolute, or with a ".." component) is
// left out. Blocking.
std::vector<ScanEntry> files_to_scan(const std::filesystem::path& viewer_dir,
                                     const std::vector<std::string>& viewer_files);

// Adds the ".css" files (any letter case) below `dir` to `list`, depth first in listing order, never
// through a symbolic link, and stops once `list` holds kMaxViewerStyleSheets files. A directory that
// cannot be listed is passed over. Blocking.
void find_css_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& list);

// The references of a text scanned as `kind`: for a style sheet, its whole text resolved against `base`;
// for a viewer document, the references of its style blocks (no base) and then its style-sheet links.
std::vector<ResolvedReference> find_references(std::string_view text, ScanKind kind, const url::Url* base);

// The file's text and references; nothing when it is not a regular file (a link is not followed), cannot
// be read, or is not valid UTF-8. Blocking.
std::optional<ScannedFile> read_asset_file(const ScanEntry& entry);

// The assets of one job that were not localised.
struct AssetBookkeeping {
  std::set<std::string, std::less<>> skipped;
  std::uint64_t skipped_count = 0;  // every skip, also of a URL skipped before
};

void record_skipped_asset(AssetBookkeeping& bookkeeping, std::string_view url);

}  // namespace qen::assets
