#include "egress/host_check.h"

#include "text/ascii.h"

namespace qen::egress {

std::string_view to_string(HostError e) {
  switch (e) {
    case HostError::Scheme: return "only http and https are allowed";
    case HostError::Missing: return "the URL has no host";
    case HostError::Malformed: return "the host name is malformed";
    case HostError::IpLiteral: return "the host is an IP address";
    case HostError::Localhost: return "the host is localhost";
  }
  return "the host name is malformed";
}

std::string_view debug_name(HostError e) {
  switch (e) {
    case HostError::Scheme: return "Scheme";
    case HostError::Missing: return "Missing";
    case HostError::Malformed: return "Malformed";
    case HostError::IpLiteral: return "IpLiteral";
    case HostError::Localhost: return "Localhost";
  }
  return "Malformed";
}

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
  if (host.empty()) return std::unexpected(HostError::Missing);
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
