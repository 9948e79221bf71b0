// Asset names, the files of a viewer that are scanned, reading one of them, the skipped-asset record, and
// replacing a file on disk by its rewritten form.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/assets/collection.h"
#include "core/assets/rewrite.h"
#include "tests/support/temp_dir.h"

namespace qen::assets {
namespace {

namespace fs = std::filesystem;
using test_support::dir_entries;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The result is dereferenced without a check, so pass only text that url::parse accepts.
url::Url parse(const std::string& s) { return *url::parse(s); }

// A name is 32 lower-case hex digits, a full stop and an extension, so it is 33 characters plus
// the extension long.
TEST(LocalAssetName, DigitsOfTheSerialisationAndTheExtensionTable) {
  struct Case {
    std::string url;
    // When false, the extension is css whatever the path says; when true, it comes from the path
    // if the table knows it and is bin otherwise.
    bool resource;
    std::string extension;
  };
  // The pairs with one URL and both flags show the flag at work: style.php gives css or bin. Only
  // the part after the last full stop counts, so a.tar.gz is looked up as gz and falls back to
  // bin, and %2E is not decoded into a full stop.
  const std::vector<Case> cases = {
      {"https://a.test/f/Font.WOFF2", true, "woff2"},
      {"https://a.test/f/font.woff2", true, "woff2"},
      {"https://a.test/f/font", true, "bin"},
      {"https://a.test/f/font", false, "css"},
      {"https://a.test/style.php", false, "css"},
      {"https://a.test/style.php", true, "bin"},
      {"https://a.test/.htaccess", true, "bin"},  // the only full stop is the first character
      {"https://a.test/.hidden.png", true, "png"},
      {"https://a.test/dir/x.css/", true, "css"},  // a trailing slash is ignored
      {"https://a.test/", false, "css"},
      {"https://a.test/x?y.png", true, "bin"},  // the query is not the path
      {"https://a.test/a.JPEG", true, "jpeg"},
      {"https://a.test/a.tar.gz", true, "bin"},
      {"https://a.test/a.", false, "css"},
      {"https://a.test/x%2Epng", true, "bin"},
  };
  for (const auto& c : cases) {
    const std::string name = local_asset_name(parse(c.url), c.resource);
    // This must be an ASSERT, because substr(33) and name[32] below need a name of at least that
    // length.
    ASSERT_EQ(name.size(), 33 + c.extension.size()) << c.url;
    EXPECT_EQ(name.substr(33), c.extension) << c.url;
    EXPECT_EQ(name[32], '.');
    // The first character outside the digits is the full stop at 32, which proves that everything
    // before it is lower-case hex.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << name;
  }
  // The digits are written out so that any change in how they are derived shows up, not only a
  // change in their form.
  EXPECT_EQ(local_asset_name(parse("https://a.test/x.png"), true), "5582db2e511ff326eab233c619424df1.png");
  // Upper and lower case extensions: different URLs, different digits, one extension.
  EXPECT_EQ(local_asset_name(parse("https://a.test/f/Font.WOFF2"), true),
            "8ef97bf2015070d9eb0aa5d2bb53a21b.woff2");
  EXPECT_EQ(local_asset_name(parse("https://a.test/f/Font.woff2"), true),
            "cb7c2bd05a15864d2fb2713917477889.woff2");
  // The fragment is not part of the name; the serialisation is (default port and case folded away).
  EXPECT_EQ(local_asset_name(parse("https://A.TEST:443/x.png#frag"), true),
            "5582db2e511ff326eab233c619424df1.png");
}

// Three calls with two different URLs give a count of 3 and a set of 2, so the count cannot be
// taken from the size of the set.
TEST(RecordSkippedAsset, CountsEverySkipButKeepsEachUrlOnce) {
  AssetBookkeeping b;
  record_skipped_asset(b, "https://a.test/x.png");
  record_skipped_asset(b, "https://a.test/x.png");
  record_skipped_asset(b, "https://a.test/y.png");
  EXPECT_EQ(b.skipped_count, 3u);
  EXPECT_EQ(b.skipped, (std::set<std::string, std::less<>>{"https://a.test/x.png", "https://a.test/y.png"}));
}

// Gives each test its own temporary directory. The viewer is a subdirectory of it, which lets
// tests place files outside the viewer that still vanish with the fixture. dir_ must stay declared
// before viewer_, whose initial value is built from it.
class ViewerFiles : public ::testing::Test {
 protected:
  TempDir dir_{"qen-assets-test"};
  fs::path viewer_ = dir_ / "out";
  void SetUp() override { fs::create_directories(viewer_); }
  // Creates missing parent directories first, so rel may be nested. The default content is a valid
  // sheet without references, for tests where only the name matters.
  void put(const std::string& rel, const std::string& content = "a{}") {
    fs::create_directories((viewer_ / rel).parent_path());
    write_file(viewer_ / rel, content);
  }
};

TEST_F(ViewerFiles, ViewerDocumentsFirstThenStyleSheetsDepthFirst) {
  put("index.html", "<html></html>");
  put("b/page.html", "<html></html>");
  put("a/one.css");
  put("a/deeper/two.CSS");
  put("a/notes.txt");
  put("three.Css");
  // An empty directory must add no entry and not disturb the walk.
  fs::create_directories(viewer_ / "empty");
  // The last three names climb out of the viewer, are absolute, or are empty; none may give an
  // entry.
  const auto entries =
      files_to_scan(viewer_, {"index.html", "b/page.html", "../escape.html", "/etc/passwd", ""});
  // Guards the two fixed indexes below.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, viewer_ / "index.html");
  EXPECT_EQ(entries[0].kind, ScanKind::ViewerDocument);
  EXPECT_EQ(entries[1].path, viewer_ / "b/page.html");
  std::vector<fs::path> sheets;
  for (std::size_t i = 2; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].kind, ScanKind::StyleSheet);
    // A sheet found by walking the disk has no known URL, so only its absolute references can be
    // resolved later.
    EXPECT_FALSE(entries[i].url);
    sheets.push_back(entries[i].path);
  }
  // one.css, two.CSS and three.Css count, so the extension is matched in any case; notes.txt does
  // not.
  ASSERT_EQ(sheets.size(), 3u)
      << "names leaving the viewer directory are left out; only .css files are sheets";
  // Depth first: a directory's files come together, its subdirectories' files right inside them.
  const auto pos = [&](const fs::path& p) {
    // A missing path gives the size of the list, here 3, so a position below 3 means the path is
    // present.
    return std::find(sheets.begin(), sheets.end(), p) - sheets.begin();
  };
  EXPECT_LT(pos(viewer_ / "a/one.css"), 3);
  EXPECT_LT(pos(viewer_ / "a/deeper/two.CSS"), 3);
  EXPECT_LT(pos(viewer_ / "three.Css"), 3);
  // The order within a directory is not fixed, so only adjacency is tested: three.Css may come
  // before or after the two sheets under a, but not between them.
  EXPECT_EQ(std::abs(pos(viewer_ / "a/one.css") - pos(viewer_ / "a/deeper/two.CSS")), 1);
}

