// The network log: the bounded ring, the live feed with lag, admissions, the record helpers, and
// concurrent writers (run this under the sanitizer build too).

#include <gtest/gtest.h>

#include <thread>

#include "egress/net_log.h"
#include "platform/runtime/runtime.h"

namespace qen::egress {
namespace {

NetLogEntry entry(std::uint64_t n) {
  return NetLogEntry{n, NetLogHost(std::string("h.example")), net_log_now(), NetLogDecision::Allowed,
                     NetLogPurpose::Asset};
}

TEST(NetLogRing, The10001stEntryDropsTheOldest) {
  const NetLog log = new_net_log();
  for (std::uint64_t i = 0; i < 10001; ++i) net_log_push(log, entry(i));
  const auto snap = net_log_snapshot(log);
  ASSERT_EQ(snap.size(), 10000u);
  EXPECT_EQ(snap.front().bytes, 1u);
  EXPECT_EQ(snap.back().bytes, 10000u);
  for (std::size_t i = 1; i < snap.size(); ++i) ASSERT_EQ(*snap[i].bytes, *snap[i - 1].bytes + 1);
}

TEST(NetLogFeed, SubscriberSeesOnlyLaterPushes) {
  const NetLog log;
  for (std::uint64_t i = 0; i < 5; ++i) log.push(entry(i));
  auto rx = net_log_subscribe(log);
  EXPECT_EQ(rx.try_recv().error().kind, runtime::RecvError::Kind::Empty);
  log.push(entry(5));
  log.push(entry(6));
  EXPECT_EQ(rx.try_recv()->bytes, 5u);
  EXPECT_EQ(rx.try_recv()->bytes, 6u);
  EXPECT_EQ(rx.try_recv().error().kind, runtime::RecvError::Kind::Empty);
}

TEST(NetLogFeed, LaggingSubscriberIsToldByHowMuchThenGetsTheNewest256) {
  runtime::Runtime rt(2);
  const NetLog log;
  auto rx = log.subscribe();
  for (std::uint64_t i = 0; i < 300; ++i) log.push(entry(i));
  auto got = rt.block_on([](NetLogReceiver& r) -> runtime::Task<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> out;
    auto first = co_await r.recv();
    EXPECT_FALSE(first);
    if (!first) {
      EXPECT_EQ(first.error().kind, runtime::RecvError::Kind::Lagged);
      EXPECT_EQ(first.error().missed, 44u);
    }
    for (int i = 0; i < 256; ++i) {
      auto m = co_await r.recv();
      if (!m) break;
      out.push_back(*m->bytes);
    }
    co_return out;
  }(rx));
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), 44u);
  EXPECT_EQ(got.back(), 299u);
  EXPECT_EQ(log.snapshot().size(), 300u);  // the ring is not the feed
}

TEST(NetLogFeed, LastHandleGoneClosesTheFeed) {
  auto log = std::make_unique<NetLog>();
  auto rx = log->subscribe();
  NetLog copy = *log;
  log.reset();
  copy.push(entry(1));  // a copy keeps the log alive
  EXPECT_EQ(rx.try_recv()->bytes, 1u);
  { NetLog gone = std::move(copy); }
  EXPECT_EQ(rx.try_recv().error().kind, runtime::RecvError::Kind::Closed);
}

TEST(AdmissionRelease, PublishesExactlyOneEntryWithTheBytesCounted) {
  const NetLog log;
  const auto before = net_log_now();
  {
    Admission a(log, "files.example", NetLogDecision::Trusted, NetLogPurpose::Taxonomy);
    a.add_bytes(100);
    a.add_bytes(23);
    EXPECT_EQ(a.bytes(), 123u);
    Admission moved = std::move(a);  // the moved-from one publishes nothing
    EXPECT_TRUE(log.snapshot().empty());
  }
  const auto snap = log.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].bytes, 123u);
  EXPECT_EQ(snap[0].host, NetLogHost(std::string("files.example")));
  EXPECT_EQ(snap[0].decision, NetLogDecision::Trusted);
  EXPECT_EQ(snap[0].purpose, NetLogPurpose::Taxonomy);
  EXPECT_GE(snap[0].at, before);
  EXPECT_LE(snap[0].at, net_log_now());
}

TEST(AdmissionRelease, NoBytesRefusedLaterExplicitPublishAndOverwrite) {
  const NetLog log;
  {
    Admission none(log, "a.example", NetLogDecision::Allowed, NetLogPurpose::Asset);
    Admission refused(log, "b.example", NetLogDecision::Allowed, NetLogPurpose::Asset);
    refused.add_bytes(7);
    refused.mark_refused();
    Admission early(log, "c.example", NetLogDecision::Allowed, NetLogPurpose::Manifest);
    EXPECT_TRUE(early.publish());
    EXPECT_FALSE(early.publish());
    net_log_publish(early);
    Admission over(log, "d.example", NetLogDecision::Allowed, NetLogPurpose::Update);
    over = Admission(log, "e.example", NetLogDecision::Trusted, NetLogPurpose::CrashReport);  // d published
    EXPECT_EQ(log.snapshot().size(), 2u);
  }
  std::map<std::string, NetLogEntry> by_host;
  for (const auto& e : log.snapshot()) by_host.emplace(to_string(e.host), e);
  ASSERT_EQ(by_host.size(), 5u);
  EXPECT_EQ(by_host["a.example"].bytes, std::nullopt);
  EXPECT_EQ(by_host["b.example"].bytes, 7u);
  EXPECT_EQ(by_host["b.example"].decision, NetLogDecision::Refused);
  EXPECT_EQ(by_host["c.example"].purpose, NetLogPurpose::Manifest);
  EXPECT_EQ(by_host["d.example"].purpose, NetLogPurpose::Update);
  EXPECT_EQ(by_host["e.example"].decision, NetLogDecision::Trusted);
}

