#pragma once
// The compiled-in description of the application, made once before any window exists: the product's
// identity, the package information, the main page's content security policy, the updater facility's
// settings, the embedded web interface and the command grants of the main page. Everything is made from
// constants; nothing is read and nothing changes afterwards.
//
//   auto context = generate_context(embedded_asset_table());   // on a thread with an 8 MiB stack
//   if (!context) { /* one line on standard error, exit code 101 */ }
//   context->identity.product_name;      // "Dorla Report viewer": the main window's title
//   context->identity.identifier;        // "report.dorla.viewer": the data roots' directory name

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/context/asset_table.h"
#include "ui/context/build_version.h"
#include "ui/context/permission_table.h"

namespace qen::app_context {

inline constexpr std::string_view kProductName = "Dorla Report viewer";
inline constexpr std::string_view kExecutableName = "dorla-report-viewer";
inline constexpr std::string_view kIdentifier = "report.dorla.viewer";
inline constexpr std::string_view kPackageIdentifier = "qen-desktop";

// The main page's policy. Its connect-src is 'self': the page's calls into the backend travel through
// the web view's message handler, not through a scheme of their own, and its one fetch (the build
// version file) goes to its own origin.
inline constexpr std::string_view kMainPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
    "connect-src 'self'";

// The main web view's user agent: fixed and naming Linux, so that the page never takes the program for
// another platform's (WebKitGTK's own agent names a Macintosh for the sake of web sites).
inline constexpr std::string_view kMainViewUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

// "x.y.z": three runs of ASCII digits without leading zeros (a lone "0" aside), nothing else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct Identity {
  std::string product_name;
  std::string executable_name;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string version_text;  // "0.1.12"
  std::string description;
  std::string package_identifier;
  std::string authors;
};

// The updater facility's settings. The key is the Base64 text of the updater's two-line minisign
// public key; absent while the build names none, which leaves updates off.
struct UpdaterSettings {
  std::optional<std::string> pubkey;
  bool require_signed_version = true;
};

struct AppContext {
  Identity identity;
  PackageInfo package;
  std::string main_page_policy;
  UpdaterSettings updater;
  AssetTable assets;
  std::vector<CommandGrant> grants;  // 41, all for the web view "main"
};

enum class ContextError : std::uint8_t {
  Version,      // "the package version is not a semantic version"
  Permissions,  // "the command permissions do not resolve"
};
std::string_view to_string(ContextError e);
std::string_view debug_name(ContextError e);

// Fills the context in one pass over constants, taking the asset table over.
std::expected<AppContext, ContextError> generate_context(AssetTable assets);

// The same with another version text (tests of the failure).
std::expected<AppContext, ContextError> generate_context(AssetTable assets, std::string_view version_text);

}  // namespace qen::app_context
