// The table generator as the build runs it: a folder becomes a source; pages the main page's policy
// would not run as built fail the build with the reason.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace qen::app_context {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Runs the generator executable through the shell on throwaway folders and judges it from outside,
// by its exit code, its combined output and the source file it writes. Each test fills a `ui`
// folder in a TempDir, calls generate() and inspects the returned GenRun. A refusal shows as exit
// code 1 with the reason somewhere in the output, and a success as exit code 0 with a summary line
// and a readable out.cpp.
struct GenRun {
  int exit_code = -1;
  std::string output;
};

GenRun generate(const fs::path& dir, const fs::path& out) {
  // Single quotes keep a space in a path from splitting the arguments, so neither path may contain
  // a single quote. popen reads only standard output, and `2>&1` brings messages from standard
  // error into the same text.
  const std::string cmd = std::string("'") + QEN_ASSET_TABLE_GEN + "' '" + dir.string() + "' '" + out.string() +
                          "' test_table 2>&1";
  GenRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.output += buf;
  // The loop above reads to end of file first, so the generator cannot block on a full pipe while
  // pclose waits for it to end.
  const int status = ::pclose(p);
  // An abnormal end gives -1, the same value as a failed popen, so neither can pass for a success
  // (0) or a refusal (1).
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(AssetTableGenerator, RefusesPagesThePolicyWouldNotRun) {
  struct Case {
    const char* name;
    const char* page;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"second inline script", "<html><script>a()</script><p>x</p><script>b()</script></html>",
       "/index.html: a page has a second inline script"},
      {"inline handler", "<html><body onload=\"go()\"><script>a()</script></body></html>",
       "/index.html: an inline event handler `onload` on <body>"},
  };
  for (const auto& c : cases) {
    TempDir dir("qen-gen");
    fs::create_directories(dir / "ui");
    write_file(dir / "ui" / "index.html", c.page);
    const GenRun r = generate(dir / "ui", dir / "out.cpp");
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_NE(r.output.find(c.reason), std::string::npos) << c.name << ": " << r.output;
    EXPECT_FALSE(fs::exists(dir / "out.cpp")) << c.name;
  }
  // A second page with its handler is refused just the same.
  TempDir dir("qen-gen");
  fs::create_directories(dir / "ui" / "sub");
  // This main page is acceptable, so the refusal below can only come from the sub page. The
  // message names that page by its path inside `ui`.
  write_file(dir / "ui" / "index.html", "<script>ok()</script>");
  write_file(dir / "ui" / "sub" / "page.html", "<a onclick=\"x()\">x</a>");
  const GenRun r = generate(dir / "ui", dir / "out.cpp");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("/sub/page.html: an inline event handler `onclick` on <a>"), std::string::npos)
      << r.output;
}

TEST(AssetTableGenerator, NeedsAMainPage) {
  TempDir dir("qen-gen");
  fs::create_directories(dir / "ui");
  write_file(dir / "ui" / "app.js", "x");
  const GenRun r = generate(dir / "ui", dir / "out.cpp");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("the interface has no /index.html"), std::string::npos) << r.output;
  // A folder that does not exist ends with the same exit code as a folder without a main page.
  EXPECT_EQ(generate(dir / "missing", dir / "out.cpp").exit_code, 1);
}

TEST(AssetTableGenerator, CountsFilesScriptsAndPages) {
  TempDir dir("qen-gen");
  fs::create_directories(dir / "ui" / "a");
  write_file(dir / "ui" / "index.html", "<script>boot()</script><script src=\"/a/x.js\"></script>");
  write_file(dir / "ui" / "a" / "x.js", "export const x = 1;");
  write_file(dir / "ui" / "a" / "y.js", "");
  write_file(dir / "ui" / "a" / "s.css", "body{}");
  const GenRun r = generate(dir / "ui", dir / "out.cpp");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The 4 files are index.html, x.js, y.js and s.css: the empty y.js still counts as a file.
  EXPECT_NE(r.output.find("asset table: 4 files, 2 script hashes, 1 pages"), std::string::npos) << r.output;
  const std::string source = test_support::read_file(dir / "out.cpp");
  EXPECT_NE(source.find("const AssetTable& test_table()"), std::string::npos);
}

}  // namespace
}  // namespace qen::app_context
