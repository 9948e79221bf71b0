#pragma once
// Cancellation tokens and races against them.
//
// A token is cancelled once and stays cancelled; any number of tasks may wait for it or race against it.
// `race_cancel` looks at the token before it starts the operation, so an already-cancelled token wins even
// against an operation that would complete at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/runtime/notifier.h"
#include "platform/runtime/task.h"

namespace qen::runtime {

struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

// How blocking work raced against a token (`run_blocking(token, f)`, runtime.h) ended without its result.
enum class BlockingStop : std::uint8_t {
  Cancelled,  // the token was cancelled before the work began, while it ran, or by the time it ended
  Failed,     // the work threw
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
// What an operation ended with: its value, or the exception it threw, which is rethrown once the race is
// decided (Asio's `||` waits for the first branch that completes without an exception, so an operation
// that throws must not look unfinished).
template <class T>
struct Outcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
};

template <class T>
Task<void> capture_into(Task<T> op, Outcome<T>& out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value = true;
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
}

// Runs both on the calling task's strand until one ends; the other is cancelled at its current wait and
// has unwound when this returns. True when `op` ended first. `op` must not throw. (Kept out of line so
// that Asio's awaitable operators stay out of this widely included header.)
Task<bool> race_first(Task<void> op, Task<void> other);

template <class T, class E>
Task<std::expected<T, E>> race_against(Task<T> op, Task<void> other) {
  Outcome<T> out;
  auto captured = capture_into(std::move(op), out);
  auto racing = race_first(std::move(captured), std::move(other));
  if (!co_await std::move(racing)) co_return std::unexpected(E{});
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, E>{};
  } else {
    co_return std::move(*out.value);
  }
}
}  // namespace detail

// Runs `op` unless and until `token` is cancelled. The token is polled first. An exception of `op`
// reaches the caller. When the token wins, `op` is cancelled at its current wait and unwinds before this
// returns.
template <class T>
Task<std::expected<T, Cancelled>> race_cancel(CancellationToken token, Task<T> op) {
  if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
  auto racing = detail::race_against<T, Cancelled>(std::move(op), token.cancelled());
  co_return co_await std::move(racing);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d);

// For a task that catches the failures of its waits to turn them into values: the exception it caught may
// be its own cancellation (a cancelled wait ends with `operation_aborted`) or a failure of the work, and a
// wrapper in between may have replaced the one by the other. This asks the task's cancellation state
// instead of the exception: a cancelled task unwinds with `operation_aborted`, the code every caller
// treats as cancellation; otherwise it returns at once.
Task<void> unwind_if_cancelled();

// Runs `op` for at most `limit`.
template <class T>
Task<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> op) {
  auto racing = detail::race_against<T, TimedOut>(std::move(op), sleep_for(limit));
  co_return co_await std::move(racing);
}

}  // namespace qen::runtime
