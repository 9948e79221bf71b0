// The set-up clean-up: the jobs directory is swept first, whatever the manifest refresh then does; a
// refresh that finds no trusted manifest is the clean-up's error, one that succeeds puts the manifest in
// force.

#include <gtest/gtest.h>

#include "core/manifest/trust.h"
#include "desktop/app/setup.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

class Cleanup : public ::testing::Test {
 protected:
  std::shared_ptr<AppState> build() {
    AppStateInputs in;
    in.roaming = home_ / "data";
    in.local = home_ / "cache";
    in.trust = *manifest::load_builtin_manifest_trust();
    in.sidecar = sidecar::SidecarLaunch{home_ / "python3", {}, home_ / "branding", home_ / "notices"};
    in.runtime = &rt_;
    auto state = build_app_state(std::move(in));
    EXPECT_TRUE(state);
    return state ? *state : nullptr;
  }
  void leave_jobs() {
    fs::create_directories(home_ / "cache" / "jobs" / "0123456789abcdef0123456789abcdef" / "out");
    write_file(home_ / "cache" / "jobs" / "0123456789abcdef0123456789abcdef" / "input", "x");
    write_file(home_ / "cache" / "jobs" / "stray", "x");
  }

  runtime::Runtime rt_{1};
  TempDir home_{"qen-cleanup"};
};

TEST_F(Cleanup, SweepsTheJobsAndPutsTheInstallerManifestInForce) {
  auto state = build();
  ASSERT_TRUE(state);
  leave_jobs();
  auto cleaned = startup_cleanup(*state, utc_now());
  ASSERT_TRUE(cleaned) << cleaned.error().text();
  ASSERT_TRUE(*cleaned);
  EXPECT_EQ((*cleaned)->removed, 2u);
  EXPECT_TRUE((*cleaned)->failures.empty());
  EXPECT_TRUE(test_support::dir_entries(home_ / "cache" / "jobs").empty());
  const auto in_force = state->manifest_in_force.current();
  ASSERT_TRUE(in_force);
  EXPECT_EQ(in_force->source, manifest::CandidateSource::Installer);
  EXPECT_TRUE(state->crash_reports_enabled.load());
}

TEST_F(Cleanup, AnUntrustedManifestIsTheErrorAfterTheSweep) {
  auto state = build();
  ASSERT_TRUE(state);
  leave_jobs();
  // The Current key is revoked, and the installer manifest is signed with it.
  write_file(home_ / "data" / "manifest" / "ratchet.json",
             "[\"" + manifest::load_builtin_manifest_trust()->keys.current().id + "\"]");
  auto cleaned = startup_cleanup(*state, utc_now());
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().text(), "no stored, installer or fetched manifest can be trusted");
  EXPECT_TRUE(test_support::dir_entries(home_ / "cache" / "jobs").empty());
  EXPECT_FALSE(state->manifest_in_force.current());
}

}  // namespace
}  // namespace qen::desktop
