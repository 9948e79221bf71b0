/*
 * Asks the update feed for a release, downloads its package and verifies it before reporting
 * success. updater_check turns the feed document into an UpdateRelease, or into an empty optional
 * when there is nothing to do, and updater_download takes that release on to a verified file. Both
 * follow the same path: admit the address, fetch with a per-wait clock, test the status, then
 * consume the body. Fetch errors become UpdaterErrors with a false flag, while signature and
 * version errors from updater_verify carry true.
 */
#include "updates/updater.h"

#include <unistd.h>

#include <algorithm>

#include "contracts/json/reader.h"
#include "platform/runtime/runtime.h"

namespace qen::updates {

namespace {

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "0" but not "01", and gives nothing for a number beyond 64 bits instead of letting it
// wrap.
std::optional<std::uint64_t> version_number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would pass unnoticed afterwards. With n at
    // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and is accepted; for a digit 6 the
    // bound drops to 1844674407370955160 and the number is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Dot-separated identifiers of [0-9A-Za-z-]; for a pre-release, numeric ones without leading zeros.
bool identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // This also catches a trailing dot: for "rc." the second pass starts at the end of the text
    // and finds an empty identifier.
    if (id.empty()) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
    }
    // "rc.01" is refused as a pre-release, while "rc.0" and "rc.0a" pass. Build metadata may keep
    // its leading zeros.
    if (pre_release && numeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

UpdaterError fetch_failure(const fetcher::FetchError& e) { return UpdaterError{e.message(), false}; }

fetcher::HttpRequest get_request(const url::Url& address, std::string accept) {
  fetcher::HttpRequest request;
  request.method = "GET";
  request.url = address;
  request.headers.add("Accept", std::move(accept));
  return request;
}

}  // namespace

// Peels the text from the right: build, then pre-release, then the three numbers. "1.2.0-rc.1+a-b"
// gives build "a-b", pre-release "rc.1" and the core "1.2.0".
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // The plus sign must be handled before the dash, because build metadata may itself contain
  // dashes: in "1.2.0+a-b" the dash does not begin a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  // Without a first dot the npos is passed on, so the one test below covers both missing dots.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = version_number(text.substr(0, first));
  auto minor = version_number(text.substr(first + 1, second - first - 1));
  auto patch = version_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// The running version has no pre-release or build part to compare, so an offer with either one
// differs: 1.2.0 running against 1.2.0-rc.1 offered gives true.
bool update_version_differs(const manifest::AppVersion& running, const SemanticVersion& offered) {
  return !(offered.major == running.major && offered.minor == running.minor && offered.patch == running.patch &&
           offered.pre_release.empty() && offered.build.empty());
}

// The version and this platform's url and signature are required, and the first one found wrong
// decides the error. notes and pub_date are optional; if missing or not strings they stay empty.
// The signature is only carried along here and is not decoded until verification.
std::expected<UpdateRelease, UpdaterError> read_feed(std::string_view body) {
  auto fail = [](std::string text) { return std::unexpected(UpdaterError{std::move(text), false}); };
  auto tree = json::parse(body);
  if (!tree || !tree->is_object()) return fail("the update feed is not a JSON object");
  const json::Value* version = tree->find("version");
  if (!version || !version->is_string()) return fail("the update feed names no version");
  auto semantic = parse_semantic_version(version->as_string());
  if (!semantic) return fail("the update feed's version is not a semantic version: " + version->as_string());
  const json::Value* platforms = tree->find("platforms");
  const json::Value* entry = platforms && platforms->is_object() ? platforms->find(kFeedPlatform) : nullptr;
  if (!entry || !entry->is_object()) return fail("the update feed has no entry for " + std::string(kFeedPlatform));
  const json::Value* address = entry->find("url");
  const json::Value* signature = entry->find("signature");
  if (!address || !address->is_string() || !signature || !signature->is_string()) {
    return fail("the update feed's entry for " + std::string(kFeedPlatform) + " lacks its url or signature");
  }
  auto download_url = url::parse(address->as_string());
  if (!download_url) return fail("the update feed's download address is not a URL");

  // The version text is kept beside its parsed form because updater_verify compares the text
  // itself with the signed version field.
  UpdateRelease release{version->as_string(), *semantic, std::move(*download_url), signature->as_string(), {}, {}};
  if (const json::Value* notes = tree->find("notes"); notes && notes->is_string()) release.notes = notes->as_string();
  if (const json::Value* date = tree->find("pub_date"); date && date->is_string()) release.pub_date = date->as_string();
  return release;
}

// Neither updater_check nor updater_download calls this, so a caller that wants these errors must
// run it before the first request.
std::expected<void, UpdaterError> check_updater_config(const UpdaterConfig& config) {
  if (config.endpoint.scheme() != "https") return std::unexpected(UpdaterError{"the update endpoint is not https", false});
  if (!fetcher::same_origin(config.origin, config.endpoint)) {
    return std::unexpected(UpdaterError{"the update endpoint is not on the release origin", false});
  }
  return {};
}

// The config is taken by value so that the coroutine owns it across its suspensions, whatever the
// caller does with its own copy.
runtime::Task<std::expected<std::optional<UpdateRelease>, UpdaterError>> updater_check(UpdaterConfig config) {
  // The admission is lent to the fetch and then moved into the body read, so it lasts as long as
  // the request. It must not be used after that move.
  auto admission = fetcher::admit_url(config.fetcher, config.endpoint,
                                      fetcher::AdmitPolicy::same_origin(config.origin.url()),
                                      egress::NetLogPurpose::Update);
  if (!admission) co_return std::unexpected(fetch_failure(admission.error()));
  const auto clock = fetcher::FetchClock::per_wait(config.limits.read_wait);
  auto response = co_await fetcher::fetch_with_deadline(config.fetcher, get_request(config.endpoint, "application/json"),
                                                        clock, *admission);
  if (!response) co_return std::unexpected(fetch_failure(response.error()));
  const std::uint16_t status = response->status();
  // This must come before the range test, which 204 would pass; its empty body would then fail in
  // read_feed as not being JSON.
  if (status == 204) co_return std::optional<UpdateRelease>{};
  if (status < 200 || status > 299) co_return std::unexpected(fetch_failure(fetcher::FetchError::status(status)));
  auto body = co_await fetcher::read_body_bounded(std::move(*response), std::move(*admission),
                                                  fetcher::BodyLimit::capped(config.limits.feed_max), clock);
  if (!body) co_return std::unexpected(fetch_failure(body.error()));
  auto release = read_feed(*body);
  if (!release) co_return std::unexpected(release.error());
  // An offer of the running version is a success with nothing to install, the same result as a
  // 204.
  if (!update_version_differs(config.running, release->version)) co_return std::optional<UpdateRelease>{};
  co_return std::optional<UpdateRelease>(std::move(*release));
}

// Translates the verification error into text and marks whether it is of the signature class. A
// read error is not, because it says nothing about the signature.
std::expected<void, UpdaterError> updater_verify(const UpdaterConfig& config, const UpdateRelease& release,
                                                 const std::filesystem::path& package) {
  auto verified = verify_update_package_file(config.key, package, release.signature, release.version_text);
  if (verified) return {};
  const PackageVerifyError& e = verified.error();
  switch (e.kind()) {
    case PackageVerifyError::Kind::Signature:
      return std::unexpected(UpdaterError{"the update's signature does not verify with the updater key", true});
    case PackageVerifyError::Kind::Io:
      return std::unexpected(UpdaterError{"could not read the downloaded package: " + e.io_error().message(), false});
    case PackageVerifyError::Kind::VersionMissing:
      // With the requirement off, a missing version is accepted, and so is a different one below.
      // The signature has already been found valid by then, so this setting never lets an invalid
      // one through.
      if (!config.require_signed_version) return {};
      return std::unexpected(UpdaterError{
          "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
          "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.",
          true});
    case PackageVerifyError::Kind::VersionMismatch:
      if (!config.require_signed_version) return {};
      return std::unexpected(UpdaterError{"The update was signed for version " + e.found() +
                                              " but the update endpoint announced version " + e.expected() +
                                              ". The endpoint response may have been tampered with to force "
                                              "installing a different release.",
                                          true});
  }
  return std::unexpected(UpdaterError{"the update could not be verified", true});
}

// A success means that the file at destination has passed updater_verify; the caller need not
// check it again before using the returned length. The release should come from read_feed, since
// both its signature and its version text are used here.
runtime::Task<std::expected<std::uint64_t, UpdaterError>> updater_download(UpdaterConfig config,
                                                                           UpdateRelease release,
                                                                           std::filesystem::path destination) {
  // The address comes from the feed, not from the config, so check_updater_config has not covered
  // its scheme.
  if (release.download_url.scheme() != "https") {
    co_return std::unexpected(UpdaterError{"the update address is not https", false});
  }
  auto admission = fetcher::admit_url(config.fetcher, release.download_url,
                                      fetcher::AdmitPolicy::same_origin(config.origin.url()),
                                      egress::NetLogPurpose::Update);
  if (!admission) co_return std::unexpected(fetch_failure(admission.error()));
  const auto clock = fetcher::FetchClock::per_wait(config.limits.read_wait);
  auto response = co_await fetcher::fetch_with_deadline(
      config.fetcher, get_request(release.download_url, "application/octet-stream"), clock, *admission);
  if (!response) co_return std::unexpected(fetch_failure(response.error()));
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) co_return std::unexpected(fetch_failure(fetcher::FetchError::status(status)));

  fetcher::DownloadTarget target;
  target.path = destination;
  target.parent = destination.parent_path();
  // The cap applies while the body is streamed to disk. If this step fails, the coroutine returns
  // before any verification.
  auto bytes = co_await fetcher::download_body_to_file(std::move(*response), std::move(*admission),
                                                       fetcher::BodyLimit::capped(config.limits.package_max), clock,
                                                       std::move(target));
  if (!bytes) co_return std::unexpected(fetch_failure(bytes.error()));

  // The captures are copies, so the blocking job owns what it reads and does not refer to the
  // coroutine's variables.
  auto verify = [config, release, destination]() -> std::expected<void, UpdaterError> {
    auto checked = updater_verify(config, release, destination);
    // Any failed check removes the file, even one where the package could not be read, so a later
    // step finds no unverified package under this name. The result of unlink is ignored in order
    // to return the verification error.
    if (!checked) ::unlink(destination.c_str());
    return checked;
  };
  // Hashing up to package_max bytes (512 MiB by default) blocks on file reads, so it is handed to
  // run_blocking while the coroutine waits.
  auto verified = co_await runtime::run_blocking(std::move(verify));
  if (!verified) co_return std::unexpected(verified.error());
  co_return *bytes;
}

}  // namespace qen::updates
