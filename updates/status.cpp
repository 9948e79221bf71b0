/*
 * Turns the update state into what the page and the job queue see, and runs the work behind it.
 * enforce_min_version publishes states through the channel; the watcher wakes on a change and
 * emits a record that refresh_update_status builds from the staged version, the manifest and a
 * snapshot of the state. The start-up step and the install command also emit directly, because
 * staged files can change without a new state. The start gate takes its own snapshot whenever the
 * queue asks.
 */
#include "updates/status.h"

#include "updates/check.h"
#include "updates/decision.h"
#include "updates/download.h"
#include "updates/pending_task.h"

namespace qen::updates {

namespace {

// Absent text and text that is not a version give the same nothing, so a malformed minVersion
// still yields a status, just without a minimum. enforce_min_version parses the text itself
// because it reports the malformed case.
std::optional<manifest::AppVersion> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = manifest::app_version_from_str(*text);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> min_version_text(const UpdateApp& app) {
  // Calling an empty std::function throws std::bad_function_call, so an unset port counts as no
  // minimum.
  if (!app.ports.manifest_min_version) return std::nullopt;
  return app.ports.manifest_min_version();
}

}  // namespace

std::optional<std::string> manifest_min_version(const manifest::PublishedManifest& published) {
  auto in_force = published.current();
  if (!in_force) return std::nullopt;
  return in_force->manifest.manifest.min_version.str();
}

runtime::Task<void> enforce_min_version(UpdateApp app, std::shared_ptr<const UpdateService> service) {
  const std::optional<std::string> text = min_version_text(app);
  if (!text) co_return;
  auto minimum = manifest::app_version_from_str(*text);
  if (!minimum) {
    write_diagnostic("the manifest's minVersion is not a version; not enforced");
    co_return;
  }
  // The reference stays valid across the awaits below, since the coroutine frame holds app by
  // value and app shares ownership of the channel.
  UpdateStateChannel& states = *app.states;
  // Claimed only once the minimum has parsed, so a run without a usable minimum does not void what
  // an earlier run is still publishing.
  const std::uint64_t epoch = states.claim_epoch();
  // With a minimum of 2.0.0, a running 2.0.0 or 2.1.0 is Current, while 1.9.0 goes on to the feed
  // check.
  if (app.running_version >= *minimum) {
    states.publish(epoch, state::Current{});
    co_return;
  }
  states.publish(epoch, state::Checking{});
  if (!service) {
    states.publish(epoch, state::Unavailable{});
    co_return;
  }
  const UpdateCheck checked = co_await check_update_feed(service);
  if (const auto* failed = std::get_if<check::Failed>(&checked)) {
    states.publish(epoch, state::Failed{failed->failure});
    co_return;
  }
  if (std::holds_alternative<check::NoOffer>(checked)) {
    states.publish(epoch, state::Unavailable{});
    co_return;
  }
  // Failed and NoOffer have returned by now, so the offer is read directly; std::get throws if the
  // variant holds anything else.
  const manifest::AppVersion offered = std::get<check::Offer>(checked).version;
  // Installing such an offer would still leave the program below the minimum, so it is not
  // downloaded. With a minimum of 2.0.0, an offer of 1.9.5 ends as BelowMinimum and 2.0.0 is
  // downloaded.
  if (offered < *minimum) {
    states.publish(epoch, state::BelowMinimum{offered});
    co_return;
  }
  states.publish(epoch, state::Downloading{offered});
  auto staged = co_await download_and_stage_update(service, offered);
  if (staged) {
    states.publish(epoch, state::Required{*staged});
  } else {
    states.publish(epoch, state::Failed{staged.error()});
  }
}

contracts::UpdateStatus update_status_record(const UpdateState& s, const manifest::AppVersion& running,
                                             std::optional<manifest::AppVersion> minimum,
                                             std::optional<manifest::AppVersion> staged) {
  contracts::UpdateStatus status;
  status.app_version = running.text();
  if (minimum) status.minimum_version = minimum->text();
  if (staged) status.ready = staged->text();
  // std::visit needs a matching overload for each alternative, so a state added without one here
  // does not compile.
  struct Phase {
    contracts::UpdateStatus& out;
    void operator()(const state::Current&) const { out.phase = contracts::UpdatePhase::Current; }
    void operator()(const state::Checking&) const { out.phase = contracts::UpdatePhase::Checking; }
    void operator()(const state::Downloading& d) const {
      out.phase = contracts::UpdatePhase::Downloading;
      out.version = d.version.text();
    }
    void operator()(const state::Required& r) const {
      out.phase = contracts::UpdatePhase::Required;
      out.version = r.version.text();
    }
    // These last three states share one phase and set no version, so the page cannot tell them
    // apart: neither the failure nor the version that was too low reaches the record.
    void operator()(const state::Failed&) const { out.phase = contracts::UpdatePhase::Unavailable; }
    void operator()(const state::BelowMinimum&) const { out.phase = contracts::UpdatePhase::Unavailable; }
    void operator()(const state::Unavailable&) const { out.phase = contracts::UpdatePhase::Unavailable; }
  };
  std::visit(Phase{status}, s);
  return status;
}

runtime::Task<contracts::UpdateStatus> refresh_update_status(UpdateApp app,
                                                             std::shared_ptr<const UpdateService> service) {
  std::optional<manifest::AppVersion> staged;
  if (service) staged = co_await pending_read_version(service);
  const std::optional<manifest::AppVersion> minimum = parsed(min_version_text(app));
  // The snapshot is taken after the wait for the file read, so a state published during that wait
  // is already in the record.
  co_return update_status_record(app.states->snapshot(), app.running_version, minimum, staged);
}

runtime::Task<void> emit_update_status(UpdateApp app, std::shared_ptr<const UpdateService> service) {
  const contracts::UpdateStatus status = co_await refresh_update_status(app, service);
  if (app.ports.emit_update_status_changed) app.ports.emit_update_status_changed(status);
}

namespace {
runtime::Task<void> watch_loop(runtime::WatchReceiver<UpdateState> receiver, std::weak_ptr<UpdateStateChannel> channel,
                               UpdateApp app, std::shared_ptr<const UpdateService> service) {
  for (;;) {
    auto changed = co_await receiver.changed();
    if (!changed) co_return;
    // The stored app carries no channel. Each round fills in a strong reference for one emit, and
    // between emits the loop keeps only the weak pointer.
    UpdateApp current = app;
    current.states = channel.lock();
    if (!current.states) co_return;
    co_await emit_update_status(std::move(current), service);
  }
}
}  // namespace

// Must stay an ordinary function that returns the loop's task; as a coroutine, its body might not
// run until the task is started.
runtime::Task<void> watch_update_status(UpdateApp app, std::shared_ptr<const UpdateService> service) {
  // Subscribed now, when the shell calls this, not when the task first runs: a state published between
  // the call and the task's start is not missed.
  auto receiver = app.states->subscribe();
  // The watcher must not keep the channel alive: it ends when the application state lets the channel go.
  std::weak_ptr<UpdateStateChannel> channel = app.states;
  // Otherwise the app moved into the loop would own the channel for as long as the loop runs. The
  // pointer is null from here on, so the subscription and the weak copy have to come first.
  app.states.reset();
  return watch_loop(std::move(receiver), std::move(channel), std::move(app), std::move(service));
}

runtime::Task<void> check_and_stage(UpdateApp app, std::shared_ptr<const UpdateService> service) {
  if (!service) co_return;
  const UpdateCheck checked = co_await check_update_feed(service);
  if (const auto* failed = std::get_if<check::Failed>(&checked)) {
    write_diagnostic("update check failed: " + std::string(to_string(failed->failure)));
  } else if (const auto* offer = std::get_if<check::Offer>(&checked)) {
    auto staged = co_await download_and_stage_update(service, offer->version);
    if (!staged) write_diagnostic("update download failed: " + std::string(to_string(staged.error())));
  }
  // Neither the check nor the download is given the state channel, so this step does not rely on
  // the watcher: a newly staged version reaches the page through this emit. It also runs after a
  // failure or when there is no offer.
  co_await emit_update_status(app, service);
}

runtime::Task<contracts::InstallOutcome> install_update_command(UpdateApp app,
                                                                 std::shared_ptr<const UpdateService> service) {
  if (!service) co_return contracts::InstallOutcome::NotReady;
  std::function<bool()> no_gate;
  auto decided = co_await install_staged_update(service, no_gate);
  // Stays NotReady when the decision succeeds without installing. Errors replace it below: Offline
  // for an unreachable feed, Failed for the other kinds.
  contracts::InstallOutcome answer = contracts::InstallOutcome::NotReady;
  if (!decided) {
    write_diagnostic("update not installed: " + decided.error().text());
    answer = decided.error().kind() == UpdateError::Kind::FeedUnreachable ? contracts::InstallOutcome::Offline
                                                                          : contracts::InstallOutcome::Failed;
  } else if (const auto* installed = std::get_if<outcome::Installed>(&*decided)) {
    relaunch_after_update(app, installed->version);
    // Only a relaunch port that returns (tests) comes back here; the page then learns the new state.
    co_await emit_update_status(app, service);
    co_return contracts::InstallOutcome::NotReady;
  } else {
    write_diagnostic("update not installed: " + std::string(variant_name(*decided)));
  }
  // A failed install can leave the staged files removed, so the minimum is enforced again, which
  // may download the update anew, before the page is told. The answer is already settled and does
  // not depend on this.
  co_await enforce_min_version(app, service);
  co_await emit_update_status(app, service);
  co_return answer;
}

}  // namespace qen::updates

#include "core/queue/job_queue.h"

namespace qen::updates {

namespace {
// Reads the channel at each call instead of keeping an answer, so the gate follows later states.
// It owns the channel, which means the watcher's weak pointer can still be locked for as long as
// the gate exists.
class UpdateRequiredGate final : public queue::StartGate {
 public:
  explicit UpdateRequiredGate(std::shared_ptr<const UpdateStateChannel> states) : states_(std::move(states)) {}
  bool update_required() const override { return is_update_required(states_->snapshot()); }

 private:
  std::shared_ptr<const UpdateStateChannel> states_;
};
}  // namespace

std::shared_ptr<const queue::StartGate> update_start_gate(std::shared_ptr<const UpdateStateChannel> states) {
  return std::make_shared<UpdateRequiredGate>(std::move(states));
}

}  // namespace qen::updates
