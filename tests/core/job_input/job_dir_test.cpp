// Job directories: their names, their release, their removal with retries and the start-up sweep.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "core/job_input/job_dir.h"
#include "platform/runtime/runtime.h"
#include "tests/support/file_fixtures/file_fixtures.h"

namespace qen::job_input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::SmallVolume;
using test_support::TempDir;
using test_support::write_file;

void make_tree(const fs::path& root) {
  fs::create_directories(root / "out" / "assets");
  fs::create_directories(root / "env" / "home" / ".cache");
  write_file(root / "input", "input");
  write_file(root / "out" / "index.html", "viewer");
  write_file(root / "out" / "assets" / "a.css", "css");
  write_file(root / "env" / "home" / ".cache" / "x", "x");
}

bool is_job_name(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(NewJobDir, NamesAFreshDirectoryWithoutCreatingIt) {
  TempDir data;
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    JobDir job = new_job_dir(data / "jobs");
    EXPECT_EQ(job.path().parent_path(), data / "jobs");
    EXPECT_TRUE(is_job_name(job.path().filename().string())) << job.path();
    names.insert(job.path().filename().string());
    EXPECT_FALSE(fs::exists(job.path()));
  }
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(job_out_dir(data / "jobs" / "abc"), data / "jobs" / "abc" / "out");
}

TEST(JobDirRelease, RemovesTheDirectoryItNames) {
  TempDir data;
  fs::path path;
  {
    JobDir job = new_job_dir(data / "jobs");
    path = job.path();
    make_tree(path);
    JobDir moved = std::move(job);  // the moved-from handle removes nothing
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(data / "jobs"));
  // A directory that was never created: nothing happens.
  { JobDir never(data / "jobs" / "never-created"); }
  EXPECT_TRUE(fs::is_empty(data / "jobs"));
}

TEST(JobDirRelease, OnARuntimeThreadTheRemovalRunsOnTheBlockingPool) {
  TempDir data;
  const fs::path path = data / "jobs" / "0123456789abcdef0123456789abcdef";
  make_tree(path);
  runtime::Runtime rt(2);
  auto task = [](fs::path p) -> runtime::Task<bool> {
    { JobDir job(p); }
    co_return runtime::on_executor_thread();
  };
  EXPECT_TRUE(rt.block_on(task(path)));
  // The removal finishes on the pool; wait for it (bounded, not timed).
  for (int i = 0; i < 1000 && fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(path));
}

TEST(RemoveJobDir, LeavesADirectoryInUseForTheSweep) {
  // A mount point inside the job directory cannot be removed while mounted: on Linux that is what a
  // directory held by another process looks like.
  TempDir data;
  const fs::path job = data / "jobs" / "busy";
  make_tree(job);
  fs::create_directories(job / "env" / "mounted");
  SmallVolume busy(1 << 16, job / "env" / "mounted");
  if (!busy.mounted()) GTEST_SKIP() << busy.why_not();

  const RemovalRetries retries{.attempts = 20, .pause = 5ms};
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  remove_job_dir(job, retries);
  const auto waited = std::chrono::steady_clock::now() - started;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "job directory still in use, left for the start-up sweep\n");
  EXPECT_GE(waited, 19 * retries.pause);  // 20 attempts, 19 pauses between them
  EXPECT_TRUE(fs::exists(job / "env" / "mounted"));
  EXPECT_FALSE(fs::exists(job / "input"));  // the rest went on the first attempt

  // Once it is free, it goes.
  busy.unmount();
  ::testing::internal::CaptureStderr();
  remove_job_dir(job, retries);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(job));
}

TEST(RemoveJobDir, AMissingDirectoryEndsAtOnce) {
  TempDir data;
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  remove_job_dir(data / "never", {.attempts = 20, .pause = 1s});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(RemoveTree, RemovesLinksAsLinks) {
  TempDir data;
  const fs::path outside = data / "outside";
  fs::create_directories(outside / "keep");
  write_file(outside / "keep" / "precious", "keep me");
  const fs::path job = data / "job";
  make_tree(job);
  fs::create_directory_symlink(outside, job / "out" / "link-to-outside");
  fs::create_symlink(outside / "keep" / "precious", job / "file-link");
  fs::create_symlink(data / "nowhere", job / "dangling");

  ASSERT_TRUE(remove_tree(job));
  EXPECT_FALSE(fs::exists(fs::symlink_status(job)));
  EXPECT_EQ(test_support::read_file(outside / "keep" / "precious"), "keep me");

  // A link given as the tree itself is removed as a link.
  fs::create_directory_symlink(outside, data / "link");
  ASSERT_TRUE(remove_tree(data / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "link")));
  EXPECT_TRUE(fs::exists(outside / "keep" / "precious"));

  auto missing = remove_tree(data / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(SweepJobsDir, EmptiesTheJobsDirectory) {
  TempDir data;
  const fs::path jobs = data / "jobs";
  make_tree(jobs / "0123456789abcdef0123456789abcdef");
  write_file(jobs / "stray-file", "x");
  auto report = sweep_jobs_dir(jobs);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->removed, 2u);
  EXPECT_TRUE(report->failures.empty());
  EXPECT_TRUE(fs::is_empty(jobs));
  // An empty directory sweeps to nothing.
  EXPECT_EQ(sweep_jobs_dir(jobs)->removed, 0u);
}

TEST(SweepJobsDir, DeletesLinksWithoutEnteringThem) {
  TempDir data;
  const fs::path jobs = data / "jobs";
  fs::create_directories(jobs);
  fs::create_directories(data / "target" / "inner");
  write_file(data / "target" / "inner" / "file", "untouched");
  fs::create_directory_symlink(data / "target", jobs / "link-to-directory");
  fs::create_symlink(data / "target" / "inner" / "file", jobs / "link-to-file");
  auto report = sweep_jobs_dir(jobs);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->removed, 2u);
  EXPECT_TRUE(fs::is_empty(jobs));
  EXPECT_EQ(test_support::read_file(data / "target" / "inner" / "file"), "untouched");
}

TEST(SweepJobsDir, ReportsWhatItCouldNotRemoveAndGoesOn) {
  TempDir data;
  const fs::path jobs = data / "jobs";
  make_tree(jobs / "busy");
  make_tree(jobs / "free");
  fs::create_directories(jobs / "busy" / "mounted");
  SmallVolume busy(1 << 16, jobs / "busy" / "mounted");
  if (!busy.mounted()) GTEST_SKIP() << busy.why_not();
  auto report = sweep_jobs_dir(jobs);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->removed, 1u);
  ASSERT_EQ(report->failures.size(), 1u);
  EXPECT_EQ(report->failures[0].first, jobs / "busy");
  EXPECT_EQ(report->failures[0].second, std::errc::device_or_resource_busy);
  EXPECT_FALSE(fs::exists(jobs / "free"));
}

TEST(SweepJobsDir, AMissingJobsDirectoryIsAnError) {
  TempDir data;
  auto report = sweep_jobs_dir(data / "jobs");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace qen::job_input
