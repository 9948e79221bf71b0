#pragma once
// The error of an open-report job. It has no text for the user: the desktop shows only the error code
// that `job_error_to_contract` gives each variant, or shows the job as cancelled.

#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "archive/input_error.h"
#include "contracts/core/error_code.h"
#include "core/viewer_cache/viewer_cache.h"
#include "platform/runtime/cancellation.h"
#include "sidecar/client.h"
#include "taxonomy/taxonomy_store.h"

namespace qen::open_report {

// What stayed missing after generation: how many resources, the hosts and the URLs.
struct MissingSummary {
  std::uint64_t count = 0;
  std::set<std::string> hosts;
  std::set<std::string> urls;
  bool operator==(const MissingSummary&) const = default;
};

// The variants, in their fixed order. The failures of the input step, the viewer cache and the taxonomy
// store are carried as their components' own errors.
namespace open_error {
struct InvalidInput {  // the input step refused the file (it has removed the job directory itself)
  archive::InputError error;
};
struct Sidecar {  // a sidecar call failed; never of the kind `Cancelled`
  sidecar::SidecarError error;
};
struct NotAReport {};  // the sidecar found no report in the input
struct Io {            // the job directory, a job path, a blocking task or a cache file
  std::error_code error;
  std::string detail;  // where there is no errno: "a job path is not UTF-8"
};
struct Cancelled {};         // the job's token was cancelled
struct ChoiceUnanswered {};  // the report choice ended without an answer
struct ChoiceNotOffered {};  // the answer named a report that was not offered
struct CacheFailed {
  viewer_cache::ViewerCacheError error;
};
struct TaxonomyStore {
  taxonomy::TaxonomyStoreError error;
};
struct SetResolution {};  // the closure of the chosen taxonomy sets failed
struct FetchLimit {};     // a fetch limit of the job was reached, or the user refused to raise it
struct TaxonomyIncomplete {
  MissingSummary missing;
};
struct ProxyRunFailed {};  // a proxied run could not be started
struct ProxyToken {};      // the proxy credential's password is not a usable token
struct ConsentRefused {    // the user refused the taxonomy's hosts
  std::set<std::string> hosts;
};
struct DiskFull {  // a write failed because the volume is full or the quota is exceeded
  std::error_code error;
};
struct UnsafeCachePath {};   // a cache path named by the sidecar leaves the cache directory
struct NoViewerFiles {};     // the generator returned no viewer files
struct CachedViewerGone {};  // the cached viewer's directory no longer exists (the job generates again)
}  // namespace open_error

class OpenError {
 public:
  using Variant =
      std::variant<open_error::InvalidInput, open_error::Sidecar, open_error::NotAReport, open_error::Io,
                   open_error::Cancelled, open_error::ChoiceUnanswered, open_error::ChoiceNotOffered,
                   open_error::CacheFailed, open_error::TaxonomyStore, open_error::SetResolution,
                   open_error::FetchLimit, open_error::TaxonomyIncomplete, open_error::ProxyRunFailed,
                   open_error::ProxyToken, open_error::ConsentRefused, open_error::DiskFull,
                   open_error::UnsafeCachePath, open_error::NoViewerFiles, open_error::CachedViewerGone>;

  enum class Kind : std::uint8_t {
    InvalidInput = 0,
    Sidecar = 1,
    NotAReport = 2,
    Io = 3,
    Cancelled = 4,
    ChoiceUnanswered = 5,
    ChoiceNotOffered = 6,
    CacheFailed = 7,
    TaxonomyStore = 8,
    SetResolution = 9,
    FetchLimit = 10,
    TaxonomyIncomplete = 11,
    ProxyRunFailed = 12,
    ProxyToken = 13,
    ConsentRefused = 14,
    DiskFull = 15,
    UnsafeCachePath = 16,
    NoViewerFiles = 17,
    CachedViewerGone = 18,
  };

  template <class V>
  requires std::is_constructible_v<Variant, V&&> OpenError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: every variant converts

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

 private:
  Variant v_;
};

// The variant's name: "InvalidInput", "Sidecar", ...
std::string_view to_string(OpenError::Kind kind);
std::ostream& operator<<(std::ostream& os, const OpenError& e);

// The contract's error for a failed job, or nothing when the job is to be shown as cancelled (its token
// was cancelled, the report choice went unanswered, or a sidecar call saw the cancellation). Parameters
// that the variant does not name stay absent; no crash-report id is set here. An input error is mapped by
// the archive component's own `to_error_info` (INVALID_ARCHIVE with "bytes" 2147483648, DISK_FULL or
// INTERNAL_ERROR).
std::optional<contracts::ErrorInfo> job_error_to_contract(const OpenError& error);

// A sidecar call's failure as the job's error: `Cancelled` for the cancelled kind, `Sidecar` otherwise.
OpenError sidecar_error_to_open_error(sidecar::SidecarError error);

// A job path that is not UTF-8 (the error of `job_input::job_path_string` and `collect_job_paths`) as the
// job's error: `Io` with that error and its text, "a job path is not UTF-8".
OpenError job_path_error(std::error_code error);

// An I/O failure of a step that writes: `DiskFull` when the volume is full, `Io` otherwise.
OpenError io_failure(std::error_code error, std::string detail = {});

// Blocking work of the job (`runtime::run_blocking(token, work)`) that ended without its result: `Cancelled`,
// or `Io` when the work threw.
OpenError blocking_stop_error(runtime::BlockingStop stop);

}  // namespace qen::open_report
