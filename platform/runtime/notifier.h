#pragma once
// A wake-all condition for coroutines, safe to notify from any thread.
//
// Waiting follows the epoch pattern that loses no wake-up: read `epoch()`, check the condition under the
// owner's own lock, then `co_await wait(seen)`, which returns at once if a notification came in between.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qen::runtime {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::uint64_t epoch() const;
  void notify_all();
  // Returns once the epoch differs from `seen`. A cancelled caller resumes with `operation_aborted`.
  boost::asio::awaitable<void> wait(std::uint64_t seen);

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qen::runtime