TEST(AdmissionRelease, ByteCountSaturates) {
  const NetLog log;
  {
    Admission a(log, "big.example", NetLogDecision::Allowed, NetLogPurpose::Taxonomy);
    a.add_bytes(std::numeric_limits<std::uint64_t>::max() - 1);
    a.add_bytes(5);
    EXPECT_EQ(a.bytes(), std::numeric_limits<std::uint64_t>::max());
    a.add_bytes(0);
    EXPECT_EQ(a.bytes(), std::numeric_limits<std::uint64_t>::max());
  }
  EXPECT_EQ(log.snapshot().at(0).bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(RecordHelpers, RefusedUrlsAreLoggedByHostOnly) {
  const NetLog log;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"https://user:secret@localhost/private/path?token=1", "invalid"},
      {"http://10.0.0.1/x", "10.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"https://[2001:DB8::1]:8443/a", "2001:db8::1"},
      {"https://User:pw@Example.COM./secret?q", "example.com"},
      {"ftp://files.example/x", "invalid"},
      {"mailto:a@b.example", "invalid"},
  };
  for (const auto& [text, _] : cases) netlog_record_parsed(log, *url::parse(text), NetLogPurpose::Asset);
  const auto snap = log.snapshot();
  ASSERT_EQ(snap.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(to_string(snap[i].host), cases[i].second);
    EXPECT_EQ(snap[i].decision, NetLogDecision::Refused);
    EXPECT_EQ(snap[i].bytes, std::nullopt);
    EXPECT_EQ(snap[i].purpose, NetLogPurpose::Asset);
  }
  EXPECT_TRUE(std::holds_alternative<IpAddress>(snap[1].host));
  EXPECT_TRUE(std::holds_alternative<InvalidHost>(snap[0].host));
}

TEST(RecordHelpers, ProxyRefusals) {
  const NetLog log;
  EXPECT_EQ(record_proxy_url(log, *url::parse("http://192.168.1.1/")), 2);
  record_proxy_refusal(log, "needs.example");
  EXPECT_EQ(record_proxy_refusal(log, "x.example", 7), 7);
  record_proxy_denied_host(log, "[2001:db8::1]");
  record_proxy_denied_host(log, "bad host");
  record_proxy_denied_host(log, "10.1.2.3");
  record_proxy_denied_host(log, "[");
  EXPECT_EQ(record_proxy_denied_host(log, "[]", 'x'), 'x');
  std::vector<std::string> hosts;
  for (const auto& e : log.snapshot()) {
    EXPECT_EQ(e.purpose, NetLogPurpose::Taxonomy);
    EXPECT_EQ(e.decision, NetLogDecision::Refused);
    hosts.push_back(to_string(e.host));
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"192.168.1.1", "needs.example", "x.example", "2001:db8::1", "invalid",
                                             "10.1.2.3", "invalid", "invalid"}));
}

TEST(NetLogTexts, DecisionAndPurposeNames) {
  EXPECT_EQ(to_string(NetLogDecision::Trusted), "trusted");
  EXPECT_EQ(to_string(NetLogDecision::Allowed), "allowed");
  EXPECT_EQ(to_string(NetLogDecision::Refused), "refused");
  EXPECT_EQ(to_string(NetLogPurpose::Taxonomy), "taxonomy");
  EXPECT_EQ(to_string(NetLogPurpose::Asset), "asset");
  EXPECT_EQ(to_string(NetLogPurpose::Manifest), "manifest");
  EXPECT_EQ(to_string(NetLogPurpose::Update), "update");
  EXPECT_EQ(to_string(NetLogPurpose::CrashReport), "crashReport");
}

TEST(NetLogConcurrency, WritersReadersAndSubscribersTogether) {
  const NetLog log;
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 2000;
  auto rx = log.subscribe();
  std::atomic<bool> done{false};
  std::uint64_t received = 0, missed = 0;
  std::thread reader([&] {
    for (;;) {
      auto m = rx.try_recv();
      if (m) {
        ++received;
      } else if (m.error().kind == runtime::RecvError::Kind::Lagged) {
        missed += m.error().missed;
      } else if (done.load()) {
        // Drain what is left, then stop.
        for (auto r = rx.try_recv(); r || r.error().kind == runtime::RecvError::Kind::Lagged; r = rx.try_recv()) {
          if (r) ++received; else missed += r.error().missed;
        }
        return;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::thread snapshotter([&] {
    while (!done.load()) {
      const auto s = log.snapshot();
      ASSERT_LE(s.size(), NetLog::kCapacity);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&log, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        Admission a(log, "w" + std::to_string(w) + ".example", NetLogDecision::Allowed, NetLogPurpose::Taxonomy);
        a.add_bytes(static_cast<std::uint64_t>(i));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  snapshotter.join();
  EXPECT_EQ(received + missed, static_cast<std::uint64_t>(kWriters * kPerWriter));
  const auto snap = log.snapshot();
  ASSERT_EQ(snap.size(), NetLog::kCapacity);
  // Each writer's own entries stay in its order within the ring.
  std::map<std::string, std::uint64_t> last;
  for (const auto& e : snap) {
    const auto host = to_string(e.host);
    if (last.contains(host)) {
      EXPECT_GT(*e.bytes, last[host]);
    }
    last[host] = *e.bytes;
  }
}

}  // namespace
}  // namespace qen::egress