// Six directories of 100 sheets exceed the limit of 500, and the surplus is dropped without an
// error.
TEST_F(ViewerFiles, SixHundredStyleSheetsGiveFiveHundred) {
  for (int d = 0; d < 6; ++d) {
    for (int i = 0; i < 100; ++i) put("d" + std::to_string(d) + "/s" + std::to_string(i) + ".css");
  }
  std::vector<fs::path> list;
  find_css_files(viewer_, list);
  EXPECT_EQ(list.size(), 500u);
  // 501 is one document plus 500 sheets: the limit covers sheets alone. index.html was never
  // created here, so listing does not check that a document exists; read_asset_file does.
  EXPECT_EQ(files_to_scan(viewer_, {"index.html"}).size(), 501u);
}

TEST_F(ViewerFiles, LinksAreNeverFollowed) {
  // A large tree outside the viewer, reachable through a directory link and a file link.
  const fs::path outside = dir_ / "elsewhere";
  // These files have matching names, so they would be listed if either link were followed.
  for (int i = 0; i < 50; ++i) {
    fs::create_directories(outside / "t");
    write_file(outside / "t" / ("s" + std::to_string(i) + ".css"), "a{}");
  }
  fs::create_directory_symlink(outside, viewer_ / "linked-dir");
  fs::create_symlink(outside / "t" / "s0.css", viewer_ / "linked.css");
  put("real.css");
  // A directory link to the viewer itself would loop if it were followed.
  fs::create_directory_symlink(viewer_, viewer_ / "loop");
  std::vector<fs::path> list;
  find_css_files(viewer_, list);
  // One exact list covers all three links: the outside directory, the single file and the loop.
  EXPECT_EQ(list, std::vector<fs::path>{viewer_ / "real.css"});

  // A viewer document that is a link is not read either.
  write_file(outside / "secret.html", "<style>a{b:url(https://a.test/x.png)}</style>");
  // The target is readable and holds a good reference, so the refusal can only come from the link.
  fs::create_symlink(outside / "secret.html", viewer_ / "index.html");
  EXPECT_FALSE(read_asset_file({viewer_ / "index.html", ScanKind::ViewerDocument, std::nullopt}));
}

// A directory that does not exist counts as empty and does not throw.
TEST_F(ViewerFiles, AMissingDirectoryGivesNothing) {
  std::vector<fs::path> list;
  find_css_files(viewer_ / "missing", list);
  EXPECT_TRUE(list.empty());
}

