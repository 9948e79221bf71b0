#pragma once
// The request head a client sends the proxy, and its parsing under the proxy's limits.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "egress/proxy/proxy_status.h"

namespace qen::proxy {

struct RequestHead {
  std::string method;
  std::string target;
  unsigned minor_version = 1;
  // Names as the client spelled them, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The bytes that followed the head in the buffer.
  std::string leftover;
};

// Limits of head reading.
inline constexpr std::size_t kHeadReadChunk = 2048;       // bytes read at a time
inline constexpr std::size_t kHeadBufferedLimit = 16383;  // more buffered without a complete head: 431
inline constexpr std::size_t kHeadMaxHeaders = 64;        // more headers: 431

// The head is not complete yet; more bytes are needed.
struct HeadIncomplete {};

using HeadParse = std::variant<RequestHead, HeadIncomplete, ProxyStatus>;

// Parses `buffer` as an HTTP/1.x request head. A complete head needs a method and a target and header
// values in valid UTF-8 (else 400); more than 64 headers give 431; any other syntax error gives 400.
HeadParse parse_request_head(std::string_view buffer);

// The value of the first header whose name equals `name`, ignoring ASCII case.
std::optional<std::string_view> head_header(const RequestHead& head, std::string_view name);

}  // namespace qen::proxy
