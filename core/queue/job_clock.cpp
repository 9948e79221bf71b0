/*
 * Keeps working time as a finished sum plus one open stretch, so a pause closes the stretch and
 * the last release opens a new one. Clock handles, pause guards and the waiting coroutine share
 * one state block, whose mutex covers every look at the state and every change after construction.
 * The coroutine alternates between a look under that mutex and a wait outside it.
 */
#include "core/queue/job_clock.h"

#include <stdexcept>

#include "platform/runtime/cancellation.h"

namespace qen::queue {

namespace {

class SteadyTimeSource final : public TimeSource {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  runtime::Task<void> sleep_for(duration d) const override { return runtime::sleep_for(d); }
};

// Working time is added exactly; a sum that does not fit is a fault of the clock, not a value.
JobClock::duration add_exact(JobClock::duration a, JobClock::duration b) {
  // The builtin reports overflow as a result, where a plain signed addition would be undefined
  // behaviour.
  JobClock::duration::rep sum;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) throw std::overflow_error("working time overflows");
  return JobClock::duration(sum);
}

JobClock::duration elapsed(TimeSource::time_point since, TimeSource::time_point now) {
  // A monotonic source never goes back; should one do so, no time has passed.
  return now > since ? now - since : JobClock::duration::zero();
}

}  // namespace

std::shared_ptr<const TimeSource> steady_time_source() {
  static const auto source = std::make_shared<const SteadyTimeSource>();
  return source;
}

JobClock::JobClock(std::shared_ptr<const TimeSource> time) : shared_(std::make_shared<Shared>()) {
  // A null source becomes the steady clock, so the other functions dereference `time` without a
  // check.
  shared_->time = time ? std::move(time) : steady_time_source();
  shared_->state.running_since = shared_->time->now();
}

JobClock new_job_clock(std::shared_ptr<const TimeSource> time) { return JobClock(std::move(time)); }

// The caller holds the mutex. With 30 s worked and a stretch begun at 100 s, a look at 112 s gives
// 42 s; while paused it stays 30 s.
JobClock::duration JobClock::working_time_locked(const State& s, TimeSource::time_point now) {
  if (!s.running_since) return s.worked;
  return add_exact(s.worked, elapsed(*s.running_since, now));
}

JobClock::duration JobClock::working_time() const {
  std::lock_guard lock(shared_->mutex);
  return working_time_locked(shared_->state, shared_->time->now());
}

bool JobClock::paused() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->state.running_since.has_value();
}

std::uint64_t JobClock::open_pauses() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.open_pauses;
}

ClockPause pause_job_clock(const JobClock& clock) {
  auto& shared = *clock.shared_;
  {
    std::lock_guard lock(shared.mutex);
    auto& s = shared.state;
    // Only the first of several nested pauses has a stretch to close; later ones just raise the
    // count.
    if (s.running_since) {
      // The sum comes before any change, so if it throws, the clock still runs and no pause is
      // counted.
      s.worked = add_exact(s.worked, elapsed(*s.running_since, shared.time->now()));
      s.running_since.reset();
    }
    ++s.open_pauses;
  }
  return ClockPause(clock.shared_);
}

void ClockPause::release() noexcept {
  // Emptying the member first makes a second release, such as the destructor's after an explicit
  // one, do nothing.
  auto shared = std::move(shared_);
  if (!shared) return;
  bool resumed = false;
  {
    std::lock_guard lock(shared->mutex);
    auto& s = shared->state;
    // With two pauses open, the first release goes from 2 to 1 and the clock stays stopped; the
    // second reaches 0 and starts a stretch.
    if (s.open_pauses > 0 && --s.open_pauses == 0) {
      s.running_since = shared->time->now();
      resumed = true;
    }
  }
  if (resumed) shared->resumed.notify_all();
}

runtime::Task<void> run_job_clock(JobClock::duration limit, JobClock clock) {
  auto shared = clock.shared_;
  for (;;) {
    // The epoch is read before the state, so a release between the look and the wait still wakes us.
    const auto seen = shared->resumed.epoch();
    JobClock::duration worked;
    bool paused;
    {
      // The lock ends with this block, because a coroutine must not suspend while holding a mutex.
      std::lock_guard lock(shared->mutex);
      worked = JobClock::working_time_locked(shared->state, shared->time->now());
      paused = !shared->state.running_since.has_value();
    }
    if (worked >= limit) co_return;
    if (paused) {
      co_await shared->resumed.wait(seen);
    } else {
      // With a limit of 120 s and 50 s worked this sleeps 70 s. If 20 s of that were paused, the
      // next look finds 100 s and sleeps 20 s more.
      co_await shared->time->sleep_for(limit - worked);
    }
  }
}

}  // namespace qen::queue
