// Which URLs and bare host texts name an acceptable host, and their normal form.

#include <gtest/gtest.h>

#include <variant>

#include "egress/host_check.h"

namespace qen::egress {
namespace {

using Expect = std::variant<std::string, HostError>;

std::string show(const std::expected<std::string, HostError>& r) {
  return r ? "host " + *r : "error " + std::string(debug_name(r.error()));
}
std::string show(const Expect& e) {
  if (auto* s = std::get_if<std::string>(&e)) return "host " + *s;
  return "error " + std::string(debug_name(std::get<HostError>(e)));
}

struct TargetCase {
  std::string input;
  Expect want;
};

TEST(ParseTargetHost, NamesAddressesLocalhostAndMalformedTexts) {
  const std::vector<TargetCase> cases = {
      // Accepted, normalised.
      {"example.com", "example.com"},
      {"Host.Example.Test.", "host.example.test"},
      {"HOST.example.test...", "host.example.test"},
      {"localhost.example.test", "localhost.example.test"},
      {"xlocalhost", "xlocalhost"},
      {"localhostx.test", "localhostx.test"},
      {"%65xample.com", "example.com"},
      {"a_b.example", "a_b.example"},
      {"b\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
      {"B\xC3\x9C" "CHER.DE", "xn--bcher-kva.de"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},                  // non-transitional: sharp s kept
      {"\xEF\xBC\xA5xample.com", "example.com"},           // fullwidth E
      {"example\xE3\x80\x82" "com", "example.com"},        // ideographic full stop
      {"1.2.3.4.example", "1.2.3.4.example"},
      // Localhost.
      {"localhost", HostError::Localhost},
      {"LOCALHOST.", HostError::Localhost},
      {"api.localhost", HostError::Localhost},
      {"a.b.LocalHost..", HostError::Localhost},
      {"\xEF\xBD\x8C" "ocalhost", HostError::Localhost},   // fullwidth l maps to "localhost"
      // Address literals in every spelling.
      {"127.0.0.1", HostError::IpLiteral},
      {"0x7f.1", HostError::IpLiteral},
      {"2130706433", HostError::IpLiteral},
      {"0177.0.0.1", HostError::IpLiteral},
      {"127.1", HostError::IpLiteral},
      {"0x7F000001", HostError::IpLiteral},
      {"10.0.0.7.", HostError::IpLiteral},
      {"1.2.3.4..", HostError::IpLiteral},  // a domain to the URL parser, an address once the dots go
      {"%31%32%37.0.0.1", HostError::IpLiteral},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", HostError::IpLiteral},  // fullwidth digits
      {"8.8.8.8", HostError::IpLiteral},
      // Malformed.
      {"[::1]", HostError::Malformed},
      {"::1", HostError::Malformed},
      {"host.example.test:443", HostError::Malformed},
      {"user@host.example", HostError::Malformed},
      {"a/b", HostError::Malformed},
      {"a?b", HostError::Malformed},
      {"a#b", HostError::Malformed},
      {"a\\b", HostError::Malformed},
      {"a b", HostError::Malformed},
      {"a%2Fb", HostError::Malformed},
      {"a<b", HostError::Malformed},
      {"1.2.3.256", HostError::Malformed},
      {"0x100000000", HostError::Malformed},
      {"foo.09", HostError::Malformed},
      {"xn--a", HostError::Malformed},
      {"", HostError::Malformed},
      {"\xFF", HostError::Malformed},
      // Nothing left after the trailing dots.
      {".", HostError::Missing},
      {"...", HostError::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    const auto got = parse_target_host(c.input);
    EXPECT_EQ(show(got), show(c.want));
  }
}

TEST(CheckUrlHost, SchemeHostKindAndNormalForm) {
  const std::vector<TargetCase> cases = {
      {"https://Example.COM./path?q", "example.com"},
      {"HTTP://user:secret@Example.com:8080/", "example.com"},
      {"http:\\\\example.com\\x", "example.com"},
      {"https://b\xC3\xBC" "cher.de/", "xn--bcher-kva.de"},
      {"http://[::1]/", HostError::IpLiteral},
      {"http://[::ffff:127.0.0.1]:80/", HostError::IpLiteral},
      {"http://0x7f.1/", HostError::IpLiteral},
      {"http://4294967295/", HostError::IpLiteral},
      {"http://1.2.3.4../", HostError::IpLiteral},
      {"http://LOCALHOST./", HostError::Localhost},
      {"http://foo.localhost:3000/", HostError::Localhost},
      {"http://./", HostError::Missing},
      {"http://../", HostError::Missing},
      {"ftp://example.com/", HostError::Scheme},
      {"ws://example.com/", HostError::Scheme},
      {"file:///etc/passwd", HostError::Scheme},
      {"file://example.com/x", HostError::Scheme},
      {"mailto:a@example.com", HostError::Scheme},
      {"javascript:alert(1)", HostError::Scheme},
      {"httpx://example.com/", HostError::Scheme},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("url: " + c.input);
    auto u = url::parse(c.input);
    ASSERT_TRUE(u);
    EXPECT_EQ(show(check_url_host(*u)), show(c.want));
    EXPECT_EQ(show(egress_host_key(*u)), show(c.want));
  }
}

TEST(HostErrorText, FixedSentences) {
  EXPECT_EQ(to_string(HostError::Scheme), "only http and https are allowed");
  EXPECT_EQ(to_string(HostError::Missing), "the URL has no host");
  EXPECT_EQ(to_string(HostError::Malformed), "the host name is malformed");
  EXPECT_EQ(to_string(HostError::IpLiteral), "the host is an IP address");
  EXPECT_EQ(to_string(HostError::Localhost), "the host is localhost");
  EXPECT_EQ(static_cast<int>(HostError::Localhost), 4);
}

}  // namespace
}  // namespace qen::egress
