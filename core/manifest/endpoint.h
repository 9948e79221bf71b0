#pragma once
// The manifest endpoint on the release origin (egress/fetcher/first_party_origin.h).
//
// `fetch_manifest_resource` GETs one file of the origin through the guarded fetcher: admitted with the
// first-party policy and the network-log purpose "manifest", at most 5 redirects (each on the origin, never
// from https to http), one 30-second deadline over all hops and the body, at most 4194304 body bytes.
//
//   auto origin = fetcher::new_first_party_origin(*url::parse("https://viewer.example.com/"));
//   fetcher::FirstPartyFetcher fp{*origin, fetcher};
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
#include "egress/fetcher/first_party_origin.h"
#include "platform/runtime/task.h"
#include "url/url.h"

namespace qen::manifest {

inline constexpr std::string_view kManifestPath = "/desktop/manifest/v1.json";
inline constexpr std::string_view kManifestSignaturePath = "/desktop/manifest/v1.json.minisig";

// Limits of one manifest file.
struct ManifestFetchLimits {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
  std::uint64_t max_bytes = 4194304;
};

// One file of the origin: its body.
runtime::Task<std::expected<std::string, fetcher::FetchError>> fetch_manifest_resource(
    fetcher::FirstPartyFetcher fetcher, std::string path, ManifestFetchLimits limits = {});

// The manifest document and then, when it arrived, its signature (decoded as UTF-8, invalid sequences
// replaced by U+FFFD), each under its own limits.
runtime::Task<std::expected<ManifestCandidate, fetcher::FetchError>> fetch_signed_manifest(
    fetcher::FirstPartyFetcher fetcher, ManifestFetchLimits limits = {});

}  // namespace qen::manifest
