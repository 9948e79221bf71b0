// The embedded asset tables against the folders they were made from: every file is found with its exact
// bytes, nothing else is, a stream that does not decompress counts as missing, and the policy hashes
// are the digests of the bytes that are served.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/ui/context/fixture_table.h"
#include "ui/context/asset_table.h"

namespace qen::app_context {
namespace {

using testing::csp_sha256;
using testing::folder_files;

void expect_table_matches_folder(const AssetTable& table, const std::filesystem::path& root) {
  const auto files = folder_files(root);
  EXPECT_EQ(table.files.rows.size(), files.size());
  std::size_t scripts = 0;
  for (const auto& [path, bytes] : files) {
    const auto got = asset_lookup(table, path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, bytes) << path;
    if (path.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(table.script_hashes.size(), scripts);
}

TEST(AssetTable, TheEmbeddedTableHoldsEveryFileOfItsFolder) {
  expect_table_matches_folder(embedded_asset_table(), QEN_EMBEDDED_UI);
}

TEST(AssetTable, TheFixtureTableHoldsEveryFileOfTheFixture) {
  expect_table_matches_folder(fixture_asset_table(), QEN_FIXTURE_UI);
  // Each stream is brotli with a 22-bit window: its first byte says so (WBITS 22 -> 0b0101 in bits 1-3
  // with the low bit set, RFC 7932 section 9.1).
  for (const auto& row : fixture_asset_table().files.rows) {
    ASSERT_FALSE(row.compressed.empty());
    EXPECT_EQ(static_cast<unsigned char>(row.compressed[0]) & 0x0f, 0x0b) << row.path;
  }
}

TEST(AssetTable, PathsThatDifferInCaseOrInOneByteAreNotFound) {
  const auto& t = fixture_asset_table();
  for (const std::string path : {"/Index.html", "/INDEX.HTML", "/index.htm", "/index.html ", "index.html",
                                 "/_app/version.JSON", "/_app/version.jsoo", "//index.html", "/", ""}) {
    EXPECT_EQ(find_row(t.files, path), nullptr) << path;
    EXPECT_FALSE(asset_lookup(t, path)) << path;
  }
}

TEST(AssetTable, AStreamThatDoesNotDecompressCountsAsMissing) {
  const auto& t = fixture_asset_table();
  const auto* row = find_row(t.files, "/_app/version.json");
  ASSERT_NE(row, nullptr);
  const std::string good(row->compressed);
  // Truncated, bytes after the end of the stream, and bytes that are no stream at all. (A changed literal
  // byte can still decompress: brotli streams carry no checksum.)
  const std::vector<std::string> corrupt = {good.substr(0, good.size() / 2), good.substr(0, 1), good + "x",
                                            std::string("\xff\xff\xff", 3), std::string()};
  for (const auto& bad : corrupt) {
    std::vector<AssetEntry> rows(t.files.rows.begin(), t.files.rows.end());
    for (auto& r : rows)
      if (r.path == "/_app/version.json") r.compressed = bad;
    const AssetTable broken{{t.files.key, t.files.displacements, rows}, t.script_hashes, t.pages};
    const auto got = asset_lookup(broken, "/_app/version.json");
    EXPECT_FALSE(got) << "a corrupt stream of " << bad.size() << " bytes decompressed";
    EXPECT_TRUE(asset_lookup(broken, "/index.html"));
  }
  EXPECT_FALSE(brotli_decompress(""));
}

TEST(AssetTable, PolicyHashesAreTheDigestsOfTheServedScripts) {
  const auto& t = fixture_asset_table();
  const auto files = folder_files(QEN_FIXTURE_UI);
  std::vector<std::string> expected;
  for (const auto& [path, bytes] : files)
    if (path.ends_with(".js")) expected.push_back(csp_sha256(*asset_lookup(t, path)));
  std::vector<std::string> listed;
  for (const auto& h : t.script_hashes) {
    EXPECT_EQ(h.kind, HashKind::Script);
    EXPECT_EQ(h.source.size(), 53u);
    listed.emplace_back(h.source);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);

  // The page's own hash is that of the text of its one inline script, and only the page has it.
  const std::string page = *asset_lookup(t, "/index.html");
  const auto open = page.find("<script>") + 8;
  const std::string inline_text = page.substr(open, page.find("</script>") - open);
  const auto hashes = page_script_hashes(t, "/index.html");
  ASSERT_EQ(hashes.size(), t.script_hashes.size() + 1);
  EXPECT_EQ(hashes.back().source, csp_sha256(inline_text));
  EXPECT_EQ(page_script_hashes(t, "/_app/version.json").size(), t.script_hashes.size());
  EXPECT_EQ(t.pages.rows.size(), 1u);
}

}  // namespace
}  // namespace qen::app_context
