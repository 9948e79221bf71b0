// The program's permission check, made from the application context: the main page may call the 41
// granted commands; viewer views, inside the main window or in their own, and pages from elsewhere may
// call nothing.

#include <gtest/gtest.h>

#include "desktop/app/run.h"
#include "ui/context/app_context.h"

namespace qen::desktop {
namespace {

TEST(CommandPermissions, OnlyTheMainPageOfTheApplicationsSchemeMayCall) {
  const auto context = app_context::generate_context(app_context::embedded_asset_table());
  ASSERT_TRUE(context);
  const webview::Permissions p = command_permissions(*context);
  const std::string viewer = "viewer-0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  const webview::CallSite main_page{"main", "main", "app://main/", true};
  const webview::CallSite viewer_over_main{viewer, "main", "qen://0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b/a.html", true};
  const webview::CallSite detached_viewer{viewer, viewer, "qen://0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b/a.html", true};
  const webview::CallSite remote_main{"main", "main", "https://example.com/", false};
  for (const auto& grant : context->grants) {
    SCOPED_TRACE(grant.command);
    EXPECT_TRUE(p.permits(grant.command, main_page));
    EXPECT_FALSE(p.permits(grant.command, viewer_over_main));
    EXPECT_FALSE(p.permits(grant.command, detached_viewer));
    EXPECT_FALSE(p.permits(grant.command, remote_main));
  }
  for (const char* other : {"plugin:window|close", "plugin:resources|close", "plugin:updater|check",
                            "plugin:opener|open_url", "Open_report"})
    EXPECT_FALSE(p.permits(other, main_page)) << other;
  EXPECT_EQ(webview::acl_refusal("open_report"), "Command open_report not allowed by ACL");
}

}  // namespace
}  // namespace qen::desktop
