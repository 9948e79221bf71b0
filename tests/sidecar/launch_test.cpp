/*
 * Checks how the launch description is derived from a resource directory, without starting a
 * process. A test lays out the directory in a temporary place, asks for the description and
 * compares its paths and arguments, or expects NotBundled when the interpreter is not a regular
 * file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sidecar/launch.h"
#include "tests/support/temp_dir.h"

namespace qen::sidecar {
namespace {

namespace fs = std::filesystem;

class Launch : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(res_ / "sidecar/python/bin"); }
  fs::path interpreter() const { return res_ / "sidecar/python/bin/python3"; }
  test_support::TempDir tmp_{"qen-launch-test"};
  fs::path res_ = tmp_.path();
};

TEST_F(Launch, ResolvesTheInterpreterAndBaseArgumentsFromTheResourceDirectory) {
  // An empty file without execute permission is enough, so the lookup checks the kind of the file
  // and not whether it can run.
  std::ofstream(interpreter()) << "";
  auto launch = sidecar_launch_spec(res_);
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->program, interpreter());
  EXPECT_EQ(launch->base_arguments, (std::vector<std::string>{"-I", "-B", "-m", "qen_sidecar"}));
  EXPECT_EQ(launch->branding_dir, res_ / "viewer-branding");
  EXPECT_EQ(launch->notices_file, res_ / "THIRD-PARTY-NOTICES.txt");
}

TEST_F(Launch, AnythingButARegularFileIsNotBundled) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and receive both paths as
    // arguments.
    void (*make)(const fs::path& interpreter, const fs::path& res);
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}},
      {"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
      {"symbolic link to a file",
       [](const fs::path& p, const fs::path& res) {
         std::ofstream(res / "real") << "";
         // The target is a regular file, yet the case must be refused. The check has to look at
         // the link itself and not follow it.
         fs::create_symlink(res / "real", p);
       }},
      {"dangling symbolic link",
       [](const fs::path& p, const fs::path& res) { fs::create_symlink(res / "none", p); }},
      {"parent is a file",
       [](const fs::path&, const fs::path& res) {
         // With a file in place of bin, looking up the interpreter fails in the path itself. That
         // must also give NotBundled and not an exception.
         fs::remove_all(res / "sidecar/python/bin");
         std::ofstream(res / "sidecar/python/bin") << "";
       }},
  };
  for (const auto& c : cases) {
    // Starts from an empty tree again, since a file or link left by the previous case would make
    // the next one fail or prove nothing.
    fs::remove_all(res_);
    fs::create_directories(res_ / "sidecar/python/bin");
    c.make(interpreter(), res_);
    auto launch = sidecar_launch_spec(res_);
    ASSERT_FALSE(launch.has_value()) << c.name;
    EXPECT_EQ(launch.error(), NotBundled{}) << c.name;
  }
}

TEST(NotBundledError, HasItsTexts) {
  EXPECT_EQ(NotBundled::message(), "this build has no assembled sidecar in its resources");
  EXPECT_EQ(NotBundled::debug_name(), "NotBundled");
}

}  // namespace
}  // namespace qen::sidecar
