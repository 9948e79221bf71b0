#pragma once
// A viewer cache in a temporary directory, with generated viewers made on the same volume and a clock the
// test sets.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/viewer_cache/viewer_cache.h"
#include "tests/support/temp_dir.h"
#include "tests/support/utc_time.h"

namespace qen::viewer_cache::testing {

namespace fs = std::filesystem;

using test_support::at;
using test_support::kT0;

inline CacheKey key_of(std::string report, KeySets sets = {}) {
  return CacheKey{CacheKeyBase{std::string(64, 'a'), std::move(report), "1.0.0"}, std::move(sets)};
}

class CacheTest : public ::testing::Test {
 protected:
  fs::path cache_dir() const { return root_ / "viewer-cache"; }

  // A generated viewer of `bytes` bytes in one file, as a job leaves it in its output directory.
  fs::path make_viewer(std::uint64_t bytes) {
    const fs::path dir = root_ / "jobs" / ("job" + std::to_string(next_job_++)) / "out";
    fs::create_directories(dir);
    test_support::write_file(dir / "index.html", std::string(bytes, 'x'));
    return dir;
  }

  // Stores a viewer of `bytes` bytes for `key` at `now`, with `open` as the open entries.
  StoredViewer store(const ViewerCache& cache, const CacheKey& key, std::uint64_t bytes, json::UtcTime now,
                     std::string title = "Report") {
    auto lock = lock_open_entries(open_);
    auto stored = viewer_cache_store(cache, key, std::move(title), make_viewer(bytes), Completeness::Complete,
                                     now, lock);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().debug());
    return stored ? std::move(*stored) : StoredViewer{};
  }

  std::vector<std::string> listed_names(const ViewerCache& cache) const {
    std::vector<std::string> names;
    auto listed = viewer_cache_list(cache);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& e : *listed) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> dirs_on_disk() const { return test_support::dir_entries(cache_dir()); }

  void retain(const std::string& name) {
    auto lock = lock_open_entries(open_);
    retain_open_entry(lock, name);
  }

  test_support::TempDir root_{"qen-viewer-cache-test"};
  OpenEntries open_;
  int next_job_ = 0;
};

}  // namespace qen::viewer_cache::testing
