// Guarded downloads against the curl command-line tool, in one run: nginx on 127.0.0.1 serves a 20 MiB
// and a 200 MiB file in a process of its own over plain HTTP, HTTPS with HTTP/1.1 and HTTPS with HTTP/2;
// the fetcher makes a pinned download of each (SHA-256 while streaming, temporary file, fsync, rename,
// directory fsync) and curl fetches the same file into the same directory (no fsync). Before each run
// the outputs are removed and the disk is synced, outside the time. Every
// configuration is run `--repeat` times (default 3), interleaved; the median time counts.
//
// Printed per row: both rates and the throughput ratio fetcher / curl (higher is better, 1.00 = as
// fast). Memory: the benchmark's process holds only the fetcher, so its peak resident size after the
// 20 MiB downloads and after the 200 MiB downloads shows whether memory grows with the size.
//
// Run: scripts/bench, or build-bench/bench/bench_fetcher [--repeat N].

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench/support/peers.h"
#include "crypto/sha256.h"
#include "egress/fetcher/fetcher.h"
#include "platform/runtime/runtime.h"
#include "tests/support/http_server/http_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qen;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "files.example.test";
enum class Mode { Http, Https, H2 };
constexpr Mode kModes[] = {Mode::Http, Mode::Https, Mode::H2};
const char* name(Mode m) {
  return m == Mode::Http ? "http" : m == Mode::Https ? "https (HTTP/1.1)" : "https (HTTP/2)";
}

fetcher::ContentPin zero_pin(std::uint64_t size) {
  const std::vector<std::byte> zeros(1 << 20, std::byte{0});
  crypto::Sha256 hasher;
  for (std::uint64_t left = size; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, zeros.size());
    hasher.update(std::span(zeros.data(), n));
    left -= n;
  }
  fetcher::ContentPin pin;
  const crypto::Sha256Digest digest = hasher.finish().value();
  std::memcpy(pin.sha256.data(), digest.data(), digest.size());
  pin.size = size;
  return pin;
}

runtime::Task<std::expected<std::uint64_t, fetcher::FetchError>> fetch_once(fetcher::Fetcher f,
                                                                            std::string url, fs::path dest,
                                                                            fetcher::ContentPin pin) {
  using namespace fetcher;
  auto clock = FetchClock::per_wait(30s);
  auto target = split_parent_and_name(dest);
  auto r = co_await fetch_with_clock(f, AdmitPolicy::any_host(), *url::parse(url), clock,
                                     egress::NetLogPurpose::Taxonomy);
  if (!r) co_return std::unexpected(r.error());
  co_return co_await download_body_to_file(std::move(r->response), std::move(r->admission),
                                           body_hasher_new(pin), clock, std::move(*target));
}

