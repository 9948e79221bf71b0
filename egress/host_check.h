#pragma once
// Host-name rules: which URL or bare host text names an acceptable network host, and its normal form.
//
// Only host names pass: never an address literal in any spelling (also none that the URL parser kept as a
// name because of two or more trailing dots, such as "127.1.."), never "localhost" or a name under it.
// The normal form is what the host policy, the network log and the resolver work with: IDNA applied
// ("xn--" labels), ASCII lower case, trailing dots removed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "url/url.h"

namespace qen::egress {

enum class HostError : std::uint8_t {
  Scheme = 0,     // "only http and https are allowed"
  Missing = 1,    // "the URL has no host"
  Malformed = 2,  // "the host name is malformed"
  IpLiteral = 3,  // "the host is an IP address"
  Localhost = 4,  // "the host is localhost"
};

// The display text of the error.
std::string_view to_string(HostError e);
// The debug name ("Scheme", "Missing", ...).
std::string_view debug_name(HostError e);

// The normalised host name of a parsed URL: the scheme must be http or https, the host a domain that is
// neither an address nor localhost. A domain that ends in a number once its trailing dots are removed
// (the URL Standard's test) is an address: `IpLiteral`.
std::expected<std::string, HostError> check_url_host(const url::Url& url);

// The normalised host name of a bare host text, as found in a CONNECT authority or handed to the
// resolver hook. Texts holding any of # / : ? @ [ \ ] are malformed; the rest is parsed as the host of
// "https://<text>/" and then checked like a URL's host.
std::expected<std::string, HostError> parse_target_host(std::string_view host);

// The same rule under the names other parts of the system call it by.
inline std::expected<std::string, HostError> egress_host_key(const url::Url& url) { return check_url_host(url); }
inline std::expected<std::string, HostError> url_host_name(const url::Url& url) { return check_url_host(url); }

}  // namespace qen::egress
