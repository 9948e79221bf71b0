// Which URLs and bare host texts name an acceptable host, and their normal form.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <variant>

#include "egress/host_check.h"
#include "egress/host_policy.h"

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

const std::vector<TargetCase>& target_cases() {
  static const std::vector<TargetCase> cases = {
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
      {".localhost", HostError::Localhost},  // empty labels before it: still localhost (found by fuzzing)
      {"..localhost.", HostError::Localhost},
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
  return cases;
}

const std::vector<TargetCase>& url_cases() {
  static const std::vector<TargetCase> cases = {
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
  return cases;
}

// Names the URL parser keeps as domains only because their last label is empty ("127.1.." splits into
// "127", "1", "", ""); without the dots they are addresses to the parser and to every resolver.
const std::vector<TargetCase>& trailing_dot_cases() {
  static const std::vector<TargetCase> cases = {
      {"127.1..", HostError::IpLiteral},
      {"127.1...", HostError::IpLiteral},
      {"0x7f.1..", HostError::IpLiteral},
      {"2130706433..", HostError::IpLiteral},
      {"0177.0.0.1..", HostError::IpLiteral},
      {"16843009..", HostError::IpLiteral},   // 1.1.1.1, a public address
      {"0x8.8.8.8..", HostError::IpLiteral},  // 8.8.8.8
      {"0X7F000001..", HostError::IpLiteral},
      {"1..", HostError::IpLiteral},
      {"0x..", HostError::IpLiteral},
      // Ends in a number without being an address: still not a name (the parser refuses it without dots).
      {"foo.1..", HostError::IpLiteral},
      {"a.0x..", HostError::IpLiteral},
      {"1.2.3.256..", HostError::IpLiteral},
      {"%31%32%37.1..", HostError::IpLiteral},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1..", HostError::IpLiteral},  // fullwidth digits
      // Names whose last label is not a number keep their dots off and pass.
      {"example.com..", "example.com"},
      {"1.2.3.4.example..", "1.2.3.4.example"},
      {"127.1.x..", "127.1.x"},
      {"0x7g..", "0x7g"},
      {"1e5..", "1e5"},
      {"localhost..", HostError::Localhost},
  };
  return cases;
}

TEST(ParseTargetHost, NamesAddressesLocalhostAndMalformedTexts) {
  for (const auto& c : target_cases()) {
    SCOPED_TRACE("input: " + c.input);
    const auto got = parse_target_host(c.input);
    EXPECT_EQ(show(got), show(c.want));
  }
}

TEST(CheckUrlHost, SchemeHostKindAndNormalForm) {
  for (const auto& c : url_cases()) {
    SCOPED_TRACE("url: " + c.input);
    auto u = url::parse(c.input);
    ASSERT_TRUE(u);
    EXPECT_EQ(show(check_url_host(*u)), show(c.want));
    EXPECT_EQ(show(egress_host_key(*u)), show(c.want));
  }
}

TEST(TrailingDots, AddressShapedNamesAreRefusedAsAddresses) {
  for (const auto& c : trailing_dot_cases()) {
    SCOPED_TRACE("input: " + c.input);
    EXPECT_EQ(show(parse_target_host(c.input)), show(c.want));
    auto u = url::parse("https://" + c.input + "/");
    ASSERT_TRUE(u);
    EXPECT_EQ(show(check_url_host(*u)), show(c.want));
    // The parser keeps the name as it is, dots and all (as Node's URL does).
    EXPECT_EQ(u->host_kind(), url::HostKind::Domain);
    EXPECT_TRUE(u->hostname().ends_with("..")) << u->hostname();
    if (std::holds_alternative<HostError>(c.want)) continue;
    // Without the dots the name is still a name to the parser.
    auto bare = url::parse("https://" + std::get<std::string>(c.want) + "/");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host_kind(), url::HostKind::Domain);
  }
}

TEST(TrailingDots, AnAddressShapedNameIsRefusedWhereverItIsChecked) {
  // The same name in every place a host is admitted: a CONNECT authority, a URL, a host allowlist entry.
  for (const std::string name : {"127.1..", "16843009..", "0x8.8.8.8.."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_target_host(name), std::unexpected(HostError::IpLiteral));
    EXPECT_EQ(check_url_host(*url::parse("http://" + name + ":8080/x?q")),
              std::unexpected(HostError::IpLiteral));
    EXPECT_TRUE(make_host_policy({name, "example.com"}, {}).trusted ==
                (std::set<std::string, std::less<>>{"example.com"}));
  }
}

// A normal form is a fixed point: checked again, as a bare host or as a URL's host, it comes back as
// itself. The policy, the log and the resolver all compare these names byte for byte.
TEST(NormalForm, IsItsOwnNormalForm) {
  for (const auto* table : {&target_cases(), &url_cases(), &trailing_dot_cases()}) {
    for (const auto& c : *table) {
      const auto* normal = std::get_if<std::string>(&c.want);
      if (!normal) continue;
      SCOPED_TRACE("input: " + c.input + " normal form: " + *normal);
      EXPECT_EQ(show(parse_target_host(*normal)), "host " + *normal);
      auto u = url::parse("https://" + *normal + "/");
      ASSERT_TRUE(u);
      EXPECT_EQ(show(check_url_host(*u)), "host " + *normal);
    }
  }
}

nlohmann::json load_url_table() {
  std::ifstream in(QEN_URL_TABLE);
  EXPECT_TRUE(in) << "cannot open " << QEN_URL_TABLE;
  return nlohmann::json::parse(in);
}

// Over every http(s) row of the URL table that Node's URL produced: an accepted host is its own normal
// form, and a name that Node reads as an address (or refuses) once its trailing dots are removed is
// refused as an address.
TEST(NormalForm, HoldsOverTheUrlTable) {
  const auto table = load_url_table();
  std::map<std::string, const nlohmann::json*> by_input;
  for (const auto& row : table) {
    if (!row.contains("base")) by_input.emplace(row.at("input").get<std::string>(), &row);
  }
  int accepted = 0, trailing = 0;
  for (const auto& row : table) {
    if (row.contains("base") || row.value("failure", false)) continue;
    const std::string protocol = row.at("protocol");
    if (protocol != "http:" && protocol != "https:") continue;
    const std::string input = row.at("input");
    SCOPED_TRACE("input: " + nlohmann::json(input).dump());
    auto u = url::parse(input);
    if (!u) continue;  // the rows where this parser is stricter than Node (the URL table's own test)
    const auto host = check_url_host(*u);
    if (host) {
      ++accepted;
      EXPECT_EQ(show(parse_target_host(*host)), "host " + *host);
    }
    const std::string hostname = row.at("hostname");
    if (row.at("hostKind") != "domain" || !hostname.ends_with("..")) continue;
    std::string stripped = hostname;
    while (!stripped.empty() && stripped.back() == '.') stripped.pop_back();
    const auto bare = by_input.find("https://" + stripped + "/");
    if (bare == by_input.end()) continue;
    const auto& b = *bare->second;
    if (b.value("failure", false) || b.at("hostKind") == "ipv4") {
      ++trailing;
      EXPECT_EQ(show(host), show(Expect(HostError::IpLiteral)));
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(trailing, 0) << "the table lost its address-shaped names with trailing dots";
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
