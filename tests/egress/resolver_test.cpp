// The resolver under the product's policy and with injected lookups and policies: whole-answer refusal,
// order, the time limit, concurrent lookups and the pinning hook.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "egress/resolver.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"

namespace qen::egress {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result without looking at it, so pass only literals that are known to
// parse.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// Builds a lookup that gives the same answer whatever host it is asked for. The lambda owns its
// copy of the list, so it can be called more than once and after the argument is gone.
NameLookup answering(std::vector<IpAddress> addrs) {
  return [addrs](const std::string&) -> std::expected<std::vector<IpAddress>, std::error_code> { return addrs; };
}

class ResolverTest : public ::testing::Test {
 protected:
  // Test bodies are plain functions and cannot co_await, so this blocks the test thread until the
  // task has finished on the fixture's runtime.
  template <class T>
  T run(runtime::Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  runtime::Runtime rt_{2};
};

TEST_F(ResolverTest, ProductPolicyRefusesLocalhostAsLoopback) {
  auto r = run(resolve_host("localhost", 80));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DnsError::Kind::Refused);
  EXPECT_EQ(r.error().range(), RefusedRange::Loopback);
  EXPECT_TRUE(r.error().message().starts_with("host resolves to refused address "));
  EXPECT_TRUE(r.error().message().ends_with(" (loopback)"));
}

TEST_F(ResolverTest, ProductPolicyRefusesAddressLiteralsAtOnce) {
  auto r = run(resolve_host("127.0.0.1", 443));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DnsError::refused(ip("127.0.0.1"), RefusedRange::Loopback));
  EXPECT_EQ(r.error().message(), "host resolves to refused address 127.0.0.1 (loopback)");
  // The refusal prints the bare address. Brackets around an IPv6 address appear only where a port
  // follows it, as in the socket address texts further down.
  auto v6 = run(resolve_host("::1", 443));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(), "host resolves to refused address ::1 (loopback)");
}

TEST_F(ResolverTest, OnePrivateAddressRefusesTheWholeAnswer) {
  // The public address comes first on purpose: a resolver that stopped at the first acceptable
  // address, or quietly dropped the private one, would succeed here.
  const Resolver resolver(ResolverConfig{.lookup = answering({ip("93.184.216.34"), ip("10.0.0.7")})});
  auto r = run(resolve_host(resolver, "host.example.test", 443));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DnsError::Kind::Refused);
  EXPECT_EQ(r.error().address(), ip("10.0.0.7"));
  EXPECT_EQ(r.error().message(), "host resolves to refused address 10.0.0.7 (private)");
}

TEST_F(ResolverTest, FirstRefusedAddressInResolverOrderIsNamed) {
  const Resolver resolver(
      ResolverConfig{.lookup = answering({ip("8.8.8.8"), ip("fd00::1"), ip("127.0.0.1"), ip("2001:db8::1")})});
  auto r = run(resolver.resolve("h.example", 80));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "host resolves to refused address fd00::1 (unique local)");
}

TEST_F(ResolverTest, PublicAnswerKeepsOrderAndPort) {
  const Resolver resolver(
      ResolverConfig{.lookup = answering({ip("2606:4700:4700::1111"), ip("1.1.1.1"), ip("8.8.4.4")})});
  auto r = run(resolver.resolve("h.example", 8443));
  // The streamed message is evaluated only when the assertion fails, which is the only time
  // error() may be read.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->host, "h.example");
  ASSERT_EQ(r->addrs.size(), 3u);
  // The IPv6 address stays ahead of the IPv4 ones, so there is no sorting by family, and the
  // requested port is attached to each address.
  EXPECT_EQ(r->addrs[0].to_string(), "[2606:4700:4700::1111]:8443");
  EXPECT_EQ(r->addrs[1].to_string(), "1.1.1.1:8443");
  EXPECT_EQ(r->addrs[2].to_string(), "8.8.4.4:8443");
}

TEST_F(ResolverTest, LookupFailuresAndEmptyAnswers) {
  // A lookup that succeeds with an empty list becomes an error of its own, so a caller holding a
  // successful result can read the first address.
  const Resolver empty(ResolverConfig{.lookup = answering({})});
  auto e = run(empty.resolve("h.example", 80));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "DNS returned no addresses");

  // The code must come back unchanged through source(), while the message stays a fixed sentence
  // that does not include it.
  const auto code = std::error_code(EAI_NONAME, lookup_category());
  const Resolver failing(ResolverConfig{
      .lookup = [code](const std::string&) -> std::expected<std::vector<IpAddress>, std::error_code> {
        return std::unexpected(code);
      }});
  auto f = run(failing.resolve("h.example", 80));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), DnsError::Kind::Lookup);
  EXPECT_EQ(f.error().source(), code);
  EXPECT_EQ(f.error().message(), "DNS lookup failed");

  // An exception thrown by the lookup must be turned into a Lookup error instead of escaping
  // through the awaiting task.
  const Resolver throwing(ResolverConfig{
      .lookup = [](const std::string&) -> std::expected<std::vector<IpAddress>, std::error_code> {
        throw std::runtime_error("boom");
      }});
  auto t = run(throwing.resolve("h.example", 80));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), DnsError::Kind::Lookup);
}

