/*
 * Turns a fetch error into its three texts: message for display, debug for the variant name with
 * its payload, and source for the underlying cause. All three switch on the kind and then read the
 * payload through the accessors without checking for absence. That holds because the constructor
 * is private and each factory pairs a kind with its own payload type. A new kind therefore needs a
 * factory, a row in the name table and, if it carries data, a case in these switches.
 */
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
// JobBytes is the last enumerator; a budget kind added after it has to replace it here.
static_assert(kBudgetNames.complete(BudgetKind::JobBytes));

}  // namespace

std::string_view to_string(BudgetKind kind) { return kBudgetNames.text(kind); }

namespace {

// The fixed texts of the kinds; a kind with a payload puts it before or after its text (empty where the
// payload's own text is the whole message).
constexpr auto kKindNames = text::enum_names<FetchError::Kind>(
    FetchError::Kind::Transport,
    {
        {FetchError::Kind::Host, "", "Host"},
        {FetchError::Kind::NeedsConsent, " needs consent", "NeedsConsent"},
        {FetchError::Kind::Denied, " was refused in this job", "Denied"},
        {FetchError::Kind::Resolve, "", "Resolve"},
        {FetchError::Kind::TooManyRedirects, " redirects", "TooManyRedirects"},
        {FetchError::Kind::BadRedirect, "redirect without a usable Location", "BadRedirect"},
        {FetchError::Kind::Downgrade, "redirect from https to http", "Downgrade"},
        {FetchError::Kind::OffOrigin, "the request left the first-party origin", "OffOrigin"},
        {FetchError::Kind::Status, "HTTP status ", "Status"},
        {FetchError::Kind::Budget, "", "Budget"},
        {FetchError::Kind::ContentMismatch, "the content differs from its pinned size or sha256",
         "ContentMismatch"},
        {FetchError::Kind::ContentType, "the content type is not accepted", "ContentType"},
        {FetchError::Kind::TooLarge, "the response is too large", "TooLarge"},
        {FetchError::Kind::Timeout, "request timed out", "Timeout"},
        {FetchError::Kind::Transport, "connection failed", "Transport"},
        {FetchError::Kind::Destination, "the destination directory does not exist", "Destination"},
        {FetchError::Kind::Io, "could not write the download", "Io"},
    });
static_assert(kKindNames.complete(FetchError::Kind::Io));

}  // namespace

std::string_view debug_name(FetchError::Kind kind) { return kKindNames.debug(kind); }

// The accessors test the type held in the variant, not the kind. This works while a payload type
// serves one kind, or kinds read alike, as with ShellHost for NeedsConsent and Denied; giving a
// second kind a std::error_code would make io_error answer for it too.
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

// The leading or trailing space in a fixed text is what separates it from the payload: "a.example"
// + " needs consent", "HTTP status " + "404".
std::string FetchError::message() const {
  const std::string_view fixed = kKindNames.text(kind_);
  switch (kind_) {
    case Kind::Host:
      return std::string(egress::to_string(*host_error()));
    case Kind::NeedsConsent:
    case Kind::Denied:
      return shell_host()->value + std::string(fixed);
    case Kind::Resolve:
      return dns_error()->message();
    case Kind::TooManyRedirects:
      // The number comes from kRedirectLimit and not from the payload, which is empty for this
      // kind, so the text follows a change of the limit.
      return "more than " + std::to_string(kRedirectLimit) + std::string(fixed);
    case Kind::Status:
      return std::string(fixed) + std::to_string(*status_code());
    case Kind::Budget:
      return std::string(to_string(*budget_kind()));
    // Transport and Io also end here: their payload stays out of the display text and is reached
    // through debug and source.
    default:
      return std::string(fixed);
  }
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
    // Kinds without a payload return the bare name, with no empty parentheses.
    default: return out;
  }
  out.push_back('(');
  out.append(payload);
  out.push_back(')');
  return out;
}

// Returns the cause's text by value, so it does not depend on the error's lifetime.
std::optional<std::string> FetchError::source() const {
  switch (kind_) {
    case Kind::Transport: return transport_error()->message;
    case Kind::Io: return io_error()->message();
    case Kind::Resolve:
      // Only a failed lookup has an error beneath it; for the other DnsError kinds, message
      // already tells everything.
      if (dns_error()->kind() == egress::DnsError::Kind::Lookup) return dns_error()->source().message();
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace qen::fetcher
