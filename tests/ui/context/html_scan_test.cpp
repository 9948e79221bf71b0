// The generator's page scan: the inline scripts it hashes and the inline event handlers it refuses.

#include <gtest/gtest.h>

#include "ui/context/tools/html_scan.h"

namespace qen::app_context::tools {
namespace {

TEST(PageScan, FindsTheInlineScriptsThePolicyMustAdmit) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  };
  const std::vector<Case> cases = {
      {"<html><body><script>boot()</script></body></html>", {"boot()"}},
      {"<script type=\"module\">\n  a();\n</script>", {"\n  a();\n"}},
      {"<SCRIPT>X</SCRIPT >", {"X"}},
      // A script with a source, a data block and a commented-out script are not inline scripts.
      {"<script src=\"/a.js\"></script><script type=\"application/json\">{}</script><!-- <script>x</script> -->",
       {}},
      // The text ends at the first end tag; a "<" inside it is not a tag.
      {"<script>if (a < b) c('</scr' + 'ipt>')</script>", {"if (a < b) c('</scr' + 'ipt>')"}},
      {"<script type='importmap'>{\"imports\":{}}</script>", {"{\"imports\":{}}"}},
      // Attribute values may hold ">" and the word "onclick".
      {"<a title=\"x > y onclick\" href=\"/a\">a</a><script>s</script>", {"s"}},
      {"<title><script>not a script</script></title>", {}},
  };
  for (const auto& c : cases) {
    auto scan = scan_page(c.html);
    ASSERT_TRUE(scan) << c.html << ": " << scan.error();
    EXPECT_EQ(scan->inline_scripts, c.scripts) << c.html;
  }
}

TEST(PageScan, RefusesInlineEventHandlers) {
  struct Case {
    const char* html;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"<body onload=\"start()\"></body>", "an inline event handler `onload` on <body>"},
      {"<img src=x ONERROR=alert(1)>", "an inline event handler `onerror` on <img>"},
      {"<button type=button onclick='go()'>go</button>", "an inline event handler `onclick` on <button>"},
      {"<div data-x='1'\n  onmouseover=\"x\">", "an inline event handler `onmouseover` on <div>"},
  };
  for (const auto& c : cases) {
    auto scan = scan_page(c.html);
    ASSERT_FALSE(scan) << c.html;
    EXPECT_EQ(scan.error(), c.error);
  }
  // An attribute named just "on" is not a handler.
  EXPECT_TRUE(scan_page("<x-toggle on>"));
}

}  // namespace
}  // namespace qen::app_context::tools
