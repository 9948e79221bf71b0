#pragma once
// Runs the scripted fake sidecar (tests/support/fake_sidecar) in a fresh sandbox root per test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "platform/runtime/runtime.h"
#include "sidecar/launch.h"
#include "sidecar/sandbox.h"
#include "sidecar/sidecar_process.h"

namespace qen::sidecar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool process_absent(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Gone: no /proc entry, or a zombie that no longer runs (an orphan waits for init to reap it).
inline bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class FakeSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qen-sidecar-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto launch = sidecar_launch_spec(QEN_FAKE_SIDECAR_RESOURCES);
    ASSERT_TRUE(launch.has_value()) << "the fake sidecar's environment is missing; build qen_fake_sidecar";
    launch_ = *launch;
  }
  void TearDown() override { fs::remove_all(root_); }

  void script(const nlohmann::json& steps) {
    std::ofstream(root_ / "fake-script.json") << nlohmann::json{{"steps", steps}}.dump();
  }

  SidecarProcess launch(const SidecarMode& mode = SidecarMode::offline()) {
    auto p = rt_.block_on(launch_sidecar(launch_, mode, root_));
    if (!p) throw std::runtime_error("launch failed: " + p.error().message());
    return std::move(*p);
  }

  // What the fake recorded about itself; waits until it has written it.
  nlohmann::json record() {
    const auto path = root_ / "fake-record.json";
    EXPECT_TRUE(eventually([&] { return fs::exists(path); }));
    return nlohmann::json::parse(read_file(path));
  }

  runtime::Runtime rt_{2};
  fs::path root_;
  SidecarLaunch launch_;
};

}  // namespace qen::sidecar::testing
