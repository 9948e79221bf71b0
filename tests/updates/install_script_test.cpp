// The installed layout made by scripts/install, updated through the whole road: a release made by
// scripts/release, found by the check, downloaded, staged, installed at the next start; the installed
// command then runs the new version.

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/updates/service_env.h"

namespace qen::updates::testing {
namespace {

// Standard output of a command line.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

class InstallScript : public UpdateEnv {
 protected:
  fs::path home_ = root_ / "home";
  fs::path install_root_ = home_ / ".local/lib/report.dorla.viewer";

  void install(const fs::path& app, const std::string& version) {
    ASSERT_EQ(run_quietly({(kSourceDir / "scripts/install").string(), "--app", app.string(), "--version", version,
                           "--home", home_.string()}),
              0);
  }
};

TEST_F(InstallScript, TheInstalledProgramUpdatesItselfThroughTheWholeRoad) {
  make_app_tree(root_ / "build-1.0.0/app", "1.0.0");
  install(root_ / "build-1.0.0/app", "1.0.0");
  EXPECT_EQ(fs::read_symlink(install_root_ / "current"), fs::path("versions/1.0.0"));
  const fs::path command = home_ / ".local/bin" / std::string(kProgramName);
  EXPECT_EQ(output_of(command.string()), "dorla-report-viewer 1.0.0\n");
  EXPECT_TRUE(fs::exists(home_ / ".local/share/applications/report.dorla.viewer.desktop"));
  const std::string mime = read_file(home_ / ".local/share/mime/packages/report.dorla.viewer.xml");
  EXPECT_NE(mime.find("<glob pattern=\"*.xbri\"/>"), std::string::npos);

  // The program finds its layout from where it runs (what /proc/self/exe gives: links resolved).
  const fs::path exe = fs::canonical(command);
  EXPECT_EQ(exe, fs::canonical(install_root_) / "versions/1.0.0" / std::string(kProgramName));
  auto layout = find_install_layout(exe, v(1, 0, 0));
  ASSERT_TRUE(layout);
  layout_ = *layout;

  // A run of 1.0.0 finds 1.2.0 offered and stages it.
  const Release r = make_release("1.2.0");
  publish(r);
  StderrCapture err;
  rt_.block_on(check_and_stage(app(), service()));
  EXPECT_EQ(err.take(), "");
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0].ready, "1.2.0");

  // The next start installs it and relaunches.
  StderrCapture err2;
  EXPECT_EQ(rt_.block_on(decide_staged_update(app(), service())), PendingOutcome{outcome::Installed{v(1, 2, 0)}});
  EXPECT_EQ(err2.take(), "installed update 1.2.0; relaunching\n");
  EXPECT_EQ(output_of(command.string()), "dorla-report-viewer 1.2.0\n");
  EXPECT_EQ(test_support::dir_entries(install_root_ / "versions"), (std::vector<std::string>{"1.0.0", "1.2.0"}));

  // Back as 1.2.0: the start after that clears the pending directory.
  EXPECT_EQ(rt_.block_on(decide_staged_update(app(v(1, 2, 0)), service(v(1, 2, 0)))),
            PendingOutcome{outcome::NothingPending{}});
  EXPECT_TRUE(test_support::dir_entries(pending_).empty());

  // Installing by hand again over the current version replaces it and keeps the layout.
  make_app_tree(root_ / "build-1.2.0/app", "1.2.0");
  install(root_ / "build-1.2.0/app", "1.2.0");
  EXPECT_EQ(fs::read_symlink(install_root_ / "current"), fs::path("versions/1.2.0"));
  EXPECT_EQ(output_of(command.string()), "dorla-report-viewer 1.2.0\n");
}

TEST_F(InstallScript, AProgramOrVersionThatIsMissingIsRefused) {
  make_app_tree(root_ / "app", "1.0.0", false);
  EXPECT_NE(run_quietly({(kSourceDir / "scripts/install").string(), "--app", (root_ / "app").string(), "--version",
                         "1.0.0", "--home", home_.string()}),
            0);
  make_app_tree(root_ / "app2", "1.0.0");
  for (const char* bad : {"1.0", "1.0.0-rc.1", "01.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(run_quietly({(kSourceDir / "scripts/install").string(), "--app", (root_ / "app2").string(), "--version",
                           bad, "--home", home_.string()}),
              0);
  }
  EXPECT_FALSE(fs::exists(install_root_ / "current"));
  // Without --version the program's own "--version" answer names it.
  EXPECT_EQ(run_quietly({(kSourceDir / "scripts/install").string(), "--app", (root_ / "app2").string(), "--home",
                         home_.string()}),
            0);
  EXPECT_EQ(fs::read_symlink(install_root_ / "current"), fs::path("versions/1.0.0"));
}

}  // namespace
}  // namespace qen::updates::testing
