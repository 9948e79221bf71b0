#pragma once
// The fixed short answers the proxy gives a client before any traffic flows.

#include <cstdint>
#include <string_view>

namespace qen::proxy {

// The answer index; the value is the index of the answer text.
enum class ProxyStatus : std::uint8_t {
  BadRequest = 0,
  ProxyAuthenticationRequired = 1,
  Forbidden = 2,
  MethodNotAllowed = 3,
  RequestTimeout = 4,
  HeaderFieldsTooLarge = 5,
  BadGateway = 6,
  ServiceUnavailable = 7,
};

// The complete answer: status line (and for 407 the challenge), "Content-Length: 0", "Connection: close"
// and the empty line.
std::string_view proxy_status_response(ProxyStatus status);

// The three-digit code, for messages and tests.
int proxy_status_code(ProxyStatus status);

}  // namespace qen::proxy
