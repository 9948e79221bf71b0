/*
 * Settles what happens to a staged update and installs it where the decision allows.
 * decide_staged_update waits a limited time for the gate and then runs install_staged_update,
 * which compares the staged version with the feed, looks at the attempt count and the gate, and
 * passes the package to install_pending_update. The order matters: an attempt is recorded after
 * the gate has agreed and before the install begins. The outcome then selects a relaunch, a
 * diagnostic line or silence.
 */
#include "updates/decision.h"

#include <exception>

#include "platform/runtime/runtime.h"
#include "updates/pending_task.h"

namespace qen::updates {

// One overload per alternative: a new outcome does not compile until it is given a name here.
std::string_view variant_name(const PendingOutcome& outcome) {
  struct Name {
    std::string_view operator()(const outcome::NothingPending&) const { return "NothingPending"; }
    std::string_view operator()(const outcome::Installed&) const { return "Installed"; }
    std::string_view operator()(const outcome::Superseded&) const { return "Superseded"; }
    std::string_view operator()(const outcome::Withdrawn&) const { return "Withdrawn"; }
    std::string_view operator()(const outcome::Abandoned&) const { return "Abandoned"; }
    std::string_view operator()(const outcome::Deferred&) const { return "Deferred"; }
  };
  return std::visit(Name{}, outcome);
}

runtime::Task<std::expected<void, UpdateError>> install_pending_update(std::shared_ptr<const UpdateService> service,
                                                                       StagedUpdate staged,
                                                                       std::shared_ptr<const UpdateOffer> offer) {
  // The work owns copies of everything it reads, so that it does not depend on the caller's objects.
  auto install = [layout = service->layout(), package = staged.package, version = staged.version,
                  release = offer->update] {
    (void)release;
    return install_package(layout, package, version);
  };
  // Starts as a failure, so that an exception with an empty what() is still not taken for a
  // finished install.
  std::expected<void, UpdaterError> installed = std::unexpected(UpdaterError{});
  std::string lost;
  try {
    installed = co_await runtime::run_blocking(std::move(install));
  } catch (const std::exception& e) {
    lost = e.what();
  } catch (...) {
    lost = "unknown failure";
  }
  co_await runtime::unwind_if_cancelled();
  if (!lost.empty()) {
    write_diagnostic("update install task stopped: " + lost);
    co_return std::unexpected(UpdateError::install_failed());
  }
  if (!installed) {
    write_updater_diagnostic(UpdaterStep::Install, installed.error());
    co_return std::unexpected(map_updater_error(UpdaterStep::Install, installed.error()));
  }
  co_return std::expected<void, UpdateError>{};
}

runtime::Task<std::expected<PendingOutcome, UpdateError>> install_staged_update(
    std::shared_ptr<const UpdateService> service, std::function<bool()> gate) {
  // Downloads take the same lock, so they cannot replace the staged package between loading and
  // installing. It is released when the coroutine ends.
  runtime::SemaphorePermit lock = co_await service->download_lock().acquire();

  auto loaded = co_await pending_load(service);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return outcome::NothingPending{};
  StagedUpdate staged = std::move(**loaded);

  auto offered = co_await validate_update_offer(service);
  if (!offered) co_return std::unexpected(offered.error());
  if (!*offered || (**offered)->version != staged.version) {
    // With 1.2.0 staged, a feed offering 1.3.0 gives Superseded; 1.1.0 or no offer gives
    // Withdrawn. The staged package is cleared in both cases.
    const bool newer = *offered && (**offered)->version > staged.version;
    auto cleared = co_await pending_clear(service);
    if (!cleared) co_return std::unexpected(cleared.error());
    if (newer) co_return outcome::Superseded{};
    co_return outcome::Withdrawn{};
  }
  std::shared_ptr<const UpdateOffer> offer = std::move(**offered);

  auto attempts = co_await pending_read_attempts(service);
  if (!attempts) co_return std::unexpected(attempts.error());
  // Counts of 0, 1 and 2 go on towards an install; at 3 the version is given up, even if the gate
  // is closed.
  if (*attempts > 2) {
    auto abandoned = co_await pending_abandon(service, staged.version);
    if (!abandoned) co_return std::unexpected(abandoned.error());
    co_return outcome::Abandoned{};
  }
  // A deferral comes before the count, so a closed gate uses up no attempt.
  if (gate && !gate()) co_return outcome::Deferred{};

  // Counted before the install starts, so that an install that ends the process still counts.
  auto counted = co_await pending_record_attempt(service);
  if (!counted) co_return std::unexpected(counted.error());
  const manifest::AppVersion version = staged.version;
  auto installed = co_await install_pending_update(service, std::move(staged), std::move(offer));
  if (!installed) co_return std::unexpected(installed.error());
  co_return outcome::Installed{version};
}

runtime::Task<bool> wait_for_gate(std::function<bool()> gate, std::chrono::steady_clock::duration bound,
                                  std::chrono::steady_clock::duration poll) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (gate()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return false;
    // The last sleep is cut to the time left: a bound of 10 s with a poll of 3 s looks at about 0,
    // 3, 6, 9 and 10 s.
    co_await runtime::sleep_for(std::min(poll, until - now));
  }
}

void relaunch_after_update(const UpdateApp& app, const manifest::AppVersion& installed) {
  write_diagnostic("installed update " + installed.text() + "; relaunching");
  if (app.ports.relaunch_after_update) app.ports.relaunch_after_update(installed);
}

runtime::Task<std::expected<PendingOutcome, UpdateError>> decide_staged_update(
    UpdateApp app, std::shared_ptr<const UpdateService> service) {
  std::function<bool()> gate = app.ports.install_gate_open;
  // A missing port counts as a closed gate. Passed on empty, it would mean no gate at all and the
  // install would go ahead.
  if (!gate) gate = [] { return false; };
  // The page says it is ready only after the window is up; wait for that (bounded) when something is
  // staged, so that a staged update is not deferred at nearly every start.
  if (co_await pending_read_version(service)) {
    // The result is not needed: install_staged_update asks the gate again, and after a timeout it
    // can still clear or abandon the staged version.
    co_await wait_for_gate(gate, service->limits().gate_wait, service->limits().gate_poll);
  }
  auto decided = co_await install_staged_update(service, gate);
  if (!decided) {
    write_diagnostic("pending update not installed: " + decided.error().text());
  } else if (const auto* installed = std::get_if<outcome::Installed>(&*decided)) {
    relaunch_after_update(app, installed->version);
  } else if (!std::holds_alternative<outcome::NothingPending>(*decided)) {
    write_diagnostic("pending update not installed: " + std::string(variant_name(*decided)));
  }
  co_return decided;
}

}  // namespace qen::updates
