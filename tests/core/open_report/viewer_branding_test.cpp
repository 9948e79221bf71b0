// Branding a generated viewer before it is stored: the branding files, the fixed configuration and the
// viewport tag of the viewer script.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/open_report/viewer_branding.h"
#include "tests/support/temp_dir.h"

namespace qen::open_report {
namespace {

namespace fs = std::filesystem;
using test_support::dir_entries;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Checks the changes made to a generated viewer before it is stored. close_viewport_tags is tested
// as a pure text function that returns nothing when there is no tag to close. brand_viewer is then
// run on real directories: it copies the branding files, writes the fixed configuration and last
// rewrites the script, so a failure at the script leaves the first two in place.
const std::string kTag(kViewportTag);
const std::string kClosed(kClosedViewportTag);

struct ViewportCase {
  const char* name;
  std::string text;
  std::optional<std::string> closed;  // nothing: left as it is
};

class ViewportTags : public ::testing::TestWithParam<ViewportCase> {};

TEST_P(ViewportTags, EveryTagIsClosedLeftToRightAndTextWithoutOneIsLeftAlone) {
  EXPECT_EQ(close_viewport_tags(GetParam().text), GetParam().closed);
}

// The names become parts of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, ViewportTags,
    ::testing::Values(
        ViewportCase{"exactly_the_tag", kTag, kClosed},
        ViewportCase{"twice", "a" + kTag + "b" + kTag + "c", "a" + kClosed + "b" + kClosed + "c"},
        ViewportCase{"back_to_back", kTag + kTag, kClosed + kClosed},
        ViewportCase{"self_closing_only", "x" + kClosed + "y", std::nullopt},
        ViewportCase{"other_content_value", R"(<meta name="viewport" content="width=600">)", std::nullopt},
        ViewportCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the lengths of both constants: closing a tag adds one byte, 68 to 69.
TEST(ViewportTags, TheTagOfExactly68BytesBecomesExactly69) {
  auto closed = close_viewport_tags(kTag);
  ASSERT_TRUE(closed);
  EXPECT_EQ(kTag.size(), 68u);
  EXPECT_EQ(closed->size(), 69u);
}

class BrandViewer : public ::testing::Test {
 protected:
  BrandViewer() {
    fs::create_directories(branding_);
    fs::create_directories(viewer_);
    write_file(branding_ / "branding.css", "body{color:teal}");
    write_file(viewer_ / "index.html", "<p>");
  }
  // Uses lstat, so a link would report its own inode and not its target's; a failed call gives 0.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  TempDir dir_{"qen-brand-test"};
  fs::path branding_ = dir_ / "viewer-branding";
  fs::path viewer_ = dir_ / "out";
};

TEST_F(BrandViewer, RegularBrandingFilesAreCopiedSubDirectoriesAndLinksAreNotAndTheConfigurationWins) {
  // A branding directory may carry its own configuration file; the fixed one must replace it in
  // the viewer.
  write_file(branding_ / kViewerConfigName, "{\"skin\":{}}");
  fs::create_directories(branding_ / "fonts");
  write_file(branding_ / "fonts" / "a.woff2", "font");
  write_file(dir_ / "elsewhere.css", "secret");
  // The link points at a regular file, so it is left out because it is a link and not for want of
  // a target.
  fs::create_symlink(dir_ / "elsewhere.css", branding_ / "linked.css");
  write_file(viewer_ / "branding.css", "old");
  write_file(viewer_ / kViewerScriptName, "var v = '" + kTag + "';");

  ASSERT_TRUE(brand_viewer(branding_, viewer_));
  EXPECT_EQ(dir_entries(viewer_), (std::vector<std::string>{"branding.css", "brindle.config.json", "brindle.js",
                                                             "index.html"}));
  EXPECT_EQ(read_file(viewer_ / "branding.css"), "body{color:teal}") << "a file of that name is replaced";
  EXPECT_EQ(read_file(viewer_ / kViewerConfigName), R"({"skin":{"stylesheetUrl":"branding.css"}})");
  EXPECT_EQ(read_file(viewer_ / kViewerConfigName).size(), 41u);
  EXPECT_EQ(read_file(viewer_ / kViewerScriptName), "var v = '" + kClosed + "';");
}

TEST_F(BrandViewer, AScriptWithoutTheOpenTagIsNotRewritten) {
  write_file(viewer_ / kViewerScriptName, "var v = '" + kClosed + "';");
  // A rewrite through a new file would change the inode even if the bytes were equal, so the
  // content check alone would not notice it.
  const ino_t before = inode(viewer_ / kViewerScriptName);
  ASSERT_TRUE(brand_viewer(branding_, viewer_));
  EXPECT_EQ(inode(viewer_ / kViewerScriptName), before) << "the file was written anew";
  EXPECT_EQ(read_file(viewer_ / kViewerScriptName), "var v = '" + kClosed + "';");
}

TEST_F(BrandViewer, AViewerWithoutItsScriptFailsAfterTheBrandingAndTheConfigurationWereWritten) {
  auto branded = brand_viewer(branding_, viewer_);
  ASSERT_FALSE(branded);
  // No script was written, so the last step fails; the checks below show that the earlier steps
  // are not undone.
  EXPECT_EQ(branded.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(viewer_ / "branding.css"), "body{color:teal}");
  EXPECT_EQ(read_file(viewer_ / kViewerConfigName).size(), 41u);
}

TEST_F(BrandViewer, AScriptThatIsNotUtf8OrIsALinkFails) {
  // The byte 0xff never occurs in UTF-8. The open tag is there too, so the script is one that
  // would otherwise be rewritten.
  write_file(viewer_ / kViewerScriptName, std::string("var a = '\xff';") + kTag);
  auto not_text = brand_viewer(branding_, viewer_);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), std::errc::illegal_byte_sequence);

  // The name has to be free first, since create_symlink fails on an existing one.
  fs::remove(viewer_ / kViewerScriptName);
  write_file(dir_ / "outside.js", kTag);
  fs::create_symlink(dir_ / "outside.js", viewer_ / kViewerScriptName);
  EXPECT_FALSE(brand_viewer(branding_, viewer_)) << "the script is never read through a link";
  EXPECT_EQ(read_file(dir_ / "outside.js"), kTag);
}

TEST_F(BrandViewer, ALinkAtABrandingFilesNameIsReplacedAndItsTargetLeftAlone) {
  write_file(dir_ / "target.css", "untouched");
  fs::create_symlink(dir_ / "target.css", viewer_ / "branding.css");
  write_file(viewer_ / kViewerScriptName, "x");
  ASSERT_TRUE(brand_viewer(branding_, viewer_));
  // Writing through the link would have changed target.css, so the link itself has to be replaced
  // by a regular file.
  EXPECT_FALSE(fs::is_symlink(viewer_ / "branding.css"));
  EXPECT_EQ(read_file(viewer_ / "branding.css"), "body{color:teal}");
  EXPECT_EQ(read_file(dir_ / "target.css"), "untouched");
}

TEST_F(BrandViewer, AMissingBrandingDirectoryFailsBeforeAnythingIsWritten) {
  fs::remove_all(branding_);
  write_file(viewer_ / kViewerScriptName, kTag);
  auto branded = brand_viewer(branding_, viewer_);
  ASSERT_FALSE(branded);
  EXPECT_EQ(branded.error(), std::errc::no_such_file_or_directory);
  // The tag is in the script, yet neither a configuration nor a stylesheet has appeared beside it.
  EXPECT_EQ(dir_entries(viewer_), (std::vector<std::string>{"brindle.js", "index.html"}));
}

}  // namespace
}  // namespace qen::open_report
