// The input step: the copy under the free-space rule, what counts as a regular file and as a ZIP file,
// and what a failure leaves behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/job_input/job_input.h"
#include "tests/support/file_fixtures/file_fixtures.h"

namespace qen::job_input {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::SmallVolume;
using test_support::TempDir;
using test_support::test_archive;
using test_support::write_file;

FreeSpaceQuery fixed_space(std::uint64_t bytes) {
  return [bytes](const fs::path&) -> std::expected<std::uint64_t, std::error_code> { return bytes; };
}

std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(n);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class JobInput : public ::testing::Test {
 protected:
  fs::path jobs() const { return data_ / "jobs"; }
  TempDir data_;
};

TEST_F(JobInput, ADocumentIsCopiedAsItIs) {
  const std::string report = "<html>" + noise(200000) + "</html>";
  write_file(data_ / "report.html", report);
  JobDir job = new_job_dir(jobs());
  const fs::path dir = job.path();
  auto prepared = prepare_job_input(data_ / "report.html", std::move(job), {});
  ASSERT_TRUE(prepared) << prepared.error().debug();
  EXPECT_TRUE(prepared->single_document);
  EXPECT_EQ(prepared->document, dir / "input");
  EXPECT_EQ(read_file(dir / "input"), report);
  EXPECT_FALSE(fs::exists(dir / "package.zip"));
  // The job directory and its input are the user's alone.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "input").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(JobInput, ReleasingThePreparedInputRemovesTheJobDirectory) {
  write_file(data_ / "report.html", "<html/>");
  fs::path dir;
  {
    auto prepared = prepare_job_input(data_ / "report.html", new_job_dir(jobs()), {});
    ASSERT_TRUE(prepared);
    dir = prepared->job_dir.path();
    ASSERT_TRUE(fs::exists(dir));
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(JobInput, TheFreeSpaceRuleRefusesBeforeWriting) {
  // 100 MiB needs 2 x 100 MiB + 500 MiB = 734,003,200 bytes (a sparse file: nothing is written).
  const fs::path big = data_ / "big.html";
  write_file(big, "<html>");
  fs::resize_file(big, 104857600);
  JobDir job = new_job_dir(jobs());
  const fs::path dir = job.path();
  auto refused = prepare_job_input(big, std::move(job), {}, fixed_space(734003199));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InputError::disk_full());
  EXPECT_EQ(contracts::to_string(archive::to_error_info(refused.error()).code), "DISK_FULL");
  EXPECT_FALSE(fs::exists(dir));

  // The same edge for three bytes: 524,288,006 bytes are enough, one fewer is not.
  write_file(data_ / "small.html", "abc");
  EXPECT_EQ(prepare_job_input(data_ / "small.html", new_job_dir(jobs()), {}, fixed_space(524288005)).error(),
            InputError::disk_full());
  auto copied = prepare_job_input(data_ / "small.html", new_job_dir(jobs()), {}, fixed_space(524288006));
  ASSERT_TRUE(copied) << copied.error().debug();
  EXPECT_EQ(read_file(copied->document), "abc");
}

TEST_F(JobInput, TheRuleSaturatesAndAFailedQueryIsAnIoError) {
  write_file(data_ / "r.html", "x");
  auto failed_query = [](const fs::path&) -> std::expected<std::uint64_t, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  auto r = prepare_job_input(data_ / "r.html", new_job_dir(jobs()), {}, failed_query);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), InputError::Kind::Io);
  EXPECT_EQ(contracts::to_string(archive::to_error_info(r.error()).code), "INTERNAL_ERROR");
  EXPECT_TRUE(fs::is_empty(jobs()));
  // Space beyond what any volume has is still checked against a saturated requirement.
  EXPECT_TRUE(prepare_job_input(data_ / "r.html", new_job_dir(jobs()), {}, fixed_space(UINT64_MAX)));
}

TEST_F(JobInput, ACopyThatMeetsAFullVolumeIsDiskFullAndLeavesNothing) {
  SmallVolume volume(1 << 20);
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  write_file(data_ / "large.html", noise(3 << 20));
  // The free-space query is told there is room, so the copy itself meets the full volume.
  JobDir job = new_job_dir(volume.path() / "jobs");
  auto r = prepare_job_input(data_ / "large.html", std::move(job), {}, fixed_space(UINT64_MAX));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), InputError::disk_full()) << r.error().debug();
  EXPECT_TRUE(fs::is_empty(volume.path() / "jobs"));
}

