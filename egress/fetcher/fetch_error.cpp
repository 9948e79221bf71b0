#include "egress/fetcher/fetch_error.h"

#include "text/enum_names.h"

namespace qen::fetcher {

namespace {

constexpr auto kBudgetNames = text::enum_names<BudgetKind>(
    BudgetKind::JobBytes, {
                              {BudgetKind::Files, "too many files for one job", "Files"},
                              {BudgetKind::RequestBytes, "too many bytes for one request", "RequestBytes"},
                              {BudgetKind::JobBytes, "too many bytes for one job", "JobBytes"},
                          });
static_assert(kBudgetNames.complete(BudgetKind::JobBytes));

}  // namespace

std::string_view to_string(BudgetKind kind) { return kBudgetNames.text(kind); }

std::string_view debug_name(FetchError::Kind kind) {
  using K = FetchError::Kind;
  switch (kind) {
    case K::Host: return "Host";
    case K::NeedsConsent: return "NeedsConsent";
    case K::Denied: return "Denied";
    case K::Resolve: return "Resolve";
    case K::TooManyRedirects: return "TooManyRedirects";
    case K::BadRedirect: return "BadRedirect";
    case K::Downgrade: return "Downgrade";
    case K::OffOrigin: return "OffOrigin";
    case K::Status: return "Status";
    case K::Budget: return "Budget";
    case K::ContentMismatch: return "ContentMismatch";
    case K::ContentType: return "ContentType";
    case K::TooLarge: return "TooLarge";
    case K::Timeout: return "Timeout";
    case K::Transport: return "Transport";
    case K::Destination: return "Destination";
    case K::Io: return "Io";
  }
  return "Transport";
}

std::optional<egress::HostError> FetchError::host_error() const {
  if (auto* h = std::get_if<egress::HostError>(&payload_)) return *h;
  return std::nullopt;
}

std::optional<std::uint16_t> FetchError::status_code() const {
  if (auto* s = std::get_if<std::uint16_t>(&payload_)) return *s;
  return std::nullopt;
}

std::optional<BudgetKind> FetchError::budget_kind() const {
  if (auto* b = std::get_if<BudgetKind>(&payload_)) return *b;
  return std::nullopt;
}

std::optional<std::error_code> FetchError::io_error() const {
  if (auto* e = std::get_if<std::error_code>(&payload_)) return *e;
  return std::nullopt;
}

std::string FetchError::message() const {
  using K = Kind;
  switch (kind_) {
    case K::Host: return std::string(egress::to_string(*host_error()));
    case K::NeedsConsent: return shell_host()->value + " needs consent";
    case K::Denied: return shell_host()->value + " was refused in this job";
    case K::Resolve: return dns_error()->message();
    case K::TooManyRedirects: return "more than " + std::to_string(kRedirectLimit) + " redirects";
    case K::BadRedirect: return "redirect without a usable Location";
    case K::Downgrade: return "redirect from https to http";
    case K::OffOrigin: return "the request left the first-party origin";
    case K::Status: return "HTTP status " + std::to_string(*status_code());
    case K::Budget: return std::string(to_string(*budget_kind()));
    case K::ContentMismatch: return "the content differs from its pinned size or sha256";
    case K::ContentType: return "the content type is not accepted";
    case K::TooLarge: return "the response is too large";
    case K::Timeout: return "request timed out";
    case K::Transport: return "connection failed";
    case K::Destination: return "the destination directory does not exist";
    case K::Io: return "could not write the download";
  }
  return "connection failed";
}

std::string FetchError::debug() const {
  std::string out(debug_name(kind_));
  std::string payload;
  switch (kind_) {
    case Kind::Host: payload = egress::debug_name(*host_error()); break;
    case Kind::NeedsConsent:
    case Kind::Denied:
      payload.push_back('"');
      payload.append(shell_host()->value);
      payload.push_back('"');
      break;
    case Kind::Resolve: payload = dns_error()->debug_name(); break;
    case Kind::Status: payload = std::to_string(*status_code()); break;
    case Kind::Budget:
      payload = kBudgetNames.debug(*budget_kind());
      break;
    case Kind::Transport: payload = transport_error()->message; break;
    case Kind::Io: payload = io_error()->message(); break;
    default: return out;
  }
  out.push_back('(');
  out.append(payload);
  out.push_back(')');
  return out;
}

std::optional<std::string> FetchError::source() const {
  switch (kind_) {
    case Kind::Transport: return transport_error()->message;
    case Kind::Io: return io_error()->message();
    case Kind::Resolve:
      if (dns_error()->kind() == egress::DnsError::Kind::Lookup) return dns_error()->source().message();
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace qen::fetcher
