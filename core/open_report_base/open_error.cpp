/*
 * Sorts the failures of a job's steps into `OpenError` variants and maps each variant to the
 * contract's code, with the hosts or count it can name. The makers at the bottom come first in the
 * flow: they separate a cancellation and a full volume from other failures, because the mapping
 * treats those differently. The mapping then visits the variant, and its empty result means the
 * job counts as cancelled, not that it succeeded. No state is kept between calls.
 */
#include "core/open_report_base/open_error.h"

#include <array>
#include <cerrno>

#include "platform/os/files.h"

namespace qen::open_report {

namespace {

using contracts::ErrorCode;
using contracts::ErrorInfo;

ErrorInfo info(ErrorCode code) { return ErrorInfo{code, {}, std::nullopt}; }

// A template because the callers pass a set of hosts in one case and a fixed array in another;
// only iteration is needed.
template <class Hosts>
ErrorInfo with_hosts(ErrorCode code, const Hosts& hosts) {
  ErrorInfo e = info(code);
  e.params.hosts.assign(hosts.begin(), hosts.end());
  return e;
}

// Merges the lambdas given to it into one visitor: it inherits each one's call operator, and the
// `using` puts them into a single overload set.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view to_string(OpenError::Kind kind) {
  // Indexed by the enumerator's value, which `kind()` takes from the variant's index, so this
  // order must follow both: index 3 is "Io" in all three places.
  static constexpr std::array<std::string_view, 19> names{
      "InvalidInput",    "Sidecar",          "NotAReport",       "Io",
      "Cancelled",       "ChoiceUnanswered", "ChoiceNotOffered", "CacheFailed",
      "TaxonomyStore",   "SetResolution",    "FetchLimit",       "TaxonomyIncomplete",
      "ProxyRunFailed",  "ProxyToken",       "ConsentRefused",   "DiskFull",
      "UnsafeCachePath", "NoViewerFiles",    "CachedViewerGone"};
  const auto i = static_cast<std::size_t>(kind);
  return i < names.size() ? names[i] : std::string_view("Unknown");
}

std::ostream& operator<<(std::ostream& os, const OpenError& e) { return os << to_string(e.kind()); }

std::optional<ErrorInfo> job_error_to_contract(const OpenError& error) {
  namespace oe = open_error;
  // A lambda that names the variant's type wins over the generic one at the end, because a
  // non-template is preferred to an equally good template. A variant added without its own lambda
  // therefore still compiles and is reported as `InternalError`.
  return std::visit(
      Overloaded{
          [](const oe::InvalidInput& v) -> std::optional<ErrorInfo> {
            return archive::to_error_info(v.error);
          },
          [](const oe::Sidecar& v) -> std::optional<ErrorInfo> {
            switch (v.error.kind) {
              case sidecar::SidecarError::Kind::Rpc:
                return info(v.error.code);
              case sidecar::SidecarError::Kind::Protocol:
                return info(ErrorCode::ProcessingFailed);
              case sidecar::SidecarError::Kind::Cancelled:
                // `sidecar_error_to_open_error` turns this kind into `Cancelled` beforehand; an
                // error wrapped directly gets the same result here.
                return std::nullopt;
              case sidecar::SidecarError::Kind::Io:
                break;
            }
            return info(ErrorCode::InternalError);
          },
          [](const oe::NotAReport&) -> std::optional<ErrorInfo> { return info(ErrorCode::NotAnIxbrlReport); },
          [](const oe::Cancelled&) -> std::optional<ErrorInfo> { return std::nullopt; },
          [](const oe::ChoiceUnanswered&) -> std::optional<ErrorInfo> { return std::nullopt; },
          [](const oe::TaxonomyStore& v) -> std::optional<ErrorInfo> {
            using taxonomy::TaxonomyStoreError;
            switch (v.error.kind()) {
              case TaxonomyStoreError::Kind::DiskFull:
                return info(ErrorCode::DiskFull);
              case TaxonomyStoreError::Kind::Download:
                // Wraps the single host in an array so that `with_hosts` can iterate over it.
                return with_hosts(ErrorCode::TaxonomyDownloadFailed, std::array{v.error.host()});
              case TaxonomyStoreError::Kind::InvalidZip:
                return info(ErrorCode::TaxonomyDownloadFailed);
              case TaxonomyStoreError::Kind::Io:
                break;
            }
            return info(ErrorCode::InternalError);
          },
          [](const oe::FetchLimit&) -> std::optional<ErrorInfo> {
            // Shares its code with `TaxonomyIncomplete` below but carries neither hosts nor a
            // count.
            return info(ErrorCode::TaxonomyIncomplete);
          },
          [](const oe::TaxonomyIncomplete& v) -> std::optional<ErrorInfo> {
            ErrorInfo e = with_hosts(ErrorCode::TaxonomyIncomplete, v.missing.hosts);
            // Counts resources, not hosts: five resources missing on two hosts give 5 here and two
            // hosts above. The URLs are not passed on.
            e.params.count = v.missing.count;
            return e;
          },
          [](const oe::ConsentRefused& v) -> std::optional<ErrorInfo> {
            return with_hosts(ErrorCode::TaxonomyUnavailable, v.hosts);
          },
          [](const oe::DiskFull&) -> std::optional<ErrorInfo> { return info(ErrorCode::DiskFull); },
          [](const oe::UnsafeCachePath&) -> std::optional<ErrorInfo> {
            return info(ErrorCode::ProcessingFailed);
          },
          [](const oe::NoViewerFiles&) -> std::optional<ErrorInfo> {
            return info(ErrorCode::ProcessingFailed);
          },
          // An I/O failure, a report that was not offered, a viewer-cache failure, unresolvable sets, a
          // proxied run that could not start or had no usable token, a cached viewer that is gone.
          [](const auto&) -> std::optional<ErrorInfo> { return info(ErrorCode::InternalError); },
      },
      error.variant());
}

OpenError sidecar_error_to_open_error(sidecar::SidecarError error) {
  // Keeps the rule that `Sidecar` does not hold a cancellation, and reads the kind before the
  // error is moved.
  if (error.kind == sidecar::SidecarError::Kind::Cancelled) return open_error::Cancelled{};
  return open_error::Sidecar{std::move(error)};
}

OpenError job_path_error(std::error_code error) { return open_error::Io{error, error.message()}; }

OpenError io_failure(std::error_code error, std::string detail) {
  // Tested first, so a full volume is reported under its own code; `detail` is dropped in that
  // case.
  if (os::is_disk_full_error(error)) return open_error::DiskFull{error};
  return open_error::Io{error, std::move(detail)};
}

OpenError blocking_stop_error(runtime::BlockingStop stop) {
  if (stop == runtime::BlockingStop::Cancelled) return open_error::Cancelled{};
  // The stop value carries nothing about what the work threw, so a generic I/O error with an empty
  // detail stands in for it.
  return open_error::Io{std::make_error_code(std::errc::io_error), {}};
}

}  // namespace qen::open_report
