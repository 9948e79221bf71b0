#pragma once
// Which page may call which IPC command, as data: the application's own permission manifest (an allow
// and a deny permission per application command), the framework permissions the main page is granted,
// the one capability of the build and the grants it resolves to. The desktop turns the grants into the
// web-view layer's permission check; nothing here knows that layer.
//
// The outcome: the web view labelled "main", on a page served by the application's own schemes, may
// call the 35 application commands and six framework commands; nothing else may call anything.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qen::app_context {

// The framework commands the main page uses.
inline constexpr std::string_view kAppVersionCommand = "plugin:app|version";
inline constexpr std::string_view kEventListenCommand = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kMenuNewCommand = "plugin:menu|new";
inline constexpr std::string_view kMenuPopupCommand = "plugin:menu|popup";
inline constexpr std::string_view kWindowSetThemeCommand = "plugin:window|set_theme";

// The key of the application's own permission manifest.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

struct Permission {
  std::string id;       // "allow-answer-consent", "deny-answer-consent"
  std::string command;  // the one command it allows or denies
  bool allow = true;
};

// The application's permission manifest: for each application command, in the order of their names,
// "allow-" and "deny-" followed by the name with "_" written as "-". 70 permissions.
std::vector<Permission> app_permission_manifest();

// One framework permission the main page is granted: "<manifest>:<id>" names it in a capability.
struct FrameworkPermission {
  std::string_view manifest;  // "core:app"
  std::string_view id;        // "allow-version"
  std::string_view command;   // "plugin:app|version"
};
std::span<const FrameworkPermission> granted_framework_permissions();

// The build's one capability: web-view patterns, window patterns (none), and the permissions it grants,
// named "allow-x" (application manifest) or "<manifest>:allow-x" (framework manifests).
struct Capability {
  std::vector<std::string> webviews;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};
Capability main_capability();

// A resolved grant of one command. Every grant of this build is local (pages served by the
// application's own schemes).
struct CommandGrant {
  std::string command;
  bool local = true;
  std::vector<std::string> webview_patterns;
  std::vector<std::string> window_patterns;
};

// One grant per permission of the capability, with the capability's patterns; a permission that no
// manifest defines, or a deny permission, is an error naming it.
std::expected<std::vector<CommandGrant>, std::string> resolve_capability(const Capability& capability);

// The 35 application command names, sorted by bytes.
std::vector<std::string> application_command_names();

}  // namespace qen::app_context
