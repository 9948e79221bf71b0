// The minimum-version enforcement with its epochs, the update status and its watcher, and the job
// queue's start gate while an update is required.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "contracts/records/ui_results.h"
#include "core/queue/job_queue.h"
#include "tests/updates/service_env.h"

namespace qen::updates::testing {
namespace {

using contracts::UpdatePhase;

// Checks how an update state turns into the status the shell sees, and how enforcing a minimum
// version moves that state. The first test calls the mapping directly; the others run the service
// against a loopback release server, with packages made by the release script. Runs publish into a
// shared state channel under an epoch, and the fixture's observer records what the channel
// accepts. A newer epoch makes the publications of older runs void, which the overlapping runs and
// the watcher test rely on.
TEST(UpdateStatusRecord, ThePhaseAndVersionFollowTheState) {
  struct Case {
    UpdateState state;
    UpdatePhase phase;
    std::optional<std::string> version;
  };
  // Only Downloading and Required carry a version into the status. Three states share the
  // Unavailable phase, and BelowMinimum drops its 1.1.0 there.
  const std::vector<Case> cases = {
      {state::Current{}, UpdatePhase::Current, std::nullopt},
      {state::Checking{}, UpdatePhase::Checking, std::nullopt},
      {state::Downloading{v(1, 3, 0)}, UpdatePhase::Downloading, "1.3.0"},
      {state::Required{v(1, 3, 0)}, UpdatePhase::Required, "1.3.0"},
      {state::Failed{UpdateFailure::DownloadFailed}, UpdatePhase::Unavailable, std::nullopt},
      {state::BelowMinimum{v(1, 1, 0)}, UpdatePhase::Unavailable, std::nullopt},
      {state::Unavailable{}, UpdatePhase::Unavailable, std::nullopt},
  };
  for (const auto& c : cases) {
    // The arguments after the state are the running version, the minimum and the staged version
    // that is ready.
    auto status = update_status_record(c.state, v(1, 2, 0), v(1, 2, 0), v(1, 3, 0));
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.version, c.version);
    EXPECT_EQ(status.app_version, "1.2.0");
    EXPECT_EQ(status.ready, "1.3.0");  // whatever the phase
  }
  // Empty optionals are left out of the JSON altogether, not written as null.
  EXPECT_EQ(contracts::serialize_update_status(update_status_record(state::Current{}, v(0, 1, 12), v(0, 0, 0), {})),
            R"({"appVersion":"0.1.12","minimumVersion":"0.0.0","phase":"current"})");
}

class Status : public UpdateEnv {
 protected:
  // The running version goes into the app only; a service has its own, so callers must pass the
  // same one to both.
  contracts::UpdateStatus refresh(std::shared_ptr<const UpdateService> s, manifest::AppVersion running = v(1, 2, 0)) {
    return rt_.block_on(refresh_update_status(app(running), s));
  }
};

TEST_F(Status, TheStatusReadsTheStoreAndTheManifest) {
  min_version_ = "01.0.0";
  auto s = service(v(1, 2, 0));
  auto fresh = refresh(s);
  EXPECT_EQ(fresh.minimum_version, "1.0.0");  // parsed and written again
  EXPECT_EQ(fresh.phase, UpdatePhase::Current);
  EXPECT_EQ(fresh.ready, std::nullopt);

  const Release r = make_release("1.3.0");
  stage_release(r);
  // The service was made before the staging, so the store must be read anew at each refresh.
  EXPECT_EQ(refresh(s).ready, "1.3.0");
  EXPECT_EQ(refresh(service(v(1, 3, 0)), v(1, 3, 0)).ready, std::nullopt);  // the staged version runs
  EXPECT_EQ(refresh(nullptr).ready, std::nullopt);                           // updates off

  min_version_ = "1.2";
  // A minimum that does not parse is reported just like a missing one, as no minimum.
  EXPECT_EQ(refresh(s).minimum_version, std::nullopt);
  min_version_.reset();
  EXPECT_EQ(refresh(s).minimum_version, std::nullopt);
}

class Enforcement : public UpdateEnv {
 protected:
  // Blocks the calling thread until the run is over, so overlapping runs need a second thread. A
  // null service stands for updates being off.
  void enforce(std::shared_ptr<const UpdateService> s, manifest::AppVersion running = v(1, 0, 0)) {
    rt_.block_on(enforce_min_version(app(running), s));
  }
};

TEST_F(Enforcement, EachRunPublishesOnePath) {
  const Release low = make_release("1.1.0");
  const Release high = make_release("1.3.0");
  struct Case {
    const char* name;
    std::optional<std::string> min_version;
    std::function<void()> serve;
    bool with_service;
    std::vector<UpdateState> published;
    std::string line;
  };
  // The running version is 1.0.0, so minimums of 0.0.0 and 1.0.0 are met at once, without
  // Checking. An offer of 1.1.0 is newer than the running version but still below 1.2.0, so it is
  // not downloaded. The usable offer has to stay last, because the checks after the loop need its
  // Required state.
  const std::vector<Case> cases = {
      {"the installer manifest's 0.0.0", "0.0.0", [] {}, true, {state::Current{}}, ""},
      {"the running version itself", "1.0.0", [] {}, true, {state::Current{}}, ""},
      {"not a version", "1.2", [] {}, true, {}, "the manifest's minVersion is not a version; not enforced\n"},
      {"no manifest in force", std::nullopt, [] {}, true, {}, ""},
      {"the feed offers too old a version", "1.2.0", [&] { publish(low); }, true,
       {state::Checking{}, state::BelowMinimum{v(1, 1, 0)}}, ""},
      {"the feed offers nothing", "1.2.0", [&] { publish_nothing(); }, true,
       {state::Checking{}, state::Unavailable{}}, ""},
      {"the feed cannot be reached", "1.2.0",
       [&] { https_.route("/desktop/updates/stable/latest.json", ScriptedResponse::text(500, "")); }, true,
       {state::Checking{}, state::Failed{UpdateFailure::FeedUnreachable}}, "updater Check: HTTP status 500\n"},
      {"updates are off", "1.2.0", [] {}, false, {state::Checking{}, state::Unavailable{}}, ""},
      {"one patch above", "1.0.1", [&] { publish_nothing(); }, true, {state::Checking{}, state::Unavailable{}}, ""},
      {"a usable offer", "1.2.0", [&] { publish(high); }, true,
       {state::Checking{}, state::Downloading{v(1, 3, 0)}, state::Required{v(1, 3, 0)}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The observer and the manifest port take this same mutex during a run, so it must be
      // released before enforce is called, or the run would deadlock.
      std::lock_guard lock(mutex_);
      published_.clear();
      min_version_ = c.min_version;
    }
    c.serve();
    const std::uint64_t epoch = states_->epoch();
    // The capture covers the run alone and is taken before the expectations. Cases with an empty
    // line must write nothing at all.
    StderrCapture err;
    enforce(c.with_service ? service() : nullptr);
    EXPECT_EQ(err.take(), c.line);
    EXPECT_EQ(published(), c.published);
    // A run takes one epoch however many states it publishes: three for the usable offer, still
    // one step. A run that publishes nothing leaves the epoch alone.
    EXPECT_EQ(states_->epoch(), epoch + (c.published.empty() ? 0 : 1));
  }
  // The last run staged 1.3.0, and no new job may start now.
  EXPECT_EQ(read_file(pending_ / "version"), "1.3.0");
  EXPECT_TRUE(is_update_required(states_->snapshot()));
  queue::JobQueue jobs(rt_, update_start_gate(states_));
  // Subscribed before the enqueue, so that the refusal event cannot be missed.
  auto refused = jobs.subscribe();
  EXPECT_FALSE(jobs.enqueue_unless_update_required(jobs.next_ticket()));
  auto event = rt_.block_on(refused.recv());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, queue::QueueEventKind::Refused);
  EXPECT_EQ(rt_.block_on(refresh_update_status(app(), service())).phase, UpdatePhase::Required);
}

// Holds the first run in its download while a second one finishes, then lets the first go on. Its
// late Required must not overwrite the Current of the second run.
TEST_F(Enforcement, ALaterRunMakesTheEarlierRunsPublicationsVoid) {
  const Release high = make_release("1.3.0");
  // The package is answered only when the test lets it go.
  std::mutex gate;
  std::condition_variable released_cv;
  bool released = false;
  https_.route("/desktop/updates/stable/latest.json", ScriptedResponse::text(200, high.feed, "application/json"));
  fallback_ = [&](const test_support::RecordedRequest&) {
    std::unique_lock lock(gate);
    // The predicate covers both a spurious wakeup and a release that comes before the wait.
    released_cv.wait(lock, [&] { return released; });
    return ScriptedResponse::text(200, high.package, "application/zip");
  };
  // The feed's address for the package is not in the route table, so it reaches the fallback.
  min_version_ = "1.2.0";
  auto s = service();
  std::thread first([&] { enforce(s); });
  // Once Downloading is published, the first run has its epoch, so the second is sure to get a
  // later one.
  ASSERT_TRUE(test_support::eventually([&] {
    auto p = published();
    return !p.empty() && p.back() == UpdateState{state::Downloading{v(1, 3, 0)}};
  }));
  // A second run (a newer manifest whose minimum is met) starts while the first is downloading.
  min_version_ = "0.0.0";
  enforce(s);
  {
    std::lock_guard lock(gate);
    released = true;
  }
  released_cv.notify_all();
  // The fallback uses this test's locals by reference, so the first run must be over before they
  // go out of scope.
  first.join();
  // Required is missing here: the first run went on to stage its package, but its epoch was void
  // by then. Epochs guard the publications, not the store.
  EXPECT_EQ(published(), (std::vector<UpdateState>{state::Checking{}, state::Downloading{v(1, 3, 0)}, state::Current{}}));
  EXPECT_EQ(states_->snapshot(), UpdateState{state::Current{}});
  EXPECT_EQ(read_file(pending_ / "version"), "1.3.0");  // the first run's staging itself went through
}

TEST_F(Enforcement, TheWatcherEmitsAfterAcceptedChangesAndEndsWithTheChannel) {
  min_version_ = "1.2.0";
  publish_nothing();
  auto s = service();
  // The fixture holds on to states_ for the whole test, so only a channel of the test's own can be
  // closed to end the watcher.
  auto watched = std::make_shared<UpdateStateChannel>();
  UpdateApp watching = app();
  watching.states = watched;
  std::atomic<bool> ended{false};
  // Subscribed by the call, before the task runs.
  auto watcher = watch_update_status(watching, s);
  // The lambda captures nothing, because captures would live in a temporary that is gone before
  // the coroutine resumes. Parameters are kept in the coroutine's frame, and the flag they refer
  // to is a local of the test.
  rt_.spawn([](runtime::Task<void> w, std::atomic<bool>& done) -> runtime::Task<void> {
    co_await std::move(w);
    done = true;
  }(std::move(watcher), ended));
  const std::uint64_t e = watched->claim_epoch();
  watched->publish(e, state::Checking{});
  // Waiting here makes sure that the watcher has reacted to Checking before the next publications.
  ASSERT_TRUE(test_support::eventually([&] { return !emitted().empty(); }));
  EXPECT_FALSE(watched->publish(e - 1, state::Unavailable{}));  // a void publication wakes nobody
  watched->publish(e, state::Required{v(1, 3, 0)});
  // Looks at the last status instead of a count, so the number of emissions does not matter. One
  // copy serves both conditions.
  ASSERT_TRUE(test_support::eventually([&] {
    auto all = emitted();
    return !all.empty() && all.back().phase == UpdatePhase::Required;
  }));
  // Unavailable was published only under the void epoch, so its absence shows that it reached
  // nobody.
  for (const auto& status : emitted()) EXPECT_NE(status.phase, UpdatePhase::Unavailable);
  EXPECT_EQ(emitted().back().version, "1.3.0");
  // The test holds two references to the channel, and both must go before the watcher can see it
  // end.
  watching.states.reset();
  watched.reset();
  EXPECT_TRUE(test_support::eventually([&] { return ended.load(); }));
}

}  // namespace
}  // namespace qen::updates::testing