TEST_F(ResolverTest, SystemLookupNeverTruncatesANameAtANul) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows it, giving an 18-character name. Handed on as a
  // plain C string it would end after the nine characters of "localhost".
  auto r = run(resolve_host("localhost\0.example"s, 80));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DnsError::Kind::Lookup);  // not "localhost" resolved to loopback
  EXPECT_EQ(r.error().source(), std::error_code(EAI_NONAME, lookup_category()));
}

// A lookup that blocks until released, so a test controls how long it takes.
struct Gate {
  // Guards open and entered; waiters on cv test their condition while holding it.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Counts the lookups that have started, so a test can wait until one or several of them are
  // really running.
  int entered = 0;
  void release() {
    {
      // The flag changes under the mutex so that a waiter cannot test it, miss the notification
      // and then go to sleep. The lock is dropped before notifying, so woken threads can take it
      // at once.
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST_F(ResolverTest, SlowLookupTimesOutAtTheLimit) {
  // Shared ownership is needed because the lookup can still be waiting on the gate after resolve
  // has given up on it.
  auto gate = std::make_shared<Gate>();
  const Resolver resolver(ResolverConfig{
      .lookup = [gate](const std::string&) -> std::expected<std::vector<IpAddress>, std::error_code> {
        std::unique_lock l(gate->m);
        // The wait is far longer than the 50 ms limit, so only the limit can end the resolve. It
        // is still bounded, so the blocked thread ends even if nobody opens the gate.
        gate->cv.wait_for(l, 30s, [&] { return gate->open; });
        return std::vector<IpAddress>{IpAddress::v4(8, 8, 8, 8)};
      },
      .time_limit = 50ms});
  const auto start = std::chrono::steady_clock::now();
  auto r = run(resolver.resolve("slow.example", 80));
  const auto took = std::chrono::steady_clock::now() - start;
  // Released before the assertions, since a failing ASSERT leaves the function and would keep the
  // blocked thread waiting for the rest of its 30 seconds.
  gate->release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DnsError::timeout());
  EXPECT_EQ(r.error().message(), "DNS lookup timed out");
  // Generous enough for a slow machine, yet well below the lookup's 30 seconds, which shows that
  // resolve did not wait for the lookup to return.
  EXPECT_LT(took, 5s);
}

TEST_F(ResolverTest, LookupsRunConcurrently) {
  // Each lookup waits until all of them have started; one at a time behind a single thread, the first
  // would wait for ever (here: until the limit) and the whole set would time out.
  constexpr int kLookups = 8;
  auto gate = std::make_shared<Gate>();
  const Resolver resolver(ResolverConfig{
      .lookup = [gate](const std::string& host) -> std::expected<std::vector<IpAddress>, std::error_code> {
        std::unique_lock l(gate->m);
        ++gate->entered;
        // Every arrival wakes the others to count again. The eighth makes the condition true for
        // all; without this call the earlier ones would sleep until their wait ran out.
        gate->cv.notify_all();
        gate->cv.wait_for(l, 20s, [&] { return gate->entered >= kLookups; });
        // Ties each answer to its request: "h3" gives '3' - '0' = 3 and so 8.8.8.3. This reads a
        // single digit, so it holds for at most ten lookups.
        const auto n = static_cast<std::uint8_t>(host[1] - '0');
        return std::vector<IpAddress>{IpAddress::v4(8, 8, 8, n)};
      },
      .time_limit = 20s});
  // The resolver is passed as a parameter, which the coroutine frame keeps, so the reference
  // captured by the inner lambda stays valid for the whole task.
  auto results = run([](Resolver res) -> runtime::Task<std::vector<std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto one = [&res](int i) { return res.resolve("h" + std::to_string(i), 80); };
    // The && operator runs the eight tasks together and returns their results in operand order,
    // whichever finishes first. The number of operands must match kLookups, or the lookups wait
    // for arrivals that never come.
    auto [a, b, c, d, e, f, g, h] =
        co_await (one(0) && one(1) && one(2) && one(3) && one(4) && one(5) && one(6) && one(7));
    std::vector<std::string> out;
    // A failed lookup contributes its error text, so a mismatch shows which one failed and why.
    for (auto* r : {&a, &b, &c, &d, &e, &f, &g, &h}) out.push_back(*r ? (*r)->addrs[0].to_string() : r->error().message());
    co_return out;
  }(resolver));
  EXPECT_EQ(results, (std::vector<std::string>{"8.8.8.0:80", "8.8.8.1:80", "8.8.8.2:80", "8.8.8.3:80", "8.8.8.4:80",
                                               "8.8.8.5:80", "8.8.8.6:80", "8.8.8.7:80"}));
}

// What the resolution gave its caller when the caller was cancelled: an answer, or the unwinding.
runtime::Task<void> resolve_and_note(Resolver resolver, std::shared_ptr<std::string> outcome) {
  // Both arguments are taken by value, so the coroutine frame keeps them alive while it is
  // suspended. The outcome keeps its initial text if this body never runs.
  try {
    auto r = co_await resolver.resolve("h.example", 80);
    *outcome = r ? "resolved" : "error " + std::string(r.error().debug_name());
  } catch (const boost::system::system_error& e) {
    *outcome =
        e.code() == boost::asio::error::operation_aborted ? "cancelled" : "exception " + e.code().message();
    // Rethrown so that the cancellation goes on unwinding to race_cancel after it has been noted.
    throw;
  }
}

TEST_F(ResolverTest, ACancelledLookupUnwindsAsACancellationNotAsALookupFailure) {
  auto gate = std::make_shared<Gate>();
  const Resolver resolver(ResolverConfig{
      .lookup = [gate](const std::string&) -> std::expected<std::vector<IpAddress>, std::error_code> {
        std::unique_lock l(gate->m);
        ++gate->entered;
        gate->cv.notify_all();
        gate->cv.wait_for(l, 30s, [&] { return gate->open; });
        return std::vector<IpAddress>{IpAddress::v4(8, 8, 8, 8)};
      },
      .time_limit = 30s});
  runtime::CancellationToken token;
  // Cancels the caller once the lookup is running on the blocking pool.
  std::thread canceller([gate, token] {
    std::unique_lock l(gate->m);
    // Waiting for the lookup to start makes the cancellation land on one in progress, not on a
    // task that has yet to begin. If the wait runs out, the token is cancelled anyway and the test
    // still ends.
    gate->cv.wait_for(l, 20s, [&] { return gate->entered > 0; });
    token.cancel();
  });
  auto outcome = std::make_shared<std::string>("not run");
  auto r = run(runtime::race_cancel(token, resolve_and_note(resolver, outcome)));
  canceller.join();
  // The gate stays shut until the task has returned, so it is the cancellation that ends the await
  // and not a finished lookup.
  gate->release();
  // This result alone does not show how the resolver unwound; the noted outcome below tells a
  // cancellation apart from an error value.
  EXPECT_EQ(r, std::unexpected(runtime::Cancelled{}));
  EXPECT_EQ(*outcome, "cancelled");  // never "error Lookup" ("DNS lookup failed")
}

// Each task is made from a resolver that is gone before the task first runs; each must hold its own
// handle to the configuration (the sanitizer build reports the dead resolver otherwise).
TEST_F(ResolverTest, ATaskMadeFromATemporaryResolverIsAwaitedLater) {
  const NameLookup lookup = answering({ip("93.184.216.34")});
  auto resolved = Resolver(ResolverConfig{.lookup = lookup}).resolve("h.example", 443);
  auto through_resolve_host = resolve_host(Resolver(ResolverConfig{.lookup = lookup}), "h.example", 8443);
  auto pinned = pinning_dns_resolve(Resolver(ResolverConfig{.lookup = lookup}), "H.Example.");
  auto polled = poll_pinning_resolve(Resolver(ResolverConfig{.lookup = lookup}), "h.example");
  // Covers a named resolver as well as the temporaries: reset() destroys it after the task is made
  // and before it runs.
  std::optional<Resolver> member(Resolver(ResolverConfig{.lookup = lookup}));
  auto from_member = member->resolve("h.example", 80);
  member.reset();

  auto a = run(std::move(resolved));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->addrs.at(0).to_string(), "93.184.216.34:443");
  auto b = run(std::move(through_resolve_host));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->addrs.at(0).to_string(), "93.184.216.34:8443");
  auto c = run(std::move(pinned));
  ASSERT_TRUE(c) << c.error().message();
  // The pinning hook is given only a name, so its addresses carry port 0.
  EXPECT_EQ(c->at(0).to_string(), "93.184.216.34:0");
  auto d = run(std::move(polled));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->size(), 1u);
  auto e = run(std::move(from_member));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->addrs.at(0).to_string(), "93.184.216.34:80");
}

