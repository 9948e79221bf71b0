/*
 * Checks the environment that build_sidecar_env assembles for a child process and the directories
 * it creates on the way. The fixture fixes the test process's own variables and gives each test a
 * fresh temporary root, so the expected lists can be compared whole, order included. Offline mode
 * yields copied variables followed by the sandbox directories, and proxy mode appends its
 * variables after those. Other tests cover reuse of directories, failures to create them, and the
 * helpers for command-line arguments and name/directory pairs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "sidecar/sandbox.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qen::sidecar {
namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;

class Sandbox : public ::testing::Test {
 protected:
  // The order is part of the expectation because whole lists are compared. Names may share a
  // directory: these eleven entries point to seven directories.
  EnvironmentList directories() const {
    const auto e = (root_ / "env").string();
    return {
        {"HOME", e + "/home"},
        {"USERPROFILE", e + "/home"},
        {"TMPDIR", e + "/tmp"},
        {"TEMP", e + "/tmp"},
        {"TMP", e + "/tmp"},
        {"APPDATA", e + "/appdata"},
        {"LOCALAPPDATA", e + "/appdata"},
        {"XDG_CONFIG_HOME", e + "/xdg/config"},
        {"XDG_CACHE_HOME", e + "/xdg/cache"},
        {"XDG_DATA_HOME", e + "/xdg/data"},
        {"XDG_STATE_HOME", e + "/xdg/state"},
    };
  }

  test_support::TempDir tmp_{"qen-sandbox-test"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path root_ = tmp_.path();
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  ScopedEnv systemroot_{"SYSTEMROOT", "C:\\Windows"};
  // A null value leaves the variable unset, which keeps WINDIR and COMSPEC out of the expected
  // lists whatever the machine running the tests has set.
  ScopedEnv windir_{"WINDIR", nullptr};
  ScopedEnv comspec_{"COMSPEC", nullptr};
  // Our own proxy settings and home must never reach the child.
  ScopedEnv http_proxy_{"HTTP_PROXY", "http://corporate:8080"};
  ScopedEnv https_proxy_{"https_proxy", "http://corporate:8080"};
  ScopedEnv no_proxy_{"NO_PROXY", "*"};
};

TEST_F(Sandbox, OfflineEnvironmentIsExactlyTheCopiedVariablesAndTheSandboxDirectories) {
  auto env = build_sidecar_env(root_, SidecarMode::offline());
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EnvironmentList expected = {{"PATH", "/usr/bin:/bin"}, {"SYSTEMROOT", "C:\\Windows"}};
  for (auto& p : directories()) expected.push_back(p);
  EXPECT_EQ(*env, expected);
  for (const auto& [name, dir] : directories()) EXPECT_TRUE(fs::is_directory(dir)) << name;
}

TEST_F(Sandbox, ProxyEnvironmentAddsTheProxyVariablesLast) {
  const std::string password(64, 'f');
  auto env = build_sidecar_env(root_, SidecarMode::proxy(password, 49152));
  ASSERT_TRUE(env.has_value());
  const std::string url = "http://qen:" + password + "@127.0.0.1:49152";
  EnvironmentList expected = {{"PATH", "/usr/bin:/bin"}, {"SYSTEMROOT", "C:\\Windows"}};
  for (auto& p : directories()) expected.push_back(p);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"})
    expected.emplace_back(name, url);
  // Both spellings are present with an empty value rather than left out, so no host is exempt from
  // the proxy.
  expected.emplace_back("NO_PROXY", "");
  expected.emplace_back("no_proxy", "");
  EXPECT_EQ(*env, expected);
}

TEST_F(Sandbox, CopiedVariablesThatAreUnsetAreLeftOut) {
  // These override the fixture's values for this test alone.
  ScopedEnv no_path("PATH", nullptr);
  ScopedEnv no_systemroot("SYSTEMROOT", nullptr);
  ScopedEnv comspec("COMSPEC", "cmd.exe");
  ScopedEnv windir("WINDIR", "C:\\W");
  auto env = build_sidecar_env(root_, SidecarMode::offline());
  ASSERT_TRUE(env.has_value());
  // The list closes up over the unset names: WINDIR and COMSPEC move to the front and the
  // directories begin at index 2.
  EXPECT_EQ((*env)[0], (std::pair<std::string, std::string>{"WINDIR", "C:\\W"}));
  EXPECT_EQ((*env)[1], (std::pair<std::string, std::string>{"COMSPEC", "cmd.exe"}));
  EXPECT_EQ((*env)[2].first, "HOME");
}

TEST_F(Sandbox, ASecondRunReusesTheDirectoriesWithoutEmptyingThem) {
  ASSERT_TRUE(build_sidecar_env(root_, SidecarMode::offline()).has_value());
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // second build runs.
  std::ofstream(root_ / "env/home/keep") << "kept";
  auto again = build_sidecar_env(root_, SidecarMode::offline());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::exists(root_ / "env/home/keep"));
}

TEST_F(Sandbox, ADirectoryThatCannotBeCreatedFailsTheBuild) {
  // A regular file where a directory must go (permissions do not stop root).
  std::ofstream(root_ / "file") << "";
  auto under_file = build_sidecar_env(root_ / "file", SidecarMode::offline());
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), std::make_error_code(std::errc::not_a_directory));

  fs::create_directories(root_ / "r/env/xdg");
  // The blocked directory is the last one in the expected list, so an error must come back even if
  // the directories before it could be made.
  std::ofstream(root_ / "r/env/xdg/state") << "";
  auto late = build_sidecar_env(root_ / "r", SidecarMode::offline());
  ASSERT_FALSE(late.has_value());
}

TEST(SidecarModeArgs, ChooseTheModeAndPort) {
  EXPECT_EQ(sidecar_mode_args(SidecarMode::offline()), (std::vector<std::string>{"--mode", "offline"}));
  // Covers both ends of the usable 16-bit range, and the text must be plain decimal without
  // padding.
  const std::pair<std::uint16_t, const char*> ports[] = {
      {49152, "49152"}, {1, "1"}, {65535, "65535"}, {80, "80"}};
  for (const auto& [port, text] : ports) {
    // The password "p" must not appear among the arguments; the child gets it through the proxy
    // URLs in its environment.
    EXPECT_EQ(sidecar_mode_args(SidecarMode::proxy("p", port)),
              (std::vector<std::string>{"--mode", "proxy", "--proxy-port", text}));
  }
}

TEST(CreateEnvDir, PairsEveryNameWithTheDirectory) {
  test_support::TempDir tmp("qen-envdir");
  const auto dir = tmp / "a" / "b";
  // Neither "a" nor "b" exists yet, so the missing parent has to be created too.
  auto pairs = create_env_dir(dir, {"ONE", "TWO"});
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(*pairs, (EnvironmentList{{"ONE", dir.string()}, {"TWO", dir.string()}}));
  EXPECT_TRUE(fs::is_directory(dir));
}

}  // namespace
}  // namespace qen::sidecar
