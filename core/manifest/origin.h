#pragma once
// The release origin (the one bare https origin of every first-party request), the rules built on it, and
// the manifest endpoint.
//
// `first_party_url` makes a first-party address from a path and refuses one that leaves the origin;
// `same_origin` tells whether an address belongs to it (scheme, normal-form host, effective port).
// `fetch_manifest_resource` GETs one file of the origin through the guarded fetcher: admitted with the
// first-party policy and the network-log purpose "manifest", at most 5 redirects (each on the origin, never
// from https to http), one 30-second deadline over all hops and the body, at most 4194304 body bytes.
//
//   auto origin = new_first_party_origin(*url::parse("https://viewer.example.com/"));
//   FirstPartyFetcher fp{*origin, fetcher};
//   auto pair = co_await fetch_signed_manifest(fp);      // "/desktop/manifest/v1.json" and ".minisig"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest/trust.h"
#include "egress/fetcher/fetch_error.h"
#include "egress/fetcher/fetcher.h"
#include "egress/host_check.h"
#include "platform/runtime/task.h"
#include "url/url.h"

namespace qen::manifest {

inline constexpr std::string_view kManifestPath = "/desktop/manifest/v1.json";
inline constexpr std::string_view kManifestSignaturePath = "/desktop/manifest/v1.json.minisig";

class ReleaseOriginError {
 public:
  enum class Kind : std::uint8_t { Scheme, NotBare, Host };
  static ReleaseOriginError scheme() { return ReleaseOriginError(Kind::Scheme, {}); }
  static ReleaseOriginError not_bare() { return ReleaseOriginError(Kind::NotBare, {}); }
  static ReleaseOriginError host(egress::HostError e) { return ReleaseOriginError(Kind::Host, e); }

  Kind kind() const { return kind_; }
  egress::HostError host_error() const { return host_; }
  // "the release origin is not https", "the release origin is not a bare origin", or the host rule's text.
  std::string text() const;
  friend bool operator==(const ReleaseOriginError&, const ReleaseOriginError&) = default;

 private:
  ReleaseOriginError(Kind k, egress::HostError h) : kind_(k), host_(h) {}
  Kind kind_;
  egress::HostError host_;
};

// The release origin: https, path "/" only, no query, fragment or user information, a host name that
// passes the request-host rule. Immutable.
class FirstPartyOrigin {
 public:
  const url::Url& url() const { return url_; }
  // The host in normal form (lower case, no trailing dots).
  const std::string& host() const { return host_; }

 private:
  friend std::expected<FirstPartyOrigin, ReleaseOriginError> new_first_party_origin(const url::Url& url);
  FirstPartyOrigin(url::Url u, std::string h) : url_(std::move(u)), host_(std::move(h)) {}
  url::Url url_;
  std::string host_;
};

std::expected<FirstPartyOrigin, ReleaseOriginError> new_first_party_origin(const url::Url& url);

// The compiled-in release origin, absent when the build names none. A text that fails is a build fault
// ("the release origin is checked at build time: " and the reason).
std::expected<std::optional<FirstPartyOrigin>, std::string> compiled_release_origin();

// The compiled-in first-party domain of the message link rule.
std::string_view compiled_first_party_domain();

// `path` resolved against the origin as a relative reference ("x" and "/x" give the same address); a
// text that does not resolve, or that resolves off the origin, is `OffOrigin`.
std::expected<url::Url, fetcher::FetchError> first_party_url(const FirstPartyOrigin& origin,
                                                             std::string_view path);

// Same scheme, the URL's host passing the request-host rule with the origin's normal-form host, and the
// same effective port.
bool same_origin(const FirstPartyOrigin& origin, const url::Url& url);

// The first-party fetcher: the release origin (absent: every first-party fetch is `OffOrigin`) and the
// application's fetcher (HTTP client and network log).
struct FirstPartyFetcher {
  std::optional<FirstPartyOrigin> origin;
  fetcher::Fetcher fetcher;
};

// Limits of one manifest file.
struct ManifestFetchLimits {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
  std::uint64_t max_bytes = 4194304;
};

// One file of the origin: its body.
runtime::Task<std::expected<std::string, fetcher::FetchError>> fetch_manifest_resource(
    FirstPartyFetcher fetcher, std::string path, ManifestFetchLimits limits = {});

// The manifest document and then, when it arrived, its signature (decoded as UTF-8, invalid sequences
// replaced by U+FFFD), each under its own limits.
runtime::Task<std::expected<ManifestCandidate, fetcher::FetchError>> fetch_signed_manifest(
    FirstPartyFetcher fetcher, ManifestFetchLimits limits = {});

}  // namespace qen::manifest
