#pragma once
// The release origin: the one bare https origin of every first-party request (the manifest, crash
// reports, updates), and the rules built on it.
//
// `first_party_url` makes a first-party address from a path and refuses one that leaves the origin;
// `same_origin` tells whether an address belongs to it (scheme, normal-form host, effective port).
//
//   auto origin = qen::fetcher::new_first_party_origin(*url::parse("https://viewer.example.com/"));
//   auto events = qen::fetcher::first_party_url(*origin, "desktop/events");

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "egress/fetcher/fetch_error.h"
#include "egress/fetcher/fetcher.h"
#include "egress/host_check.h"
#include "url/url.h"

namespace qen::fetcher {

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

// The compiled-in release origin (contracts/core/build_info.h), absent when the build names none. A text
// that fails is a build fault ("the release origin is checked at build time: " and the reason).
std::expected<std::optional<FirstPartyOrigin>, std::string> compiled_release_origin();

// `path` resolved against the origin as a relative reference ("x" and "/x" give the same address); a
// text that does not resolve, or that resolves off the origin, is `OffOrigin`.
std::expected<url::Url, FetchError> first_party_url(const FirstPartyOrigin& origin, std::string_view path);

// Same scheme, the URL's host passing the request-host rule with the origin's normal-form host, and the
// same effective port.
bool same_origin(const FirstPartyOrigin& origin, const url::Url& url);

// The first-party fetcher: the release origin (absent: every first-party fetch is `OffOrigin`) and the
// application's fetcher (HTTP client and network log).
struct FirstPartyFetcher {
  std::optional<FirstPartyOrigin> origin;
  Fetcher fetcher;
};

}  // namespace qen::fetcher
