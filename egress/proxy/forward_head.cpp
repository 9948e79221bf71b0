/*
 * Vets a plain request and composes the head that goes upstream. Nothing is passed through as a
 * block: the request line, Host and Connection are written anew, and the client's other headers
 * are copied only if hop_by_hop_names does not list them.
 */
#include "egress/proxy/forward_head.h"

#include "text/ascii.h"

namespace qen::proxy {

std::optional<ProxyStatus> check_forward_request(const RequestHead& head, std::string_view scheme) {
  // The method is checked first, so a POST with a body gets 405 and not 400.
  if (head.method != "GET" && head.method != "HEAD") return ProxyStatus::MethodNotAllowed;
  // Either header announces a body, and the rebuilt request is a head only.
  if (head_header(head, "content-length") || head_header(head, "transfer-encoding"))
    return ProxyStatus::BadRequest;
  if (scheme != "http") return ProxyStatus::BadRequest;
  return std::nullopt;
}

bool is_connection_header(std::string_view name) { return text::ascii_iequals(name, "connection"); }

std::set<std::string> hop_by_hop_names(const RequestHead& head) {
  // Host is listed because the rebuilt head writes its own, and Proxy-Authorization because the
  // proxy's credential must not reach the upstream server.
  std::set<std::string> names = {"host",    "proxy-authorization", "proxy-connection", "connection",
                                 "keep-alive", "te",                 "trailer",          "upgrade"};
  for (const auto& [name, value] : head.headers) {
    if (!is_connection_header(name)) continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      // "close, X-Foo" adds "close" and "x-foo". For the last item comma is npos, and substr then
      // takes all that is left.
      names.insert(text::ascii_lower(text::trim(rest.substr(0, comma), text::kCWhitespace)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

std::string forward_http_request(const RequestHead& head, std::string_view path_and_query,
                                 std::string_view host) {
  const auto removed = hop_by_hop_names(head);
  std::string out;
  out.reserve(256);
  out.append(head.method).append(" ").append(path_and_query).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");
  for (const auto& [name, value] : head.headers) {
    // The set holds lowercase names, so the header's name is lowered for the lookup only and is
    // sent as the client spelled it.
    if (removed.contains(text::ascii_lower(name))) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  return out;
}

}  // namespace qen::proxy
