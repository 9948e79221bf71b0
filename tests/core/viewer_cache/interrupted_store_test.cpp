// A store killed with SIGKILL between staging and the commit rename leaves the cache readable: the earlier
// entries are listed and found, the half-made entry is not, and the next prune removes what it left. And a
// process that stores and reopens viewers, killed at random moments, leaves nothing that the next prune
// and store do not mend.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <map>
#include <random>
#include <set>

#include "core/viewer_cache/viewer_cache.h"
#include "platform/os/files.h"
#include "tests/core/viewer_cache/cache_fixture.h"

namespace qen::viewer_cache {
namespace {

using namespace testing;

class InterruptedStore : public CacheTest, public ::testing::WithParamInterface<StoreStage> {};

// Runs `body(tell)` in a child process, which writes one byte to `tell` once it has come where the parent
// waits for it and then never ends by itself; after the byte, runs `before_kill` and kills the child with
// SIGKILL.
template <class Body, class BeforeKill>
void run_and_kill(Body body, BeforeKill before_kill) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    body(ready[1]);
    ::_exit(3);  // the child did not stop where it should have
  }
  ::close(ready[1]);
  char byte = 0;
  const ssize_t n = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  if (n == 1) before_kill();
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(n, 1) << "the child ended before it told the parent";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Runs a store in a child process that stops at `stage`, tells the parent through a pipe, and is killed
// there with SIGKILL.
void kill_store_at(StoreStage stage, const fs::path& cache_dir, const CacheKey& key, const fs::path& viewer) {
  auto body = [&](int tell) {
    ViewerCache cache(cache_dir, default_byte_limit, [stage, tell](StoreStage reached, const fs::path&) {
      if (reached != stage) return;
      const char byte = 1;
      (void)!::write(tell, &byte, 1);
      for (;;) ::pause();
    });
    OpenEntries open;
    auto lock = lock_open_entries(open);
    (void)viewer_cache_store(cache, key, "interrupted", viewer, Completeness::Complete, at(kT0 + 1), lock);
  };
  run_and_kill(body, [] {});
}

TEST_P(InterruptedStore, LeavesTheCacheReadableAndTheNextPruneRemovesTheStagingDirectory) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  const auto earlier = store(cache, key_of("kept"), 40, at(kT0));
  // Another viewer of the same report: had the store committed, it would have superseded the earlier one.
  const auto same_report = key_of("kept", {{"set", {"h"}}});

  kill_store_at(GetParam(), cache_dir(), same_report, make_viewer(25));

  EXPECT_EQ(listed_names(cache), std::vector<std::string>{earlier.cached_viewer.entry});
  EXPECT_EQ(*viewer_cache_total_size(cache), 40u);
  auto found = viewer_cache_lookup(cache, same_report.base, same_report.sets);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->entry, earlier.cached_viewer.entry);
  EXPECT_TRUE(fs::exists((*found)->viewer_dir / "index.html"));

  auto on_disk = dirs_on_disk();
  ASSERT_EQ(on_disk.size(), 2u);
  std::erase(on_disk, earlier.cached_viewer.entry);
  EXPECT_TRUE(on_disk.front().starts_with(".staging-")) << on_disk.front();

  {
    auto lock = lock_open_entries(open_);
    EXPECT_EQ(*viewer_cache_prune(cache, default_max_age, at(kT0 + 2), lock), 1u);
  }
  EXPECT_EQ(dirs_on_disk(), std::vector<std::string>{earlier.cached_viewer.entry});

  // The cache goes on working: a new store supersedes the earlier entry.
  const auto again = store(cache, same_report, 25, at(kT0 + 3));
  EXPECT_EQ(listed_names(cache), std::vector<std::string>{again.cached_viewer.entry});
}

INSTANTIATE_TEST_SUITE_P(EveryStage, InterruptedStore,
                         ::testing::Values(StoreStage::StagingCreated, StoreStage::ViewerMoved,
                                           StoreStage::MetaWritten),
                         [](const auto& info) {
                           switch (info.param) {
                             case StoreStage::StagingCreated:
                               return std::string("StagingCreated");
                             case StoreStage::ViewerMoved:
                               return std::string("ViewerMoved");
                             case StoreStage::MetaWritten:
                               return std::string("MetaWritten");
                           }
                           return std::string("Unknown");
                         });

