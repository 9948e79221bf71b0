#pragma once
// Loopback stand-ins for the network, shared by the egress tests and by every test that fetches or runs a
// proxy: the test PKI (made once per test program), name lookups that send test names to loopback
// addresses, resolvers that let those addresses through an injected policy (never a build flag of the
// product), the fetcher's options for them, and URLs parsed for a test. Header only (the program links
// the fetcher and tests/support/http_server itself).

#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "egress/address_policy.h"
#include "egress/fetcher/http_client.h"
#include "egress/ip_address.h"
#include "egress/resolver.h"
#include "tests/support/http_server/http_server.h"
#include "url/url.h"

namespace qen::test_support {

// The test CA and its leaf for "example.test", "*.example.test" and 127.0.0.1, made once per test program.
inline const TestPki& pki() {
  static const TestPki p = TestPki::create();
  return p;
}

// Names under ".example.test" resolve to `address`; everything else fails to resolve.
inline egress::NameLookup test_lookup(egress::IpAddress address = egress::IpAddress::v4(127, 0, 0, 1)) {
  return
      [address](const std::string& host) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
        if (host == "example.test" || host.ends_with(".example.test"))
          return std::vector<egress::IpAddress>{address};
        return std::unexpected(std::make_error_code(std::errc::host_unreachable));
      };
}

// The fetcher tests' resolver: `test_lookup`, with 127.0.0.1 and 127.0.0.2 let through and every other
// address judged as the product does.
inline egress::Resolver loopback_resolver(egress::IpAddress address = egress::IpAddress::v4(127, 0, 0, 1)) {
  return egress::Resolver(egress::ResolverConfig{
      .policy = [](const egress::IpAddress& a) -> egress::AddressClass {
        if (a == egress::IpAddress::v4(127, 0, 0, 1) || a == egress::IpAddress::v4(127, 0, 0, 2))
          return std::nullopt;
        return egress::classify_ip(a);
      },
      .lookup = test_lookup(address),
  });
}

// The product's address policy over `test_lookup`: the loopback answer is refused.
inline egress::Resolver product_policy_resolver() {
  return egress::Resolver(egress::ResolverConfig{.policy = {}, .lookup = test_lookup()});
}

// The proxy tests' resolver: names under ".test" go to 127.0.0.1, with "private.test" (127.0.0.1 and
// 10.0.0.7), "tworoute.test" (127.0.0.2, 127.0.0.1), "slow.test" (answers after one second) and
// "nowhere.test" (no answer); other names are looked up by the system. 127.0.0.0/8 is let through.
inline egress::Resolver dot_test_resolver() {
  egress::ResolverConfig config;
  config.policy = [](const egress::IpAddress& a) -> egress::AddressClass {
    if (a.is_v4() && a.v4_octets()[0] == 127) return std::nullopt;
    return egress::classify_ip(a);
  };
  config.lookup =
      [](const std::string& host) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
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

// Client options that trust the test CA and resolve with `resolver`.
inline fetcher::HttpClientOptions test_client_options(egress::Resolver resolver = loopback_resolver()) {
  fetcher::HttpClientOptions o;
  o.resolver = std::move(resolver);
  o.ca_file = pki().ca_file();
  return o;
}

// The URL; throws on a text that does not parse.
inline url::Url parse_url(const std::string& text) {
  auto u = url::parse(text);
  if (!u) throw std::runtime_error("bad test URL: " + text);
  return *u;
}

}  // namespace qen::test_support
