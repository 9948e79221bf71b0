// WebKit runs the main page under the policy the scheme sends: the inline boot script runs because its
// hash is in the policy, and is refused when the hash is missing or the script's bytes differ from the
// ones hashed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/os/process.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb/xvfb.h"

namespace qen::app_context {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The page's report (its one line on standard output), or why there is none.
json run_probe(runtime::Runtime& rt, const test_support::XvfbServer& x, const std::vector<std::string>& args) {
  test_support::TempDir home("qen-csp");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  os::EnvironmentList env{{"HOME", home.path().string()}, {"DISPLAY", x.display()},
                          {"DBUS_SESSION_BUS_ADDRESS", x.session_bus()}, {"XDG_RUNTIME_DIR", (home / "run").string()},
                          {"LANG", "C.UTF-8"}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"},
                          {"MESA_SHADER_CACHE_DISABLE", "true"}, {"PATH", "/usr/bin:/bin"}};
  auto child = rt.block_on(os::spawn_process(os::ProcessSpec{QEN_MAIN_PAGE_PROBE, args, env, home.path()}));
  if (!child) return json{{"failed", child.error().message()}};
  os::UniqueFd out = child->take_stdout();
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  rt.block_on(child->stop());
  return json::parse(text.substr(0, text.find('\n')), nullptr, false);
}

TEST(MainPagePolicy, TheInlineScriptRunsOnlyWithTheHashOfItsOwnBytes) {
  auto x = test_support::XvfbServer::start();
  if (!x) GTEST_SKIP() << "no X server can be started: " << x.error();
  runtime::Runtime rt(2);
  struct Case {
    std::vector<std::string> args;
    json report;
  };
  const std::vector<Case> cases = {
      // As served: the boot script runs, imports the entry module, which reads the version file.
      {{}, {{"boot", "inline"}, {"module", "started"}, {"version", "fixture-1"}}},
      // Without the page's hash, or with a script that is not the hashed one, nothing of it runs.
      {{"--drop-page-hash"}, {{"boot", nullptr}, {"module", nullptr}, {"version", nullptr}}},
      {{"--alter-inline"}, {{"boot", nullptr}, {"module", nullptr}, {"version", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_probe(rt, *x, c.args), c.report) << (c.args.empty() ? "" : c.args[0]);
}

}  // namespace
}  // namespace qen::app_context
