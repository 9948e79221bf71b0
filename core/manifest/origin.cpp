/*
 * Validates the release origin and fetches the signed manifest from it. The compiled-in text, or a
 * URL from a caller, must pass new_first_party_origin before it becomes a FirstPartyOrigin, and
 * paths are then resolved against that value. The resolved address is compared with the origin
 * before a request starts, and the request carries a same-origin policy as well. Document and
 * signature are fetched in that order under separate deadlines, and the first error is returned.
 */
#include "core/manifest/origin.h"

#include "contracts/json/utf8.h"
#include "core/manifest/build_settings.h"
#include "egress/net_log.h"

namespace qen::manifest {

using fetcher::FetchError;

std::string ReleaseOriginError::text() const {
  switch (kind_) {
    case Kind::Scheme:
      return "the release origin is not https";
    case Kind::NotBare:
      return "the release origin is not a bare origin";
    case Kind::Host:
      break;
  }
  // Only the Host kind gets here; its wording comes from the egress layer's own host error.
  return std::string(egress::to_string(host_));
}

std::expected<FirstPartyOrigin, ReleaseOriginError> new_first_party_origin(const url::Url& url) {
  if (url.scheme() != "https") return std::unexpected(ReleaseOriginError::scheme());
  // A URL with nothing after its host still has the path "/", so that is the one path allowed. The
  // port is not examined by this test.
  if (url.pathname() != "/" || url.query() || url.fragment() || !url.username().empty() ||
      !url.password().empty()) {
    return std::unexpected(ReleaseOriginError::not_bare());
  }
  auto host = egress::url_host_name(url);
  if (!host) return std::unexpected(ReleaseOriginError::host(host.error()));
  return FirstPartyOrigin(url, std::move(*host));
}

// There are three outcomes: an empty optional when no origin is compiled in, which is not an
// error; the validated origin; or a message made of the fixed prefix and the reason.
std::expected<std::optional<FirstPartyOrigin>, std::string> compiled_release_origin() {
  constexpr std::string_view text = build_settings::kReleaseOrigin;
  if (text.empty()) return std::optional<FirstPartyOrigin>{};
  constexpr std::string_view fault = "the release origin is checked at build time: ";
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(std::string(fault) + std::string(url::to_string(parsed.error())));
  auto origin = new_first_party_origin(*parsed);
  if (!origin) return std::unexpected(std::string(fault) + origin.error().text());
  return std::optional<FirstPartyOrigin>(std::move(*origin));
}

std::string_view compiled_first_party_domain() { return build_settings::kFirstPartyDomain; }

bool same_origin(const FirstPartyOrigin& origin, const url::Url& url) {
  // The fetcher's admission applies the same rule to every first-party request; one implementation.
  return fetcher::same_origin(url, origin.url());
}

std::expected<url::Url, FetchError> first_party_url(const FirstPartyOrigin& origin, std::string_view path) {
  // Resolving can leave the origin, since the path may itself be an absolute URL or start with two
  // slashes: "//other.example/x" replaces the host. The origin is therefore compared after
  // resolving, on the final address. A path that does not parse gives the same off-origin error.
  auto target = url::parse(path, origin.url());
  if (!target || !same_origin(origin, *target)) return std::unexpected(FetchError::off_origin());
  return std::move(*target);
}

runtime::Task<std::expected<std::string, FetchError>> fetch_manifest_resource(FirstPartyFetcher fp,
                                                                              std::string path,
                                                                              ManifestFetchLimits limits) {
  if (!fp.origin) co_return std::unexpected(FetchError::off_origin());
  auto address = first_party_url(*fp.origin, path);
  if (!address) co_return std::unexpected(address.error());
  // One deadline for every hop and the body.
  const auto clock = fetcher::FetchClock::deadline(fetcher::FetchClockBase::now() + limits.deadline);
  // The address was already checked, but a redirect can name a new one, so the policy carries the
  // origin along into the fetch.
  auto policy = fetcher::AdmitPolicy::same_origin(fp.origin->url());
  auto response = co_await fetcher::fetch_with_clock(fp.fetcher, std::move(policy), std::move(*address),
                                                     clock, egress::NetLogPurpose::Manifest);
  if (!response) co_return std::unexpected(response.error());
  // The body read gets the same clock as the request, so time spent on redirects is taken from
  // what the body has left: 20 seconds of a 30-second deadline leave 10.
  co_return co_await fetcher::read_body_bounded(std::move(response->response), std::move(response->admission),
                                                fetcher::BodyLimit::capped(limits.max_bytes), clock);
}

runtime::Task<std::expected<ManifestCandidate, FetchError>> fetch_signed_manifest(
    FirstPartyFetcher fp, ManifestFetchLimits limits) {
  if (!fp.origin) co_return std::unexpected(FetchError::off_origin());
  auto document = co_await fetch_manifest_resource(fp, std::string(kManifestPath), limits);
  if (!document) co_return std::unexpected(document.error());
  auto signature = co_await fetch_manifest_resource(fp, std::string(kManifestSignaturePath), limits);
  if (!signature) co_return std::unexpected(signature.error());
  co_return ManifestCandidate{std::move(*document), json::utf8_lossy(*signature)};
}

}  // namespace qen::manifest