constexpr int kReports = 8;

// In a child process, over and over: stores a viewer of one of eight reports at `start` + i, then reopens
// the newest entry of each of ten reports. Tells the parent through `tell` once it runs; never ends.
[[noreturn]] void store_and_touch_forever(const fs::path& cache_dir, const fs::path& jobs,
                                          std::uint64_t limit, std::int64_t start, int tell) {
  ViewerCache cache(cache_dir, limit);
  OpenEntries open;
  const char byte = 1;
  (void)!::write(tell, &byte, 1);
  ::close(tell);
  for (std::uint64_t i = 0;; ++i) {
    const fs::path viewer = jobs / ("child-" + std::to_string(start) + "-" + std::to_string(i)) / "out";
    fs::create_directories(viewer);
    test_support::write_file(viewer / "index.html", std::string(10 + i % 20, 'x'));
    const auto now = at(start + static_cast<std::int64_t>(i));
    const auto key = key_of("report-" + std::to_string(i % kReports));
    {
      auto lock = lock_open_entries(open);
      (void)viewer_cache_store(cache, key, "killed", viewer, Completeness::Complete, now, lock);
    }
    for (std::uint64_t t = 0; t < 10; ++t) {
      const auto other = key_of("report-" + std::to_string((i + t) % kReports));
      if (auto found = viewer_cache_lookup(cache, other.base, other.sets); found && *found)
        (void)viewer_cache_touch(cache, (*found)->entry, now);
    }
  }
}

TEST_F(CacheTest, KillsAtRandomMomentsLeaveNothingThatTheNextPruneAndStoreDoNotMend) {
  constexpr std::uint64_t kLimit = 150;
  constexpr int kRounds = 100;
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> kill_after_us(0, 20000);
  ViewerCache cache(cache_dir(), kLimit);
  std::uint64_t temporaries_seen = 0, doubles_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::int64_t start = kT0 + 1'000'000LL * round;
    auto body = [&](int tell) { store_and_touch_forever(cache_dir(), root_ / "jobs", kLimit, start, tell); };
    // The moment of the kill is what varies; nothing waits on it.
    auto wait_a_moment = [&] {
      const struct timespec pause { 0, kill_after_us(rng) * 1000 };
      ::nanosleep(&pause, nullptr);
    };
    run_and_kill(body, wait_a_moment);
    if (HasFatalFailure()) return;

    // Readable as it is: every entry listed has its viewer.
    auto listed = viewer_cache_list(cache);
    ASSERT_TRUE(listed) << listed.error().debug();
    std::set<std::string> reports;
    for (const auto& e : *listed) {
      EXPECT_TRUE(fs::exists(cache_dir() / e.name / "viewer" / "index.html"));
      if (!reports.insert(e.meta.key.base.report_path).second) ++doubles_seen;
      for (const auto& file : test_support::dir_entries(cache_dir() / e.name))
        if (os::is_own_temporary_name(file)) ++temporaries_seen;
    }

    // After the prune: no staging or trash directory, no temporary in an entry, one entry per report.
    {
      auto lock = lock_open_entries(open_);
      ASSERT_TRUE(viewer_cache_prune(cache, default_max_age, at(kT0), lock));
    }
    std::map<std::string, int> per_report;
    for (const auto& name : dirs_on_disk()) {
      EXPECT_FALSE(name.starts_with(".staging-") || name.starts_with(".trash-")) << name;
      for (const auto& file : test_support::dir_entries(cache_dir() / name))
        EXPECT_FALSE(os::is_own_temporary_name(file)) << name << "/" << file;
    }
    listed = viewer_cache_list(cache);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), dirs_on_disk().size());
    for (const auto& e : *listed) EXPECT_EQ(++per_report[e.meta.key.base.report_path], 1) << e.name;

    // The next store brings the cache within its limit again.
    store(cache, key_of("report-" + std::to_string(round % kReports)), 10, at(start + 999'999));
    EXPECT_LE(*viewer_cache_total_size(cache), kLimit);
  }
  // How often the kills hit the windows that the prune mends (it varies from run to run).
  std::cout << "before the prunes: " << temporaries_seen << " temporaries in entries, " << doubles_seen
            << " second entries of a report\n";
}

}  // namespace
}  // namespace qen::viewer_cache
