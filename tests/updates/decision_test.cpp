// The staged-update decision and the install: what a start does with a staged update, the attempt budget,
// the install gate and its bounded wait, the installed layout afterwards, and the install command.

#include <gtest/gtest.h>

#include <thread>

#include "tests/updates/service_env.h"

namespace qen::updates::testing {
namespace {

// Each test stages a release, arranges what the loopback feed answers, blocks on one of the
// decision calls and compares the outcome with what is left behind: the stderr text, the files in
// `pending_`, the `attempts` count and the target of `current`. The feed has to be arranged before
// the decision runs, because a staged version counts only while the feed still offers it. The
// pending directory carries the state from one decision to the next, so several tests call the
// decision repeatedly and follow the counter or the abandoned marker.
class Decision : public UpdateEnv {
 protected:
  std::expected<PendingOutcome, UpdateError> decide(std::shared_ptr<const UpdateService> s, bool with_gate = true) {
    // Left empty, the function means that no gate is asked, as on the install command's road.
    std::function<bool()> gate;
    // Reads the flag anew at each call, so a gate opened from another thread is seen by a decision
    // that is already waiting.
    if (with_gate) gate = [this] { return gate_open_.load(); };
    return rt_.block_on(install_staged_update(s, gate));
  }
  std::vector<std::string> pending_files() const { return test_support::dir_entries(pending_); }
};

TEST_F(Decision, NothingStagedAsksNoFeed) {
  auto s = service();
  StderrCapture err;
  EXPECT_EQ(rt_.block_on(decide_staged_update(app(), s)), PendingOutcome{outcome::NothingPending{}});
  // Silence is part of the result: the other outcomes that install nothing write a "pending update
  // not installed" line.
  EXPECT_EQ(err.take(), "");
  EXPECT_TRUE(https_.requests().empty());
}

TEST_F(Decision, TheOfferedStagedVersionIsInstalledAndTheProgramRelaunches) {
  const Release r = make_release("1.2.0");
  stage_release(r);
  publish(r);
  StderrCapture err;
  auto decided = rt_.block_on(decide_staged_update(app(), service()));
  ASSERT_TRUE(decided) << decided.error().debug();
  EXPECT_EQ(*decided, PendingOutcome{outcome::Installed{v(1, 2, 0)}});
  EXPECT_EQ(err.take(), "installed update 1.2.0; relaunching\n");
  // The whole list is compared, so a second relaunch would fail here too.
  EXPECT_EQ(relaunched(), std::vector<manifest::AppVersion>{v(1, 2, 0)});

  // `current` names the new version; the previous one stays; the program is the packaged one, executable.
  EXPECT_EQ(current_target(), fs::path("versions/1.2.0"));
  EXPECT_TRUE(fs::exists(layout_.versions() / "1.0.0" / std::string(kProgramName)));
  const fs::path program = layout_.current_program();
  EXPECT_EQ(read_file(program), "#!/bin/sh\necho \"dorla-report-viewer 1.2.0\"\n");
  // Masking with `perms::all` (0777) keeps the read, write and execute bits and drops the set-id
  // and sticky bits from the comparison.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(layout_.current() / "THIRD-PARTY-NOTICES.txt").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_FALSE(fs::exists(layout_.current() / "sidecar/python/lib64"));  // left out of the package
  EXPECT_EQ(test_support::dir_entries(layout_.versions()), (std::vector<std::string>{"1.0.0", "1.2.0"}));
  // A successful install leaves the staged files and its count in place; they are cleared by the
  // next start, once that start runs as 1.2.0.
  EXPECT_EQ(read_file(pending_ / "attempts"), "1");

  // The next start runs 1.2.0: the staged files go, the abandoned marker (none here) is not made.
  EXPECT_EQ(rt_.block_on(decide_staged_update(app(v(1, 2, 0)), service(v(1, 2, 0)))),
            PendingOutcome{outcome::NothingPending{}});
  // Empty means that the `attempts` file went together with the package, its signature and the
  // version.
  EXPECT_TRUE(pending_files().empty());
}

TEST_F(Decision, AnInstallWhoseRelaunchDidNotHappenIsFinishedNotRepeated) {
  const Release r = make_release("1.2.0");
  stage_release(r);
  publish(r);
  auto s = service();
  ASSERT_EQ(rt_.block_on(install_staged_update(s, {})), PendingOutcome{outcome::Installed{v(1, 2, 0)}});
  // The process went on as 1.0.0 (the relaunch failed): the next decision finds 1.2.0 current already.
  const auto installed_at = fs::last_write_time(layout_.versions() / "1.2.0" / std::string(kProgramName));
  // The service still runs as 1.0.0, so the staged 1.2.0 is still newer than it and the decision
  // goes through to `Installed` again.
  ASSERT_EQ(rt_.block_on(install_staged_update(s, {})), PendingOutcome{outcome::Installed{v(1, 2, 0)}});
  // An unchanged write time shows that the program file was not written a second time.
  EXPECT_EQ(fs::last_write_time(layout_.versions() / "1.2.0" / std::string(kProgramName)), installed_at);
  EXPECT_EQ(current_target(), fs::path("versions/1.2.0"));
  // The finishing pass counts as an attempt as well, although it copied nothing.
  EXPECT_EQ(read_file(pending_ / "attempts"), "2");
}

// With 1.2.0 staged, a feed offering 1.3.0 gives `Superseded`, while 1.1.0 or no offer at all
// gives `Withdrawn`. In each case the staged files go and `current` stays.
TEST_F(Decision, TheFeedDecidesWhetherTheStagedVersionStillCounts) {
  const Release staged = make_release("1.2.0");
  const Release older = make_release("1.1.0");
  const Release newer = make_release("1.3.0");
  struct Case {
    const char* name;
    std::function<void()> serve;
    PendingOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"a newer version", [&] { publish(newer); }, outcome::Superseded{}},
      {"an older version", [&] { publish(older); }, outcome::Withdrawn{}},
      {"nothing", [&] { publish_nothing(); }, outcome::Withdrawn{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Staged anew in each round, because the decision in the round before removed the files.
    stage_release(staged);
    // A marker for 1.0.5 is below 1.2.0 and so does not rule out the staged version; it is here to
    // show that the clean-up spares it.
    write_file(pending_ / "abandoned", "1.0.5");
    c.serve();
    StderrCapture err;
    EXPECT_EQ(rt_.block_on(decide_staged_update(app(), service())), c.outcome);
    EXPECT_EQ(err.take(), "pending update not installed: " + std::string(variant_name(c.outcome)) + "\n");
    EXPECT_EQ(pending_files(), std::vector<std::string>{"abandoned"});
    EXPECT_EQ(read_file(pending_ / "abandoned"), "1.0.5");
    EXPECT_EQ(current_target(), fs::path("versions/1.0.0"));
  }
}

TEST_F(Decision, AnUnreachableFeedKeepsTheStagedUpdateAndItsCount) {
  const Release r = make_release("1.2.0");
  stage_release(r);
  // One attempt is already spent, so a count that was raised, reset or removed would show below.
  write_file(pending_ / "attempts", "1");
  https_.route("/desktop/updates/stable/latest.json", ScriptedResponse::text(503, "down"));
  StderrCapture err;
  EXPECT_EQ(rt_.block_on(decide_staged_update(app(), service())), std::unexpected(UpdateError::feed_unreachable()));
  EXPECT_EQ(err.take(),
            "updater Check: HTTP status 503\npending update not installed: the update feed could not be reached\n");
  EXPECT_EQ(pending_files(), (std::vector<std::string>{"attempts", "package.bin", "package.sig", "version"}));
  // No attempt is spent when the feed gives no answer, so starts without a network cannot use up
  // the budget.
  EXPECT_EQ(read_file(pending_ / "attempts"), "1");
}

TEST_F(Decision, AVersionThatFailsToInstallIsTriedThreeTimesThenAbandoned) {
  // A package without the program: it verifies, but the install refuses it.
  const Release r = make_release("1.2.0", test_keys().updater, false);
  stage_release(r);
  publish(r);
  auto s = service();
  // The count lives in the pending directory and goes 1, 2, 3 over the rounds, as each failed
  // install leaves its attempt counted.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    StderrCapture err;
    EXPECT_EQ(decide(s), std::unexpected(UpdateError::install_failed()));
    EXPECT_EQ(err.take(), "updater Install: the update package holds no dorla-report-viewer\n");
    EXPECT_EQ(read_file(pending_ / "attempts"), std::to_string(attempt));
    EXPECT_EQ(current_target(), fs::path("versions/1.0.0"));
  }
  // The fourth decision finds the count at 3 and gives up without another install: the staged
  // files are removed and the marker takes the version's name.
  EXPECT_EQ(decide(s), PendingOutcome{outcome::Abandoned{}});
  EXPECT_EQ(pending_files(), std::vector<std::string>{"abandoned"});
  EXPECT_EQ(read_file(pending_ / "abandoned"), "1.2.0");
  // Never offered or downloaded again; a newer version is.
  EXPECT_EQ(rt_.block_on(check_update_feed(s)), UpdateCheck{check::NoOffer{}});

  // A damaged counter counts as exhausted at once.
  const Release other = make_release("1.2.1");
  stage_release(other);
  publish(other);
  write_file(pending_ / "attempts", "x");
  EXPECT_EQ(decide(s), PendingOutcome{outcome::Abandoned{}});
  // The marker holds one version: 1.2.1 has replaced 1.2.0.
  EXPECT_EQ(read_file(pending_ / "abandoned"), "1.2.1");
}

TEST_F(Decision, AClosedGateDefersButTheInstallCommandInstalls) {
  const Release r = make_release("1.2.0");
  stage_release(r);
  publish(r);
  gate_open_ = false;
  StderrCapture err;
  EXPECT_EQ(rt_.block_on(decide_staged_update(app(), service())), PendingOutcome{outcome::Deferred{}});
  EXPECT_EQ(err.take(), "pending update not installed: Deferred\n");
  // A deferred decision must not count as an attempt, or a page that is slow to open the gate
  // would lead to the update being abandoned.
  EXPECT_FALSE(fs::exists(pending_ / "attempts"));
  EXPECT_EQ(current_target(), fs::path("versions/1.0.0"));

  StderrCapture err2;
  // The gate is still closed here; the command installs without asking it.
  rt_.block_on(install_update_command(app(), service()));
  EXPECT_EQ(err2.take(), "installed update 1.2.0; relaunching\n");
  EXPECT_EQ(current_target(), fs::path("versions/1.2.0"));
  EXPECT_EQ(relaunched(), std::vector<manifest::AppVersion>{v(1, 2, 0)});
}

TEST_F(Decision, TheStartUpDecisionWaitsForTheGateToOpen) {
  const Release r = make_release("1.2.0");
  stage_release(r);
  publish(r);
  gate_open_ = false;
  limits_.gate_wait = std::chrono::seconds(60);  // bounded only so that a fault fails instead of hanging
  auto s = service();
  // The page says it is ready once the decision has found the gate closed a few times.
  std::thread page([&] {
    // Three questions show that the decision keeps asking while it waits, instead of looking once
    // and deferring.
    EXPECT_TRUE(test_support::eventually([&] { return gate_asked_.load() >= 3; }));
    gate_open_ = true;
  });
  auto decided = rt_.block_on(decide_staged_update(app(), s));
  // The thread uses locals of this test by reference and must have ended before they go;
  // destroying a joinable `std::thread` would also end the process.
  page.join();
  EXPECT_EQ(decided, PendingOutcome{outcome::Installed{v(1, 2, 0)}});
}

// The running version is 1.0.0 and the feed offers 1.3.0 throughout; only the minimum version
// changes. At 1.0.0 the running version meets it, at 1.2.0 it falls short and the update becomes
// required.
TEST_F(Decision, TheInstallCommandFetchesARequiredUpdateAndInstallsItWhenAskedAgain) {
  const Release r = make_release("1.3.0");
  publish(r);
  // Not below the minimum: nothing is downloaded.
  min_version_ = "1.0.0";
  EXPECT_EQ(rt_.block_on(install_update_command(app(), service())), contracts::InstallOutcome::NotReady);
  EXPECT_EQ(requests_to(package_path(r)), 0u);

  // Below it: the answer is "notReady", and meanwhile the enforcement has fetched and staged 1.3.0.
  min_version_ = "1.2.0";
  // Drops the states of the first command, so that the list below holds those of the second alone
  // and can be compared in full, order included.
  published_.clear();
  EXPECT_EQ(rt_.block_on(install_update_command(app(), service())), contracts::InstallOutcome::NotReady);
  EXPECT_EQ(published(), (std::vector<UpdateState>{state::Checking{}, state::Downloading{v(1, 3, 0)},
                                                   state::Required{v(1, 3, 0)}}));
  ASSERT_FALSE(emitted().empty());
  EXPECT_EQ(emitted().back().phase, contracts::UpdatePhase::Required);
  // The version to install is the staged 1.3.0, not the minimum 1.2.0 that made it required.
  EXPECT_EQ(emitted().back().ready, "1.3.0");
  // The page's "update now" after `Required` installs.
  StderrCapture err;
  rt_.block_on(install_update_command(app(), service()));
  EXPECT_EQ(err.take(), "installed update 1.3.0; relaunching\n");
  EXPECT_EQ(current_target(), fs::path("versions/1.3.0"));
}

// `NotReady` covers both nothing staged and a withdrawn version, `Offline` an unreachable feed,
// and `Failed` a package that no longer verifies. The precise reason is found only on stderr.
TEST_F(Decision, TheInstallCommandAnswersWhyNothingWasInstalled) {
  const Release r = make_release("1.2.0");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    contracts::InstallOutcome answer;
    // The entire stderr text, which for an unreachable feed starts with the line of the check
    // itself.
    std::string line;
  };
  const std::vector<Case> cases = {
      {"nothing staged", [&] { publish(r); }, contracts::InstallOutcome::NotReady,
       "update not installed: NothingPending\n"},
      {"feed unreachable",
       [&] {
         stage_release(r);
         https_.route("/desktop/updates/stable/latest.json", ScriptedResponse::text(500, "down"));
       },
       contracts::InstallOutcome::Offline,
       "updater Check: HTTP status 500\nupdate not installed: the update feed could not be reached\n"},
      {"withdrawn",
       [&] {
         stage_release(r);
         publish_nothing();
       },
       contracts::InstallOutcome::NotReady, "update not installed: Withdrawn\n"},
      {"a damaged package",
       [&] {
         stage_release(r);
         publish(r);
         // Changed after staging, so the stored signature no longer fits the bytes. The message's
         // "removed: true" reports that the damaged update was taken out of the store.
         write_file(pending_ / "package.bin", "changed");
       },
       contracts::InstallOutcome::Failed,
       "update not installed: the pending update's signature is not valid (removed: true)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Some outcomes keep the staged files, an unreachable feed for one, so each case starts from a
    // store without them. The overload with an error code does not throw.
    fs::remove_all(pending_, ec);
    c.arrange();
    const std::size_t emitted_before = emitted().size();
    StderrCapture err;
    EXPECT_EQ(rt_.block_on(install_update_command(app(), service())), c.answer);
    EXPECT_EQ(err.take(), c.line);
    EXPECT_EQ(emitted().size(), emitted_before + 1);  // the status is sent before the answer
  }
  // Updates off: "notReady" at once, no event, no request.
  const std::size_t requests = https_.requests().size();
  // The cases above have already sent events and requests, so the check is that neither number
  // grows.
  const std::size_t emitted_before = emitted().size();
  StderrCapture err;
  EXPECT_EQ(rt_.block_on(install_update_command(app(), nullptr)), contracts::InstallOutcome::NotReady);
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(emitted().size(), emitted_before);
  EXPECT_EQ(https_.requests().size(), requests);
}

}  // namespace
}  // namespace qen::updates::testing
