// The relay's moving parts: reservations that keep racing connections within the budget, the stage
// (a spliced pipe, or the buffer it falls back to) over real sockets, and tunnels that race for one
// budget or lose their client mid-download.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "egress/proxy/proxy_state.h"
#include "egress/proxy/relay_stage.h"
#include "tests/egress/proxy/loopback.h"
#include "tests/egress/proxy/proxy_fixture.h"

namespace qen::proxy::testing {
namespace {

using namespace std::chrono_literals;

egress::Admission admission(egress::NetLog& log, const char* host) {
  return egress::Admission(log, host, egress::NetLogDecision::Allowed, egress::NetLogPurpose::Taxonomy);
}

// --- reservations -----------------------------------------------------------------------------------

TEST(RelayReservation, OpenReservationsShareTheHeadroomAndASpentBudgetGivesOneProbeChunk) {
  ProxyUsage usage(std::optional<std::uint64_t>(100000), UINT64_MAX, std::nullopt);
  egress::NetLog log;
  auto a = try_acquire_connection(usage, admission(log, "a.test"));
  auto b = try_acquire_connection(usage, admission(log, "b.test"));
  ASSERT_TRUE(a && b);

  const auto ra = a->reserve(1 << 20);
  EXPECT_EQ(ra.bytes, 100000u);  // all the headroom there is
  // Nothing for b while a's reservation holds the rest: b waits rather than probe a budget that a's
  // read may not use up.
  EXPECT_EQ(b->reserve(1 << 20).bytes, 0u);
  // a read less than it reserved: what it did not use is headroom again.
  EXPECT_EQ(a->settle(ra, 30000), Accounting::Continue);
  const auto rb2 = b->reserve(1 << 20);
  EXPECT_EQ(rb2.bytes, 70000u);
  EXPECT_EQ(b->settle(rb2, 70000), Accounting::Continue);  // exactly at the budget
  EXPECT_FALSE(usage.budget_exceeded.load());

  // At the budget with nothing open: one probe chunk, counted; reading past the budget stops and sets
  // the flag. While the probe is open the other relay waits.
  const auto probe = a->reserve(1 << 20);
  EXPECT_EQ(probe.bytes, kProbeChunk);
  EXPECT_EQ(b->reserve(1 << 20).bytes, 0u);
  EXPECT_EQ(a->settle(probe, 10), Accounting::Stop);
  EXPECT_TRUE(usage.budget_exceeded.load());
  EXPECT_EQ(usage.relayed(), 100010u);
  // Once exceeded, every other relay stops at its next chunk, counted.
  const auto late = b->reserve(1 << 20);
  EXPECT_EQ(late.bytes, kProbeChunk);
  EXPECT_EQ(b->settle(late, 5), Accounting::Stop);
  EXPECT_EQ(usage.relayed(), 100015u);
}

TEST(RelayReservation, TheConnectionCapBoundsItsOwnReservationsWithoutSettingTheFlag) {
  ProxyUsage usage(std::optional<std::uint64_t>(1 << 30), 50000, std::nullopt);
  egress::NetLog log;
  auto a = try_acquire_connection(usage, admission(log, "a.test"));
  ASSERT_TRUE(a);
  const auto r = a->reserve(1 << 20);
  EXPECT_EQ(r.bytes, 50000u);
  EXPECT_EQ(a->settle(r, 50000), Accounting::Continue);  // at the cap
  const auto probe = a->reserve(1 << 20);
  EXPECT_EQ(probe.bytes, kProbeChunk);
  EXPECT_EQ(a->settle(probe, 1), Accounting::Stop);
  EXPECT_FALSE(usage.budget_exceeded.load());
}

TEST(RelayReservation, ThreadsRacingForOneBudgetPassItByAtMostOneProbeChunkEach) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kBudget = 3'000'000;
  ProxyUsage usage(std::optional<std::uint64_t>(kBudget), UINT64_MAX, std::nullopt);
  egress::NetLog log;
  std::vector<std::unique_ptr<ConnectionPermit>> permits;
  for (int i = 0; i < kThreads; ++i)
    permits.push_back(try_acquire_connection(usage, admission(log, "r.test")));
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        const auto r = permits[static_cast<std::size_t>(i)]->reserve(1 << 20);
        if (r.bytes == 0) {
          std::this_thread::yield();
          continue;
        }
        const std::uint64_t read = r.bytes > 1000 ? r.bytes - 1000 : r.bytes;  // a read is often short
        if (permits[static_cast<std::size_t>(i)]->settle(r, read) == Accounting::Stop) return;
        written += read;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(usage.budget_exceeded.load());
  EXPECT_LE(written.load(), kBudget);
  EXPECT_GT(usage.relayed(), kBudget);  // the flag is set only once the budget is really passed
  EXPECT_LE(usage.relayed(), kBudget + kThreads * kProbeChunk);
}

// --- the stage over real sockets ----------------------------------------------------------------------

// A connected TCP pair on 127.0.0.1, both ends non-blocking.
struct TcpPair {
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // in progress or done
    b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    EXPECT_GE(b, 0);
  }
  ~TcpPair() {
    close_fd(a);
    close_fd(b);
  }
  int a = -1, b = -1;
};

// Repeats `step` while it would block, for at most a few seconds.
template <class F>
RelayStage::Step retry(F step) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto s = step();
    if (s.io != RelayStage::Io::WouldBlock || std::chrono::steady_clock::now() > until) return s;
    std::this_thread::sleep_for(1ms);
  }
}

class RelayStageTest : public ::testing::TestWithParam<RelayStage::Kind> {
 protected:
  RelayStage stage() const {
    return GetParam() == RelayStage::Kind::Pipe ? RelayStage::open() : RelayStage::buffer();
  }
};

