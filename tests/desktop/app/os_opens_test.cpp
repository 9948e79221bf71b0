// Arguments handed over by the operating system become the files to open: joined onto the launching
// process's working directory, kept only when they name existing regular files.

#include <gtest/gtest.h>

#include "desktop/app/os_opens.h"
#include "tests/support/temp_dir.h"

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(OsOpenPaths, KeepExistingFilesJoinedOntoTheLaunchingDirectory) {
  TempDir dir("qen-opens");
  fs::create_directories(dir / "a" / "folder");
  fs::create_directories(dir / "b");
  write_file(dir / "a" / "report.xbri", "x");
  write_file(dir / "b" / "report.xbri", "x");
  write_file(dir / "b" / "other.zip", "x");
  fs::create_symlink(dir / "b" / "other.zip", dir / "b" / "link.zip");
  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::vector<fs::path> paths;
  };
  const std::vector<Case> cases = {
      // The program path is never a file to open; a missing file is dropped.
      {{"/usr/bin/dorla-report-viewer", "report.xbri", "missing.xbri"}, dir / "a", {dir / "a" / "report.xbri"}},
      // The same relative name names the file of the launching process's own directory.
      {{"prog", "report.xbri"}, dir / "b", {dir / "b" / "report.xbri"}},
      // Absolute arguments stand alone; directories are not files; duplicates stay in order.
      {{"prog", (dir / "b" / "other.zip").string(), "folder", "../a/report.xbri", "other.zip"},
       dir / "a",
       {dir / "b" / "other.zip", dir / "a" / "../a/report.xbri"}},
      {{"prog", "other.zip", "other.zip", "link.zip"}, dir / "b",
       {dir / "b" / "other.zip", dir / "b" / "other.zip", dir / "b" / "link.zip"}},
      {{"prog"}, dir / "a", {}},
      {{}, dir / "a", {}},
      // Without a working directory relative names are taken as they are.
      {{"prog", (dir / "a" / "report.xbri").string(), "report.xbri"}, fs::path(), {dir / "a" / "report.xbri"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.string());
    EXPECT_EQ(os_open_paths(c.args, c.cwd), c.paths);
  }
}

}  // namespace
}  // namespace qen::desktop
