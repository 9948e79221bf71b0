#pragma once
// A running proxy on a runtime of its own, with a test resolver that maps a few ".test" names to loopback
// addresses and an address policy that lets 127.0.0.0/8 through.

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

namespace qen::proxy::testing {

inline egress::Resolver loopback_test_resolver() {
  egress::ResolverConfig config;
  config.policy = [](const egress::IpAddress& a) -> egress::AddressClass {
    if (a.is_v4() && a.v4_octets()[0] == 127) return std::nullopt;
    return egress::classify_ip(a);
  };
  config.lookup = [](const std::string& host) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
    using egress::IpAddress;
    if (host == "private.test") return std::vector{IpAddress::v4(127, 0, 0, 1), IpAddress::v4(10, 0, 0, 7)};
    if (host == "tworoute.test") return std::vector{IpAddress::v4(127, 0, 0, 2), IpAddress::v4(127, 0, 0, 1)};
    if (host == "slow.test") {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return std::vector{IpAddress::v4(127, 0, 0, 1)};
    }
    if (host == "nowhere.test") return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    if (host.ends_with(".test")) return std::vector{IpAddress::v4(127, 0, 0, 1)};
    return egress::system_name_lookup(host);
  };
  return egress::Resolver(std::move(config));
}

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
    options.resolver = loopback_test_resolver();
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