TEST_F(ResolverTest, InjectedPolicyLetsATestReachLoopback) {
  // An empty class means the address is allowed. Only loopback is let through; every other address
  // keeps its usual class.
  const Resolver test_resolver(ResolverConfig{.policy = [](const IpAddress& a) -> AddressClass {
    if (classify_ip(a) == RefusedRange::Loopback) return std::nullopt;
    return classify_ip(a);
  }});
  auto r = run(test_resolver.resolve("127.0.0.1", 8080));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->addrs.at(0).to_string(), "127.0.0.1:8080");
  // The product's resolver is untouched by it.
  EXPECT_EQ(Resolver().classify(ip("127.0.0.1")), RefusedRange::Loopback);
  EXPECT_FALSE(run(resolve_host("127.0.0.1", 8080)));
}

TEST_F(ResolverTest, PinningHookChecksTheNameThenResolves) {
  // The lookup runs away from the test thread, so the recorded names have their own mutex, and
  // both are shared with the lambda.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto seen_mutex = std::make_shared<std::mutex>();
  const Resolver resolver(ResolverConfig{
      .lookup = [seen, seen_mutex](const std::string& host) -> std::expected<std::vector<IpAddress>, std::error_code> {
        std::lock_guard l(*seen_mutex);
        seen->push_back(host);
        if (host == "private.example") return std::vector<IpAddress>{IpAddress::v4(192, 168, 1, 1)};
        return std::vector<IpAddress>{IpAddress::v4(93, 184, 216, 34), *IpAddress::parse("2001:4860::1")};
      }});

  // The name is lower-cased and loses its trailing dot before the lookup sees it, as the recorded
  // names confirm at the end.
  auto ok = run(pinning_dns_resolve(resolver, "Host.Example.Test."));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].to_string(), "93.184.216.34:0");
  EXPECT_EQ((*ok)[1].to_string(), "[2001:4860::1]:0");

  // Refused by the name rule before any lookup, whereas resolve_host looks localhost up and
  // refuses the address it gets.
  auto local = run(pinning_dns_resolve(resolver, "LOCALHOST."));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), PinError{HostError::Localhost});
  EXPECT_EQ(local.error().message(), "the host is localhost");

  auto literal = run(pinning_dns_resolve(resolver, "0x7f.1"));
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().message(), "the host is an IP address");

  // This name passes the host rules, so the refusal comes from the address check on the lookup's
  // answer.
  auto priv = run(poll_pinning_resolve(resolver, "private.example"));
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().message(), "host resolves to refused address 192.168.1.1 (private)");

  // Only names that passed the host rules reached the lookup, in their normal form.
  EXPECT_EQ(*seen, (std::vector<std::string>{"host.example.test", "private.example"}));
}

