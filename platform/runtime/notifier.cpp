#include "platform/runtime/notifier.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qen::runtime {

namespace asio = boost::asio;

// One waiting coroutine. The channel holds one buffered wake-up, so a notification that arrives before the
// receive starts is not lost.
struct Notifier::Waiter {
  explicit Waiter(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Notifier::Notifier() = default;
Notifier::~Notifier() = default;

std::uint64_t Notifier::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void Notifier::notify_all() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    ++epoch_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w->channel.try_send(boost::system::error_code{});
}

asio::awaitable<void> Notifier::wait(std::uint64_t seen) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (epoch_ != seen) co_return;
    waiters_.push_back(waiter);
  }
  struct Unregister {
    Notifier* self;
    std::shared_ptr<Waiter>* waiter;
    ~Unregister() {
      std::lock_guard lock(self->mutex_);
      std::erase(self->waiters_, *waiter);
    }
  } unregister{this, &waiter};
  co_await waiter->channel.async_receive(asio::use_awaitable);
}

}  // namespace qen::runtime
