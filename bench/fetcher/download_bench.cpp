// A 200 MiB download from a loopback server: the fetcher (pinned download: SHA-256 while streaming,
// temporary file, fsync, rename) against the curl command-line tool fetching the same file into the
// same directory, over plain HTTP, HTTPS (HTTP/1.1) and HTTPS with HTTP/2. At the end the ratio
// fetcher / curl is printed for each.
//
// Run: scripts/bench (or build-bench/bench/bench_fetcher). Not part of the tests.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "egress/fetcher/fetcher.h"
#include "platform/runtime/runtime.h"
#include "tests/support/http_server/http_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qen::test_support::HttpServer;
using qen::test_support::ScriptedResponse;
using qen::test_support::TestPki;

// QEN_BENCH_FETCH_MIB overrides the size (to check that memory does not grow with it).
const std::uint64_t kSize = [] {
  const char* v = std::getenv("QEN_BENCH_FETCH_MIB");
  return (v ? std::strtoull(v, nullptr, 10) : 200ull) << 20;
}();
constexpr const char* kHost = "files.example.test";
// Benchmark argument: 0 plain HTTP/1.1, 1 HTTPS with HTTP/1.1, 2 HTTPS with HTTP/2.
constexpr const char* kModes[] = {"http", "https", "https+h2"};

struct Env {
  TestPki pki = TestPki::create();
  HttpServer http;
  HttpServer https{pki};
  HttpServer h2{pki, true};
  qen::runtime::Runtime rt{4};
  qen::egress::NetLog log;
  std::optional<qen::fetcher::Fetcher> fetcher;
  qen::fetcher::ContentPin pin;
  fs::path dir;

  Env() {
    http.route("/big.zip", ScriptedResponse::generated(kSize));
    https.route("/big.zip", ScriptedResponse::generated(kSize));
    h2.route("/big.zip", ScriptedResponse::generated(kSize));
    pin = *qen::fetcher::parse_sha256_hex(qen::test_support::generated_sha256_hex(kSize), kSize);
    qen::fetcher::HttpClientOptions opts;
    opts.ca_file = pki.ca_file();
    opts.resolver = qen::egress::Resolver(qen::egress::ResolverConfig{
        .policy = [](const qen::egress::IpAddress&) -> qen::egress::AddressClass { return std::nullopt; },
        .lookup = [](const std::string&) -> std::expected<std::vector<qen::egress::IpAddress>, std::error_code> {
          return std::vector<qen::egress::IpAddress>{qen::egress::IpAddress::v4(127, 0, 0, 1)};
        },
    });
    fetcher.emplace(*qen::fetcher::build_http_client(log, opts));
    std::string tmpl = (fs::temp_directory_path() / "qen-fetcher-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const HttpServer& server(int mode) const { return mode == 0 ? http : mode == 1 ? https : h2; }
  std::string url(int mode) const { return server(mode).origin(kHost) + "/big.zip"; }
  std::uint16_t port(int mode) const { return server(mode).port(); }
};

Env& env() {
  static Env e;
  return e;
}

std::map<std::string, double> g_seconds;  // mean seconds per download, by benchmark

qen::runtime::Task<std::expected<std::uint64_t, qen::fetcher::FetchError>> fetch_once(qen::fetcher::Fetcher f,
                                                                                    std::string url, fs::path dest,
                                                                                    qen::fetcher::ContentPin pin) {
  using namespace qen::fetcher;
  auto clock = FetchClock::per_wait(30s);
  auto target = split_parent_and_name(dest);
  auto r = co_await fetch_with_clock(f, AdmitPolicy::any_host(), *qen::url::parse(url), clock,
                                     qen::egress::NetLogPurpose::Taxonomy);
  if (!r) co_return std::unexpected(r.error());
  co_return co_await download_body_to_file(std::move(r->response), std::move(r->admission), body_hasher_new(pin), clock,
                                           std::move(*target));
}

void BM_Fetcher(benchmark::State& state) {
  auto& e = env();
  const int mode = static_cast<int>(state.range(0));
  const fs::path dest = e.dir / "fetcher.zip";
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = e.rt.block_on(fetch_once(*e.fetcher, e.url(mode), dest, e.pin));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || *r != kSize) {
      state.SkipWithError(r ? "short download" : r.error().message().c_str());
      return;
    }
  }
  g_seconds[std::string("fetcher ") + kModes[mode]] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  // Growth of the process's peak memory during the downloads (the server shares the process; over
  // HTTP/1.1 it sends from a fixed 1 MiB pattern, so the growth is the client's).
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
}

void BM_CurlCli(benchmark::State& state) {
  auto& e = env();
  const int mode = static_cast<int>(state.range(0));
  const std::string dest = (e.dir / "curl.zip").string();
  const std::string resolve = std::string(kHost) + ":" + std::to_string(e.port(mode)) + ":127.0.0.1";
  const std::string ca = e.pki.ca_file().string();
  const std::string url = e.url(mode);
  std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*", "--resolve", resolve, "--cacert", ca,
                                   mode == 2 ? "--http2" : "--http1.1", "-o", dest, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl could not be started");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(dest) != kSize) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  g_seconds[std::string("curl ") + kModes[mode]] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The fetcher first: its peak-memory growth is then not hidden by an earlier peak.
BENCHMARK(BM_Fetcher)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCli)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* scheme : kModes) {
    auto f = g_seconds.find(std::string("fetcher ") + scheme);
    auto c = g_seconds.find(std::string("curl ") + scheme);
    if (f == g_seconds.end() || c == g_seconds.end()) continue;
    std::printf("%llu MiB over %s: fetcher %.3f s, curl %.3f s, ratio fetcher/curl %.2f\n",
                static_cast<unsigned long long>(kSize >> 20), scheme, f->second, c->second,
                f->second / c->second);
  }
  return 0;
}
