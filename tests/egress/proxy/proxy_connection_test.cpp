// The proxy over real sockets: refusals byte for byte, head limits, tunnels, forwarding, the byte budget,
// the connection slots and shutdown.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "egress/proxy/proxy_status.h"
#include "tests/egress/proxy/loopback.h"
#include "tests/egress/proxy/proxy_fixture.h"

namespace qen::proxy::testing {
namespace {

using namespace std::chrono_literals;
using egress::IpAddress;
using egress::InvalidHost;
using egress::NetLogDecision;
using egress::NetLogHost;

const std::string kTail = "Content-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k400 = "HTTP/1.1 400 Bad Request\r\n" + kTail;
const std::string k403 = "HTTP/1.1 403 Forbidden\r\n" + kTail;
const std::string k405 = "HTTP/1.1 405 Method Not Allowed\r\n" + kTail;
const std::string k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"qen\"\r\n" + kTail;
const std::string k408 = "HTTP/1.1 408 Request Timeout\r\n" + kTail;
const std::string k431 = "HTTP/1.1 431 Request Header Fields Too Large\r\n" + kTail;
const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\n" + kTail;
const std::string k503 = "HTTP/1.1 503 Service Unavailable\r\n" + kTail;
const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

NetLogHost name(const char* n) { return NetLogHost(std::string(n)); }

// Echoes every byte back, prefixed by nothing; records the first chunk it received.
struct EchoUpstream {
  std::mutex mutex;
  std::string first_bytes;
  RawServer server{[this](int fd) {
    char buf[16384];
    bool first = true;
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (first) {
        std::lock_guard lock(mutex);
        first_bytes.assign(buf, static_cast<std::size_t>(n));
        first = false;
      }
      if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    ::shutdown(fd, SHUT_WR);
  }};
};

class ProxyRefusals : public ProxyFixture {};

TEST_F(ProxyRefusals, TableOfAnswersAndLogEntries) {
  EchoUpstream upstream;
  start(upstream.server.port());
  const std::string port = std::to_string(upstream.server.port());
  const std::string good_auth = auth();
  const std::string lower_auth = "Proxy-Authorization: basic" + proxy->credential().header.substr(5) + "\r\n";

  struct Case {
    std::string name;
    std::string request;
    std::string answer;
    std::optional<NetLogHost> logged;  // one refused entry with this host, or none
    NetLogDecision decision = NetLogDecision::Refused;
  };
  std::string many_headers = "GET http://up.test:" + port + "/ HTTP/1.1\r\n" + good_auth;
  for (int i = 0; i < 70; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  const std::string oversized = "GET http://up.test/ HTTP/1.1\r\nX-Long: " + std::string(17000, 'a');

  const std::vector<Case> cases = {
      {"connect without credentials", "CONNECT up.test:" + port + " HTTP/1.1\r\nHost: up.test\r\n\r\n", k407, {}},
      {"plain without credentials", "GET http://up.test:" + port + "/ HTTP/1.1\r\n\r\n", k407, {}},
      {"lower-case scheme word", "CONNECT up.test:" + port + " HTTP/1.1\r\n" + lower_auth + "\r\n", k407, {}},
      {"wrong password", "CONNECT up.test:" + port + " HTTP/1.1\r\nProxy-Authorization: Basic cWVuOng=\r\n\r\n",
       k407, {}},
      {"credentials checked before the target", "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n", k407, {}},
      {"connect other port", "CONNECT up.test:8443 HTTP/1.1\r\n" + good_auth + "\r\n", k403, name("up.test")},
      {"connect missing port", "CONNECT up.test HTTP/1.1\r\n" + good_auth + "\r\n", k400, name("up.test")},
      {"connect bad port", "CONNECT up.test:0443 HTTP/1.1\r\n" + good_auth + "\r\n", k400, name("up.test")},
      {"connect bracketed address", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n" + good_auth + "\r\n", k403,
       NetLogHost(*IpAddress::parse("2001:db8::1"))},
      {"connect address literal", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n" + good_auth + "\r\n", k403,
       NetLogHost(IpAddress::v4(127, 0, 0, 1))},
      {"connect localhost", "CONNECT localhost:" + port + " HTTP/1.1\r\n" + good_auth + "\r\n", k403,
       NetLogHost(InvalidHost{})},
      {"connect refused address", "CONNECT private.test:" + port + " HTTP/1.1\r\n" + good_auth + "\r\n", k403,
       name("private.test")},
      {"connect refused host", "CONNECT cancel.test:" + port + " HTTP/1.1\r\n" + good_auth + "\r\n", k403,
       name("cancel.test")},
      {"connect unresolvable", "CONNECT nowhere.test:" + port + " HTTP/1.1\r\n" + good_auth + "\r\n", k502,
       name("nowhere.test"), NetLogDecision::Allowed},
      {"post", "POST http://up.test:" + port + "/ HTTP/1.1\r\n" + good_auth + "\r\n", k405, name("up.test")},
      {"relative target", "GET /index.html HTTP/1.1\r\nHost: up.test\r\n" + good_auth + "\r\n", k400, {}},
      {"request body", "GET http://up.test:" + port + "/ HTTP/1.1\r\n" + good_auth + "Content-Length: 0\r\n\r\n",
       k400, name("up.test")},
      {"chunked body", "GET http://up.test:" + port + "/ HTTP/1.1\r\n" + good_auth + "Transfer-Encoding: chunked\r\n\r\n",
       k400, name("up.test")},
      {"https scheme in plain request", "GET https://up.test:" + port + "/ HTTP/1.1\r\n" + good_auth + "\r\n", k400,
       name("up.test")},
      {"plain other port", "GET http://up.test/ HTTP/1.1\r\n" + good_auth + "\r\n", k403, name("up.test")},
      {"plain localhost", "GET http://localhost:" + port + "/ HTTP/1.1\r\n" + good_auth + "\r\n", k403,
       NetLogHost(InvalidHost{})},
      {"plain private address", "GET http://10.0.0.1/ HTTP/1.1\r\n" + good_auth + "\r\n", k403,
       NetLogHost(IpAddress::v4(10, 0, 0, 1))},
      {"plain refused address", "GET http://private.test:" + port + "/ HTTP/1.1\r\n" + good_auth + "\r\n", k403,
       name("private.test")},
      {"too many headers", many_headers, k431, {}},
      {"head too large", oversized, k431, {}},
      {"garbage", "\x16\x03\x01\x02\x00 hello\r\n\r\n", k400, {}},
      {"end of stream before the head is complete", "CONNECT up.test:" + port + " HTTP/1.1\r\n", k400, {}},
  };
  for (const auto& c : cases) {
    const auto before = log.snapshot().size();
    EXPECT_EQ(exchange(proxy->port(), c.request), c.answer) << c.name;
    const auto after = entries(before + (c.logged ? 1 : 0));
    if (!c.logged) {
      EXPECT_EQ(after.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(after.size(), before + 1) << c.name;
    EXPECT_EQ(after.back().host, *c.logged) << c.name;
    EXPECT_EQ(after.back().decision, c.decision) << c.name;
    EXPECT_EQ(after.back().bytes, std::nullopt) << c.name;
    EXPECT_EQ(after.back().purpose, egress::NetLogPurpose::Taxonomy) << c.name;
  }
  EXPECT_TRUE(proxy->recorded_hosts().empty());
  EXPECT_EQ(upstream.server.accepted(), 0u);
}

TEST_F(ProxyRefusals, HostNeedingConsentIsRecordedAndRefusedHostIsNot) {
  EchoUpstream upstream;
  start(upstream.server.port());
  const std::string port = std::to_string(upstream.server.port());
  EXPECT_EQ(exchange(proxy->port(), "CONNECT New.Test.:" + port + " HTTP/1.1\r\n" + auth() + "\r\n"), k403);
  EXPECT_EQ(exchange(proxy->port(), "GET http://other.test:" + port + "/x HTTP/1.1\r\n" + auth() + "\r\n"), k403);
  EXPECT_EQ(exchange(proxy->port(), "CONNECT cancel.test:" + port + " HTTP/1.1\r\n" + auth() + "\r\n"), k403);
  rt.block_on(proxy->stop());
  EXPECT_EQ(proxy->recorded_hosts(), (std::set<std::string>{"new.test", "other.test"}));
  const auto all = log.snapshot();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& e : all) EXPECT_EQ(e.decision, NetLogDecision::Refused);
  EXPECT_EQ(upstream.server.accepted(), 0u);
}

TEST_F(ProxyRefusals, AddressShapedNamesWithTrailingDotsAreRefusedAsAddresses) {
  // To the URL parser "127.1.." is a name; without its dots every resolver reads it as 127.0.0.1, which
  // the test resolver's policy lets through. Refused as an address: nothing is dialled, nothing recorded
  // for a consent question.
  EchoUpstream upstream;
  start(upstream.server.port());
  const std::string port = std::to_string(upstream.server.port());
  for (const std::string name : {"127.1..", "0x7f.1..", "2130706433..", "0177.0.0.1..", "127.0.0.1..."}) {
    SCOPED_TRACE(name);
    const auto before = log.snapshot().size();
    EXPECT_EQ(exchange(proxy->port(), "CONNECT " + name + ":" + port + " HTTP/1.1\r\n" + auth() + "\r\n"),
              k403);
    EXPECT_EQ(exchange(proxy->port(), "GET http://" + name + ":" + port + "/ HTTP/1.1\r\n" + auth() + "\r\n"),
              k403);
    const auto after = entries(before + 2);
    ASSERT_EQ(after.size(), before + 2);
    for (std::size_t i = before; i < after.size(); ++i) {
      EXPECT_EQ(after[i].host, NetLogHost(InvalidHost{}));
      EXPECT_EQ(after[i].decision, NetLogDecision::Refused);
    }
  }
  EXPECT_TRUE(proxy->recorded_hosts().empty());
  EXPECT_EQ(upstream.server.accepted(), 0u);
}

TEST_F(ProxyRefusals, HeadThatTricklesPastItsDeadlineGets408) {
  EchoUpstream upstream;
  ProxyOptions options;
  options.settings.head_time_limit = 300ms;
  start(upstream.server.port(), options);
  const std::string request = "CONNECT up.test:" + std::to_string(upstream.server.port()) + " HTTP/1.1\r\n";
  const auto began = std::chrono::steady_clock::now();  // before the deadline can start
  Client c(proxy->port());
  std::string answer;
  for (char ch : request) {
    if (!send_all(c.fd, std::string_view(&ch, 1))) break;
    std::this_thread::sleep_for(30ms);
    if (std::chrono::steady_clock::now() - began > 400ms) break;
  }
  answer = read_all(c.fd, 3000ms);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(answer, k408);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(log.snapshot().empty());
}

class ProxyTunnel : public ProxyFixture {};

TEST_F(ProxyTunnel, LeftoverBytesGoFirstAndEveryRelayedByteIsCounted) {
  EchoUpstream upstream;
  start(upstream.server.port());
  Client c(proxy->port());
  const std::string head = "CONNECT up.test:" + std::to_string(upstream.server.port()) + " HTTP/1.1\r\n" + auth() + "\r\n";
  ASSERT_TRUE(send_all(c.fd, head + "\x16\x03\x01hello"));
  EXPECT_EQ(read_exactly(c.fd, kEstablished.size()), kEstablished);
  EXPECT_EQ(read_exactly(c.fd, 8), "\x16\x03\x01hello");
  {
    std::lock_guard lock(upstream.mutex);
    EXPECT_EQ(upstream.first_bytes, "\x16\x03\x01hello");
  }
  const std::string big(100000, 'x');
  ASSERT_TRUE(send_all(c.fd, big));
  EXPECT_EQ(read_exactly(c.fd, big.size()), big);
  ::shutdown(c.fd, SHUT_WR);
  EXPECT_EQ(read_all(c.fd), "");  // the upstream's end reaches the client
  const auto all = entries(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].host, name("up.test"));
  EXPECT_EQ(all[0].decision, NetLogDecision::Allowed);
  EXPECT_EQ(all[0].bytes, std::optional<std::uint64_t>(2 * (8 + big.size())));
  rt.block_on(proxy->stop());
  EXPECT_EQ(proxy->bytes_relayed(), 2 * (8 + big.size()));
  EXPECT_FALSE(proxy->budget_exceeded());
}

TEST_F(ProxyTunnel, EveryAdmittingHostClassGetsATunnel) {
  EchoUpstream upstream;
  start(upstream.server.port());
  for (const char* host : {"up.test", "always.test", "once.test"}) {
    Client c(proxy->port());
    ASSERT_TRUE(send_all(c.fd, std::string("CONNECT ") + host + ":" + std::to_string(upstream.server.port()) +
                                   " HTTP/1.1\r\n" + auth() + "\r\nping"));
    EXPECT_EQ(read_exactly(c.fd, kEstablished.size() + 4), kEstablished + "ping") << host;
  }
  const auto all = entries(3);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& e : all) EXPECT_EQ(e.decision, NetLogDecision::Allowed);
}

TEST_F(ProxyTunnel, SecondAddressIsUsedWhenTheFirstRefusesConnections) {
  EchoUpstream upstream;  // listens on 127.0.0.1 only; 127.0.0.2 refuses
  start(upstream.server.port());
  Client c(proxy->port());
  ASSERT_TRUE(send_all(c.fd, "CONNECT tworoute.test:" + std::to_string(upstream.server.port()) + " HTTP/1.1\r\n" +
                                 auth() + "\r\nabc"));
  EXPECT_EQ(read_exactly(c.fd, kEstablished.size() + 3), kEstablished + "abc");
}

TEST_F(ProxyTunnel, SilentTunnelIsClosedAfterTheRelayLimit) {
  RawServer silent([](int fd) {
    char buf[64];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  ProxyOptions options;
  options.settings.relay_time_limit = 300ms;
  start(silent.port(), options);
  const auto began = std::chrono::steady_clock::now();  // before the relay can start
  Client c(proxy->port());
  ASSERT_TRUE(send_all(c.fd, "CONNECT up.test:" + std::to_string(silent.port()) + " HTTP/1.1\r\n" + auth() + "\r\n"));
  EXPECT_EQ(read_exactly(c.fd, kEstablished.size()), kEstablished);
  EXPECT_EQ(read_all(c.fd, 5000ms), "");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 4s);
}

TEST_F(ProxyTunnel, UpstreamNotReachedWithinTheConnectLimitGets502AndTheAdmissionsEntry) {
  EchoUpstream upstream;
  ProxyOptions options;
  options.settings.connect_time_limit = 200ms;  // the lookup of slow.test takes 1 s
  start(upstream.server.port(), options);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(proxy->port(), "CONNECT slow.test:" + std::to_string(upstream.server.port()) + " HTTP/1.1\r\n" +
                                        auth() + "\r\n"),
            k502);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
  const auto all = entries(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].host, name("slow.test"));
  EXPECT_EQ(all[0].decision, NetLogDecision::Allowed);
  EXPECT_EQ(all[0].bytes, std::nullopt);
  EXPECT_EQ(upstream.server.accepted(), 0u);
}

class ProxyForward : public ProxyFixture {};

TEST_F(ProxyForward, RebuiltHeadReachesTheUpstreamAndTheAnswerComesBack) {
  std::mutex mutex;
  std::string seen;
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  RawServer upstream([&](int fd) {
    auto head = read_until(fd, "\r\n\r\n");
    {
      std::lock_guard lock(mutex);
      seen = head;
    }
    send_all(fd, response);
    ::shutdown(fd, SHUT_WR);
  });
  start(upstream.port());
  const std::string port = std::to_string(upstream.port());
  const std::string request = "GET http://UP.test.:" + port + "/a/../path?q=1#frag HTTP/1.1\r\n" + auth() +
                              "Host: elsewhere.test\r\n"
                              "Connection: keep-alive, X-Custom\r\n"
                              "Keep-Alive: 5\r\n"
                              "X-Custom: dropped\r\n"
                              "Proxy-Connection: keep-alive\r\n"
                              "accept: text/plain\r\n"
                              "\r\n";
  EXPECT_EQ(exchange(proxy->port(), request), response);
  const std::string expected_head =
      "GET /path?q=1 HTTP/1.1\r\nHost: up.test\r\naccept: text/plain\r\nConnection: close\r\n\r\n";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, expected_head);
  }
  const auto all = entries(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].host, name("up.test"));
  EXPECT_EQ(all[0].decision, NetLogDecision::Allowed);
  EXPECT_EQ(all[0].bytes, std::optional<std::uint64_t>(expected_head.size() + response.size()));
}