double peak_rss_mib() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
  }
  const std::vector<std::uint64_t> sizes = {20ull << 20, 200ull << 20};

  test_support::TempDir scratch("qen-fetch-bench");
  bench::open_to_all(scratch.path());
  const fs::path root = scratch.path() / "www";
  const fs::path out = scratch.path() / "out";
  fs::create_directories(root);
  fs::create_directories(out);
  bench::open_to_all(root);
  for (auto size : sizes) bench::make_zero_file(root / (std::to_string(size >> 20) + ".bin"), size);

  auto pki = test_support::TestPki::create();
  auto nginx = bench::Nginx::start(
      {.root = root, .cert = pki.cert_file(), .key = pki.key_file(), .workers = 2}, scratch.path());
  if (!nginx) {
    std::fprintf(stderr, "nginx did not start (is it installed? scripts/install-deps)\n");
    return 1;
  }
  auto port = [&](Mode m) {
    return m == Mode::Http ? nginx->http_port() : m == Mode::Https ? nginx->https_port() : nginx->h2_port();
  };
  auto url = [&](Mode m, std::uint64_t size) {
    return std::string(m == Mode::Http ? "http://" : "https://") + kHost + ":" + std::to_string(port(m)) +
           "/" + std::to_string(size >> 20) + ".bin";
  };

  runtime::Runtime rt(4);
  egress::NetLog log;
  fetcher::HttpClientOptions opts;
  opts.ca_file = pki.ca_file();
  opts.resolver = egress::Resolver(egress::ResolverConfig{
      .policy = [](const egress::IpAddress&) -> egress::AddressClass { return std::nullopt; },
      .lookup = [](const std::string&) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
        return std::vector<egress::IpAddress>{egress::IpAddress::v4(127, 0, 0, 1)};
      },
  });
  auto fetcher = *fetcher::build_http_client(log, opts);

  // Each run starts from a clean disk: no earlier output, nothing dirty still to be written back (which
  // would slow whichever run comes next).
  auto settle_disk = [&] {
    std::error_code ec;
    fs::remove(out / "fetcher.bin", ec);
    fs::remove(out / "curl.bin", ec);
    ::sync();
  };
  auto run_fetcher = [&](Mode m, std::uint64_t size, const fetcher::ContentPin& pin) -> double {
    settle_disk();
    const auto t0 = Clock::now();
    auto r = rt.block_on(fetch_once(fetcher, url(m, size), out / "fetcher.bin", pin));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || *r != size) {
      std::fprintf(stderr, "fetcher over %s failed: %s\n", name(m),
                   r ? "short" : r.error().message().c_str());
      std::exit(1);
    }
    return s;
  };
  auto run_curl = [&](Mode m, std::uint64_t size) -> double {
    const std::string resolve = std::string(kHost) + ":" + std::to_string(port(m)) + ":127.0.0.1";
    const std::string dest = (out / "curl.bin").string();
    settle_disk();
    const auto t0 = Clock::now();
    const bool ok = bench::run({"curl", "-s", "-f", "--noproxy", "*", "--resolve", resolve, "--cacert",
                                pki.ca_file().string(), m == Mode::H2 ? "--http2" : "--http1.1", "-o", dest,
                                url(m, size)});
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok || fs::file_size(dest) != size) {
      std::fprintf(stderr, "curl over %s failed\n", name(m));
      std::exit(1);
    }
    return s;
  };

  std::printf("load average before: %.2f\n", bench::load_average());
  const double rss_start = peak_rss_mib();
  std::map<std::pair<std::uint64_t, int>, std::vector<double>> ours, curls;
  std::map<std::uint64_t, double> rss_after;
  for (auto size : sizes) {
    const auto pin = zero_pin(size);
    (void)run_curl(Mode::Http, size);  // the page cache holds the file from here on
    for (int r = 0; r < repeat; ++r) {
      for (auto m : kModes) {
        ours[{size, static_cast<int>(m)}].push_back(run_fetcher(m, size, pin));
        curls[{size, static_cast<int>(m)}].push_back(run_curl(m, size));
      }
    }
    rss_after[size] = peak_rss_mib();
  }
  std::printf("load average after: %.2f (runs per row: %d, median shown)\n\n", bench::load_average(), repeat);
  std::printf(
      "| size | transport | fetcher MiB/s | curl MiB/s | fetcher / curl throughput "
      "|\n|---|---|---|---|---|\n");
  for (auto size : sizes) {
    for (auto m : kModes) {
      const double f = median(ours[{size, static_cast<int>(m)}]);
      const double c = median(curls[{size, static_cast<int>(m)}]);
      const double mib = static_cast<double>(size >> 20);
      std::printf("| %llu MiB | %s | %.0f | %.0f | %.2f |\n", static_cast<unsigned long long>(size >> 20),
                  name(m), mib / f, mib / c, c / f);
    }
  }
  std::printf(
      "\npeak resident size: %.1f MiB before any download, %.1f MiB after the 20 MiB downloads, %.1f MiB "
      "after the 200 MiB downloads\n",
      rss_start, rss_after[sizes[0]], rss_after[sizes[1]]);
  return 0;
}
