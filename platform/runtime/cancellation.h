#pragma once
// Cancellation tokens and races against them.
//
// A token is cancelled once and stays cancelled; any number of tasks may wait for it or race against it.
// `race_cancel` looks at the token before it starts the operation, so an already-cancelled token wins even
// against an operation that would complete at once.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "platform/runtime/notifier.h"
#include "platform/runtime/task.h"

namespace qen::runtime {

struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const {
    if (!state_->cancelled.exchange(true)) state_->notifier.notify_all();
  }
  bool is_cancelled() const { return state_->cancelled.load(); }

  // Completes once the token is cancelled.
  Task<void> cancelled() const {
    auto s = state_;
    for (;;) {
      const auto seen = s->notifier.epoch();
      if (s->cancelled.load()) co_return;
      co_await s->notifier.wait(seen);
    }
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    Notifier notifier;
  };
  std::shared_ptr<State> state_;
};

namespace detail {
// What an operation ended with. Asio's `||` waits for the first branch that completes without an
// exception, so an operation that throws must not look unfinished: its exception is carried as a value
// and rethrown once the race is decided. (The optional also gives Asio the default-constructible result
// it needs.)
template <class T>
struct Outcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
};

template <class T>
Task<Outcome<T>> capture(Task<T> op) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

template <class T, class Other>
auto race_first(Task<T> op, Task<Other> other) {
  using namespace boost::asio::experimental::awaitable_operators;
  return capture(std::move(op)) || std::move(other);
}

template <class T, class E, class R>
std::expected<T, E> first_or(R&& r) {
  if (r.index() == 1) return std::unexpected(E{});
  auto& out = std::get<0>(r);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*out.value);
  }
}
}  // namespace detail

// Runs `op` unless and until `token` is cancelled. The token is polled first. An exception of `op`
// reaches the caller. When the token wins, `op`
// is cancelled at its current wait and unwinds before this returns.
template <class T>
Task<std::expected<T, Cancelled>> race_cancel(CancellationToken token, Task<T> op) {
  if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
  auto r = co_await detail::race_first(std::move(op), token.cancelled());
  co_return detail::first_or<T, Cancelled>(std::move(r));
}

Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `op` for at most `limit`.
template <class T>
Task<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> op) {
  auto r = co_await detail::race_first(std::move(op), sleep_for(limit));
  co_return detail::first_or<T, TimedOut>(std::move(r));
}

}  // namespace qen::runtime
