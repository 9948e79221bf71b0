/*
 * Gives a test a temporary root, a runtime with two threads and the means to run a child process
 * from a script. script leaves the steps as a file in root_, launch starts the process there, and
 * record reads back what the process wrote about itself. That fixes the order: script, then
 * launch, then record. If the environment of the fake is missing, SetUp fails and the test body
 * does not run.
 */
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
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace qen::sidecar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::eventually;
using test_support::process_absent;
using test_support::process_gone;
using test_support::read_file;

class FakeSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    auto launch = sidecar_launch_spec(QEN_FAKE_SIDECAR_RESOURCES);
    ASSERT_TRUE(launch.has_value()) << "the fake sidecar's environment is missing; build qen_fake_sidecar";
    launch_ = *launch;
  }

  void script(const nlohmann::json& steps) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends and is
    // complete before a launch.
    std::ofstream(root_ / "fake-script.json") << nlohmann::json{{"steps", steps}}.dump();
  }

  SidecarProcess launch(const SidecarMode& mode = SidecarMode::offline()) {
    auto p = rt_.block_on(launch_sidecar(launch_, mode, root_));
    // ASSERT needs a function that returns void, so a failed launch is thrown and GoogleTest
    // reports it as a failure.
    if (!p) throw std::runtime_error("launch failed: " + p.error().message());
    return std::move(*p);
  }

  // What the fake recorded about itself; waits until it has written it.
  nlohmann::json record() {
    const auto path = root_ / "fake-record.json";
    EXPECT_TRUE(eventually([&] { return fs::exists(path); }));
    return nlohmann::json::parse(read_file(path));
  }

  test_support::TempDir tmp_{"qen-sidecar-test"};
  fs::path root_ = tmp_.path();
  runtime::Runtime rt_{2};
  SidecarLaunch launch_;
};

}  // namespace qen::sidecar::testing
