#pragma once
// What the fetcher tests share: a runtime, the test PKI, loopback servers reachable under names in
// ".example.test", and resolvers that map those names to 127.0.0.1 (one lets loopback through, the other
// keeps the product's address policy).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "egress/fetcher/fetcher.h"
#include "egress/net_log.h"
#include "egress/resolver.h"
#include "platform/runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "url/url.h"

namespace qen::fetcher::testing {

namespace fs = std::filesystem;
using test_support::HttpServer;
using test_support::ScriptedResponse;
using test_support::TestPki;
using test_support::dir_entries;
using test_support::eventually;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

inline const TestPki& pki() {
  static const TestPki p = TestPki::create();
  return p;
}

// Names under ".example.test" resolve to `address`; everything else fails to resolve.
inline egress::NameLookup test_lookup(egress::IpAddress address = egress::IpAddress::v4(127, 0, 0, 1)) {
  return [address](const std::string& host) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
    if (host == "example.test" || host.ends_with(".example.test")) return std::vector<egress::IpAddress>{address};
    return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  };
}

// The test resolver: 127.0.0.1 is let through, every other address is judged as the product does.
inline egress::Resolver loopback_resolver(egress::IpAddress address = egress::IpAddress::v4(127, 0, 0, 1)) {
  return egress::Resolver(egress::ResolverConfig{
      .policy = [](const egress::IpAddress& a) -> egress::AddressClass {
        if (a == egress::IpAddress::v4(127, 0, 0, 1) || a == egress::IpAddress::v4(127, 0, 0, 2)) return std::nullopt;
        return egress::classify_ip(a);
      },
      .lookup = test_lookup(address),
  });
}

// The product's address policy over the test lookup: the loopback answer is refused.
inline egress::Resolver product_policy_resolver() {
  return egress::Resolver(egress::ResolverConfig{.policy = {}, .lookup = test_lookup()});
}

inline HttpClientOptions test_client_options(egress::Resolver resolver = loopback_resolver()) {
  HttpClientOptions o;
  o.resolver = std::move(resolver);
  o.ca_file = pki().ca_file();
  return o;
}

inline url::Url parse_url(const std::string& text) {
  auto u = url::parse(text);
  if (!u) throw std::runtime_error("bad test URL: " + text);
  return *u;
}

}  // namespace qen::fetcher::testing
