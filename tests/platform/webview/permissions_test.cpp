/*
 * Checks the two layers that decide whether a page may run a command: glob matching of one text,
 * and the grants built on it. Both are tested with tables, so a new rule is a new row. Permissions
 * starts empty and refuses what no grant names; a grant then has to fit the call's origin, local
 * or remote, as well as its labels or URL.
 */
#include "platform/webview/permissions.h"

#include <gtest/gtest.h>

namespace qen::webview {
namespace {

TEST(Glob, MatchesWholeTexts) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star may stand for nothing, a question mark needs one character, and the pattern must reach
  // the end of the text. For "*a*a" on "aaa", the second star has to absorb the middle letter so
  // that the last a meets the end.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "mainx", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"*", "anything", true},
      {"viewer-*", "viewer-", true},
      {"viewer-*", "viewer-1234", true},
      {"viewer-*", "viewe-1", false},
      {"?ain", "main", true},
      {"?ain", "ain", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*.html", "a.html.x", false},
      {"**x", "abx", true},
      {"a*", "a", true},
      {"*a*a", "aaa", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Permissions, AGrantMatchesByOriginThenByViewOrWindowLabel) {
  Permissions p;
  p.allow("open_report", local_webviews({"main"}));
  p.allow("by_window", local_windows({"tools-*"}));
  p.allow("remote", remote_webviews({"https://ok.example/*"}, {"*"}));
  struct Case {
    const char* command;
    CallSite site;
    bool permitted;
  };
  // A site reads as web view label, window label, page URL and whether the page is local.
  const Case cases[] = {
      {"open_report", {"main", "main", "app://main/index.html", true}, true},
      // A viewer lying over the main window is not the main page.
      {"open_report", {"viewer-1", "main", "qen://1/index.html", true}, false},
      // The main view after navigating to an outside page: grants are local.
      {"open_report", {"main", "main", "https://evil.example/", false}, false},
      {"unknown", {"main", "main", "app://main/index.html", true}, false},
      {"by_window", {"anything", "tools-a", "app://x/", true}, true},
      {"by_window", {"anything", "main", "app://x/", true}, false},
      {"by_window", {"anything", "", "app://x/", true}, false},
      {"remote", {"v", "w", "https://ok.example/page", false}, true},
      {"remote", {"v", "w", "https://ok.example.evil/page", false}, false},
      // A remote grant never admits a local page.
      {"remote", {"v", "w", "https://ok.example/page", true}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p.permits(c.command, c.site), c.permitted)
        << c.command << " from " << c.site.webview_label << " at " << c.site.page_url;
}

TEST(Permissions, AnyOfSeveralGrantsSuffices) {
  Permissions p;
  // A second grant for the same command adds to the first and does not replace it.
  p.allow("cmd", local_webviews({"main"})).allow("cmd", local_webviews({"side"}));
  EXPECT_TRUE(p.permits("cmd", {"side", "main", "app://main/", true}));
  EXPECT_TRUE(p.permits("cmd", {"main", "main", "app://main/", true}));
  EXPECT_FALSE(p.permits("cmd", {"other", "main", "app://main/", true}));
  EXPECT_EQ(acl_refusal("open_report"), "Command open_report not allowed by ACL");
}

}  // namespace
}  // namespace qen::webview
