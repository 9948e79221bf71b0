// The release origin and its rules.

#include "egress/fetcher/first_party_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/loopback_net.h"

namespace qen::fetcher {
namespace {

using test_support::parse_url;

// Checks which URLs may serve as the first-party origin, and which addresses then count as
// belonging to it. Accepted and rejected inputs are listed in tables, with SCOPED_TRACE naming the
// failing row. The address tests start from an origin built by this helper, which throws if the
// text is rejected, so a bad setup fails the test instead of giving it an invalid origin. No
// server or network is involved; only parsed URLs are compared.
FirstPartyOrigin origin_of(const std::string& text) {
  auto o = new_first_party_origin(parse_url(text));
  if (!o) throw std::runtime_error(o.error().text());
  return *o;
}

TEST(ReleaseOrigin, OnlyABareHttpsOriginWithAHostName) {
  struct Case {
    const char* text;
    std::optional<ReleaseOriginError> error;
    const char* host = "";
  };
  // A row without an error must be accepted, and its host is then compared. The host comes out in
  // lower case, without a trailing dot and without the port. A lone "?" already makes the origin
  // not bare, although the query is empty.
  const std::vector<Case> cases = {
      {"https://viewer.example.com/", std::nullopt, "viewer.example.com"},
      {"https://viewer.example.com", std::nullopt, "viewer.example.com"},
      {"HTTPS://Viewer.Example.COM./", std::nullopt, "viewer.example.com"},
      {"https://viewer.example.com:8443/", std::nullopt, "viewer.example.com"},
      {"http://viewer.example.com/", ReleaseOriginError::scheme()},
      {"https://viewer.example.com/desktop/", ReleaseOriginError::not_bare()},
      {"https://viewer.example.com/?", ReleaseOriginError::not_bare()},
      {"https://viewer.example.com/#top", ReleaseOriginError::not_bare()},
      {"https://me@viewer.example.com/", ReleaseOriginError::not_bare()},
      {"https://:secret@viewer.example.com/", ReleaseOriginError::not_bare()},
      {"https://192.0.2.1/", ReleaseOriginError::host(egress::HostError::IpLiteral)},
      {"https://localhost/", ReleaseOriginError::host(egress::HostError::Localhost)},
      {"https://a.localhost/", ReleaseOriginError::host(egress::HostError::Localhost)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = new_first_party_origin(parse_url(c.text));
    if (!c.error) {
      ASSERT_TRUE(o) << o.error().text();
      EXPECT_EQ(o->host(), c.host);
    } else {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error(), *c.error);
    }
  }
  EXPECT_EQ(ReleaseOriginError::host(egress::HostError::IpLiteral).text(), "the host is an IP address");
}

TEST(ReleaseOrigin, TheCompiledInOriginIsValid) {
  auto o = compiled_release_origin();
  ASSERT_TRUE(o) << o.error();
  // Two levels are checked: an error fails the test, while an empty optional passes, since a build
  // may have no origin compiled in.
  if (*o) {
    EXPECT_EQ((*o)->url().pathname(), "/");
  }
}

TEST(ReleaseOrigin, FirstPartyAddressesStayOnTheOrigin) {
  const auto origin = origin_of("https://viewer.example.com/");
  EXPECT_EQ(first_party_url(origin, "desktop/events")->href(), "https://viewer.example.com/desktop/events");
  EXPECT_EQ(first_party_url(origin, "/desktop/events")->href(), "https://viewer.example.com/desktop/events");
  // Surplus ".." segments stop at the root, so a relative path cannot climb off the origin.
  EXPECT_EQ(first_party_url(origin, "../../viewer/download")->href(),
            "https://viewer.example.com/viewer/download");
  EXPECT_EQ(first_party_url(origin, "https://VIEWER.example.com/x")->href(), "https://viewer.example.com/x");
  // The last two texts do not parse as URLs at all, yet they give the same OffOrigin error as a
  // wrong host, scheme or port.
  for (const char* off :
       {"https://other.example.com/desktop/events", "//other.example.com/x", "http://viewer.example.com/x",
        "https://viewer.example.com:444/x", "https://", "https://[::1"}) {
    SCOPED_TRACE(off);
    auto r = first_party_url(origin, off);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), FetchError::Kind::OffOrigin);
    EXPECT_EQ(r.error().message(), "the request left the first-party origin");
  }
}

TEST(ReleaseOrigin, SameOriginComparesSchemeHostAndPort) {
  const auto origin = origin_of("https://viewer.example.com/");
  struct Case {
    const char* url;
    bool same;
  };
  // Comparison follows normalisation: letter case, one trailing dot and an explicit 443, the https
  // default, make no difference. A subdomain or the parent domain is a different host.
  const std::vector<Case> cases = {
      {"https://viewer.example.com/a", true},
      {"https://VIEWER.EXAMPLE.COM/a", true},
      {"https://viewer.example.com./a", true},
      {"https://viewer.example.com:443/a", true},
      {"http://viewer.example.com/a", false},
      {"https://viewer.example.com:8443/a", false},
      {"https://cdn.viewer.example.com/a", false},
      {"https://example.com/a", false},
      {"https://192.0.2.1/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(same_origin(origin, parse_url(c.url)), c.same);
  }
  // A port other than the default is no obstacle when both sides have it.
  EXPECT_TRUE(same_origin(origin_of("https://viewer.example.com:8443/"),
                          parse_url("https://viewer.example.com:8443/")));
}

}  // namespace
}  // namespace qen::fetcher