TEST_F(ViewerFiles, ReadingAViewerDocumentGivesStyleReferencesThenLinks) {
  // The euro sign takes three bytes in front of every reference, so spans counted in characters
  // would be off by two.
  const std::string html =
      "<html><head>\xE2\x82\xAC<link rel=\"stylesheet\" href=\"https://cdn.test/a.css\">"
      "<link rel=\"stylesheet\" href=\"relative.css\">"
      "<style>@import url(//cdn.test/b.css); x{y:url(https://cdn.test/i.svg#i) z:url(local.png)}</style>"
      "<style>p{q:url(http://plain.test/no.png)}</style></head></html>";
  put("index.html", html);
  auto file = read_asset_file({viewer_ / "index.html", ScanKind::ViewerDocument, std::nullopt});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->text, html);
  // Six addresses are present and three survive: //cdn.test/b.css is completed to https, while
  // relative.css, local.png and the http image are dropped.
  ASSERT_EQ(file->references.size(), 3u) << "relative and http references are no references in HTML";
  // start and end are byte offsets into the text, with end exclusive.
  const auto span = [&](const ResolvedReference& r) { return html.substr(r.start, r.end - r.start); };
  EXPECT_EQ(file->references[0].url, "https://cdn.test/b.css");
  EXPECT_FALSE(file->references[0].resource);
  // For CSS the span covers the whole url(...), for a link only the attribute value, so a rewrite
  // must replace different things.
  EXPECT_EQ(span(file->references[0]), "url(//cdn.test/b.css)");
  // The fragment is split off the URL but stays inside the span, so a rewrite has to add it again.
  EXPECT_EQ(file->references[1].url, "https://cdn.test/i.svg");
  EXPECT_EQ(file->references[1].fragment, "i");
  EXPECT_EQ(span(file->references[1]), "url(https://cdn.test/i.svg#i)");
  // This link stands first in the document but last in the list, since style elements are gathered
  // before links.
  EXPECT_EQ(file->references[2].url, "https://cdn.test/a.css");
  EXPECT_TRUE(file->references[2].link_href);
  EXPECT_FALSE(file->references[2].resource);
  EXPECT_EQ(span(file->references[2]), "https://cdn.test/a.css");
}

TEST_F(ViewerFiles, AStyleSheetResolvesAgainstItsUrlWhenItHasOne) {
  put("assets/s.css", "@import 'next.css'; a{b:url(../f/font.woff2)} c{d:url(https://other.test/x.png)}");
  const fs::path path = viewer_ / "assets/s.css";
  auto with_url = read_asset_file({path, ScanKind::StyleSheet, parse("https://cdn.test/css/s.css")});
  ASSERT_TRUE(with_url);
  ASSERT_EQ(with_url->references.size(), 3u);
  EXPECT_EQ(with_url->references[0].url, "https://cdn.test/css/next.css");
  EXPECT_FALSE(with_url->references[0].resource);
  EXPECT_EQ(with_url->references[1].url, "https://cdn.test/f/font.woff2");
  EXPECT_EQ(with_url->references[2].url, "https://other.test/x.png");
  auto without = read_asset_file({path, ScanKind::StyleSheet, std::nullopt});
  ASSERT_TRUE(without);
  ASSERT_EQ(without->references.size(), 1u);
  EXPECT_EQ(without->references[0].url, "https://other.test/x.png");
}

TEST_F(ViewerFiles, AFileThatIsNotUtf8OrMissingIsNotRead) {
  // 0xC3 opens a two-byte character that 0x28 cannot complete. The whole file is refused, although
  // its reference comes before the bad bytes.
  put("bad.html", "<style>a{b:url(https://a.test/x.png)}</style>\xC3\x28");
  EXPECT_FALSE(read_asset_file({viewer_ / "bad.html", ScanKind::ViewerDocument, std::nullopt}));
  EXPECT_FALSE(read_asset_file({viewer_ / "missing.html", ScanKind::ViewerDocument, std::nullopt}));
  // A directory may carry a sheet's name; reading it gives no value.
  fs::create_directories(viewer_ / "dir.css");
  EXPECT_FALSE(read_asset_file({viewer_ / "dir.css", ScanKind::StyleSheet, std::nullopt}));
}

// Replacing a file on disk.
class RewriteFile : public ViewerFiles {
 protected:
  const url::Url icon_ = parse("https://a.test/i.svg");
  // Maps the icon's address, without fragment, to its local name. It is built from icon_, which
  // therefore has to be declared first.
  const AssetMap assets_ = {{icon_.href(), local_asset_name(icon_, true)}};
  // Only the first address is in the map, so a rewrite must make one edit and leave the other
  // reference alone.
  const std::string css_ = "a{b:url(https://a.test/i.svg#x)} c{d:url(https://a.test/other.png)}";

