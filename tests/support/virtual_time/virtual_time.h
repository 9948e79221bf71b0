#pragma once
// A `TimeSource` in virtual time: `now()` moves only when the test calls `advance`, and a sleeper wakes
// once the time has reached its deadline. A test can wait until some task sleeps until a given instant,
// which tells it that the task has looked at the clock and found nothing to do before then.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "core/queue/job_clock.h"
#include "platform/runtime/notifier.h"

namespace qen::testing {

class VirtualTime final : public queue::TimeSource {
 public:
  VirtualTime();

  time_point now() const override;
  runtime::Task<void> sleep_for(duration d) const override;

  // The instant the source started at.
  time_point origin() const { return origin_; }
  // The time since `origin()`.
  duration elapsed() const { return now() - origin_; }

  // Moves the time forward and wakes every sleeper whose deadline it reaches.
  void advance(duration d);
  // Blocks the calling thread until a sleeper waits for exactly `origin() + at`, or until `real_limit`
  // of real time has passed (false then: the awaited sleep never came).
  bool wait_for_sleeper_at(duration at,
                           std::chrono::milliseconds real_limit = std::chrono::seconds(20)) const;
  // How many tasks sleep now.
  std::size_t sleepers() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable sleepers_changed;
    time_point now;
    std::multiset<time_point> deadlines;
    runtime::Notifier moved;
  };
  static runtime::Task<void> sleep_until(std::shared_ptr<State> state, time_point deadline);

  time_point origin_;
  std::shared_ptr<State> state_;
};

}  // namespace qen::testing
