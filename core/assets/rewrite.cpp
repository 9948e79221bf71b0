#include "core/assets/rewrite.h"

#include "platform/os/files.h"

namespace qen::assets {

namespace fs = std::filesystem;

namespace {

// The lexically normal form without a trailing separator ("/v/" -> "/v").
fs::path normal_dir(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

std::string depth_prefix(const fs::path& file, const fs::path& viewer_dir) {
  const fs::path relative = normal_dir(file.parent_path()).lexically_relative(normal_dir(viewer_dir));
  std::string prefix;
  for (const fs::path& part : relative) {
    if (part == "..") return {};  // not below the viewer directory
    if (part.empty() || part == ".") continue;
    prefix += "../";
  }
  return prefix;
}

RewriteOutcome rewrite_asset_file(const fs::path& path, std::string_view text,
                                  const std::vector<ResolvedReference>& references,
                                  const fs::path& viewer_dir, const AssetMap& assets) {
  const std::string prefix = depth_prefix(path, viewer_dir);
  std::vector<ReferenceEdit> edits;
  for (const ResolvedReference& r : references) {
    if (auto edit = local_asset_reference(r, assets, prefix)) edits.push_back(std::move(*edit));
  }
  if (edits.empty()) return RewriteOutcome::NoEdits;
  const std::optional<std::string> rewritten = apply_edits(text, std::move(edits));
  if (!rewritten) return RewriteOutcome::EditsDoNotFit;

  auto sibling = os::TempSibling::create_named(path, kRewriteSuffix);
  if (!sibling) {
    // Whatever stands under the sibling's name (a stale file, a link) goes; a directory stays.
    fs::path name = path;
    name += kRewriteSuffix;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(name, ec))) fs::remove(name, ec);
    return RewriteOutcome::WriteFailed;
  }
  // A failed write or commit leaves the sibling to its destructor, which removes it.
  if (!sibling->write_all(*rewritten) || !sibling->commit()) return RewriteOutcome::WriteFailed;
  return RewriteOutcome::Rewritten;
}

}  // namespace qen::assets
