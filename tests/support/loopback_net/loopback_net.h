#pragma once
// Loopback stand-ins for the network, shared by the egress tests and by every test that fetches or runs a
// proxy: the test PKI (made once per test program), name lookups that send test names to loopback
// addresses, resolvers that let those addresses through an injected policy (never a build flag of the
// product), the fetcher's options for them, and URLs parsed for a test.

#include <string>

#include "egress/fetcher/http_client.h"
#include "egress/ip_address.h"
#include "egress/resolver.h"
#include "tests/support/http_server/http_server.h"
#include "url/url.h"

namespace qen::test_support {

// The test CA and its leaf for "example.test", "*.example.test" and 127.0.0.1, made on first use.
const TestPki& pki();

// Names under ".example.test" resolve to `address`; everything else fails to resolve.
egress::NameLookup test_lookup(egress::IpAddress address = egress::IpAddress::v4(127, 0, 0, 1));

// The fetcher tests' resolver: `test_lookup`, with 127.0.0.1 and 127.0.0.2 let through and every other
// address judged as the product does.
egress::Resolver loopback_resolver(egress::IpAddress address = egress::IpAddress::v4(127, 0, 0, 1));

// The product's address policy over `test_lookup`: the loopback answer is refused.
egress::Resolver product_policy_resolver();

// The proxy tests' resolver: names under ".test" go to 127.0.0.1, with "private.test" (127.0.0.1 and
// 10.0.0.7), "tworoute.test" (127.0.0.2, 127.0.0.1), "slow.test" (answers after one second) and
// "nowhere.test" (no answer); other names are looked up by the system. 127.0.0.0/8 is let through.
egress::Resolver dot_test_resolver();

// Client options that trust the test CA and resolve with `resolver`.
fetcher::HttpClientOptions test_client_options(egress::Resolver resolver = loopback_resolver());

// The URL; throws on a text that does not parse.
url::Url parse_url(const std::string& text);

}  // namespace qen::test_support
