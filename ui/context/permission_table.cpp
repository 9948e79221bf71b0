/*
 * Builds the list of commands the main page may call. Command names are sorted and doubled into
 * allow and deny permissions, the capability names the allow ones plus the framework rows, and
 * resolving maps each name back to its command. Naming and resolving draw on the same two sources,
 * the contract's command names and one constant array, which keeps them in step.
 */
#include "ui/context/permission_table.h"

#include <algorithm>

#include "contracts/records/ui_requests.h"

namespace qen::app_context {

namespace {

// main_capability and resolve_capability both read this array, so a row added here is granted to
// the main page at once.
constexpr FrameworkPermission kGranted[] = {
    {"core:app", "allow-version", kAppVersionCommand},
    {"core:event", "allow-listen", kEventListenCommand},
    {"core:event", "allow-unlisten", kEventUnlistenCommand},
    {"core:menu", "allow-new", kMenuNewCommand},
    {"core:menu", "allow-popup", kMenuPopupCommand},
    {"core:window", "allow-set-theme", kWindowSetThemeCommand},
};

std::string dashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

std::vector<std::string> application_command_names() {
  std::vector<std::string> names;
  for (const auto n : contracts::ui_command_names()) names.emplace_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Permission> app_permission_manifest() {
  std::vector<Permission> out;
  for (const auto& name : application_command_names()) {
    out.push_back(Permission{"allow-" + dashed(name), name, true});
    out.push_back(Permission{"deny-" + dashed(name), name, false});
  }
  return out;
}

std::span<const FrameworkPermission> granted_framework_permissions() { return kGranted; }

Capability main_capability() {
  Capability c;
  c.webviews = {"main"};
  for (const auto& p : app_permission_manifest())
    if (p.allow) c.permissions.push_back(p.id);
  for (const auto& f : kGranted) c.permissions.push_back(std::string(f.manifest) + ":" + std::string(f.id));
  return c;
}

std::expected<std::vector<CommandGrant>, std::string> resolve_capability(const Capability& capability) {
  const auto manifest = app_permission_manifest();
  std::vector<CommandGrant> grants;
  for (const auto& id : capability.permissions) {
    std::string command;
    // Splits at the last colon because the manifest name contains one itself:
    // "core:app:allow-version" gives "core:app" and "allow-version".
    if (const auto colon = id.rfind(':'); colon != std::string::npos) {
      const std::string_view m = std::string_view(id).substr(0, colon);
      const std::string_view p = std::string_view(id).substr(colon + 1);
      for (const auto& f : kGranted)
        if (f.manifest == m && f.id == p) command = std::string(f.command);
    } else {
      for (const auto& p : manifest)
        if (p.id == id && p.allow) command = p.command;
    }
    // Empty covers both an unknown name and a deny permission, since only allow rows set the
    // command. One such name fails the whole call, and the grants gathered so far are dropped.
    if (command.empty()) return std::unexpected("the capability names an unknown permission: " + id);
    grants.push_back(CommandGrant{std::move(command), true, capability.webviews, capability.windows});
  }
  return grants;
}

}  // namespace qen::app_context
