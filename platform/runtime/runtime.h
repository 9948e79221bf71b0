#pragma once
// The asynchronous runtime: worker threads running C++20 coroutines over Boost.Asio, and the blocking pool
// on which all synchronous file work runs.
//
// Every task is spawned on a strand of its own, so one task never runs on two threads at once while
// different tasks run in parallel. Code inside a task may rely on that (the awaitable operators `||` and
// `&&` run their branches on the task's strand).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/channels.h"
#include "platform/runtime/task.h"

namespace qen::runtime {

// True on a worker thread of any `Runtime`. Synchronous file work must not run where this is true.
bool on_executor_thread();

// The process-wide pool for blocking work (file I/O, hashing, archive work, name lookups).
asio::thread_pool& blocking_pool();

class Runtime {
 public:
  // `workers` == 0 picks the number of hardware threads (at least 2).
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  // A fresh strand of this runtime: the executor a new task should run on.
  Executor make_strand();

  // Starts `task` on a fresh strand. An exception escaping it is written to standard error.
  void spawn(Task<void> task);

  // Runs `task` on a fresh strand and waits for its result on the calling thread, which must not be a
  // worker thread of this runtime. Exceptions are rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(make_strand(), std::move(task), asio::use_future).get();
    } else {
      auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
      return std::move(*asio::co_spawn(make_strand(), wrapped(std::move(task)), asio::use_future).get());
    }
  }

  // Stops the workers and joins them; pending tasks are destroyed. Called by the destructor.
  void shutdown();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Runs `f` on the blocking pool and resumes the calling task with its result (or its exception). When the
// calling task is cancelled it resumes at once with `operation_aborted` and `f` finishes unobserved, so
// `f` must own what it touches (capture by value). `f` is destroyed on the pool before its result is
// handed over; after the hand-off the pool holds nothing of the caller or of its runtime.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  struct Outcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
  };
  struct Job {
    std::optional<F> work;
    OneshotSender<Outcome> done;
  };
  auto [tx, rx] = oneshot<Outcome>();
  auto job = std::make_shared<Job>(Job{std::move(f), std::move(tx)});
  asio::post(blocking_pool(), [job]() {
    Outcome out;
    try {
      if constexpr (std::is_void_v<R>) {
        (*job->work)();
      } else {
        out.value.emplace((*job->work)());
      }
    } catch (...) {
      out.error = std::current_exception();
    }
    job->work.reset();
    job->done.send(std::move(out));
  });
  auto got = co_await rx.recv();
  if (!got) throw std::runtime_error("blocking work ended without a result");
  if (got->error) std::rethrow_exception(got->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*got->value);
}

// Runs `f` on the blocking pool, raced against `token`: the token is polled before the work is handed to
// the pool and again when the work has ended, so that cancellation wins a tie with the work's end. When
// the token wins, the caller resumes at once and `f` finishes unobserved (it must own what it touches). A
// work that threw is `Failed`; a cancellation of the calling task itself unwinds it as usual.
template <class F>
Task<std::expected<std::invoke_result_t<F>, BlockingStop>> run_blocking(CancellationToken token, F f) {
  using R = std::invoke_result_t<F>;
  std::optional<std::expected<R, Cancelled>> raced;
  try {
    auto running = run_blocking(std::move(f));
    raced.emplace(co_await race_cancel(token, std::move(running)));
  } catch (...) {
  }
  if (!raced) {
    co_await unwind_if_cancelled();
    co_return std::unexpected(BlockingStop::Failed);
  }
  if (!*raced || token.is_cancelled()) co_return std::unexpected(BlockingStop::Cancelled);
  if constexpr (std::is_void_v<R>) {
    co_return std::expected<void, BlockingStop>{};
  } else {
    co_return std::move(**raced);
  }
}

}  // namespace qen::runtime
