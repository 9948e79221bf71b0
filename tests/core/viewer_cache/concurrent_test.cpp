// Stores, touches, lookups, listings and prunes from several threads at once: the cache's mutex keeps each
// operation whole, so no entry is lost and no prune ever sees another thread's store half done.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "core/viewer_cache/viewer_cache.h"
#include "tests/core/viewer_cache/cache_fixture.h"

namespace qen::viewer_cache {
namespace {

using namespace testing;

TEST_F(CacheTest, ConcurrentStoresTouchesAndPrunesLoseNoEntry) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  constexpr int kThreads = 6;
  constexpr int kStoresEach = 8;
  // The generated viewers are made up front: the fixture's helper is not meant for several threads.
  std::vector<std::vector<fs::path>> viewers(kThreads);
  for (auto& list : viewers)
    for (int j = 0; j < kStoresEach; ++j) list.push_back(make_viewer(10));

  std::latch start(kThreads + 1);
  std::atomic<int> storing{kThreads};
  std::vector<std::string> failures[kThreads + 1];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int j = 0; j < kStoresEach; ++j) {
        const auto key = key_of("t" + std::to_string(t) + "-r" + std::to_string(j));
        std::optional<std::expected<StoredViewer, ViewerCacheError>> stored;
        {
          auto lock = lock_open_entries(open_);
          stored =
              viewer_cache_store(cache, key, "t", viewers[t][j], Completeness::Complete, at(kT0 + j), lock);
        }
        if (!*stored || (*stored)->cleanup_error) {
          failures[t].push_back("store failed");
          continue;
        }
        auto found = viewer_cache_lookup(cache, key.base, {});
        if (!found || !*found || (*found)->entry != (*stored)->cached_viewer.entry)
          failures[t].push_back("lookup missed " + key.base.report_path);
        if (!viewer_cache_touch(cache, (*stored)->cached_viewer.entry, at(kT0 + 100 + j)))
          failures[t].push_back("touch failed");
      }
      --storing;
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    // Prunes and lists for as long as the stores run, giving way after each round.
    while (storing > 0) {
      {
        auto lock = lock_open_entries(open_);
        auto pruned = viewer_cache_prune(cache, default_max_age, at(kT0 + 200), lock);
        if (!pruned || *pruned != 0) failures[kThreads].push_back("a prune removed something");
      }
      if (!viewer_cache_list(cache) || !viewer_cache_total_size(cache))
        failures[kThreads].push_back("listing failed");
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();

  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  auto listed = viewer_cache_list(cache);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kThreads * kStoresEach));
  for (const auto& e : *listed) EXPECT_GE(e.meta.last_opened, at(kT0 + 100));
  EXPECT_EQ(dirs_on_disk().size(), static_cast<std::size_t>(kThreads * kStoresEach));  // no staging or trash
}

// A prune started while a store sits between staging and commit must wait for the commit. A correct cache
// passes whatever the timing; without the mutex the prune would remove the staging directory within the
// grace period and the store would fail.
TEST_F(CacheTest, APruneStartedDuringAStoreWaitsForItsCommit) {
  std::future<std::expected<std::uint64_t, ViewerCacheError>> prune;
  bool prune_finished_early = false;
  OpenEntries prune_open;  // the store holds `open_`'s lock; the prune takes a table of its own
  const ViewerCache* cache_ptr = nullptr;
  ViewerCache cache(cache_dir(), default_byte_limit, [&](StoreStage stage, const fs::path&) {
    if (stage != StoreStage::StagingCreated) return;
    prune = std::async(std::launch::async, [&] {
      auto lock = lock_open_entries(prune_open);
      return viewer_cache_prune(*cache_ptr, default_max_age, at(kT0), lock);
    });
    prune_finished_early = prune.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
  });
  cache_ptr = &cache;
  const auto stored = store(cache, key_of("r"), 10, at(kT0));
  ASSERT_TRUE(prune.valid());
  const auto pruned = prune.get();
  EXPECT_FALSE(prune_finished_early);
  EXPECT_EQ(*pruned, 0u);
  EXPECT_EQ(listed_names(cache), std::vector<std::string>{stored.cached_viewer.entry});
}

}  // namespace
}  // namespace qen::viewer_cache
