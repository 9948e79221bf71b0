// Benchmarks of the input step's heavy parts, each against a command-line tool doing the same work in the
// same run:
// - crypto::sha256_file of a 1 GiB file against `openssl dgst -sha256` and `sha256sum`;
// - normalize_archive of a 300 MB package of 3,000 files against Info-ZIP `zip -X -6` of the same files;
// - inspect_archive at 2,000 and 20,000 entries (the cost per entry should not grow).
// The ratios are printed at the end.
//
// Run: scripts/bench (or build-bench/bench/bench_archive). Not part of the tests.
// QEN_BENCH_HASH_MIB and QEN_BENCH_PACKAGE_MB override the sizes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/inspect.h"
#include "archive/normalize.h"
#include "crypto/sha256.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// An unset variable gives the fallback; text that does not start with a number gives 0.
std::uint64_t env_size(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Shifting by 20 counts in MiB, so 1024 gives 1,073,741,824 bytes, while the package size below is
// in decimal megabytes, so 300 gives 300,000,000 bytes.
const std::uint64_t kHashBytes = env_size("QEN_BENCH_HASH_MIB", 1024) << 20;
const std::uint64_t kPackageBytes = env_size("QEN_BENCH_PACKAGE_MB", 300) * 1000 * 1000;
constexpr int kPackageFiles = 3000;

// Runs a command with its output thrown away; true when it exits with 0.
bool run(std::vector<std::string> args, const fs::path& cwd = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout is redirected; a tool's complaints on stderr stay visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Changes directory in the child alone, so that zip can be given relative paths and stores names
  // relative to cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Text that compresses about as well as the HTML and XML of a report.
std::string report_like_text(std::size_t n, std::mt19937_64& rng) {
  static const char* const kWords[] = {"<ix:nonFraction",
                                       "contextRef=\"FY2023\"",
                                       "unitRef=\"EUR\"",
                                       "decimals=\"0\"",
                                       "name=\"kvk:Assets\">",
                                       "</ix:nonFraction>",
                                       "<td class=\"num\">",
                                       "</td>",
                                       "<tr>",
                                       "</tr>",
                                       "balance",
                                       "equity",
                                       "liabilities",
                                       "revenue",
                                       "1.234.567",
                                       "89.012",
                                       "Notes to the financial statements",
                                       "\n"};
  std::string s;
  // The last round starts below n and adds at most 40 characters (a 33-character phrase, a space,
  // six digits), so 64 spare bytes avoid a reallocation.
  s.reserve(n + 64);
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s += ' ';
    if (rng() % 7 == 0) s += std::to_string(rng() % 1000000);
  }
  // Cuts the overshoot, possibly inside a word, so that the text has exactly n bytes.
  s.resize(n);
  return s;
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Env {
  fs::path dir;
  fs::path hash_file;
  fs::path files;                // the package's files on disk
  fs::path package;              // the same files as a package (zip -6 of them)
  std::map<int, fs::path> many;  // archives of N small entries

  Env() {
    std::string tmpl = (fs::temp_directory_path() / "qen-archive-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    // The fixed seed gives the same inputs in each run at the same sizes, which keeps results
    // comparable.
    std::mt19937_64 rng(2024);

    // 1 GiB of incompressible bytes (hashing does not care what they are).
    hash_file = dir / "big.bin";
    {
      std::ofstream out(hash_file, std::ios::binary);
      // 131,072 words of 8 bytes. kHashBytes is a multiple of this block, so whole blocks add up
      // to it exactly.
      std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
      for (std::uint64_t done = 0; done < kHashBytes; done += 8 * block.size()) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(8 * block.size()));
      }
    }

    // A package of 3,000 files in a few folders.
    files = dir / "files";
    const std::size_t per_file = kPackageBytes / kPackageFiles;
    for (int i = 0; i < kPackageFiles; ++i)
      write(files / ("reports/part" + std::to_string(i % 20)) / ("page" + std::to_string(i) + ".html"),
            report_like_text(per_file, rng));
    package = dir / "package.zip";
    // Run inside files, so that names begin with reports/. Without -D, zip also adds folder
    // entries, which inspect_archive leaves out of its list.
    if (!run({"zip", "-q", "-r", "-X", "-6", package.string(), "reports"}, files)) std::abort();

    for (int n : {2000, 20000}) {
      const fs::path src = dir / ("many" + std::to_string(n));
      for (int i = 0; i < n; ++i)
        write(src / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".xml"),
              report_like_text(200, rng));
      many[n] = dir / ("many" + std::to_string(n) + ".zip");
      // -D leaves out folder entries, so the archive holds exactly n entries and its time can be
      // divided by n.
      if (!run({"zip", "-q", "-r", "-D", "-X", "-6", many[n].string(), "."}, src)) std::abort();
    }
  }
  ~Env() {
    // With an error_code a failed removal is reported there instead of thrown, which would end the
    // program from inside a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, so a run that selects no benchmark skips the costly setup. Each
// benchmark calls it before its timed loop, which keeps the setup out of the figures.
Env& env() {
  static Env e;
  return e;
}

// Filled by timed and read again by main for the ratios, so the labels in both places must match
// exactly.
std::map<std::string, double> g_seconds;  // mean seconds per iteration, by benchmark

// Runs body once per iteration and adds up the wall-clock time. If body returns false, the
// benchmark stops with an error before a mean is stored. bytes is the amount of input per
// iteration; 0 means that no throughput is reported.
template <class F>
void timed(benchmark::State& state, const std::string& label, std::uint64_t bytes, F&& body) {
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
  if (bytes) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_HashFileSha256(benchmark::State& state) {
  auto& e = env();
  timed(state, "sha256_file", kHashBytes, [&] { return qen::crypto::sha256_file(e.hash_file).has_value(); });
}

void BM_OpensslDgst(benchmark::State& state) {
  auto& e = env();
  timed(state, "openssl dgst", kHashBytes, [&] {
    return run({"openssl", "dgst", "-sha256", e.hash_file.string()});
  });
}

void BM_Sha256sum(benchmark::State& state) {
  auto& e = env();
  timed(state, "sha256sum", kHashBytes, [&] { return run({"sha256sum", e.hash_file.string()}); });
}

void BM_NormalizeArchive(benchmark::State& state) {
  auto& e = env();
  // Inspected outside the timed body, so that only the copy is measured.
  auto entries = qen::archive::inspect_archive({}, e.package);
  if (!entries) {
    state.SkipWithError(entries.error().message().c_str());
    return;
  }
  const fs::path out = e.dir / "normalized.zip";
  timed(state, "normalize_archive", kPackageBytes, [&] {
    // Removing the previous result is part of the timed body here and in BM_InfozipZip, so both
    // bear the same step.
    fs::remove(out);
    return qen::archive::normalize_archive(e.package, *entries, out).has_value();
  });
  state.counters["entries"] = static_cast<double>(entries->size());
}

void BM_InfozipZip(benchmark::State& state) {
  auto& e = env();
  const fs::path out = e.dir / "infozip.zip";
  timed(state, "zip -X -6", kPackageBytes, [&] {
    // zip would update an existing archive instead of creating a new one.
    fs::remove(out);
    return run({"zip", "-q", "-r", "-X", "-6", out.string(), "reports"}, e.files);
  });
}

void BM_InspectArchive(benchmark::State& state) {
  auto& e = env();
  const int n = static_cast<int>(state.range(0));
  std::size_t listed = 0;
  timed(state, "inspect " + std::to_string(n), 0, [&] {
    // at throws for a count that Env did not build, so the Arg values below must be among the keys
    // of many.
    auto entries = qen::archive::inspect_archive({}, e.many.at(n));
    listed = entries ? entries->size() : 0;
    return entries.has_value();
  });
  state.counters["entries"] = static_cast<double>(listed);
  // Read after timed has stored the mean: 0.01 s for 2,000 entries gives 5 us per entry.
  state.counters["us_per_entry"] = 1e6 * g_seconds["inspect " + std::to_string(n)] / n;
}

// Real time is used because the command-line tools work in child processes, whose CPU time this
// process's own CPU clock does not include.
BENCHMARK(BM_HashFileSha256)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NormalizeArchive)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InfozipZip)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InspectArchive)
    ->Arg(2000)
    ->Arg(20000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows; an unknown one ends the program before the costly
  // setup.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A ratio below 1 means a was faster: 2 s against 4 s prints 0.50. A label with no stored time,
  // as when a filter left its benchmark out, prints nothing.
  auto ratio = [](const char* a, const char* b) {
    auto x = g_seconds.find(a);
    auto y = g_seconds.find(b);
    if (x == g_seconds.end() || y == g_seconds.end()) return;
    std::printf("%s %.3f s, %s %.3f s, ratio %.2f\n", a, x->second, b, y->second, x->second / y->second);
  };
  std::printf("hash of %llu MiB:\n", static_cast<unsigned long long>(kHashBytes >> 20));
  ratio("sha256_file", "openssl dgst");
  ratio("sha256_file", "sha256sum");
  std::printf("package of %llu MB in %d files:\n", static_cast<unsigned long long>(kPackageBytes / 1000000),
              kPackageFiles);
  ratio("normalize_archive", "zip -X -6");
  std::printf("inspection, 20,000 against 2,000 entries (10 is linear):\n");
  ratio("inspect 20000", "inspect 2000");
  return 0;
}
