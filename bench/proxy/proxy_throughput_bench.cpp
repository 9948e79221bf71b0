// Throughput through the egress proxy against the same transfers made directly, measured in one run:
// one large download through a CONNECT tunnel, and 64 concurrent downloads. Each iteration makes the
// direct transfer and the proxied one back to back; the counters give both rates and their ratio.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "egress/proxy/egress_proxy.h"
#include "platform/runtime/runtime.h"
#include "tests/egress/proxy/loopback.h"

#ifndef QEN_BENCH_WORKERS
#define QEN_BENCH_WORKERS 0
#endif

namespace {

using namespace qen;
using proxy::testing::RawServer;
using Clock = std::chrono::steady_clock;

// Reads an 8-byte size, then sends that many bytes and closes.
void stream_bytes(int fd) {
  std::uint64_t size = 0;
  std::size_t got = 0;
  while (got < sizeof size) {
    const auto n = ::recv(fd, reinterpret_cast<char*>(&size) + got, sizeof size - got, 0);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  static const std::string chunk(256 * 1024, 'q');
  while (size > 0) {
    const auto n = std::min<std::uint64_t>(size, chunk.size());
    if (!proxy::testing::send_all(fd, std::string_view(chunk.data(), n))) return;
    size -= n;
  }
  ::shutdown(fd, SHUT_WR);
}

struct Bench {
  runtime::Runtime rt{QEN_BENCH_WORKERS};
  RawServer upstream{stream_bytes};
  egress::NetLog log;
  std::optional<proxy::EgressProxy> egress_proxy;

  Bench() {
    egress::ResolverConfig rc;
    rc.policy = [](const egress::IpAddress& a) -> egress::AddressClass {
      if (a.is_v4() && a.v4_octets()[0] == 127) return std::nullopt;
      return egress::classify_ip(a);
    };
    rc.lookup = [](const std::string&) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
      return std::vector{egress::IpAddress::v4(127, 0, 0, 1)};
    };
    proxy::ProxyOptions o;
    o.settings.connect_port = upstream.port();
    o.policy.trusted = {"bench.test"};
    o.log = log;
    o.resolver = egress::Resolver(std::move(rc));
    egress_proxy.emplace(std::move(*proxy::start_egress_proxy(rt, std::move(o))));
  }
  ~Bench() { rt.block_on(egress_proxy->stop()); }

  // One download of `size` bytes, through the proxy or directly; the bytes received.
  std::uint64_t download(std::uint64_t size, bool through_proxy) {
    proxy::testing::Client c(through_proxy ? egress_proxy->port() : upstream.port());
    if (through_proxy) {
      const std::string head = "CONNECT bench.test:" + std::to_string(upstream.port()) +
                               " HTTP/1.1\r\nProxy-Authorization: " + egress_proxy->credential().header + "\r\n\r\n";
      proxy::testing::send_all(c.fd, head);
      if (proxy::testing::read_until(c.fd, "\r\n\r\n").find(" 200 ") == std::string::npos) return 0;
    }
    proxy::testing::send_all(c.fd, std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
    std::vector<char> buf(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      const auto n = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    return total;
  }

  // `clients` concurrent downloads of `size` bytes each; seconds taken.
  double run(int clients, std::uint64_t size, bool through_proxy) {
    const auto began = Clock::now();
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> got(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = download(size, through_proxy); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    for (auto g : got) {
      if (g != size) throw std::runtime_error("short transfer");
    }
    return seconds;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void compare(benchmark::State& state, int clients, std::uint64_t size) {
  auto& b = bench();
  double direct = 0, proxied = 0;
  for (auto _ : state) {
    direct += b.run(clients, size, false);
    proxied += b.run(clients, size, true);
  }
  const double mib = static_cast<double>(size) * clients * static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["direct_MiB_s"] = mib / direct;
  state.counters["proxy_MiB_s"] = mib / proxied;
  state.counters["proxy_to_direct"] = direct / proxied;  // throughput ratio, 1.0 = as fast as direct
}

void BM_OneLargeTransfer(benchmark::State& state) { compare(state, 1, 512ull << 20); }
void BM_SixtyFourConcurrentTransfers(benchmark::State& state) { compare(state, 64, 8ull << 20); }

BENCHMARK(BM_OneLargeTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SixtyFourConcurrentTransfers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