TEST_F(ProxyForward, RequestHeadThatWouldPassTheBudgetGets503AndARefusedEntry) {
  EchoUpstream upstream;
  ProxyOptions options;
  options.budget = 10;
  options.connection_cap = 10;
  start(upstream.server.port(), options);
  EXPECT_EQ(exchange(proxy->port(),
                     "GET http://up.test:" + std::to_string(upstream.server.port()) + "/ HTTP/1.1\r\n" + auth() + "\r\n"),
            k503);
  const auto all = entries(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].decision, NetLogDecision::Refused);
  rt.block_on(proxy->stop());
  EXPECT_TRUE(proxy->budget_exceeded());
}

class ProxyBudget : public ProxyFixture {};

TEST_F(ProxyBudget, TunnelPastTheBudgetIsCutOffAndTheNextConnectionIsRefused) {
  const std::size_t total = 4 << 20;
  RawServer streaming([&](int fd) {
    const std::string chunk(65536, 'z');
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!send_all(fd, chunk)) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
  ProxyOptions options;
  options.budget = 200000;
  options.connection_cap = 200000;
  start(streaming.port(), options);
  const std::string connect =
      "CONNECT up.test:" + std::to_string(streaming.port()) + " HTTP/1.1\r\n" + auth() + "\r\n";
  {
    Client c(proxy->port());
    ASSERT_TRUE(send_all(c.fd, connect));
    const auto got = read_all(c.fd);
    ASSERT_GE(got.size(), kEstablished.size());
    EXPECT_EQ(got.substr(0, kEstablished.size()), kEstablished);
    EXPECT_LE(got.size() - kEstablished.size(), 200000u);
    EXPECT_LT(got.size(), total);
  }
  EXPECT_EQ(exchange(proxy->port(), connect), k503);
  rt.block_on(proxy->stop());
  EXPECT_TRUE(proxy->budget_exceeded());
  EXPECT_GT(proxy->bytes_relayed(), 200000u);
  EXPECT_LE(proxy->bytes_relayed(), 200000u + 16384u);
  // The tunnel's entry is published when its connection ends, which may come after the refusal.
  auto all = log.snapshot();
  ASSERT_EQ(all.size(), 2u);
  if (!all[0].bytes) std::swap(all[0], all[1]);
  ASSERT_TRUE(all[0].bytes.has_value());
  EXPECT_LE(*all[0].bytes, 200000u);
  EXPECT_EQ(all[1].bytes, std::nullopt);  // the refused slot counted nothing
}

class ProxySlots : public ProxyFixture {};

TEST_F(ProxySlots, SixtyFifthClientWaitsUntilOneOfTheFirstSixtyFourEnds) {
  EchoUpstream upstream;
  start(upstream.server.port());
  const std::string connect =
      "CONNECT up.test:" + std::to_string(upstream.server.port()) + " HTTP/1.1\r\n" + auth() + "\r\n";
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Client>(proxy->port()));
    ASSERT_TRUE(send_all(held.back()->fd, connect));
    ASSERT_EQ(read_exactly(held.back()->fd, kEstablished.size()), kEstablished) << i;
  }
  Client waiting(proxy->port());  // the system's listen queue takes it
  ASSERT_GE(waiting.fd, 0);
  ASSERT_TRUE(send_all(waiting.fd, connect));
  EXPECT_EQ(read_exactly(waiting.fd, 1, 300ms), "");
  held.front().reset();  // one of the 64 ends
  EXPECT_EQ(read_exactly(waiting.fd, kEstablished.size()), kEstablished);
}

