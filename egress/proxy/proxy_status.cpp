/*
 * Turns a refusal status into its complete wire text or its numeric code through two constant
 * tables indexed by the enum's value.
 */
#include "egress/proxy/proxy_status.h"

namespace qen::proxy {

namespace {
#define QEN_PROXY_TAIL "Content-Length: 0\r\nConnection: close\r\n\r\n"
// Row order must follow ProxyStatus: ProxyAuthenticationRequired is 1, so the 407 text sits at
// index 1.
constexpr std::string_view kAnswers[] = {
    "HTTP/1.1 400 Bad Request\r\n" QEN_PROXY_TAIL,
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"qen\"\r\n" QEN_PROXY_TAIL,
    "HTTP/1.1 403 Forbidden\r\n" QEN_PROXY_TAIL,
    "HTTP/1.1 405 Method Not Allowed\r\n" QEN_PROXY_TAIL,
    "HTTP/1.1 408 Request Timeout\r\n" QEN_PROXY_TAIL,
    "HTTP/1.1 431 Request Header Fields Too Large\r\n" QEN_PROXY_TAIL,
    "HTTP/1.1 502 Bad Gateway\r\n" QEN_PROXY_TAIL,
    "HTTP/1.1 503 Service Unavailable\r\n" QEN_PROXY_TAIL,
};
#undef QEN_PROXY_TAIL
// Parallel to kAnswers; a new status needs a row in both.
constexpr int kCodes[] = {400, 407, 403, 405, 408, 431, 502, 503};
}  // namespace

std::string_view proxy_status_response(ProxyStatus status) {
  // The view points at string literals, so it outlives the asynchronous write that sends it.
  return kAnswers[static_cast<std::size_t>(status)];
}

int proxy_status_code(ProxyStatus status) { return kCodes[static_cast<std::size_t>(status)]; }

}  // namespace qen::proxy
