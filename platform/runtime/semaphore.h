/*
 * Limits how many tasks hold a permit at once. The count sits in a state shared by the semaphore
 * and its permits, so a permit may outlive the semaphore. A returned unit wakes all waiters and
 * they try again, so there is no first-come order.
 */
#pragma once
// A counting semaphore for tasks. A permit gives its unit back when it is destroyed.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/notifier.h"
#include "platform/runtime/task.h"

namespace qen::runtime {

class Semaphore;

class SemaphorePermit {
 public:
  // The source is left without an owner, so its destructor gives nothing back.
  SemaphorePermit(SemaphorePermit&& o) noexcept : owner_(std::move(o.owner_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::move(o.owner_);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

 private:
  friend class Semaphore;
  struct State;
  explicit SemaphorePermit(std::shared_ptr<State> s) : owner_(std::move(s)) {}
  void release();
  std::shared_ptr<State> owner_;
};

struct SemaphorePermit::State {
  explicit State(std::size_t n) : available(n) {}
  std::mutex mutex;
  std::size_t available;
  Notifier notifier;
};

inline void SemaphorePermit::release() {
  if (!owner_) return;
  {
    // The unit is back before the notification, so a woken task can find it; with 0 free and two
    // tasks waiting, one takes it and the other waits again.
    std::lock_guard lock(owner_->mutex);
    ++owner_->available;
  }
  owner_->notifier.notify_all();
  owner_.reset();
}

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<SemaphorePermit::State>(permits)) {}

  std::optional<SemaphorePermit> try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->available == 0) return std::nullopt;
    --state_->available;
    return SemaphorePermit(state_);
  }

  Task<SemaphorePermit> acquire() {
    for (;;) {
      const auto seen = state_->notifier.epoch();
      if (auto p = try_acquire()) co_return std::move(*p);
      co_await state_->notifier.wait(seen);
    }
  }

  std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
  }

 private:
  std::shared_ptr<SemaphorePermit::State> state_;
};

}  // namespace qen::runtime
