#pragma once
// The application's HTTP client: libcurl (HTTP/2 over TLS through OpenSSL, HTTP/1.1 otherwise) driven by
// a curl multi handle on a thread of its own, awaited from the runtime's tasks without blocking them.
//
// What it guarantees whatever the environment says:
// - every host name is resolved by the egress resolver (`pinning_dns_resolve`), never by curl; curl gets
//   the approved addresses through CURLOPT_RESOLVE, and its open-socket callback refuses any other
//   address, so only addresses that passed the address policy are dialled;
// - no proxy is used (`http_proxy`, `https_proxy`, `ALL_PROXY` and the rest are ignored);
// - redirects are never followed (the fetchers follow them by hand);
// - bodies are not decoded (no Accept-Encoding is sent; what is counted and hashed are the bytes on the
//   wire after transfer framing);
// - only http and https; no cookies, no .netrc, no HSTS or Alt-Svc caches; no time-outs of its own
//   (callers bound every wait).
//
// Every wait (`send`, `HttpResponse::next_chunk`) can be cancelled through the awaitable's cancellation
// (race_cancel, with_timeout, `||`); destroying an `HttpResponse` stops its transfer at once.
// The body is buffered only up to a small window: when the reader is slower than the network, the
// transfer is paused until the reader catches up, so memory stays flat whatever the size.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/core/build_info.h"
#include "egress/resolver.h"
#include "platform/runtime/task.h"
#include "url/url.h"

namespace qen::fetcher {

// Response or request headers in the order they came, names as sent. Values are the raw bytes.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Appends to the value of the last header (a folded continuation line).
  void extend_last(std::string_view more) {
    if (!items_.empty()) items_.back().second.append(more);
  }
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> find(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Why a request failed inside the client.
struct HttpError {
  enum class Kind : std::uint8_t {
    Resolve,   // the pinning resolver refused the name or its addresses (see `pin`)
    Pinning,   // curl was about to dial an address the resolver did not approve (refused)
    Connect,   // no connection could be made
    Tls,       // the TLS handshake or certificate check failed
    Timeout,   // curl reported a time-out of its own
    Protocol,  // the peer broke HTTP (or sent nothing)
    Send,      // the connection failed while the request or response was in flight
    Setup,     // the client or the request could not be set up (bad URL, library failure)
  };
  Kind kind = Kind::Setup;
  std::string message;                  // curl's or our own description
  std::optional<egress::PinError> pin;  // the resolver's error, for Resolve
  int curl_code = 0;                    // CURLcode, 0 when not from curl

  bool is_timeout() const { return kind == Kind::Timeout; }
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST" (any token is sent as given)
  url::Url url;
  HttpHeaders headers;              // extra request headers
  std::optional<std::string> body;  // sent with its Content-Length
};

struct HttpClientOptions {
  std::string user_agent{build_info::kUserAgent};
  // The resolver every name goes through. Default: the product's (public addresses only).
  egress::Resolver resolver;
  // PEM file of the certificate authorities to trust instead of the system's (tests).
  std::optional<std::filesystem::path> ca_file;
};

class HttpClient;

// A response whose head has arrived; the body is read chunk by chunk.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();  // stops the transfer if the body was not read to its end

  std::uint16_t status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  // The declared body length: the first Content-Length header when it is a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
  // "1.1" or "2".
  std::string_view http_version() const { return version_; }

  // The next piece of the body (whatever has arrived, at least one byte), or nothing at the end.
  // Cancellable; after a cancellation the response can only be destroyed.
  runtime::Task<std::expected<std::optional<std::string>, HttpError>> next_chunk();
  // Hands a piece that `next_chunk` gave and the caller is done with back, so that a later piece reuses
  // its memory instead of a new allocation. Optional.
  void recycle(std::string piece);

  // The curl engine's own types (defined in the implementation only).
  struct Transfer;
  struct Engine;

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> transfer_;
  std::uint16_t status_ = 0;
  HttpHeaders headers_;
  std::string version_;
};

// One client for the whole application; cheap to share through `std::shared_ptr`.
class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Resolves the URL's host through the pinning resolver, sends the request and waits for the response
  // head. The URL must be http or https with a domain host (the fetchers admit it first).
  runtime::Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::shared_ptr<HttpResponse::Engine> engine_;
};

}  // namespace qen::fetcher
