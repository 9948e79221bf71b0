/*
 * Turns a viewer directory into a list of files to scan, and a listed file into its text plus the
 * asset references found in it. files_to_scan builds the entries, read_asset_file loads one of
 * them, and find_references takes the CSS or the HTML route by the entry's kind. The functions
 * share no state: lists and the skip record belong to the caller. Listing and status errors go
 * through error codes, so an unreadable entry drops out and the rest carries on.
 */
#include "core/assets/collection.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "contracts/json/utf8.h"
#include "crypto/sha256.h"
#include "text/ascii.h"
#include "text/hex.h"

namespace qen::assets {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 14> kAssetExtensions{
    "woff2", "woff", "jpeg", "webp", "avif", "css", "ttf", "otf", "eot", "svg", "png", "jpg", "gif", "ico"};

// The extension of a URL's last path segment (a trailing "/" ignored), lowercased; nothing when the
// segment has no "." after its first character.
std::optional<std::string> path_extension(const url::Url& url) {
  if (url.has_opaque_path()) return std::nullopt;
  const auto& segments = url.path_segments();
  if (segments.empty()) return std::nullopt;
  std::string_view last = segments.back();
  if (last.empty() && segments.size() > 1) last = segments[segments.size() - 2];
  // Searching from index 1 but cutting at the last "." gives "css" for "a.min.css" and nothing for
  // ".css". A segment such as "a." gives an empty extension, which matches no known one.
  if (last.find('.', 1) == std::string_view::npos) return std::nullopt;
  return text::ascii_lower(last.substr(last.rfind('.') + 1));
}

// A generator-named file stays inside the viewer directory: relative, and no ".." component.
bool stays_inside(const fs::path& name) {
  // Joining a rooted name with "/" would replace the viewer directory instead of extending it, so
  // such names have to go before files_to_scan joins them.
  if (name.empty() || name.has_root_path()) return false;
  for (const fs::path& part : name) {
    if (part == "..") return false;
  }
  return true;
}

bool has_css_extension(const fs::path& p) { return text::ascii_lower(p.extension().string()) == ".css"; }

}  // namespace

std::string local_asset_name(const url::Url& url, bool resource) {
  // Hashing without the fragment lets "a.svg#x" and "a.svg#y" share one local file.
  const crypto::Sha256Digest digest = crypto::sha256(url.href_without_fragment());
  std::string name = text::lower_hex(std::span(digest).first(16));
  name.push_back('.');
  const std::optional<std::string> extension = path_extension(url);
  if (extension &&
      std::find(kAssetExtensions.begin(), kAssetExtensions.end(), *extension) != kAssetExtensions.end()) {
    name += *extension;
  } else {
    name += resource ? "bin" : "css";
  }
  return name;
}

std::vector<ScanEntry> files_to_scan(const fs::path& viewer_dir,
                                     const std::vector<std::string>& viewer_files) {
  std::vector<ScanEntry> out;
  for (const std::string& name : viewer_files) {
    if (!stays_inside(fs::path(name))) continue;
    out.push_back({viewer_dir / name, ScanKind::ViewerDocument, std::nullopt});
  }
  std::vector<fs::path> sheets;
  find_css_files(viewer_dir, sheets);
  for (fs::path& p : sheets) out.push_back({std::move(p), ScanKind::StyleSheet, std::nullopt});
  return out;
}

void find_css_files(const fs::path& dir, std::vector<fs::path>& list) {
  // Depth first with an explicit stack, so a deep tree costs heap rather than call stack.
  std::vector<fs::directory_iterator> open;
  std::error_code ec;
  fs::directory_iterator top(dir, ec);
  if (ec) return;
  open.push_back(std::move(top));
  while (!open.empty()) {
    fs::directory_iterator& it = open.back();
    if (it == fs::directory_iterator()) {
      open.pop_back();
      continue;
    }
    // The limit counts what `list` already held on entry, not just the files added by this call.
    if (list.size() >= kMaxViewerStyleSheets) return;
    // Copy the entry and advance before descending: push_back below may reallocate `open` and
    // leave `it` dangling, and the parent must already stand at its next entry when its child is
    // popped. The copy also stays usable when a failed increment pops the iterator.
    const fs::directory_entry entry = *it;
    it.increment(ec);
    if (ec) {
      open.pop_back();  // the rest of this directory cannot be listed
      ec.clear();
    }
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    // The status is that of the link itself, so a link back to a parent directory cannot make the
    // walk loop.
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      fs::directory_iterator child(entry.path(), ec);
      if (ec) {
        ec.clear();
        continue;
      }
      open.push_back(std::move(child));
    } else if (fs::is_regular_file(status) && has_css_extension(entry.path())) {
      list.push_back(entry.path());
    }
  }
}

std::optional<ScannedFile> read_asset_file(const ScanEntry& entry) {
  std::error_code ec;
  // On an error the returned status is not that of a regular file, so `ec` needs no check of its
  // own.
  if (!fs::is_regular_file(fs::symlink_status(entry.path, ec))) return std::nullopt;
  std::ifstream in(entry.path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !json::is_valid_utf8(text)) return std::nullopt;

  ScannedFile file{entry, std::move(text), {}};
  // `text` has been moved from by now, so the scan must read file.text.
  file.references = find_references(file.text, entry.kind, entry.url ? &*entry.url : nullptr);
  return file;
}

std::vector<ResolvedReference> find_references(std::string_view text, ScanKind kind, const url::Url* base) {
  if (kind == ScanKind::StyleSheet) return resolve_references(find_css_references(text), base, 0);
  std::vector<ResolvedReference> out;
  for (const TextSpan& block : find_style_blocks(text)) {
    // Spans found in the substring count from the block's start, so block.start goes along to
    // relate them to the whole document.
    auto found = resolve_references(find_css_references(text.substr(block.start, block.end - block.start)),
                                    nullptr, block.start);
    std::move(found.begin(), found.end(), std::back_inserter(out));
  }
  for (StylesheetLink& link : find_stylesheet_links(text)) {
    auto url = resolve_asset_reference(link.href, nullptr);
    if (!url) continue;
    out.push_back(
        {url->href_without_fragment(), url->fragment(), link.value.start, link.value.end, false, true});
  }
  return out;
}

void record_skipped_asset(AssetBookkeeping& bookkeeping, std::string_view url) {
  bookkeeping.skipped.emplace(url);
  ++bookkeeping.skipped_count;
}

}  // namespace qen::assets
