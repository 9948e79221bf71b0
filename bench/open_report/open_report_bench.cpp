// Reopening a cached viewer against the generator calls it cannot do without. A cache hit still runs two
// generator processes (inspect and hash); everything else the job does on that road (job directory, input
// copy and normalisation, content digest, cache lookup, reopen, "recent.json") should cost little beside
// them: the goal is a reopen within 1.1 times the two calls made alone.
//
// Both sides use the real bundled generator (build/app) on the sample KVK micro package, normalised as
// the job normalises it; the job's taxonomy packages come from a loopback HTTPS server (the first opening,
// before any measurement, generates the viewer). The two are measured in turns within one loop, so that a
// change in the machine's load meets both alike. The ratio is printed at the end.
//
// Run: scripts/bench (or build-bench/bench/bench_open_report). Not part of the tests. Skips when the
// sample folder is absent.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/job_input/job_dir.h"
#include "core/job_input/job_input.h"
#include "core/open_report/open_report_job.h"
#include "platform/runtime/runtime.h"
#include "sidecar/client.h"
#include "sidecar/launch.h"
#include "tests/support/open_job_env/open_job_env.h"
#include "tests/support/sample_taxonomies/sample_taxonomies.h"

namespace {

namespace fs = std::filesystem;
using namespace qen;

struct Env {
  runtime::Runtime rt{4};
  std::optional<test_support::OpenJobEnv> jobs;  // data roots, viewer cache, stores, fetcher
  std::optional<test_support::SampleTaxonomies> taxonomies;
  std::optional<sidecar::SidecarLaunch> launch;
  std::optional<job_input::PreparedInput> prepared;  // the sample as a job prepares it
  std::string problem;                               // why the benchmarks cannot run

  Env() {
    auto spec = sidecar::sidecar_launch_spec(QEN_RESOURCE_DIR);
    if (!spec) {
      problem = "the resource directory has no assembled generator";
      return;
    }
    launch = *spec;
    const auto samples = test_support::samples_dir();
    if (!samples) {
      problem = std::string(test_support::kSamplesAbsent);
      return;
    }
    jobs.emplace(rt);
    taxonomies.emplace(*samples);
    jobs->sidecar = *launch;
    jobs->manifest = taxonomies->manifest();
    jobs->set_zip_hashes = taxonomies->set_zip_hashes();
    jobs->report_path = *samples / test_support::kKvkMicroSample;
    auto p = job_input::prepare_job_input(jobs->report_path, job_input::new_job_dir(jobs->dir / "bench-jobs"),
                                          jobs->archive_limits);
    if (!p) {
      problem = "the sample package cannot be prepared: " + p.error().message();
      return;
    }
    prepared.emplace(std::move(*p));
    if (!open_report()) problem = "the first opening of the sample package failed";
  }
  ~Env() { prepared.reset(); }

  // One whole job on the sample package.
  bool open_report() {
    open_report::OpenContext ctx = jobs->context();
    auto outcome = rt.block_on(open_report::run_open_report(ctx));
    return outcome.has_value();
  }
};

Env& env() {
  static Env e;
  return e;
}

std::map<std::string, double> g_seconds;  // mean seconds per iteration, by label

template <class F>
std::optional<double> seconds_of(F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!body()) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The two calls of a cache hit, as the job makes them: offline, sandboxed in the job directory.
bool inspect_and_hash() {
  auto& e = env();
  const fs::path job = e.prepared->job_dir.path();
  const std::string path = e.prepared->document.string();
  auto inspected = e.rt.block_on(
      sidecar::run_sidecar(*e.launch, sidecar::SidecarMode::offline(), job,
                           contracts::InspectParams{contracts::InspectResultKind::Package, path}, {}));
  if (!inspected || inspected->reports.size() != 1) return false;
  auto hashed = e.rt.block_on(
      sidecar::run_sidecar(*e.launch, sidecar::SidecarMode::offline(), job, contracts::HashParams{path}, {}));
  return hashed.has_value();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

// A cache-hit reopen and the two calls alone, in turns (the order swapped every iteration). Means and
// medians: a single slow flush of a state file moves the mean of a reopen, not its median.
void BM_ReopenAgainstInspectAndHash(benchmark::State& state) {
  auto& e = env();
  if (!e.problem.empty()) {
    state.SkipWithError(e.problem.c_str());
    return;
  }
  std::vector<double> reopen, alone;
  std::size_t n = 0;
  for (auto _ : state) {
    const bool reopen_first = n++ % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool reopen_turn = (turn == 0) == reopen_first;
      auto s = reopen_turn ? seconds_of([&] { return e.open_report(); }) : seconds_of(inspect_and_hash);
      if (!s) {
        state.SkipWithError(reopen_turn ? "the reopen failed" : "the generator calls failed");
        return;
      }
      (reopen_turn ? reopen : alone).push_back(*s);
    }
  }
  g_seconds["cache-hit reopen"] = mean(reopen);
  g_seconds["inspect + hash alone"] = mean(alone);
  g_seconds["cache-hit reopen (median)"] = median(reopen);
  g_seconds["inspect + hash alone (median)"] = median(alone);
  state.counters["reopen_ms"] = 1e3 * mean(reopen);
  state.counters["alone_ms"] = 1e3 * mean(alone);
  state.counters["ratio"] = mean(reopen) / mean(alone);
  state.counters["median_ratio"] = median(reopen) / median(alone);
}

BENCHMARK(BM_ReopenAgainstInspectAndHash)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* a, const char* b) {
    auto x = g_seconds.find(a);
    auto y = g_seconds.find(b);
    if (x == g_seconds.end() || y == g_seconds.end()) return;
    std::printf("%s %.1f ms, %s %.1f ms, ratio %.3f (goal at most 1.1)\n", a, 1e3 * x->second, b,
                1e3 * y->second, x->second / y->second);
  };
  ratio("cache-hit reopen", "inspect + hash alone");
  ratio("cache-hit reopen (median)", "inspect + hash alone (median)");
  return 0;
}
