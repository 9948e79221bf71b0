/*
 * Downloads the manifest and its detached signature from the release origin, one request after the
 * other, and returns them as an unverified pair. Both go through the same single-file fetch, which
 * resolves the path against the origin and then hands one clock to the request and to the body
 * read. The first failure ends the whole operation with its error.
 */
#include "core/manifest/endpoint.h"

#include "contracts/json/utf8.h"
#include "egress/net_log.h"

namespace qen::manifest {

using fetcher::FetchError;

runtime::Task<std::expected<std::string, FetchError>> fetch_manifest_resource(fetcher::FirstPartyFetcher fp,
                                                                              std::string path,
                                                                              ManifestFetchLimits limits) {
  if (!fp.origin) co_return std::unexpected(FetchError::off_origin());
  auto address = fetcher::first_party_url(*fp.origin, path);
  if (!address) co_return std::unexpected(address.error());
  // One deadline for every hop and the body.
  const auto clock = fetcher::FetchClock::deadline(fetcher::FetchClockBase::now() + limits.deadline);
  auto policy = fetcher::AdmitPolicy::same_origin(fp.origin->url());
  auto response = co_await fetcher::fetch_with_clock(fp.fetcher, std::move(policy), std::move(*address),
                                                     clock, egress::NetLogPurpose::Manifest);
  if (!response) co_return std::unexpected(response.error());
  co_return co_await fetcher::read_body_bounded(std::move(response->response), std::move(response->admission),
                                                fetcher::BodyLimit::capped(limits.max_bytes), clock);
}

runtime::Task<std::expected<ManifestCandidate, FetchError>> fetch_signed_manifest(
    fetcher::FirstPartyFetcher fp, ManifestFetchLimits limits) {
  if (!fp.origin) co_return std::unexpected(FetchError::off_origin());
  auto document = co_await fetch_manifest_resource(fp, std::string(kManifestPath), limits);
  if (!document) co_return std::unexpected(document.error());
  // The signature is requested only once the document has arrived. Each call starts its own clock,
  // so with the default 30-second deadline the pair may take up to about 60 seconds.
  auto signature = co_await fetch_manifest_resource(fp, std::string(kManifestSignaturePath), limits);
  if (!signature) co_return std::unexpected(signature.error());
  co_return ManifestCandidate{std::move(*document), json::utf8_lossy(*signature)};
}

}  // namespace qen::manifest
