// WebKitWebDriver drives the main view of the layer's test program, as the application's end-to-end
// tests will: the driver starts the program with automation allowed and talks to the view the layer
// created for automation.

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/platform/webview/probe_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webdriver/webdriver_client.h"
#include "tests/support/xvfb/xvfb.h"

namespace qen::webview::testing {
namespace {

namespace fs = std::filesystem;
using test_support::kWebKitWebDriver;
using test_support::WebDriverSession;

TEST(WebDriver, DrivesTheMainViewOfTheTestProgram) {
  if (::access(kWebKitWebDriver, X_OK) != 0)
    GTEST_SKIP() << "WebKitWebDriver is not installed (package webkit2gtk-driver)";
  auto x = test_support::XvfbServer::start();
  if (!x) GTEST_SKIP() << "no X server can be started: " << x.error();
  // Short: the single-instance socket lies below it and socket paths are limited to 107 bytes.
  const test_support::TempDir home_dir("qen-wd");
  const fs::path home = home_dir.path();
  fs::create_directories(home / "viewers");

  runtime::Runtime rt(2);
  const int port = test_support::free_loopback_port();
  os::ProcessSpec spec{kWebKitWebDriver,
                       {"--port=" + std::to_string(port)},
                       probe_environment(x->display(), home, x->session_bus()),
                       home};
  auto driver = rt.block_on(os::spawn_process(std::move(spec)));
  ASSERT_TRUE(driver) << driver.error().message();

  auto session = WebDriverSession::create(port, probe_path().string(),
                                          {"--automation", "--viewers", (home / "viewers").string()});
  ASSERT_TRUE(session) << session.error();
  auto& s = *session;

  // Wait for the page to be there, then work it as a user would.
  auto go = s.wait_for("#go");
  ASSERT_TRUE(go) << go.error();
  EXPECT_EQ(s.url(), "app://main/index.html");
  EXPECT_EQ(s.title(), "probe main");

  ASSERT_TRUE(s.click(*go));
  // The click ran the page's command and its answer came back into the page.
  std::string text;
  const auto clicked_by = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < clicked_by && text.empty()) {
    auto out = s.find("#out");
    if (out) text = s.text_of(*out);
  }
  EXPECT_EQ(text, R"({"clicked":true})");

  EXPECT_EQ(s.execute_async("window.__qen_ipc.invoke('echo', {n: 7}).then(done, (e) => done({error: e}));"),
            (json{{"n", 7}}));

  s.end();
  rt.block_on(driver->stop());
}

}  // namespace
}  // namespace qen::webview::testing
