// What callers read from a parsed URL beyond its serialisation: host kinds with their values, ports with
// defaults, and the bare host parser.

#include <gtest/gtest.h>

#include "url/url.h"

namespace qen::url {
namespace {

TEST(UrlHost, Ipv4NumberFormsGiveTheAddressOctets) {
  // Four spellings of one address: 0x7f and 0177 are 127 in hexadecimal and octal, and 2130706433
  // is 127 * 16777216 + 1. When there are fewer than four parts, the last one fills the remaining
  // bytes, so the 1 in "127.1" stands for 0.0.1.
  for (const char* in : {"http://0x7f.1/", "http://2130706433/", "http://0177.0.0.1/", "http://127.1/"}) {
    SCOPED_TRACE(in);
    auto u = parse(in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host_kind(), HostKind::Ipv4);
    EXPECT_EQ(u->host().ipv4, (Ipv4Octets{127, 0, 0, 1}));
    EXPECT_EQ(u->hostname(), "127.0.0.1");
  }
  // A host whose last part is a number is held to the IPv4 rules, so 256 is an error and the text
  // does not fall back to a domain name.
  auto bad = parse("http://1.2.3.256/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), UrlError::InvalidIpv4);
}

TEST(UrlHost, Ipv6KeepsPiecesAndServesTheUnbracketedForm) {
  auto u = parse("https://[2001:DB8:0:0:1:0:0:1]:8443/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host_kind(), HostKind::Ipv6);
  EXPECT_EQ(u->host().ipv6, (Ipv6Pieces{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}));
  // The address has two runs of two zero pieces. Only one may be shortened to "::", and between
  // equal runs it is the first, so the second stays as "0:0".
  EXPECT_EQ(u->hostname(), "[2001:db8::1:0:0:1]");
  EXPECT_EQ(u->host_unbracketed(), "2001:db8::1:0:0:1");
  EXPECT_EQ(u->host_and_port(), "[2001:db8::1:0:0:1]:8443");
  EXPECT_EQ(parse("http://[::1/").error(), UrlError::InvalidIpv6);
}

TEST(UrlPort, DefaultPortsAreDroppedButStillReported) {
  struct Case {
    const char* in;
    std::optional<std::uint16_t> port, with_default;
  };
  // port() is empty when the port is absent or equals the scheme's default, so 80 vanishes under
  // http but stays under https. The scheme "foo" has no default, which leaves both answers empty
  // unless the URL names a port.
  for (const Case& c : {Case{"http://h/", std::nullopt, 80}, Case{"http://h:80/", std::nullopt, 80},
                        Case{"https://h:443/", std::nullopt, 443}, Case{"https://h:80/", 80, 80},
                        Case{"http://h:8080/", 8080, 8080}, Case{"ftp://h/", std::nullopt, 21},
                        Case{"foo://h/", std::nullopt, std::nullopt}, Case{"foo://h:7/", 7, 7}}) {
    SCOPED_TRACE(c.in);
    auto u = parse(c.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->port_or_default(), c.with_default);
  }
  // 65536 is one more than a 16-bit port can hold.
  EXPECT_EQ(parse("http://h:65536/").error(), UrlError::InvalidPort);
}

TEST(UrlKinds, OtherSchemesAreRecognisedNotRejected) {
  auto mail = parse("mailto:a@b.example");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme(), "mailto");
  EXPECT_FALSE(mail->has_host());
  EXPECT_TRUE(mail->has_opaque_path());
  auto foo = parse("foo://Host:99/P");
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->host_kind(), HostKind::Opaque);
  EXPECT_EQ(foo->hostname(), "Host");
  EXPECT_FALSE(foo->is_special());
}

TEST(UrlResolve, RelativeReferencesAgainstABase) {
  auto base = parse("http://example.com/a/b/c?q#f");
  ASSERT_TRUE(base);
  // The base path /a/b/c first loses its last segment, c, and ".." then removes b, which leaves
  // /a/g.
  EXPECT_EQ(resolve(*base, "../g")->href(), "http://example.com/a/g");
  EXPECT_EQ(resolve(*base, "//other.example/x")->href(), "http://other.example/x");
  EXPECT_EQ(resolve(*base, "#s")->href(), "http://example.com/a/b/c?q#s");
  // The scheme differs from the base's http, so the base is not used at all, and "g" is read as
  // the host even without slashes.
  EXPECT_EQ(resolve(*base, "https:g")->href(), "https://g/");
  EXPECT_EQ(parse("g").error(), UrlError::MissingScheme);
}

TEST(UrlParseHost, BareHostsAsASpecialSchemeReadsThem) {
  // The literal is split because a \x escape takes in as many hexadecimal digits as follow, and
  // the C of "CHER" would be read as part of \x9C.
  EXPECT_EQ(parse_host("B\xC3\x9C" "CHER.de")->text, "xn--bcher-kva.de");
  EXPECT_EQ(parse_host("0x7f.1")->kind, HostKind::Ipv4);
  EXPECT_EQ(parse_host("[::1]")->text, "[::1]");
  EXPECT_FALSE(parse_host(""));
  EXPECT_FALSE(parse_host("a b"));
  EXPECT_EQ(parse_host("a b", false).error(), UrlError::InvalidHost);
}

}  // namespace
}  // namespace qen::url

namespace qen::url {
namespace {

// Random inputs built from the characters the parser treats specially: never a crash (the sanitizer
// build checks memory), and a URL's serialisation always parses back to itself.
TEST(UrlRobustness, RandomInputsParseBackToTheirSerialisation) {
  static const std::vector<std::string> pieces = {
      "http:", "https:", "file:", "foo:", "//", "/", "\\", "..", ".", "%2e", "%", "%41", "%zz", "?", "#", ":",
      "@", "[", "]", "::", "1", "0x", "255", ".", "a", "B", "xn--", "\xC3\xBC", "\xE3\x80\x82", "\xEF\xBC\x8E",
      "\xD7\x90", "\xE2\x80\x8D", "\xFF", " ", "\t", "\n", "\x01", "C:", "|", "localhost", "80", "'", "\"", "<",
      "^", "`", "{", "~"};
  const auto base = parse("http://user:pw@example.com:81/a/b?q#f");
  ASSERT_TRUE(base);
  // The state must not start at zero: shifts and exclusive-ors of zero give zero again, and every
  // draw would be the same.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;  // fixed seed: the same inputs on every run
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    // Zero to eleven pieces are joined, so the empty input is tried too.
    const int n = static_cast<int>(next() % 12);
    for (int k = 0; k < n; ++k) input += pieces[next() % pieces.size()];
    // Each input is parsed both alone and against the base, since a text without a scheme can
    // succeed only with the base.
    for (bool with_base : {false, true}) {
      auto u = with_base ? parse(input, *base) : parse(input);
      if (!u) continue;
      ++parsed;
      auto again = parse(u->href());
      ASSERT_TRUE(again) << "input " << input << " gave " << u->href();
      ASSERT_EQ(again->href(), u->href()) << "input " << input;
    }
  }
  // Inputs that do not parse are skipped, so without this floor the test could pass having checked
  // hardly anything.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace qen::url
