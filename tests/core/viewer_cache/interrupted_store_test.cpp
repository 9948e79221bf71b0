// A store killed with SIGKILL between staging and the commit rename leaves the cache readable: the earlier
// entries are listed and found, the half-made entry is not, and the next prune removes what it left.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "core/viewer_cache/viewer_cache.h"
#include "tests/core/viewer_cache/cache_fixture.h"

namespace qen::viewer_cache {
namespace {

using namespace testing;

class InterruptedStore : public CacheTest, public ::testing::WithParamInterface<StoreStage> {};

// Runs a store in a child process that stops at `stage`, tells the parent through a pipe, and is killed
// there with SIGKILL.
void kill_store_at(StoreStage stage, const fs::path& cache_dir, const CacheKey& key, const fs::path& viewer) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    const int tell = ready[1];
    ViewerCache cache(cache_dir, default_byte_limit, [stage, tell](StoreStage reached, const fs::path&) {
      if (reached != stage) return;
      const char byte = 1;
      (void)!::write(tell, &byte, 1);
      for (;;) ::pause();
    });
    OpenEntries open;
    auto lock = lock_open_entries(open);
    (void)viewer_cache_store(cache, key, "interrupted", viewer, Completeness::Complete, at(kT0 + 1), lock);
    ::_exit(3);  // the store did not stop where it should have
  }
  ::close(ready[1]);
  char byte = 0;
  const ssize_t n = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(n, 1) << "the child ended before reaching the stage";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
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

}  // namespace
}  // namespace qen::viewer_cache
