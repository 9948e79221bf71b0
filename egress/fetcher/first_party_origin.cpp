/*
 * Admits a URL as the release origin once, so that later code can rely on its form without
 * checking again. The compiled-in text passes through the parser and then the same check as a
 * caller's URL. Request addresses are resolved against the accepted origin and compared with it
 * before they are handed out.
 */
#include "egress/fetcher/first_party_origin.h"

#include <utility>

#include "contracts/core/build_info.h"

namespace qen::fetcher {

std::string ReleaseOriginError::text() const {
  switch (kind_) {
    case Kind::Scheme:
      return "the release origin is not https";
    case Kind::NotBare:
      return "the release origin is not a bare origin";
    // Has no fixed text: the reason is in `host_`, which the other two kinds leave
    // value-initialised.
    case Kind::Host:
      break;
  }
  return std::string(egress::to_string(host_));
}

std::expected<FirstPartyOrigin, ReleaseOriginError> new_first_party_origin(const url::Url& url) {
  if (url.scheme() != "https") return std::unexpected(ReleaseOriginError::scheme());
  if (url.pathname() != "/" || url.query() || url.fragment() || !url.username().empty() ||
      !url.password().empty()) {
    return std::unexpected(ReleaseOriginError::not_bare());
  }
  auto host = egress::url_host_name(url);
  if (!host) return std::unexpected(ReleaseOriginError::host(host.error()));
  return FirstPartyOrigin(url, std::move(*host));
}

std::expected<std::optional<FirstPartyOrigin>, std::string> compiled_release_origin() {
  constexpr std::string_view text = build_info::kReleaseOrigin;
  if (text.empty()) return std::optional<FirstPartyOrigin>{};
  constexpr std::string_view fault = "the release origin is checked at build time: ";
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(std::string(fault) + std::string(url::to_string(parsed.error())));
  auto origin = new_first_party_origin(*parsed);
  if (!origin) return std::unexpected(std::string(fault) + origin.error().text());
  return std::optional<FirstPartyOrigin>(std::move(*origin));
}

bool same_origin(const FirstPartyOrigin& origin, const url::Url& url) {
  // The admission applies the same rule to every first-party request; one implementation.
  return same_origin(url, origin.url());
}

std::expected<url::Url, FetchError> first_party_url(const FirstPartyOrigin& origin, std::string_view path) {
  auto target = url::parse(path, origin.url());
  // Resolving alone does not confine the result: "//other.example/x" parses well but replaces the
  // host, so the resolved address is compared, not the text.
  if (!target || !same_origin(origin, *target)) return std::unexpected(FetchError::off_origin());
  return std::move(*target);
}

}  // namespace qen::fetcher
