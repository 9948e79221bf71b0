// Replays the seed corpora of the CSS reference finder's and the HTML scanner's fuzz targets through the
// bodies the fuzzer runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/assets/fuzz/fuzz_entries.h"
#include "core/assets/references.h"
#include "tests/support/temp_dir.h"

namespace qen::assets::fuzz {
namespace {

namespace fs = std::filesystem;
const fs::path kCorpora = fs::path(QEN_ASSETS_FUZZ_CORPUS_DIR);

// Each regular file directly in the directory is passed whole to the body. A failed EXPECT records
// the seed and goes on, so one bad seed does not hide the others; a missing directory ends the
// call at once.
void replay(const std::string& name, const std::function<bool(std::string_view)>& body) {
  const fs::path dir = kCorpora / name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  // Without this flag a corpus with no files would pass, since the loop would then check nothing.
  bool any = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    any = true;
    EXPECT_TRUE(body(test_support::read_file(entry.path()))) << entry.path();
  }
  EXPECT_TRUE(any) << "empty corpus " << dir;
}

TEST(AssetsFuzzCorpus, CssReferences) { replay("css_references", css_references); }
TEST(AssetsFuzzCorpus, HtmlScan) { replay("html_scan", html_scan); }

// The bodies give just a bool, so replaying cannot show that a seed still contains links, blocks
// or references. These counts fail when an edited seed loses them.
TEST(AssetsFuzzCorpus, SeedsReachTheInterestingPaths) {
  const auto page = test_support::read_file(kCorpora / "html_scan" / "page.html");
  EXPECT_EQ(find_stylesheet_links(page).size(), 2u);
  EXPECT_EQ(find_style_blocks(page).size(), 1u);
  const auto overlapping = test_support::read_file(kCorpora / "html_scan" / "overlapping.html");
  EXPECT_EQ(find_stylesheet_links(overlapping).size(), 1u) << "a link inside an import string";
  EXPECT_EQ(find_css_references(test_support::read_file(kCorpora / "css_references" / "nesting.css")).size(),
            1u);
}

}  // namespace
}  // namespace qen::assets::fuzz
