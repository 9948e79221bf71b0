/*
 * Reduces a URL or a bare host text to one normalised name, or to the reason it is refused. A bare
 * text is screened for delimiters, wrapped into an https URL and parsed, so both kinds of input
 * end in the same check of a parsed URL. The display and debug texts of the errors come from one
 * constant table.
 */
#include "egress/host_check.h"

#include "text/ascii.h"
#include "text/enum_names.h"

namespace qen::egress {

namespace {

constexpr auto kHostErrorNames = text::enum_names<HostError>(
    HostError::Malformed, {
                              {HostError::Scheme, "only http and https are allowed", "Scheme"},
                              {HostError::Missing, "the URL has no host", "Missing"},
                              {HostError::Malformed, "the host name is malformed", "Malformed"},
                              {HostError::IpLiteral, "the host is an IP address", "IpLiteral"},
                              {HostError::Localhost, "the host is localhost", "Localhost"},
                          });
static_assert(kHostErrorNames.complete(HostError::Localhost));

}  // namespace

std::string_view to_string(HostError e) { return kHostErrorNames.text(e); }

std::string_view debug_name(HostError e) { return kHostErrorNames.debug(e); }

std::expected<std::string, HostError> check_url_host(const url::Url& u) {
  if (u.scheme() != "http" && u.scheme() != "https") return std::unexpected(HostError::Scheme);
  switch (u.host_kind()) {
    case url::HostKind::None: return std::unexpected(HostError::Missing);
    case url::HostKind::Ipv4:
    case url::HostKind::Ipv6: return std::unexpected(HostError::IpLiteral);
    case url::HostKind::Opaque: return std::unexpected(HostError::Malformed);  // not reachable for http(s)
    case url::HostKind::Domain: break;
  }
  std::string host = u.hostname();
  while (!host.empty() && host.back() == '.') host.pop_back();
  // A host made only of dots is empty by now and counts as missing.
  if (host.empty()) return std::unexpected(HostError::Missing);
  // Lower-casing has to come before the localhost test below, which compares byte for byte.
  text::make_ascii_lower(host);
  // With its trailing dots gone, "127.1.." or "16843009.." is what every resolver reads as an address: a
  // name the URL parser kept only because its last label was empty.
  if (url::ends_in_a_number(host)) return std::unexpected(HostError::IpLiteral);
  constexpr std::string_view kLocal = "localhost";
  constexpr std::string_view kDotLocal = ".localhost";
  // Any name under "localhost", also one whose labels before it are empty (".localhost").
  if (host == kLocal || host.ends_with(kDotLocal)) {
    return std::unexpected(HostError::Localhost);
  }
  return host;
}

std::expected<std::string, HostError> parse_target_host(std::string_view host) {
  for (char c : host) {
    switch (c) {
      case '#': case '/': case ':': case '?': case '@': case '[': case '\\': case ']':
        return std::unexpected(HostError::Malformed);
      default:
        break;
    }
  }
  std::string text = "https://";
  text += host;
  text += "/";
  auto u = url::parse(text);
  if (!u) return std::unexpected(HostError::Malformed);
  return check_url_host(*u);
}

}  // namespace qen::egress
