/*
 * Launches the sidecar as a scripted child process and checks what it was given and how it ends.
 * Each test that starts a child calls script() before launch(), then waits for something the child
 * leaves in root_ or sends on a pipe, or for its exit. Environment, arguments, working directory
 * and process group are compared through the child's own record, while stopping and dropping are
 * judged by process ids. Launch failures are checked separately, since they yield an error instead
 * of a process.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <cstdlib>

#include "tests/sidecar/fake_sidecar_fixture.h"
#include "tests/support/scoped_env.h"
#include "text/ascii.h"

namespace qen::sidecar::testing {
namespace {

using runtime::Task;

using SidecarProcessRun = FakeSidecar;

// Keeps the order and any duplicates of the recorded pairs, so the result can be compared directly
// with a list from build_sidecar_env.
EnvironmentList recorded_env(const nlohmann::json& record) {
  EnvironmentList env;
  for (const auto& pair : record["env"])
    env.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  return env;
}

// Starts the stderr drain on the runtime, as a call does.
void drain(runtime::Runtime& rt, SidecarProcess& p) {
  // The executor is obtained inside a coroutine, hence this small task; it starts the drain and
  // returns without awaiting it. The process is a parameter and not a capture because a coroutine
  // lambda's captures live in the lambda object, not in the coroutine frame.
  rt.block_on([](SidecarProcess& p) -> Task<void> {
    drain_sidecar_stderr(p, co_await boost::asio::this_coro::executor);
  }(p));
}

TEST_F(SidecarProcessRun, OfflineChildSeesExactlyTheSandboxEnvironment) {
  test_support::ScopedEnv env;
  env.set("HTTP_PROXY", "http://leak:1");
  env.set("no_proxy", "*");
  script({{{"do", "silent"}}});
  auto p = launch();
  // Fetched before the stop, as a child stopped sooner might not have written its record yet.
  auto rec = record();
  rt_.block_on(stop_sidecar(p));

  auto expected = build_sidecar_env(root_, SidecarMode::offline());
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(recorded_env(rec), *expected);
  // The expected list comes from build_sidecar_env itself, so equality alone would also pass if a
  // proxy variable leaked into both. This check does not depend on that function.
  for (const auto& [name, value] : recorded_env(rec)) {
    EXPECT_EQ(text::ascii_lower(name).find("proxy"), std::string::npos) << name;
  }
  EXPECT_EQ(rec["orig_argv"],
            (nlohmann::json{launch_.program.string(), "-I", "-B", "-m", "qen_sidecar", "--mode", "offline"}));
  // canonical resolves symbolic links in the temporary path, as the working directory reported by
  // a process has them resolved already.
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), fs::canonical(root_));
  // Equal ids mean that the child leads its own process group, so signalling that group reaches
  // its descendants without touching the test process.
  EXPECT_EQ(rec["pgid"], rec["pid"]);
}

TEST_F(SidecarProcessRun, ProxyChildGetsPortPasswordAndEmptyNoProxy) {
  const std::string password = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  script({{{"do", "silent"}}});
  auto p = launch(SidecarMode::proxy(password, 49152));
  auto rec = record();
  rt_.block_on(stop_sidecar(p));

  const std::string url = "http://qen:" + password + "@127.0.0.1:49152";
  auto env = recorded_env(rec);
  auto expected = build_sidecar_env(root_, SidecarMode::proxy(password, 49152));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(env, *expected);
  // Guards the iterator arithmetic below, since end() - 6 is valid only with six entries or more.
  ASSERT_GE(env.size(), 6u);
  EXPECT_EQ(EnvironmentList(env.end() - 6, env.end()), (EnvironmentList{{"HTTP_PROXY", url},
                                                                        {"HTTPS_PROXY", url},
                                                                        {"http_proxy", url},
                                                                        {"https_proxy", url},
                                                                        {"NO_PROXY", ""},
                                                                        {"no_proxy", ""}}));
  EXPECT_EQ(rec["argv"], (nlohmann::json{"--mode", "proxy", "--proxy-port", "49152"}));
}

TEST_F(SidecarProcessRun, DrainedStandardErrorNeverBlocksTheChild) {
  // 10 MiB is far more than a pipe holds by default, so the child gets to write "done" only if
  // something keeps reading its stderr.
  script({{{"do", "stderr"}, {"bytes", 10 * 1024 * 1024}},
          {{"do", "write"}, {"text", "done\n"}},
          {{"do", "silent"}}});
  auto p = launch();
  drain(rt_, p);
  EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "fake-record.json"); }));
  auto out = p.take_stdout();
  char buf[5] = {};
  EXPECT_EQ(::read(out.get(), buf, 5), 5);  // blocks for ever if the child is stuck on its stderr
  EXPECT_EQ(std::string(buf, 5), "done\n");
  rt_.block_on(stop_sidecar(p));
}

TEST_F(SidecarProcessRun, StopEndsTheSidecarAndItsChildren) {
  script({{{"do", "grandchild"}}, {{"do", "silent"}}});
  auto p = launch();
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "grandchild.pid"); }));
  const pid_t grandchild = std::stoi(read_file(root_ / "grandchild.pid"));
  const pid_t pid = p.pid();
  // Proves that the grandchild was running, without which its absence after the stop would show
  // nothing.
  ASSERT_FALSE(process_gone(grandchild));
  rt_.block_on(stop_sidecar(p));
  // The sidecar must be gone once the stop returns. The grandchild is polled for, because it is
  // not this process's own child and may disappear a little later.
  EXPECT_TRUE(process_absent(pid));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(SidecarProcessRun, DroppingTheProcessKillsIt) {
  script({{{"do", "grandchild"}}, {{"do", "silent"}}});
  // Declared outside the block so that the ids outlive the process object, whose destructor at the
  // closing brace is what gets tested.
  pid_t pid, grandchild;
  {
    auto p = launch();
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "grandchild.pid"); }));
    grandchild = std::stoi(read_file(root_ / "grandchild.pid"));
    pid = p.pid();
  }
  EXPECT_TRUE(eventually([&] { return process_absent(pid); }));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(SidecarProcessRun, LaunchFailuresAreIoErrorsBeforeAnyProcess) {
  std::ofstream(root_ / "file") << "";
  auto bad_root = rt_.block_on(launch_sidecar(launch_, SidecarMode::offline(), root_ / "file"));
  ASSERT_FALSE(bad_root.has_value());
  EXPECT_EQ(bad_root.error(), std::make_error_code(std::errc::not_a_directory));

  // Only the program differs from the working launch settings and the root is usable, so the error
  // can be traced to the missing program.
  SidecarLaunch missing = launch_;
  missing.program = root_ / "no-python";
  auto no_program = rt_.block_on(launch_sidecar(missing, SidecarMode::offline(), root_));
  ASSERT_FALSE(no_program.has_value());
  EXPECT_EQ(no_program.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

// The second run meets the directories left by the first. The child has also exited and been
// waited for before each stop, so stopping a finished process must work.
TEST_F(SidecarProcessRun, TwoRunsInTheSameRootSucceed) {
  for (int i = 0; i < 2; ++i) {
    script({{{"do", "exit"}, {"code", 0}}});
    auto p = launch();
    EXPECT_EQ(rt_.block_on(p.child().wait_exit()), (os::ExitStatus{0, 0}));
    rt_.block_on(stop_sidecar(p));
  }
}

}  // namespace
}  // namespace qen::sidecar::testing
