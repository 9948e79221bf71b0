// Job paths as text for the generator.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/job_input/job_paths.h"

namespace qen::job_input {
namespace {

namespace fs = std::filesystem;

// Checks how job paths become the text handed on: `job_path_string` turns one path into a UTF-8
// string or an error, `collect_job_paths` does so for a list, and `job_out_dir_with` gathers the
// viewer's directory, files and title.
TEST(JobPathString, UnicodePathsPassAndOthersAreAnIoError) {
  EXPECT_EQ(job_path_string("/data/jobs/abc/package.zip"), "/data/jobs/abc/package.zip");
  EXPECT_EQ(job_path_string("/home/\u00e9l\u00e8ve/\u5831\u544a.html"),
            "/home/\u00e9l\u00e8ve/\u5831\u544a.html");
  // Three ways to fail: 0xff occurs nowhere in UTF-8, 0xc3 opens a two-byte sequence that then
  // ends, and ed a0 80 encodes the surrogate U+D800.
  for (const char* bad : {"/data/\xff/input", "/data/\xc3", "/data/\xed\xa0\x80"}) {
    auto r = job_path_string(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "a job path is not UTF-8");
    EXPECT_EQ(r.error(), std::errc::illegal_byte_sequence);
  }
}

TEST(CollectJobPaths, KeepsTheOrderAndStopsAtTheFirstBadPath) {
  const std::vector<fs::path> good = {"/a/one.zip", "/a/two.zip", "/a/three.zip"};
  EXPECT_EQ(collect_job_paths(good), (std::vector<std::string>{"/a/one.zip", "/a/two.zip", "/a/three.zip"}));
  const std::vector<fs::path> bad = {"/a/one.zip", "/a/\xff.zip", "/a/\xfe.zip"};
  auto r = collect_job_paths(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), JobPathError::NotUtf8);
  // An empty list is a success holding no strings, not an error.
  EXPECT_TRUE(collect_job_paths(std::vector<fs::path>{})->empty());
}

TEST(JobOutDirWith, TheViewerLivesInTheJobsOut) {
  // File names stay relative to `viewer_dir`, subdirectory included.
  auto viewer = job_out_dir_with("/jobs/abc", {"index.html", "sub/page.html"}, "Annual report");
  EXPECT_EQ(viewer.viewer_dir, fs::path("/jobs/abc/out"));
  EXPECT_EQ(viewer.viewer_files, (std::vector<std::string>{"index.html", "sub/page.html"}));
  EXPECT_EQ(viewer.title, "Annual report");
}

}  // namespace
}  // namespace qen::job_input
