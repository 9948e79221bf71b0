#pragma once
// The working-time clock of one job: the time the job has spent working since it started, not counting
// the time it waited for the user (a report choice, a consent question). Every such wait holds a
// `ClockPause`; pauses nest, and only the release of the last open one lets the clock run again.
//
// The clock reads a `TimeSource`, so tests can run it in virtual time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/notifier.h"
#include "platform/runtime/task.h"

namespace qen::queue {

// Monotonic time and sleeping, as the job clocks see them.
class TimeSource {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~TimeSource() = default;
  virtual time_point now() const = 0;
  // Completes once `d` has passed on this source. Cancelled at its wait like any other operation.
  virtual runtime::Task<void> sleep_for(duration d) const = 0;
};

// `std::chrono::steady_clock` and the runtime's timers.
std::shared_ptr<const TimeSource> steady_time_source();

// How long a job works before it counts as slow.
inline constexpr std::chrono::seconds kSlowAfter{120};

class ClockPause;

// A shared handle: copies refer to the same clock.
class JobClock {
 public:
  using duration = TimeSource::duration;

  // A running clock: started now, nothing accumulated, no pause open.
  explicit JobClock(std::shared_ptr<const TimeSource> time = steady_time_source());

  // The working time so far: what finished stretches accumulated plus, while the clock runs, the time
  // since the current stretch began.
  duration working_time() const;
  bool paused() const;
  std::uint64_t open_pauses() const;

  const TimeSource& time_source() const { return *shared_->time; }

 private:
  friend class ClockPause;
  friend ClockPause pause_job_clock(const JobClock& clock);
  friend runtime::Task<void> run_job_clock(duration limit, JobClock clock);

  struct State {
    std::optional<TimeSource::time_point> running_since;  // absent while a pause is open
    std::uint64_t open_pauses = 0;
    duration worked{};
  };
  struct Shared {
    std::shared_ptr<const TimeSource> time;
    std::mutex mutex;  // guards `state`; never held together with the job queue's lock
    State state;
    runtime::Notifier resumed;  // woken when the last open pause is released
  };
  static duration working_time_locked(const State& s, TimeSource::time_point now);

  std::shared_ptr<Shared> shared_;
};

JobClock new_job_clock(std::shared_ptr<const TimeSource> time = steady_time_source());

// The guard of one user wait. Move-only; releasing it (destruction or `release`) closes the wait.
class ClockPause {
 public:
  ClockPause(ClockPause&& o) noexcept : shared_(std::move(o.shared_)) {}
  ClockPause& operator=(ClockPause&& o) noexcept {
    if (this != &o) {
      release();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  ~ClockPause() { release(); }

  void release() noexcept;

 private:
  friend ClockPause pause_job_clock(const JobClock& clock);
  explicit ClockPause(std::shared_ptr<JobClock::Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<JobClock::Shared> shared_;
};

// Opens a user wait: a running clock adds its current stretch to the working time and stops.
[[nodiscard]] ClockPause pause_job_clock(const JobClock& clock);

// Completes once the clock's working time has reached `limit`. While a pause is open it waits to be
// woken by the release of the last pause; otherwise it sleeps for the time that is still missing and looks
// again (a pause opened during that sleep does not shorten it, the next look finds the clock paused).
runtime::Task<void> run_job_clock(JobClock::duration limit, JobClock clock);

}  // namespace qen::queue
