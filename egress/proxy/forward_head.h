#pragma once
// The checks and the rebuilt request head of a forwarded plain request.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "egress/proxy/proxy_status.h"
#include "egress/proxy/request_head.h"

namespace qen::proxy {

// Nothing when the plain request may be forwarded: the method must be exactly "GET" or "HEAD" (else 405),
// there must be no "content-length" or "transfer-encoding" header (else 400), and the URL's scheme must
// be exactly "http" (else 400).
std::optional<ProxyStatus> check_forward_request(const RequestHead& head, std::string_view scheme);

// Whether the header's name is "connection" (ASCII case-insensitive).
bool is_connection_header(std::string_view name);

// The lowercase names not to forward: the fixed hop-by-hop names plus every item listed in a
// "Connection" header of the client.
std::set<std::string> hop_by_hop_names(const RequestHead& head);

// The request head sent upstream: "{method} {path_and_query} HTTP/1.1", "Host: {host}", the client's
// headers without the hop-by-hop ones (spelled as sent, in the client's order), "Connection: close" and
// the empty line. `path_and_query` is the URL's path plus "?" and the query when there is one.
std::string forward_http_request(const RequestHead& head, std::string_view path_and_query,
                                 std::string_view host);

}  // namespace qen::proxy