  // Writes the original sheet again on every call, which also resets a file that an earlier
  // rewrite changed.
  ScannedFile scan(const std::string& rel) {
    put(rel, css_);
    return *read_asset_file({viewer_ / rel, ScanKind::StyleSheet, std::nullopt});
  }
  // Works from the text and spans of the earlier scan, so a test can change the disk in between.
  RewriteOutcome rewrite(const ScannedFile& f) {
    return rewrite_asset_file(f.entry.path, f.text, f.references, viewer_, assets_);
  }
  // Shows whether a file was replaced, even by one with identical content.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
};

TEST_F(RewriteFile, ReplacesTheFileAndLeavesNoSibling) {
  const auto f = scan("sub/site.css");
  EXPECT_EQ(rewrite(f), RewriteOutcome::Rewritten);
  // The sheet lies in sub, so the path climbs one level before assets. The new address is quoted
  // and keeps #x.
  EXPECT_EQ(read_file(viewer_ / "sub/site.css"),
            "a{b:url(\"../assets/" + assets_.begin()->second + "#x\")} c{d:url(https://a.test/other.png)}");
  EXPECT_EQ(dir_entries(viewer_ / "sub"), std::vector<std::string>{"site.css"});
}

TEST_F(RewriteFile, WithoutEditsOrWithEditsThatDoNotFitTheFileIsNotTouched) {
  auto f = scan("site.css");
  const ino_t before = inode(f.entry.path);
  // With an empty map no reference has a local file, so there is nothing to edit.
  EXPECT_EQ(rewrite_asset_file(f.entry.path, f.text, f.references, viewer_, {}), RewriteOutcome::NoEdits);
  f.references.push_back(f.references[0]);  // the same span twice: overlapping edits
  EXPECT_EQ(rewrite(f), RewriteOutcome::EditsDoNotFit);
  // The same inode means that not even an identical copy was moved into place.
  EXPECT_EQ(inode(f.entry.path), before);
  EXPECT_EQ(read_file(f.entry.path), css_);
  EXPECT_EQ(dir_entries(viewer_), std::vector<std::string>{"site.css"});
}

TEST_F(RewriteFile, AFailedWriteKeepsTheFileAndRemovesTheSibling) {
  const auto f = scan("site.css");
  // A file-size limit makes the write fail part-way, even for root.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is ignored
  // the write returns an error instead.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. Eight bytes is
  // less than the new text needs.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal setting hold for the whole process, so only the rewrite runs under
  // them and the checks wait until both are restored.
  const auto outcome = rewrite(f);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(outcome, RewriteOutcome::WriteFailed);
  EXPECT_EQ(read_file(f.entry.path), css_);
  EXPECT_EQ(dir_entries(viewer_), std::vector<std::string>{"site.css"});
}

TEST_F(RewriteFile, AFailedRenameRemovesTheSibling) {
  const auto f = scan("site.css");
  // The file's place is taken by a directory before the rewrite: the rename cannot replace it.
  fs::remove(f.entry.path);
  // A file cannot be renamed over a directory, so the failure comes after the sibling was written.
  fs::create_directories(f.entry.path / "child");
  EXPECT_EQ(rewrite(f), RewriteOutcome::WriteFailed);
  EXPECT_TRUE(fs::is_directory(f.entry.path / "child"));
  // The one name left is the directory; the sibling is gone.
  EXPECT_EQ(dir_entries(viewer_), std::vector<std::string>{"site.css"});
}

TEST_F(RewriteFile, AStaleSiblingIsReusedAndALinkInItsPlaceIsRemovedNotFollowed) {
  auto f = scan("site.css");
  // The old content is longer than the new, so overwriting it without truncation would leave a
  // tail.
  write_file(viewer_ / "site.css.qen-rewrite",
             "left over by a crash, and longer than the new text " + css_ + css_);
  EXPECT_EQ(rewrite(f), RewriteOutcome::Rewritten);
  EXPECT_EQ(dir_entries(viewer_), std::vector<std::string>{"site.css"});
  EXPECT_NE(read_file(f.entry.path).find("assets/"), std::string::npos);

  auto g = scan("site.css");
  write_file(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", viewer_ / "site.css.qen-rewrite");
  // The link makes this rewrite fail, but it is removed as well, so the name is free again
  // afterwards. Neither the link's target nor the sheet changes.
  EXPECT_EQ(rewrite(g), RewriteOutcome::WriteFailed);
  EXPECT_EQ(read_file(dir_ / "victim"), "keep");
  EXPECT_EQ(read_file(g.entry.path), css_);
  EXPECT_EQ(dir_entries(viewer_), std::vector<std::string>{"site.css"});
}

}  // namespace
}  // namespace qen::assets
