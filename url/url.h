#pragma once
// A WHATWG URL parser: the one source of truth for every host check and every dial of the system.
//
// Special schemes (http, https, ws, wss, ftp, file) get the full treatment of the URL Standard: backslash
// read as slash, tab and newline removed, the host percent-decoded and mapped through UTS-46 IDNA
// (non-transitional, via ICU), IPv4 in every number form, IPv6 with compressed serialisation, default
// ports dropped, dot segments resolved. Other schemes are parsed as the standard says too, with an opaque
// host or an opaque path, so that callers recognise them and refuse them by scheme.
//
//   auto u = qen::url::parse("HTTPS://Example.COM:443/a/./b/../c?q#f");
//   u->href()      == "https://example.com/a/c?q#f"
//   u->hostname()  == "example.com"
//   u->host_kind() == HostKind::Domain
//   u->port_or_default() == 443
//   auto r = qen::url::parse("../x", *u);   // relative resolution: "https://example.com/x"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qen::url {

// Why an input is not a URL. The parser fails at the first fatal validation error.
enum class UrlError : std::uint8_t {
  MissingScheme,   // relative input without a base, or a base that cannot take it
  InvalidHost,     // forbidden code point, empty host of a special scheme, bad percent-encoding
  InvalidDomain,   // IDNA mapping failed
  InvalidIpv4,     // looks like an IPv4 number form but is not a valid address (e.g. "1.2.3.256")
  InvalidIpv6,     // malformed "[...]" literal
  InvalidPort,     // not digits, or above 65535
};

// A fixed lower-case English sentence for the error.
std::string_view to_string(UrlError e);

enum class HostKind : std::uint8_t {
  None,    // the URL has no host (e.g. "mailto:x", "data:...")
  Domain,  // a domain of a special scheme, after IDNA (ASCII, lower case); may be empty for file:
  Ipv4,    // an IPv4 address in any number form the standard accepts
  Ipv6,    // a bracketed IPv6 literal
  Opaque,  // the percent-encoded host of a non-special scheme
};

using Ipv4Octets = std::array<std::uint8_t, 4>;
using Ipv6Pieces = std::array<std::uint16_t, 8>;

// The parsed host.
struct Host {
  HostKind kind = HostKind::None;
  std::string text;        // serialised form: domain / opaque text, dotted IPv4, "[compressed IPv6]"
  Ipv4Octets ipv4{};       // when kind == Ipv4
  Ipv6Pieces ipv6{};       // when kind == Ipv6
};

class Url {
 public:
  // Serialisation (the `href`): scheme ":" ["//" [user[":"pass]"@"] host [":" port]] path ["?" q] ["#" f].
  std::string href() const;
  // Scheme in lower case, without the ":".
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  bool has_host() const { return host_.kind != HostKind::None; }
  HostKind host_kind() const { return host_.kind; }
  const Host& host() const { return host_; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); empty when there is none.
  const std::string& hostname() const { return host_.text; }
  // The host without IPv6 brackets ("::1"): the form a resolver takes.
  std::string host_unbracketed() const;
  // hostname plus ":port" when an explicit non-default port is present (the URL `host` getter).
  std::string host_and_port() const;

  // The explicit port; absent when none was given or it equals the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default (80 http/ws, 443 https/wss, 21 ftp); absent otherwise.
  std::optional<std::uint16_t> port_or_default() const;
  // The default port of a scheme, if it has one.
  static std::optional<std::uint16_t> default_port(std::string_view scheme);

  bool has_opaque_path() const { return opaque_path_; }
  // The serialised path ("/a/b", or the opaque path text).
  std::string pathname() const;
  const std::vector<std::string>& path_segments() const { return path_; }

  // Query and fragment without their "?" / "#"; absent when the URL has none (present but empty is "").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The URL `search` / `hash` getters: "" when absent or empty, else "?q" / "#f".
  std::string search() const;
  std::string hash() const;

  // The serialisation without the fragment.
  std::string href_without_fragment() const;

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  Host host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // with an opaque path: exactly one element
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses an absolute URL.
std::expected<Url, UrlError> parse(std::string_view input);
// Parses `input` against `base` (relative references, "//host", "?q", "#f", "../x", ...).
std::expected<Url, UrlError> parse(std::string_view input, const Url& base);
// Same as parse(input, base) with the arguments in reference-resolution order.
inline std::expected<Url, UrlError> resolve(const Url& base, std::string_view reference) {
  return parse(reference, base);
}

// Host parsing on its own, as the URL parser does it for a special scheme (percent-decoding, IDNA,
// IPv4 number forms, "[IPv6]"). Used for bare host texts.
std::expected<Host, UrlError> parse_host(std::string_view input, bool special = true);

// The URL Standard's "ends in a number" test of an ASCII domain: its last label (after dropping one empty
// label left by a single trailing dot) is all digits or an IPv4 number ("0x1f", "017"). The host parser
// reads such a domain as an IPv4 address; a domain that still ends in a dot ("127.1..") is left a name.
bool ends_in_a_number(std::string_view domain);

// Text forms of addresses: dotted decimal; IPv6 compressed as the URL Standard serialises it (longest run
// of two or more zero pieces becomes "::", lower-case hex, no brackets).
std::string serialize_ipv4(const Ipv4Octets& a);
std::string serialize_ipv6(const Ipv6Pieces& a);

}  // namespace qen::url
