#pragma once
// Replacing a viewer file by its rewritten form: every reference whose URL has a local copy points at that
// copy, relative to the file's directory. The file is replaced whole or not at all.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/references.h"

namespace qen::assets {

// The suffix of the sibling the new text is written to before it is renamed over the file.
inline constexpr std::string_view kRewriteSuffix = ".qen-rewrite";

// "../" once per directory level of `file` below `viewer_dir` (lexically; "" for a file in the viewer
// directory itself and for one that is not below it).
std::string depth_prefix(const std::filesystem::path& file, const std::filesystem::path& viewer_dir);

// What became of a file. Callers need not look: nothing here is an error of the job.
enum class RewriteOutcome : std::uint8_t {
  NoEdits,        // no reference has a local copy: the file was not touched
  EditsDoNotFit,  // the edits overlap or leave the text: the file was not touched
  WriteFailed,    // the sibling could not be written, flushed or renamed: the file is as it was
  Rewritten,
};

// Rewrites the file at `path`, whose content is `text` with the references `references`. The new text goes
// to the sibling named by `kRewriteSuffix`, which is flushed to disk and renamed over the file; on any
// failure the sibling is removed and the file keeps its content. Blocking: run it on the blocking pool.
RewriteOutcome rewrite_asset_file(const std::filesystem::path& path, std::string_view text,
                                  const std::vector<ResolvedReference>& references,
                                  const std::filesystem::path& viewer_dir, const AssetMap& assets);

}  // namespace qen::assets