TEST_F(JobInput, APackageThatDoesNotFitIsDiskFullAndLeavesNothing) {
  // The input (1.5 MiB of stored noise) fits the 2.5 MiB volume; its deflated copy does not.
  SmallVolume volume(5 << 19);
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  write_file(data_ / "noise.bin", noise(3 << 19));
  auto made = test_support::run_python(
      "import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').write(sys.argv[2], 'noise.bin')",
      {(data_ / "noise.zip").string(), (data_ / "noise.bin").string()});
  ASSERT_EQ(made.status, 0) << made.output;
  auto r = prepare_job_input(data_ / "noise.zip", new_job_dir(volume.path() / "jobs"), {},
                             fixed_space(UINT64_MAX));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), InputError::disk_full()) << r.error().debug();
  EXPECT_TRUE(fs::is_empty(volume.path() / "jobs"));
}

TEST_F(JobInput, OnlyRegularFilesAreAccepted) {
  write_file(data_ / "report.html", "<html/>");
  fs::create_directory(data_ / "folder");
  fs::create_symlink(data_ / "folder", data_ / "link-to-folder");
  fs::create_symlink(data_ / "report.html", data_ / "link-to-report");
  ASSERT_EQ(::mkfifo((data_ / "pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "link-to-folder", "pipe"}) {
    auto r = prepare_job_input(data_ / name, new_job_dir(jobs()), {});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), InputError::invalid(ArchiveProblem::NotARegularFile)) << name;
    EXPECT_EQ(contracts::to_string(archive::to_error_info(r.error()).code), "INVALID_ARCHIVE");
  }
  EXPECT_FALSE(fs::exists(jobs()) && !fs::is_empty(jobs()));
  // A link to a regular file is the file.
  auto linked = prepare_job_input(data_ / "link-to-report", new_job_dir(jobs()), {});
  ASSERT_TRUE(linked) << linked.error().debug();
  EXPECT_EQ(read_file(linked->document), "<html/>");
  // Something that is not there.
  auto missing = prepare_job_input(data_ / "gone.html", new_job_dir(jobs()), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), InputError::Kind::Io);
}

TEST_F(JobInput, RecognisesZipFilesByTheirFirstFourBytes) {
  struct Case {
    std::string bytes;
    bool zip;
  };
  const Case cases[] = {
      {"", false},
      {"PK\x03", false},
      {"abc", false},
      {std::string("PK\x03\x04", 4), true},
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), true},
      {std::string("PK\x07\x08", 4) + "spanned", false},
      {std::string("PK\x01\x02", 4), false},
      {"<html>PK\x03\x04", false},
  };
  for (const auto& c : cases) {
    write_file(data_ / "f", c.bytes);
    auto r = is_zip_file(data_ / "f");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.zip) << c.bytes;
  }
  EXPECT_FALSE(is_zip_file(data_ / "missing"));
  // A three-byte file is a single document; the empty archive is a package.
  write_file(data_ / "three", "abc");
  auto three = prepare_job_input(data_ / "three", new_job_dir(jobs()), {});
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->single_document);
  auto empty = prepare_job_input(test_archive("empty_archive"), new_job_dir(jobs()), {});
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_FALSE(empty->single_document);
}

TEST_F(JobInput, RealPackagesBecomePackages) {
  const fs::path samples = "/work/shared/samples";
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no sample folder at " << samples;
  int seen = 0;
  for (const auto& e : fs::directory_iterator(samples)) {
    const bool zip = e.path().extension() == ".zip";
    if (!zip && e.path().extension() != ".html" && e.path().extension() != ".htm") continue;
    ++seen;
    auto prepared = prepare_job_input(e.path(), new_job_dir(jobs()), {});
    ASSERT_TRUE(prepared) << e.path() << ": " << prepared.error().debug();
    EXPECT_EQ(prepared->single_document, !zip) << e.path();
    EXPECT_EQ(read_file(prepared->job_dir.path() / "input"), read_file(e.path()));
  }
  if (seen == 0) GTEST_SKIP() << "no samples in " << samples;
}

}  // namespace
}  // namespace qen::job_input