TEST_P(RelayStageTest, MovesAtMostWhatWasAskedAndEverythingItRead) {
  auto s = stage();
  ASSERT_EQ(s.kind(), GetParam());
  TcpPair in, out;
  EXPECT_EQ(s.fill(in.b, 1000).io, RelayStage::Io::WouldBlock);  // nothing sent yet
  const std::string sent(5000, 'k');
  ASSERT_TRUE(send_all(in.a, sent));
  std::string received;
  while (received.size() < sent.size()) {
    const auto got = retry([&] { return s.fill(in.b, 1000); });
    ASSERT_EQ(got.io, RelayStage::Io::Moved);
    ASSERT_GT(got.bytes, 0u);
    ASSERT_LE(got.bytes, 1000u);
    EXPECT_EQ(s.pending(), got.bytes);
    while (s.pending() > 0) ASSERT_EQ(retry([&] { return s.drain(out.a); }).io, RelayStage::Io::Moved);
    received += read_exactly(out.b, got.bytes);
  }
  EXPECT_EQ(received, sent);
  ::shutdown(in.a, SHUT_WR);
  EXPECT_EQ(retry([&] { return s.fill(in.b, 1000); }).io, RelayStage::Io::End);
}

TEST_P(RelayStageTest, APeerThatWentAwayFailsTheDrainWithoutASignal) {
  auto s = stage();
  TcpPair in, out;
  ASSERT_TRUE(send_all(in.a, std::string(4096, 'p')));
  ASSERT_EQ(retry([&] { return s.fill(in.b, 4096); }).io, RelayStage::Io::Moved);
  close_fd(out.b);
  out.b = -1;
  // The first write may still be taken; the peer's reset fails the next one. With SIGPIPE at its default
  // action the process would end here.
  RelayStage::Step put{RelayStage::Io::Moved, 0};
  for (int i = 0; i < 50 && put.io != RelayStage::Io::Failed; ++i) {
    if (s.pending() == 0) {
      ASSERT_TRUE(send_all(in.a, std::string(4096, 'p')));
      ASSERT_EQ(retry([&] { return s.fill(in.b, 4096); }).io, RelayStage::Io::Moved);
    }
    put = retry([&] { return s.drain(out.a); });
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(put.io, RelayStage::Io::Failed);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayStageTest,
                         ::testing::Values(RelayStage::Kind::Pipe, RelayStage::Kind::Buffer),
                         [](const auto& info) {
                           return info.param == RelayStage::Kind::Pipe ? "pipe" : "buffer";
                         });

// --- tunnels ------------------------------------------------------------------------------------------

class RelayTunnels : public ProxyFixture {};

// Streams 8 MiB to every connection.
RawServer::Handler streaming_upstream() {
  return [](int fd) {
    const std::string chunk(65536, 'z');
    for (std::size_t sent = 0; sent < (8u << 20); sent += chunk.size()) {
      if (!send_all(fd, chunk)) break;
    }
    ::shutdown(fd, SHUT_WR);
  };
}

TEST_F(RelayTunnels, TunnelsRacingForOneBudgetDeliverNoMoreThanItAndPassItByAtMostOneChunkEach) {
  constexpr int kTunnels = 6;
  constexpr std::uint64_t kBudget = 3 << 20;
  RawServer upstream(streaming_upstream());
  ProxyOptions options;
  options.budget = kBudget;
  options.connection_cap = kBudget;
  start(upstream.port(), options);
  const std::string connect =
      "CONNECT up.test:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n" + auth() + "\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kTunnels; ++i) {
    clients.push_back(std::make_unique<Client>(proxy->port()));
    ASSERT_TRUE(send_all(clients.back()->fd, connect));
  }
  // A tunnel that asks after the budget was passed gets 503 instead.
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::vector<std::string> got(kTunnels);
  std::vector<std::thread> readers;
  for (int i = 0; i < kTunnels; ++i) {
    readers.emplace_back(
        [&, i] { got[static_cast<std::size_t>(i)] = read_all(clients[static_cast<std::size_t>(i)]->fd); });
  }
  for (auto& t : readers) t.join();
  std::uint64_t delivered = 0;
  for (const auto& g : got) {
    if (g.starts_with(established)) delivered += g.size() - established.size();
  }
  EXPECT_LE(delivered, kBudget);
  rt.block_on(proxy->stop());
  EXPECT_TRUE(proxy->budget_exceeded());
  EXPECT_GT(proxy->bytes_relayed(), kBudget);
  EXPECT_LE(proxy->bytes_relayed(), kBudget + kTunnels * kProbeChunk);
  std::uint64_t logged = 0;
  for (const auto& e : log.snapshot()) logged += e.bytes.value_or(0);
  EXPECT_EQ(logged, delivered);
}

TEST_F(RelayTunnels, AClientThatGoesAwayMidDownloadEndsOnlyItsOwnTunnel) {
  RawServer upstream(streaming_upstream());
  start(upstream.port());
  const std::string connect =
      "CONNECT up.test:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n" + auth() + "\r\n";
  {
    Client leaving(proxy->port());
    ASSERT_TRUE(send_all(leaving.fd, connect));
    ASSERT_EQ(read_exactly(leaving.fd, 39 + 100000).size(), 39u + 100000u);
    // Closed with unread data: the proxy's next write meets a reset.
  }
  Client staying(proxy->port());
  ASSERT_TRUE(send_all(staying.fd, connect));
  EXPECT_EQ(read_all(staying.fd).size(), 39u + (8u << 20));
  ::shutdown(staying.fd, SHUT_WR);  // both directions ended: the tunnel's entry is published
  const auto all = entries(2);
  ASSERT_EQ(all.size(), 2u);
}

}  // namespace
}  // namespace qen::proxy::testing