class ProxyShutdown : public ProxyFixture {};

TEST_F(ProxyShutdown, StopAbortsAndJoinsOpenTunnelsAndTheirEntriesArePublished) {
  EchoUpstream upstream;
  start(upstream.server.port());
  const std::string connect =
      "CONNECT up.test:" + std::to_string(upstream.server.port()) + " HTTP/1.1\r\n" + auth() + "\r\n";
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(proxy->port()));
    ASSERT_TRUE(send_all(open.back()->fd, connect + "x"));
    ASSERT_EQ(read_exactly(open.back()->fd, kEstablished.size() + 1), kEstablished + "x");
  }
  Client reading_head(proxy->port());  // a client still in its head
  ASSERT_TRUE(send_all(reading_head.fd, "CONNECT up"));
  const auto began = std::chrono::steady_clock::now();
  rt.block_on(proxy->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // Every entry is published by the time stop returns.
  const auto all = log.snapshot();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& e : all) EXPECT_EQ(e.bytes, std::optional<std::uint64_t>(2));
  for (auto& c : open) EXPECT_EQ(read_all(c->fd, 2000ms), "");
  EXPECT_EQ(read_all(reading_head.fd, 2000ms), "");
  // The listener is closed.
  EXPECT_EQ(connect_loopback(proxy->port()), -1);
}

TEST_F(ProxyShutdown, ReleasingAProxyWithoutStoppingItEndsItsConnections) {
  EchoUpstream upstream;
  start(upstream.server.port());
  Client c(proxy->port());
  ASSERT_TRUE(send_all(c.fd, "CONNECT up.test:" + std::to_string(upstream.server.port()) + " HTTP/1.1\r\n" +
                                 auth() + "\r\n"));
  ASSERT_EQ(read_exactly(c.fd, kEstablished.size()), kEstablished);
  proxy.reset();
  EXPECT_EQ(read_all(c.fd, 3000ms), "");
  EXPECT_EQ(entries(1).size(), 1u);
}

}  // namespace
}  // namespace qen::proxy::testing
