// Reopening a cached viewer against the generator calls it cannot do without. A cache hit still runs two
// generator processes (inspect and hash); everything else the job does on that road (job directory, input
// copy and normalisation, content digest, cache lookup, reopen, "recent.json") should cost little beside
// them: the goal is a reopen within 1.1 times the two calls made alone.
//
// Both sides use the real bundled generator (build/app) on the sample KVK micro package, normalised as
// the job normalises it. The ratio is printed at the end.
//
// Run: scripts/bench (or build-bench/bench/bench_open_report). Not part of the tests. Skips when the
// sample folder is absent.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/job_input/job_dir.h"
#include "core/job_input/job_input.h"
#include "platform/runtime/runtime.h"
#include "sidecar/client.h"
#include "sidecar/launch.h"

namespace {

namespace fs = std::filesystem;
using namespace qen;

const fs::path kSample = fs::path(QEN_SAMPLES_DIR) / "nl-kvk-micro-nl-2023.zip";

struct Env {
  runtime::Runtime rt{4};
  fs::path dir;
  std::optional<sidecar::SidecarLaunch> launch;
  std::optional<job_input::PreparedInput> prepared;  // the sample as a job prepares it
  std::string problem;                               // why the benchmarks cannot run

  Env() {
    std::string tmpl = (fs::temp_directory_path() / "qen-open-report-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto spec = sidecar::sidecar_launch_spec(QEN_RESOURCE_DIR);
    if (!spec) {
      problem = "the resource directory has no assembled generator";
      return;
    }
    launch = *spec;
    if (!fs::is_regular_file(kSample)) {
      problem = "the sample reports (../shared/samples) are not on this machine";
      return;
    }
    auto p = job_input::prepare_job_input(kSample, job_input::new_job_dir(dir / "jobs"), {});
    if (!p) {
      problem = "the sample package cannot be prepared: " + p.error().message();
      return;
    }
    prepared.emplace(std::move(*p));
  }
  ~Env() {
    prepared.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Env& env() {
  static Env e;
  return e;
}

std::map<std::string, double> g_seconds;  // mean seconds per iteration, by benchmark

template <class F>
void timed(benchmark::State& state, const std::string& label, F&& body) {
  if (!env().problem.empty()) {
    state.SkipWithError(env().problem.c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError((label + " failed").c_str());
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_seconds[label] = total / static_cast<double>(state.iterations());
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

void BM_InspectAndHashAlone(benchmark::State& state) {
  timed(state, "inspect + hash alone", inspect_and_hash);
}

BENCHMARK(BM_InspectAndHashAlone)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  return 0;
}
