// Listing and measuring the viewer cache at 100 and 1,000 entries. The cache keeps no index, so both read
// every "entry.json"; the cost per entry should stay flat as the cache grows (growth no worse than linear).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/viewer_cache/viewer_cache.h"
#include "platform/os/random.h"

namespace qen::viewer_cache {
namespace {

namespace fs = std::filesystem;

// A cache directory of `n` entries, each with a small viewer and a realistic "entry.json", written directly
// (storing them one by one would list the cache each time).
class BenchCache {
 public:
  explicit BenchCache(int n) {
    std::string tmpl = (fs::temp_directory_path() / "qen-viewer-cache-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    cache_ = std::make_unique<ViewerCache>(root_ / "viewer-cache", default_byte_limit);
    for (int i = 0; i < n; ++i) {
      CacheKey key{
          CacheKeyBase{std::string(64, 'a'), "reports/report-" + std::to_string(i) + ".xhtml", "1.4.2"},
          {{"ifrs-2024", {std::string(64, 'b'), std::string(64, 'c')}}, {"nl-gaap", {std::string(64, 'd')}}}};
      const std::string name =
          entry_key_hex(key.base) + "-" + qen::os::random_hex(qen::viewer_cache::kNameSuffixBytes);
      fs::create_directories(root_ / "viewer-cache" / name / "viewer");
      EntryMeta meta{key, "Annual report " + std::to_string(i), Completeness::Complete,
                     json::UtcTime(std::chrono::sys_seconds(std::chrono::seconds(1714564800 + i)), 0), 4096};
      if (!write_entry_meta_file(*entry_json_path(cache_->dir(), name), meta)) std::abort();
    }
  }
  ~BenchCache() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const ViewerCache& cache() const { return *cache_; }

 private:
  fs::path root_;
  std::unique_ptr<ViewerCache> cache_;
};

const BenchCache& cache_of(int n) {
  static std::map<int, std::unique_ptr<BenchCache>> caches;
  auto& c = caches[n];
  if (!c) c = std::make_unique<BenchCache>(n);
  return *c;
}

void set_counters(benchmark::State& state, int n) {
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["entries"] = n;
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ViewerCacheList(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& cache = cache_of(n).cache();
  for (auto _ : state) {
    auto listed = viewer_cache_list(cache);
    if (!listed || listed->size() != static_cast<std::size_t>(n)) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
  set_counters(state, n);
}
BENCHMARK(BM_ViewerCacheList)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewerCacheTotalSize(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& cache = cache_of(n).cache();
  for (auto _ : state) {
    auto total = viewer_cache_total_size(cache);
    if (!total || *total != 4096u * static_cast<std::uint64_t>(n)) state.SkipWithError("measuring failed");
    benchmark::DoNotOptimize(total);
  }
  set_counters(state, n);
}
BENCHMARK(BM_ViewerCacheTotalSize)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qen::viewer_cache

BENCHMARK_MAIN();
