// How a wake-up reaches a waiting task without outliving its runtime.
//
// Each wait is a `Waiter`: it holds the suspended task's completion handler (and with it the task's
// executor) for as long as the task waits. Whoever wakes the task (a notification from any thread, or the
// task's own cancellation) takes the handler out under the waiter's lock, posts it to the task's executor
// and destroys every copy it made, all before letting go of the lock. A waiter that holds a handler is
// also registered with the `WakeService` of the task's execution context; when that context ends, the
// service takes each registered waiter's lock in turn and destroys the handler. So a runtime that ends
// waits for a wake-up that is being handed over, and a wake-up that comes later finds nothing to hand
// over: the thread that notified never holds anything of the runtime once its lock is released.

#include "platform/runtime/notifier.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qen::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class WakeService;

struct Waiter {
  std::mutex mutex;
  bool woken = false;  // a wake-up came; a wait that starts afterwards completes at once
  // Posts the task's handler to the task's executor. Set while the task waits.
  std::move_only_function<void(error_code)> resume;
  WakeService* service = nullptr;  // where the waiter is registered while `resume` is set
};

// Per execution context: the waiters whose tasks are suspended on it.
class WakeService : public asio::execution_context::service {
 public:
  using key_type = WakeService;
  static inline asio::execution_context::id id;

  explicit WakeService(asio::execution_context& context) : asio::execution_context::service(context) {}

  // False once the context is ending.
  bool add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    waiting_.emplace(w.get(), w);
    return true;
  }
  void remove(const Waiter* w) {
    std::lock_guard lock(mutex_);
    waiting_.erase(w);
  }

 private:
  // The context ends: every task still waiting is destroyed here, on the thread ending it.
  void shutdown() override {
    std::unordered_map<const Waiter*, std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      waiting.swap(waiting_);
    }
    for (auto& [key, w] : waiting) {
      std::move_only_function<void(error_code)> dropped;
      {
        // Waits for a wake-up of this waiter that another thread is handing over right now.
        std::lock_guard lock(w->mutex);
        dropped = std::exchange(w->resume, nullptr);
        w->service = nullptr;
      }
      // Destroys the suspended task outside the lock: its destructors may notify other waiters.
      dropped = nullptr;
    }
  }

  std::mutex mutex_;
  bool ended_ = false;
  std::unordered_map<const Waiter*, std::shared_ptr<Waiter>> waiting_;
};

// Wakes the waiter's task with `ec`, if it is still waiting. Everything this makes of the task's handler
// and executor is gone before the lock is released.
void wake(Waiter& w, error_code ec) {
  std::lock_guard lock(w.mutex);
  if (w.woken) return;
  w.woken = true;
  if (!w.resume) return;  // not suspended yet (it completes at once) or its runtime has ended
  auto resume = std::exchange(w.resume, nullptr);
  resume(ec);
  resume = nullptr;
  w.service->remove(&w);
  w.service = nullptr;
}

// Runs on the task's executor: the wait is over.
template <class Handler>
struct Resume {
  Handler handler;
  error_code ec;
  void operator()() {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  }
};

struct CancelWait {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) wake(*w, asio::error::operation_aborted);
  }
};

struct InitiateWait {
  std::shared_ptr<Waiter> waiter;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto& service = asio::use_service<WakeService>(asio::query(executor, asio::execution::context));
    std::unique_lock lock(waiter->mutex);
    if (waiter->woken) {
      lock.unlock();
      asio::post(executor, Resume<H>{std::move(handler), {}});
      return;
    }
    if (!service.add(waiter)) {
      lock.unlock();
      asio::post(executor, Resume<H>{std::move(handler), asio::error::operation_aborted});
      return;
    }
    waiter->service = &service;
    waiter->resume = [h = std::move(handler), executor](error_code ec) mutable {
      asio::post(executor, Resume<H>{std::move(h), ec});
    };
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{waiter});
  }
};

}  // namespace

struct Notifier::Core {
  std::mutex mutex;
  std::uint64_t epoch = 0;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

Notifier::Notifier() : core_(std::make_shared<Core>()) {}
Notifier::~Notifier() = default;

std::uint64_t Notifier::epoch() const {
  std::lock_guard lock(core_->mutex);
  return core_->epoch;
}

void Notifier::notify_all() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(core_->mutex);
    ++core_->epoch;
    woken.swap(core_->waiters);
  }
  for (auto& w : woken) wake(*w, error_code{});
}

asio::awaitable<void> Notifier::wait(std::uint64_t seen) {
  auto core = core_;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(core->mutex);
    if (core->epoch != seen) co_return;
    core->waiters.push_back(waiter);
  }
  struct Unregister {
    std::shared_ptr<Core> core;
    std::shared_ptr<Waiter> waiter;
    ~Unregister() {
      std::lock_guard lock(core->mutex);
      std::erase(core->waiters, waiter);
    }
  } unregister{core, waiter};
  // Named before the co_await: platform/runtime/README.md, "A compiler trap".
  InitiateWait initiate{waiter};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiate),
                                                                                  asio::use_awaitable);
}

}  // namespace qen::runtime
