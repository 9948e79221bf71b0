// The command permissions as data: the application's manifest, the one capability and the grants it
// resolves to.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "contracts/records/ui_requests.h"
#include "ui/context/permission_table.h"

namespace qen::app_context {
namespace {

// Checks the permission data without a web view. app_permission_manifest() defines the
// application's permissions, main_capability() picks permissions by name, and resolve_capability()
// turns those names into grants or fails on a name it does not know. The totals are fixed numbers,
// so adding or removing a command means updating them here.
TEST(PermissionTable, TheApplicationManifestHasAnAllowAndADenyPerCommand) {
  const auto manifest = app_permission_manifest();
  ASSERT_EQ(manifest.size(), 70u);
  EXPECT_EQ(manifest[0].id, "allow-answer-consent");
  EXPECT_EQ(manifest[0].command, "answer_consent");
  EXPECT_TRUE(manifest[0].allow);
  EXPECT_EQ(manifest[1].id, "deny-answer-consent");
  EXPECT_FALSE(manifest[1].allow);
  // With an allow and then a deny entry per command in name order, the last of the 35 commands has
  // its deny entry at 2 * 34 + 1 = 69.
  EXPECT_EQ(manifest[69].id, "deny-ui-ready");
  std::set<std::string> ids;
  for (const auto& p : manifest) ids.insert(p.id);
  // The set drops repeats, so 70 entries left means that no two permissions share an id.
  EXPECT_EQ(ids.size(), 70u);
  const auto names = application_command_names();
  ASSERT_EQ(names.size(), 35u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "answer_consent");
  EXPECT_EQ(names.back(), "ui_ready");
}

TEST(PermissionTable, TheCapabilityGrantsFortyOneCommandsToTheMainViewOnly) {
  auto grants = resolve_capability(main_capability());
  ASSERT_TRUE(grants) << grants.error();
  ASSERT_EQ(grants->size(), 41u);
  std::set<std::string> commands;
  for (const auto& g : *grants) {
    EXPECT_TRUE(g.local) << g.command;
    EXPECT_EQ(g.webview_patterns, std::vector<std::string>{"main"}) << g.command;
    EXPECT_TRUE(g.window_patterns.empty()) << g.command;
    commands.insert(g.command);
  }
  // The expected set is the interface's own commands plus six framework commands. Comparing whole
  // sets catches a surplus grant as well as a missing one.
  std::set<std::string> expected;
  for (const auto n : contracts::ui_command_names()) expected.emplace(n);
  for (const auto c : {kAppVersionCommand, kEventListenCommand, kEventUnlistenCommand, kMenuNewCommand,
                       kMenuPopupCommand, kWindowSetThemeCommand})
    expected.emplace(c);
  EXPECT_EQ(commands, expected);
  EXPECT_FALSE(commands.contains("plugin:window|close"));
}

TEST(PermissionTable, APermissionNoManifestDefinesIsAnError) {
  for (const std::string bad : {"allow-open-reports", "deny-open-report", "core:window:allow-close", "core:app:"}) {
    Capability c = main_capability();
    // The bad name is added to a capability that otherwise resolves, so a single unknown name
    // fails the whole resolution instead of being skipped.
    c.permissions.push_back(bad);
    auto grants = resolve_capability(c);
    ASSERT_FALSE(grants) << bad;
    EXPECT_EQ(grants.error(), "the capability names an unknown permission: " + bad);
  }
}

}  // namespace
}  // namespace qen::app_context
