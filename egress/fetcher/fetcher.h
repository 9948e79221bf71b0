#pragma once
// Guarded fetching: every request of the application's own HTTP client goes through here.
//
// A fetch is guarded at four points: the URL and its host are admitted before any connection
// (`admit_url`: scheme, host shape, then the job's host policy, any host, or a first-party origin); the
// client dials only addresses the pinning resolver approved; redirects are followed by hand (at most 5,
// never from https to http, each hop admitted again); the body is read under a byte limit, an optional
// content pin and the fetch's clock. Every admitted request and every refusal leaves one entry in the
// network log.
//
// All operations that wait are tasks of the runtime. Each may be abandoned at any wait (race_cancel,
// with_timeout): the admission then publishes its one log entry, the transfer is stopped and a
// download's temporary file is deleted.
//
//   auto fetcher = qen::fetcher::build_http_client(net_log);            // once, at start-up
//   qen::fetcher::FetchBudget budget = qen::fetcher::FetchBudget::assets();
//   auto got = co_await qen::fetcher::fetch_missing_resource(*fetcher, job_policy, budget, url,
//                                                            viewer_dir / "assets" / name, true,
//                                                            qen::egress::NetLogPurpose::Asset);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "egress/fetcher/fetch_error.h"
#include "egress/fetcher/fetch_limits.h"
#include "egress/fetcher/http_client.h"
#include "egress/host_policy.h"
#include "egress/net_log.h"
#include "platform/runtime/task.h"
#include "url/url.h"

namespace qen::fetcher {

// The application's fetcher: the HTTP client and the network log it records into. A cheap shared handle.
class Fetcher {
 public:
  Fetcher(std::shared_ptr<HttpClient> client, egress::NetLog log) : client_(std::move(client)), log_(std::move(log)) {}
  HttpClient& client() const { return *client_; }
  const std::shared_ptr<HttpClient>& client_handle() const { return client_; }
  const egress::NetLog& net_log() const { return log_; }

 private:
  std::shared_ptr<HttpClient> client_;
  egress::NetLog log_;
};

// Builds the application's HTTP client (no automatic redirects, no proxy, the pinning resolver, the
// product's user agent) and the fetcher around it. A failure is `Transport`.
std::expected<Fetcher, FetchError> build_http_client(egress::NetLog log, HttpClientOptions options = {});

// Which hosts a fetch may reach.
class AdmitPolicy {
 public:
  enum class Kind : std::uint8_t { JobHosts, AnyHost, SameOrigin };
  // The job's host policy decides; it must outlive the fetch (a temporary policy is refused at compile
  // time: the fetch would read it after it is gone).
  static AdmitPolicy job_hosts(const egress::HostPolicy& policy) { return AdmitPolicy(Kind::JobHosts, &policy, {}); }
  static AdmitPolicy job_hosts(const egress::HostPolicy&& policy) = delete;
  static AdmitPolicy any_host() { return AdmitPolicy(Kind::AnyHost, nullptr, {}); }
  // Only the origin (scheme, host, port) of `base`.
  static AdmitPolicy same_origin(url::Url base) { return AdmitPolicy(Kind::SameOrigin, nullptr, std::move(base)); }

  Kind kind() const { return kind_; }
  const egress::HostPolicy* host_policy() const { return policy_; }
  const std::optional<url::Url>& base() const { return base_; }

