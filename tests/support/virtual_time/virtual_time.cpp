/*
 * Keeps a mutex-guarded clock that moves only through `advance`, and lets coroutines sleep on it.
 * A sleeper records its deadline in a shared multiset, signals the condition variable that test
 * threads wait on, then waits on the notifier and checks the clock again after each move.
 */
#include "tests/support/virtual_time/virtual_time.h"

namespace qen::testing {

VirtualTime::VirtualTime()
    : origin_(time_point(std::chrono::hours(1000))), state_(std::make_shared<State>()) {
  state_->now = origin_;
}

VirtualTime::time_point VirtualTime::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

// The deadline is fixed at the call, not at the first await. The coroutine shares ownership of the
// state, so it can outlive this object.
runtime::Task<void> VirtualTime::sleep_for(duration d) const {
  time_point deadline;
  {
    std::lock_guard lock(state_->mutex);
    deadline = state_->now + d;
  }
  return sleep_until(state_, deadline);
}

runtime::Task<void> VirtualTime::sleep_until(std::shared_ptr<State> state, time_point deadline) {
  std::multiset<time_point>::iterator entry;
  {
    std::lock_guard lock(state->mutex);
    if (state->now >= deadline) co_return;
    entry = state->deadlines.insert(deadline);
  }
  state->sleepers_changed.notify_all();
  // Erasing by iterator removes just this sleeper's entry when several share a deadline. As a
  // destructor it also runs when the coroutine is destroyed while waiting.
  struct Unregister {
    State& s;
    std::multiset<time_point>::iterator entry;
    ~Unregister() {
      {
        std::lock_guard lock(s.mutex);
        s.deadlines.erase(entry);
      }
      s.sleepers_changed.notify_all();
    }
  } unregister{*state, entry};
  for (;;) {
    // Read before the clock is checked, so an `advance` between the check and the wait is not
    // missed.
    const auto seen = state->moved.epoch();
    {
      std::lock_guard lock(state->mutex);
      if (state->now >= deadline) co_return;
    }
    co_await state->moved.wait(seen);
  }
}

void VirtualTime::advance(duration d) {
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
  }
  state_->moved.notify_all();
}

bool VirtualTime::wait_for_sleeper_at(duration at, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->sleepers_changed.wait_for(lock, real_limit,
                                           [&] { return state_->deadlines.contains(origin_ + at); });
}

std::size_t VirtualTime::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->deadlines.size();
}

}  // namespace qen::testing
