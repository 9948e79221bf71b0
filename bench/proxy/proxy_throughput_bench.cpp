// Throughput through the egress proxy against the same downloads made directly and through Debian's
// tinyproxy, in one run: nginx on 127.0.0.1 is the upstream and the curl command-line tool the client,
// each in processes of their own, so the benchmark's process holds only our proxy. Rows: one stream of
// 512 MiB and 64 concurrent streams of 32 MiB, plain (absolute-URL GET) and through a CONNECT tunnel.
// Every configuration is run `--repeat` times (default 3), interleaved; the median time counts.
//
// Printed per row: MiB/s, the throughput ratio against direct and against tinyproxy (higher is better,
// 1.00 = as fast), and the CPU-seconds per GiB that the proxy spent (our process, or tinyproxy's).
//
// Run: scripts/bench, or build-bench/bench/bench_proxy [--repeat N] [--single-mib N] [--streams N]
// [--streams-mib N].

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/peers.h"
#include "egress/proxy/egress_proxy.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qen;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts nginx, tinyproxy and our in-process proxy, then times batches of curl processes that
// fetch the same zero-filled files by each path. main collects the ports and the credential in a
// Setup, which curl_args turns into a command line and measure runs as one batch, giving wall time
// and proxy CPU. Samples are kept by load and row and reduced to medians once all runs are done.
// nginx has to be up first, because tinyproxy's configuration and our proxy's options both name
// its port.
enum class Via { Direct, Ours, Tinyproxy };
enum class Mode { Plain, Connect };

struct Setup {
  std::uint16_t upstream = 0;
  std::uint16_t ours = 0;
  std::string ours_auth;  // "qen:<password>"
  std::uint16_t tinyproxy = 0;
};

std::vector<std::string> curl_args(const Setup& s, Via via, Mode mode, const std::string& file) {
  // -f makes curl exit non-zero on an HTTP error status, so a short error page can't pass for a
  // very fast download.
  std::vector<std::string> a = {"curl", "-s", "-f", "-o", "/dev/null"};
  switch (via) {
    case Via::Direct:
      // The "*" overrides proxy variables in the environment, such as http_proxy, so this path
      // stays direct. The mode plays no part here.
      a.insert(a.end(), {"--noproxy", "*", "http://127.0.0.1:" + std::to_string(s.upstream) + "/" + file});
      return a;
    case Via::Ours:
      a.insert(a.end(), {"-x", "http://" + s.ours_auth + "@127.0.0.1:" + std::to_string(s.ours)});
      // -p makes curl open a CONNECT tunnel even for an http URL; without it curl sends the proxy
      // a GET with the absolute URL.
      if (mode == Mode::Connect) a.push_back("-p");
      // curl leaves the name bench.test to the proxy, whose resolver in main answers with
      // 127.0.0.1.
      a.push_back("http://bench.test:" + std::to_string(s.upstream) + "/" + file);
      return a;
    case Via::Tinyproxy:
      a.insert(a.end(), {"-x", "http://127.0.0.1:" + std::to_string(s.tinyproxy)});
      if (mode == Mode::Connect) a.push_back("-p");
      a.push_back("http://127.0.0.1:" + std::to_string(s.upstream) + "/" + file);
      return a;
  }
  return a;
}

// User plus system time of all threads of this process. RUSAGE_SELF leaves out child processes, so
// curl and nginx don't count, but the benchmark's own work of starting and awaiting them does.
double own_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(r.ru_utime) + sec(r.ru_stime);
}

struct Sample {
  double seconds = 0;
  double proxy_cpu = 0;  // CPU-seconds of the proxy during the run (0 for direct)
};

