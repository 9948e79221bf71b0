#pragma once
// The updater layer: what the update steps need of an updater on this platform. It asks the update feed
// once, downloads one package into a file and verifies it, and installs a package into the installed
// layout (install_layout.h).
//
// The feed is the JSON document "desktop/updates/stable/latest.json" on the release origin:
//   {"version": "1.2.0", "notes": "...", "pub_date": "2026-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://<origin>/...zip", "signature": "<Base64 of .minisig>"}}}
// An answer 204 offers nothing. The package is a ZIP of the application directory; its signature is a
// pre-hashed minisign signature by the updater key whose trusted comment names the version
// ("version:1.2.0" among its tab-separated fields).
//
// Every request goes through the application's first-party fetcher: the pinning resolver, https only, no
// proxy from the environment, no redirect followed (a 3xx answer is a failure), admitted on the release
// origin only, one "update" entry in the network log per request. Each wait (the answer head, every body
// read) is bounded by `read_wait`; the whole request is not. The package is streamed into a file and
// capped at `package_max` bytes; the feed at `feed_max`.
//
// Errors are `UpdaterError`s: a fixed text that the caller writes after "updater <step>: ", and whether it
// is of the signature class.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest/messages.h"
#include "egress/fetcher/first_party_origin.h"
#include "egress/fetcher/fetcher.h"
#include "platform/runtime/task.h"
#include "updates/update_error.h"
#include "updates/updater_key.h"
#include "url/url.h"

namespace qen::updates {

// The feed's platform key for this build.
inline constexpr std::string_view kFeedPlatform = "linux-x86_64";

struct UpdaterLimits {
  // The answer head and every body read (the connection is made within the head's wait).
  std::chrono::steady_clock::duration read_wait = std::chrono::seconds(60);
  std::uint64_t feed_max = 4194304;
  std::uint64_t package_max = 536870912;  // 512 MiB
};

// A semantic version as the feed may write it: major.minor.patch, pre-release identifiers, build metadata.
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// True unless `offered` equals the running version in every part (pre-release and build included): the
// updater reports any other version, older ones too.
bool update_version_differs(const manifest::AppVersion& running, const SemanticVersion& offered);

// One release as the feed announces it for this platform.
struct UpdateRelease {
  std::string version_text;  // exactly as the feed writes it
  SemanticVersion version;
  url::Url download_url;
  std::string signature;  // Base64 of the minisign signature file
  std::string notes;      // read, never used
  std::string pub_date;   // read, never used
};

// What an updater is built from.
struct UpdaterConfig {
  fetcher::Fetcher fetcher;                 // the first-party fetcher's client and network log
  fetcher::FirstPartyOrigin origin;        // every request must stay on it
  url::Url endpoint;                        // the feed address
  UpdaterKey key;
  bool require_signed_version = true;
  manifest::AppVersion running;
  UpdaterLimits limits;
};

// Reads a feed document; an error names what is wrong with it.
std::expected<UpdateRelease, UpdaterError> read_feed(std::string_view body);

// Configure: the endpoint must be an https address on the origin.
std::expected<void, UpdaterError> check_updater_config(const UpdaterConfig& config);

// Check: one GET of the endpoint ("Accept: application/json"). Nothing when the feed answers 204 or
// offers the running version itself.
runtime::Task<std::expected<std::optional<UpdateRelease>, UpdaterError>> updater_check(UpdaterConfig config);

// Download: one GET of the release's address ("Accept: application/octet-stream") streamed into
// `destination` (its directory must exist; written through a temporary sibling, flushed, renamed), then
// verified against the release's signature with the key and, when required, the announced version. A
// package that fails the verification is removed. Result: the package's length.
runtime::Task<std::expected<std::uint64_t, UpdaterError>> updater_download(UpdaterConfig config,
                                                                           UpdateRelease release,
                                                                           std::filesystem::path destination);

// The verification of a downloaded package as the updater makes it (blocking).
std::expected<void, UpdaterError> updater_verify(const UpdaterConfig& config, const UpdateRelease& release,
                                                 const std::filesystem::path& package);

}  // namespace qen::updates