TEST(PinningForCurl, ResolveEntryAndSocketCheck) {
  // The approved addresses carry port 0, as the pinning hook returns them. The curl entry takes
  // its port from the argument, and the socket check accepts port 443 against them, so it compares
  // addresses and not ports.
  const std::vector<SocketAddress> approved = {{IpAddress::v4(93, 184, 216, 34), 0},
                                               {*IpAddress::parse("2001:db8::1"), 0}};
  EXPECT_EQ(curl_resolve_entry("host.example", 443, approved), "host.example:443:93.184.216.34,[2001:db8::1]");

  sockaddr_storage ss;
  const unsigned len = SocketAddress{IpAddress::v4(93, 184, 216, 34), 443}.to_sockaddr(ss);
  EXPECT_TRUE(is_pinned(approved, reinterpret_cast<const sockaddr*>(&ss), len));
  // Overwrites the same storage with a loopback address, which is not in the approved list.
  const unsigned other = SocketAddress{IpAddress::v4(127, 0, 0, 1), 443}.to_sockaddr(ss);
  EXPECT_FALSE(is_pinned(approved, reinterpret_cast<const sockaddr*>(&ss), other));
  EXPECT_FALSE(is_pinned(approved, nullptr, 0));
}

TEST(DnsErrorText, FixedSentences) {
  EXPECT_EQ(DnsError::lookup({}).message(), "DNS lookup failed");
  EXPECT_EQ(DnsError::no_addresses().message(), "DNS returned no addresses");
  EXPECT_EQ(DnsError::timeout().message(), "DNS lookup timed out");
  // The range is supplied by the caller, and the text keeps the IPv4-mapped form instead of
  // reducing it to 127.0.0.1.
  EXPECT_EQ(DnsError::refused(*IpAddress::parse("::ffff:127.0.0.1"), RefusedRange::Loopback).message(),
            "host resolves to refused address ::ffff:127.0.0.1 (loopback)");
  EXPECT_EQ(DnsError::refused(*IpAddress::parse("2001:0:0:0:0:0:0:1"), RefusedRange::Teredo).message(),
            "host resolves to refused address 2001::1 (Teredo)");
}

}  // namespace
}  // namespace qen::egress