// `streams` curl processes at once, each fetching `file`; wall time from the first start to the last end.
std::optional<Sample> measure(const Setup& s, Via via, Mode mode, int streams, const std::string& file,
                              const bench::Child* tinyproxy) {
  // The CPU counters are read outside the timed span, before the clock starts and after it stops.
  // tinyproxy is dereferenced only for Via::Tinyproxy.
  const double cpu0 = via == Via::Ours        ? own_cpu_seconds()
                      : via == Via::Tinyproxy ? tinyproxy->cpu_seconds()
                                              : 0;
  const auto began = Clock::now();
  std::vector<bench::Child> children;
  for (int i = 0; i < streams; ++i) {
    auto c = bench::Child::start(curl_args(s, via, mode, file));
    // Returning early destroys the children started so far, and their destructors stop and reap
    // them.
    if (!c) return std::nullopt;
    children.push_back(std::move(*c));
  }
  bool ok = true;
  // wait() stands left of && so that each child is waited for even after one has failed; the other
  // way round, short-circuiting would skip the rest.
  for (auto& c : children) ok = c.wait() == 0 && ok;
  Sample out;
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu1 = via == Via::Ours        ? own_cpu_seconds()
                      : via == Via::Tinyproxy ? tinyproxy->cpu_seconds()
                                              : 0;
  out.proxy_cpu = cpu1 - cpu0;
  // One failed download discards the batch, since the report assumes that the full number of bytes
  // was moved.
  if (!ok) return std::nullopt;
  return out;
}

