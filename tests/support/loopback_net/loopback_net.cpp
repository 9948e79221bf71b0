/*
 * Lets client code run against loopback servers under test names. A resolver here pairs a lookup,
 * which turns a name into addresses, with a policy, where std::nullopt lets an address through.
 * The client options join such a resolver to the shared PKI's CA file, so a local server's leaf
 * certificate can be verified.
 */
#include "tests/support/loopback_net/loopback_net.h"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "egress/address_policy.h"

namespace qen::test_support {

const TestPki& pki() {
  // Initialised once even when threads race here, and destroyed at program exit, which removes its
  // directory. If creation throws, the next call tries again.
  static const TestPki p = TestPki::create();
  return p;
}

egress::NameLookup test_lookup(egress::IpAddress address) {
  return
      [address](const std::string& host) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
        // The leading dot keeps a name such as "badexample.test" from matching.
        if (host == "example.test" || host.ends_with(".example.test"))
          return std::vector<egress::IpAddress>{address};
        return std::unexpected(std::make_error_code(std::errc::host_unreachable));
      };
}

egress::Resolver loopback_resolver(egress::IpAddress address) {
  return egress::Resolver(egress::ResolverConfig{
      .policy = [](const egress::IpAddress& a) -> egress::AddressClass {
        if (a == egress::IpAddress::v4(127, 0, 0, 1) || a == egress::IpAddress::v4(127, 0, 0, 2))
          return std::nullopt;
        return egress::classify_ip(a);
      },
      .lookup = test_lookup(address),
  });
}

egress::Resolver product_policy_resolver() {
  return egress::Resolver(egress::ResolverConfig{.policy = {}, .lookup = test_lookup()});
}

egress::Resolver dot_test_resolver() {
  egress::ResolverConfig config;
  config.policy = [](const egress::IpAddress& a) -> egress::AddressClass {
    // The family is checked before the octets are read.
    if (a.is_v4() && a.v4_octets()[0] == 127) return std::nullopt;
    return egress::classify_ip(a);
  };
  config.lookup =
      [](const std::string& host) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
    using egress::IpAddress;
    if (host == "private.test") return std::vector{IpAddress::v4(127, 0, 0, 1), IpAddress::v4(10, 0, 0, 7)};
    if (host == "tworoute.test") return std::vector{IpAddress::v4(127, 0, 0, 2), IpAddress::v4(127, 0, 0, 1)};
    if (host == "slow.test") {
      // Blocks the thread that runs the lookup.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return std::vector{IpAddress::v4(127, 0, 0, 1)};
    }
    if (host == "nowhere.test") return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    if (host.ends_with(".test")) return std::vector{IpAddress::v4(127, 0, 0, 1)};
    return egress::system_name_lookup(host);
  };
  return egress::Resolver(std::move(config));
}

fetcher::HttpClientOptions test_client_options(egress::Resolver resolver) {
  fetcher::HttpClientOptions o;
  o.resolver = std::move(resolver);
  o.ca_file = pki().ca_file();
  return o;
}

url::Url parse_url(const std::string& text) {
  auto u = url::parse(text);
  if (!u) throw std::runtime_error("bad test URL: " + text);
  return *u;
}

}  // namespace qen::test_support
