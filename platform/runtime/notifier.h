#pragma once
// A wake-all condition for coroutines, safe to notify from any thread.
//
// Waiting follows the epoch pattern that loses no wake-up: read `epoch()`, check the condition under the
// owner's own lock, then `co_await wait(seen)`, which returns at once if a notification came in between.
//
// A notification from another thread (the blocking pool, the curl thread, the spawner thread, a test's
// thread) never touches a runtime that has ended: the wake-up is handed to the waiting task's executor
// while the runtime is known to be alive, and the notifying thread keeps no copy of that executor
// afterwards. A task still waiting when its runtime ends is destroyed with the runtime.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace qen::runtime {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::uint64_t epoch() const;
  void notify_all();
  // Returns once the epoch differs from `seen`. A cancelled caller resumes with `operation_aborted` (thrown
  // as a `boost::system::system_error`), and so does every wait built on this one: channels, tokens,
  // `run_blocking`. A wait whose runtime is ending gets the same.
  boost::asio::awaitable<void> wait(std::uint64_t seen);

 private:
  struct Core;
  // Shared with the waiting tasks, so that a task destroyed after the notifier can still sign off.
  std::shared_ptr<Core> core_;
};

}  // namespace qen::runtime