// Works on its own copy, so the caller's order is kept. Of 3 values it takes index 1, the middle
// one; of 4 it takes index 2, the upper of the two middle ones; an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The first occurrence of the name wins. The loop ends one short of the last argument so that
// argv[i + 1] is a real value; a name standing last therefore yields the fallback.
std::uint64_t arg_or(int argc, char** argv, const char* name, std::uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeat = static_cast<int>(arg_or(argc, argv, "--repeat", 3));
  const std::uint64_t single_mib = arg_or(argc, argv, "--single-mib", 512);
  const std::uint64_t stream_mib = arg_or(argc, argv, "--streams-mib", 32);
  const int streams = static_cast<int>(arg_or(argc, argv, "--streams", 64));

  test_support::TempDir scratch("qen-proxy-bench");
  // Both directories need opening: a worker has to pass through the scratch directory to reach www
  // below it.
  bench::open_to_all(scratch.path());
  const fs::path root = scratch.path() / "www";
  fs::create_directories(root);
  bench::open_to_all(root);
  // The shift turns MiB into bytes: 512 << 20 is 536,870,912.
  bench::make_zero_file(root / "single", single_mib << 20);
  bench::make_zero_file(root / "stream", stream_mib << 20);

  auto nginx = bench::Nginx::start({.root = root, .cert = {}, .key = {}, .workers = 8}, scratch.path());
  if (!nginx) {
    std::fprintf(stderr, "nginx did not start (is it installed? scripts/install-deps)\n");
    return 1;
  }
  Setup setup;
  setup.upstream = nginx->http_port();

  setup.tinyproxy = bench::free_port();
  {
    // The inner scope closes the stream, so the configuration is fully written before tinyproxy
    // reads it.
    std::ofstream conf(scratch.path() / "tinyproxy.conf");
    conf << "Port " << setup.tinyproxy << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 256\nAllow 127.0.0.1\n"
         << "ConnectPort " << setup.upstream << "\nLogLevel Critical\nDisableViaHeader Yes\n";
  }
  // -d keeps tinyproxy in the foreground, so the Child's pid is the proxy itself and cpu_seconds
  // reads the right process.
  auto tinyproxy =
      bench::Child::start({"tinyproxy", "-d", "-c", (scratch.path() / "tinyproxy.conf").string()});
  if (!tinyproxy || !bench::wait_listening(setup.tinyproxy)) {
    std::fprintf(stderr, "tinyproxy did not start (is it installed? scripts/install-deps)\n");
    return 1;
  }

  runtime::Runtime rt(2);
  egress::NetLog log;
  proxy::ProxyOptions o;
  // nginx listens on whatever port was free, so both kinds of request are given that port.
  o.settings.connect_port = setup.upstream;
  o.settings.plain_port = setup.upstream;
  // 2^40 is far above what a default run sends through this proxy: 3 runs x 2 modes x (512 + 64 x
  // 32) MiB = 15 GiB.
  o.budget = std::uint64_t{1} << 40;  // the product always runs with a budget: its accounting is measured too
  o.connection_cap = std::uint64_t{1} << 40;
  o.policy.trusted = {"bench.test"};
  o.log = log;
  egress::ResolverConfig rc;
  rc.policy = [](const egress::IpAddress& a) -> egress::AddressClass {
    if (a.is_v4() && a.v4_octets()[0] == 127) return std::nullopt;
    return egress::classify_ip(a);
  };
  rc.lookup = [](const std::string&) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
    return std::vector{egress::IpAddress::v4(127, 0, 0, 1)};
  };
  o.resolver = egress::Resolver(std::move(rc));
  auto started = proxy::start_egress_proxy(rt, std::move(o));
  if (!started) return 1;
  setup.ours = started->port();
  setup.ours_auth = "qen:" + started->credential().password;

  struct Row {
    const char* name;
    Via via;
    Mode mode;
  };
  // The order matters: the report takes row 0 as the direct baseline and rows 3 and 4 as
  // tinyproxy's plain and CONNECT figures.
  const std::vector<Row> rows = {{"direct", Via::Direct, Mode::Plain},
                                 {"ours plain", Via::Ours, Mode::Plain},
                                 {"ours CONNECT", Via::Ours, Mode::Connect},
                                 {"tinyproxy plain", Via::Tinyproxy, Mode::Plain},
                                 {"tinyproxy CONNECT", Via::Tinyproxy, Mode::Connect}};
  // mib is the size of one stream's file, not of the whole load.
  struct Load {
    int streams;
    const char* file;
    std::uint64_t mib;
  };
  const std::vector<Load> loads = {{1, "single", single_mib}, {streams, "stream", stream_mib}};

  std::printf("load average before: %.2f\n", bench::load_average());
  // Warm the page cache and the connections' paths once.
  for (const auto& load : loads) (void)measure(setup, Via::Direct, Mode::Plain, 1, load.file, &*tinyproxy);

  std::map<std::pair<int, int>, std::vector<Sample>> samples;  // (load, row) -> runs
  // Each round runs every load and row once, so a slow change in the machine's state spreads over
  // all rows instead of falling on one.
  for (int r = 0; r < repeat; ++r) {
    for (std::size_t l = 0; l < loads.size(); ++l) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        auto s = measure(setup, rows[i].via, rows[i].mode, loads[l].streams, loads[l].file, &*tinyproxy);
        if (!s) {
          std::fprintf(stderr, "%s with %d streams failed\n", rows[i].name, loads[l].streams);
          return 1;
        }
        samples[{static_cast<int>(l), static_cast<int>(i)}].push_back(*s);
      }
    }
  }
  std::printf("load average after: %.2f (runs per row: %d, median shown)\n", bench::load_average(), repeat);

  for (std::size_t l = 0; l < loads.size(); ++l) {
    // Total over all streams: 64 x 32 MiB / 1024 = 2 GiB, and the single stream of 512 MiB is 0.5
    // GiB.
    const double gib = static_cast<double>(loads[l].mib) * loads[l].streams / 1024.0;
    std::printf("\n%d stream(s) x %llu MiB\n", loads[l].streams,
                static_cast<unsigned long long>(loads[l].mib));
    std::printf(
        "| path | MiB/s | vs direct | vs tinyproxy (same mode) | proxy CPU-s/GiB |\n|---|---|---|---|---|\n");
    auto seconds = [&](std::size_t i) {
      std::vector<double> v;
      for (const auto& s : samples[{static_cast<int>(l), static_cast<int>(i)}]) v.push_back(s.seconds);
      return median(v);
    };
    auto cpu = [&](std::size_t i) {
      std::vector<double> v;
      for (const auto& s : samples[{static_cast<int>(l), static_cast<int>(i)}]) v.push_back(s.proxy_cpu);
      return median(v);
    };
    const double direct = seconds(0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double t = seconds(i);
      // The ratio divides times, not rates, so the baseline is on top: 1.0 s direct against 1.25 s
      // gives 0.80. For 2 GiB, 1.25 s is 1638 MiB/s.
      std::printf("| %s | %.0f | %.2f |", rows[i].name, gib * 1024.0 / t, direct / t);
      if (rows[i].via == Via::Ours) {
        // Picks the tinyproxy row of the same mode, so a tunnel is compared with a tunnel.
        const std::size_t peer = rows[i].mode == Mode::Plain ? 3 : 4;
        std::printf(" %.2f |", seconds(peer) / t);
      } else {
        std::printf(" |");
      }
      if (rows[i].via == Via::Direct) {
        std::printf(" |\n");
      } else {
        std::printf(" %.2f |\n", cpu(i) / gib);
      }
    }
  }
  // Stopping is awaited while rt still exists; the locals are destroyed only after the return.
  rt.block_on(started->stop());
  return 0;
}
