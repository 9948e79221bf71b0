// Killed at any moment: a download and staging, and an install, each killed with SIGKILL at random points
// by a program of their own. Afterwards the next start finds the previous version or the new one, each
// whole, and a pending store that loads without an error.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>

#include "tests/updates/service_env.h"

namespace qen::updates::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Regular files of a tree with their contents and executable bit; links are not followed.
std::map<std::string, std::pair<std::string, bool>> tree_of(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, bool>> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const bool exec = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
    out[fs::relative(it->path(), dir).string()] = {read_file(it->path()), exec};
  }
  return out;
}

class Crash : public UpdateEnv {
 protected:
  std::vector<std::string> helper_args(const std::string& mode) const {
    return {QEN_CRASH_HELPER, mode, origin_text_, test_support::pki().ca_file().string(), roaming_.string(),
            layout_.root.string(), test_keys().updater.pubkey};
  }
  pid_t start(const std::string& mode) {
    auto args = helper_args(mode);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start the helper");
    return pid;
  }
  // Runs the helper to its end; its exit status.
  int run(const std::string& mode) {
    const pid_t pid = start(mode);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Starts the helper and kills it after `delay` (or lets it end first).
  void run_and_kill(const std::string& mode, std::chrono::microseconds delay) {
    const pid_t pid = start(mode);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::chrono::microseconds duration_of(const std::string& mode) {
    const auto started = Clock::now();
    EXPECT_EQ(run(mode), 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  }

  std::mt19937_64 random_{std::random_device{}()};
  std::chrono::microseconds random_point(std::chrono::microseconds span) {
    return std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, span.count())(random_));
  }
};

TEST_F(Crash, AKilledStagingLeavesAStoreThatLoadsAndTheOldVersionCurrent) {
  const Release r = make_release("1.2.0", test_keys().updater, true, 6 << 20);
  publish(r);
  const auto old_tree = tree_of(layout_.versions() / "1.0.0");
  const auto span = duration_of("stage");
  int staged = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    fs::remove_all(pending_, ec);
    run_and_kill("stage", random_point(span));
    // The next start.
    auto loaded = load_pending_update(pending_, v(1, 0, 0), test_keys().updater.key());
    ASSERT_TRUE(loaded) << loaded.error().debug();
    if (*loaded) {
      ++staged;
      EXPECT_EQ((*loaded)->version, v(1, 2, 0));
      EXPECT_EQ(read_file((*loaded)->package), r.package);
    } else {
      for (const auto& name : test_support::dir_entries(pending_)) ADD_FAILURE() << "left behind: " << name;
    }
    EXPECT_EQ(current_target(), fs::path("versions/1.0.0"));
    EXPECT_EQ(tree_of(layout_.current()), old_tree);
  }
  std::cout << "staging killed 20 times, " << staged << " found staged afterwards\n";
  // Whatever a killed staging left, the next download completes.
  EXPECT_EQ(run("stage"), 0);
  EXPECT_EQ(read_file(pending_ / "version"), "1.2.0");
}

TEST_F(Crash, AKilledInstallLeavesTheOldOrTheNewVersionWhole) {
  const Release r = make_release("1.2.0", test_keys().updater, true, 6 << 20);
  publish(r);
  const auto old_tree = tree_of(layout_.versions() / "1.0.0");
  auto new_tree = tree_of(r.package_file.parent_path().parent_path() / "app");
  auto reset = [&] {
    install_version("1.0.0");
    std::error_code ec;
    fs::remove_all(pending_, ec);
    stage_release(r);
  };
  reset();
  ASSERT_EQ(run("install"), 0);
  ASSERT_EQ(current_target(), fs::path("versions/1.2.0"));
  EXPECT_EQ(tree_of(layout_.current()), new_tree);
  // Measured with an earlier install's directory in place, as in every round below.
  reset();
  const auto span = duration_of("install");

  int installed = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    reset();
    run_and_kill("install", random_point(span));
    // The next start runs whatever `current` names, whole.
    const fs::path target = current_target();
    ASSERT_TRUE(target == fs::path("versions/1.0.0") || target == fs::path("versions/1.2.0")) << target;
    const bool is_new = target == fs::path("versions/1.2.0");
    installed += is_new;
    EXPECT_EQ(tree_of(layout_.current()), is_new ? new_tree : old_tree);
    EXPECT_EQ(tree_of(layout_.versions() / "1.0.0"), old_tree);  // the previous version stays
    auto loaded = load_pending_update(pending_, is_new ? v(1, 2, 0) : v(1, 0, 0), test_keys().updater.key());
    ASSERT_TRUE(loaded) << loaded.error().debug();
    EXPECT_EQ(loaded->has_value(), !is_new);  // installed: cleared at this start; otherwise still staged
    EXPECT_LE(ok(read_attempts(pending_)), 1u);
  }
  std::cout << "install killed 20 times, " << installed << " found installed afterwards\n";
  // After a killed install the next one completes and leaves no leftovers.
  reset();
  run_and_kill("install", random_point(span) / 2);
  install_version("1.0.0");
  EXPECT_EQ(run("install"), 0);
  EXPECT_EQ(tree_of(layout_.current()), new_tree);
  for (const auto& name : test_support::dir_entries(layout_.versions())) {
    EXPECT_TRUE(name == "1.0.0" || name == "1.2.0") << name;
  }
  for (const auto& name : test_support::dir_entries(layout_.root)) {
    EXPECT_TRUE(name == "versions" || name == "current") << name;
  }
}

}  // namespace
}  // namespace qen::updates::testing
