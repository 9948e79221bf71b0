#pragma once
// The error of every guarded fetch, with its fixed English texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "egress/fetcher/http_client.h"
#include "egress/host_check.h"
#include "egress/resolver.h"

namespace qen::fetcher {

// Redirects followed by one fetch at most.
inline constexpr std::uint32_t kRedirectLimit = 5;

enum class BudgetKind : std::uint8_t {
  Files = 0,         // "too many files for one job"
  RequestBytes = 1,  // "too many bytes for one request"
  JobBytes = 2,      // "too many bytes for one job"
};
std::string_view to_string(BudgetKind kind);

// A host name as the shell shows it in a question or an error.
struct ShellHost {
  std::string value;
  bool operator==(const ShellHost&) const = default;
};

class FetchError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    Host,              // the HostError text
    NeedsConsent,      // "{host} needs consent"
    Denied,            // "{host} was refused in this job"
    Resolve,           // the DnsError text
    TooManyRedirects,  // "more than 5 redirects"
    BadRedirect,       // "redirect without a usable Location"
    Downgrade,         // "redirect from https to http"
    OffOrigin,         // "the request left the first-party origin"
    Status,            // "HTTP status {code}"
    Budget,            // the BudgetKind text
    ContentMismatch,   // "the content differs from its pinned size or sha256"
    ContentType,       // "the content type is not accepted"
    TooLarge,          // "the response is too large"
    Timeout,           // "request timed out"
    Transport,         // "connection failed" (source: the HTTP client's error)
    Destination,       // "the destination directory does not exist"
    Io,                // "could not write the download" (source: the I/O error)
  };

  static FetchError host(egress::HostError e) { return FetchError(Kind::Host, e); }
  static FetchError needs_consent(std::string host) { return FetchError(Kind::NeedsConsent, ShellHost{std::move(host)}); }
  static FetchError denied(std::string host) { return FetchError(Kind::Denied, ShellHost{std::move(host)}); }
  static FetchError resolve(egress::DnsError e) { return FetchError(Kind::Resolve, std::move(e)); }
  static FetchError too_many_redirects() { return FetchError(Kind::TooManyRedirects, std::monostate{}); }
  static FetchError bad_redirect() { return FetchError(Kind::BadRedirect, std::monostate{}); }
  static FetchError downgrade() { return FetchError(Kind::Downgrade, std::monostate{}); }
  static FetchError off_origin() { return FetchError(Kind::OffOrigin, std::monostate{}); }
  static FetchError status(std::uint16_t code) { return FetchError(Kind::Status, code); }
  static FetchError budget(BudgetKind k) { return FetchError(Kind::Budget, k); }
  static FetchError content_mismatch() { return FetchError(Kind::ContentMismatch, std::monostate{}); }
  static FetchError content_type() { return FetchError(Kind::ContentType, std::monostate{}); }
  static FetchError too_large() { return FetchError(Kind::TooLarge, std::monostate{}); }
  static FetchError timeout() { return FetchError(Kind::Timeout, std::monostate{}); }
  static FetchError transport(HttpError e) { return FetchError(Kind::Transport, std::move(e)); }
  static FetchError destination() { return FetchError(Kind::Destination, std::monostate{}); }
  static FetchError io(std::error_code e) { return FetchError(Kind::Io, e); }

  Kind kind() const { return kind_; }

  // Payloads; each is present only for its kind.
  std::optional<egress::HostError> host_error() const;
  const ShellHost* shell_host() const { return std::get_if<ShellHost>(&payload_); }
  const egress::DnsError* dns_error() const { return std::get_if<egress::DnsError>(&payload_); }
  std::optional<std::uint16_t> status_code() const;
  std::optional<BudgetKind> budget_kind() const;
  const HttpError* transport_error() const { return std::get_if<HttpError>(&payload_); }
  std::optional<std::error_code> io_error() const;

  // The display text.
  std::string message() const;
  // The variant name with its payload, e.g. "Status(404)", "NeedsConsent(\"a.example\")", "Timeout".
  std::string debug() const;
  // The text of the source error: the HTTP client's error for Transport, the I/O error for Io, the
  // lookup's error for Resolve with a failed lookup. Nothing otherwise.
  std::optional<std::string> source() const;

 private:
  using Payload = std::variant<std::monostate, egress::HostError, ShellHost, egress::DnsError, std::uint16_t, BudgetKind,
                               HttpError, std::error_code>;
  FetchError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

std::string_view debug_name(FetchError::Kind kind);

}  // namespace qen::fetcher
