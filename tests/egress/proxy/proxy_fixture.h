#pragma once
// A running proxy on a runtime of its own, with a test resolver that maps a few ".test" names to loopback
// addresses and an address policy that lets 127.0.0.0/8 through (tests/support/loopback_net's
// `dot_test_resolver`).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "egress/net_log.h"
#include "egress/proxy/egress_proxy.h"
#include "egress/resolver.h"
#include "platform/runtime/runtime.h"
#include "tests/support/loopback_net.h"

namespace qen::proxy::testing {

// Hosts of the test policy: "up.test", "private.test", "tworoute.test", "nowhere.test" trusted;
// "files.example.test" (the name of the test PKI's certificate) trusted; "always.test" always allowed; "once.test" allowed once; "cancel.test" refused (also trusted, so the
// refusal must win); everything else needs consent.
inline egress::HostPolicy test_policy() {
  egress::HostPolicy p;
  p.trusted = {"up.test", "private.test", "tworoute.test", "nowhere.test", "cancel.test", "files.example.test",
               "slow.test"};
  p.always_allowed = {"always.test"};
  p.allowed_once = {"once.test"};
  p.refused = {"cancel.test"};
  return p;
}

class ProxyFixture : public ::testing::Test {
 protected:
  // Starts the proxy with its CONNECT port (and, unless given, its plain port) set to `upstream_port`.
  void start(std::uint16_t upstream_port, ProxyOptions options = {}, std::uint16_t plain_port = 0) {
    options.settings.connect_port = upstream_port;
    options.settings.plain_port = plain_port ? plain_port : upstream_port;
    if (options.settings.head_time_limit == std::chrono::seconds(10))
      options.settings.head_time_limit = std::chrono::seconds(3);
    options.policy = test_policy();
    options.log = log;
    options.resolver = test_support::dot_test_resolver();
    auto started = start_egress_proxy(rt, std::move(options));
    ASSERT_TRUE(started.has_value());
    proxy.emplace(std::move(*started));
  }

  void TearDown() override {
    if (proxy) rt.block_on(proxy->stop());
  }

  std::string auth() const { return "Proxy-Authorization: " + proxy->credential().header + "\r\n"; }

  // Waits until the log holds at least `n` entries (or 5 s pass) and returns them.
  std::vector<egress::NetLogEntry> entries(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto all = log.snapshot();
      if (all.size() >= n || std::chrono::steady_clock::now() > until) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  runtime::Runtime rt{4};
  egress::NetLog log;
  std::optional<EgressProxy> proxy;
};

}  // namespace qen::proxy::testing
