/*
 * Turns the bytes buffered so far into a request head, a call for more bytes, or a status to
 * answer with. Each `parse_request_head` runs a fresh `HeadParser` from the first byte, so nothing
 * carries over from an incomplete attempt and the caller must pass the whole buffer again. Beast
 * calls back into the parser, which copies the request line and fields into `head` and stops the
 * parse by setting `ec`.
 */
#include "egress/proxy/request_head.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <limits>

#include "text/ascii.h"

namespace qen::proxy {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using sv = boost::beast::string_view;

// Decodes each sequence into a code point. For E2 82 AC the lead leaves 2, the next byte makes
// 0x82 and the last 0x20AC, which is in range for three bytes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms and surrogates: E0 80 80 decodes to 0 and ED A0 80 to 0xD800. Leads
    // C0 and C1 were refused above, as they can only begin overlong pairs.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Collects the request line and the fields; stops at the end of the head (the proxy never parses a body).
class HeadParser final : public http::basic_parser<true> {
 public:
  HeadParser() {
    // The proxy's own buffering limit decides; Beast's size limit must never be reached first.
    header_limit(std::numeric_limits<std::uint32_t>::max());
    eager(false);
  }

  RequestHead head;
  bool too_many_headers = false;
  bool bad_value = false;
  bool bad_version = false;

 private:
  void on_request_impl(http::verb, sv method, sv target, int version, error_code& ec) override {
    // Beast packs the version as major times ten plus minor: 11 gives minor version 1, while 20
    // fails here.
    if (version / 10 != 1) {
      bad_version = true;
      ec = http::error::bad_version;
      return;
    }
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.minor_version = static_cast<unsigned>(version % 10);
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(http::field, sv name, sv value, error_code& ec) override {
    // Checked before the append, so 64 fields are kept and the next one fails.
    if (head.headers.size() >= kHeadMaxHeaders) {
      too_many_headers = true;
      ec = http::error::header_limit;
      return;
    }
    if (!valid_utf8(std::string_view(value.data(), value.size()))) {
      bad_value = true;
      ec = http::error::bad_value;
      return;
    }
    head.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(sv body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

HeadParse parse_request_head(std::string_view buffer) {
  HeadParser parser;
  error_code ec;
  const std::size_t used = parser.put(boost::asio::const_buffer(buffer.data(), buffer.size()), ec);
  if (ec == http::error::need_more) return HeadIncomplete{};
  // Tested before the general `ec` check, which would turn this case into a 400.
  if (parser.too_many_headers) return ProxyStatus::HeaderFieldsTooLarge;
  if (ec) return ProxyStatus::BadRequest;
  if (!parser.is_header_done()) return HeadIncomplete{};
  if (parser.head.method.empty() || parser.head.target.empty()) return ProxyStatus::BadRequest;
  // `used` ends just past the head, so bytes already buffered after it are kept.
  parser.head.leftover.assign(buffer.substr(used));
  return std::move(parser.head);
}

std::optional<std::string_view> head_header(const RequestHead& head, std::string_view name) {
  for (const auto& [n, v] : head.headers) {
    // The view points into `head`, so it must not outlive that header's string.
    if (text::ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace qen::proxy