 private:
  AdmitPolicy(Kind k, const egress::HostPolicy* p, std::optional<url::Url> b)
      : kind_(k), policy_(p), base_(std::move(b)) {}
  Kind kind_;
  const egress::HostPolicy* policy_;
  std::optional<url::Url> base_;
};

// True when both URLs have the same scheme, the same host (after check_url_host) and the same effective
// port. URLs whose host fails the check are never the same origin.
bool same_origin(const url::Url& a, const url::Url& b);

// Admits one request. Refusals by the URL check, the first-party origin or the job's policy publish one
// refused log entry; `NeedsConsent` publishes nothing.
std::expected<egress::Admission, FetchError> admit_url(const Fetcher& fetcher, const url::Url& url,
                                                       const AdmitPolicy& policy, egress::NetLogPurpose purpose);

// A response whose head was read, the admission of its hop and the URL it came from.
struct FetchedResponse {
  egress::Admission admission;
  HttpResponse response;
  url::Url final_url;
};

// One guarded GET: admission, request under the clock, redirects followed by hand, status 2xx required.
runtime::Task<std::expected<FetchedResponse, FetchError>> fetch_with_clock(Fetcher fetcher, AdmitPolicy policy,
                                                                           url::Url url, FetchClock clock,
                                                                           egress::NetLogPurpose purpose);

// Sends a request the caller prepared and admitted itself (first-party requests, POSTs included) and
// waits for the head under the clock. Redirects are not followed and the status is not checked. When
// the URL check or the address policy refused the request, the admission's decision becomes refused.
// The admission stays the caller's (it goes on to the body read): it must outlive the task.
runtime::Task<std::expected<HttpResponse, FetchError>> fetch_with_deadline(Fetcher fetcher, HttpRequest request,
                                                                           FetchClock clock,
                                                                           egress::Admission& admission);

// Reads the whole body into memory under the limit and the clock; consumes the admission.
runtime::Task<std::expected<std::string, FetchError>> read_body_bounded(HttpResponse response,
                                                                        egress::Admission admission, BodyLimit limit,
                                                                        FetchClock clock);

// A download destination whose parent directory was checked.
struct DownloadTarget {
  std::filesystem::path path;
  std::filesystem::path parent;
};

// The destination and its parent: the parent must be a non-empty path naming an existing directory,
// else `Destination`. Touches the file system: call it on the blocking pool.
std::expected<DownloadTarget, FetchError> split_parent_and_name(const std::filesystem::path& path);

// Streams the body into a ".qen-download-XXXXXX" file in the destination's directory (created
// exclusively), hashing and counting as it goes; when the body is complete and checked the file is
// flushed to disk and renamed over the destination. The declared length is checked before any file is
// created. On every failure and on cancellation the temporary file is deleted and the destination is
// untouched. Consumes the admission. Result: the byte count.
runtime::Task<std::expected<std::uint64_t, FetchError>> download_body_to_file(HttpResponse response,
                                                                              egress::Admission admission,
                                                                              BodyLimit limit, FetchClock clock,
                                                                              DownloadTarget destination);

struct FetchedFile {
  url::Url final_url;
  std::uint64_t bytes = 0;
};

// One URL into one file under the job's host policy and the budget. The task reads both by reference
// until it ends: they must outlive it (the job owns them); a temporary policy is refused at compile time.
runtime::Task<std::expected<FetchedFile, FetchError>> fetch_missing_resource(
    Fetcher fetcher, const egress::HostPolicy& policy, FetchBudget& budget, url::Url url,
    std::filesystem::path destination, bool check_content_type, egress::NetLogPurpose purpose);
runtime::Task<std::expected<FetchedFile, FetchError>> fetch_missing_resource(
    Fetcher fetcher, const egress::HostPolicy&& policy, FetchBudget& budget, url::Url url,
    std::filesystem::path destination, bool check_content_type, egress::NetLogPurpose purpose) = delete;

// Whether a Content-Type value is accepted: with `check` off always; with it on, style sheets, images
// and fonts only (a missing value is refused).
bool content_type_matches(bool check, std::optional<std::string_view> value);

// The redirect target: the first Location header, visible ASCII (and tab) only, resolved against the
// current URL. Anything else is `BadRedirect`.
std::expected<url::Url, FetchError> header_value_str(const HttpHeaders& headers, const url::Url& current);

// The fetch error for an error of the HTTP client: the resolver's host or DNS error when there is one,
// else `Timeout` or `Transport`.
FetchError map_transport_error(const HttpError& error);

// True exactly when `current` is https and `target` is http.
bool is_downgrade(const url::Url& current, const url::Url& target);

}  // namespace qen::fetcher
