/*
 * Runs coroutines on worker threads that share one `io_context`, and groups tasks that are
 * cancelled and awaited together. The work guard keeps idle workers inside `run()` until
 * `shutdown` stops the context and joins them. A spawned task gets its own strand, and
 * `report_escaped` receives whatever exception ends it. A task set counts its live tasks under a
 * mutex; a completion lowers the count and then notifies, and `join` looks at the count again.
 */
#include "platform/runtime/runtime.h"

#include <cstdio>
#include <exception>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/task_set.h"

namespace qen::runtime {

namespace {
thread_local bool t_executor_thread = false;

// A null pointer means the task ended normally; `operation_aborted` is how a cancelled task ends,
// so it stays silent.
void report_escaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;
    std::fprintf(stderr, "task failed: %s\n", err.what());
  } catch (const std::exception& err) {
    std::fprintf(stderr, "task failed: %s\n", err.what());
  } catch (...) {
    std::fprintf(stderr, "task failed: unknown exception\n");
  }
}
}  // namespace

bool on_executor_thread() { return t_executor_thread; }

asio::thread_pool& blocking_pool() {
  // Never destroyed: joining it at exit would wait for work nobody awaits any more, such as a name lookup
  // that outlived its time limit.
  static auto* pool = new asio::thread_pool(std::max(8u, std::thread::hardware_concurrency() * 2));
  return *pool;
}

Runtime::Runtime(std::size_t workers) : guard_(asio::make_work_guard(context_)) {
  // `hardware_concurrency()` may return 0, so the lower bound also covers an unknown machine.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      t_executor_thread = true;
      // An exception from a handler leaves `run()` without stopping the context, so the worker
      // enters it again.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "runtime worker: %s\n", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Executor Runtime::make_strand() { return asio::make_strand(context_); }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(make_strand(), std::move(task), report_escaped);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// --- TaskSet ----------------------------------------------------------------------------------------

TaskSet::TaskSet() : state_(std::make_shared<State>()) {}
TaskSet::~TaskSet() { token_.cancel(); }

void TaskSet::spawn(const Executor& executor, Task<void> task) {
  {
    // Counted before the start, so a `join` right after this call already waits for the task.
    std::lock_guard lock(state_->mutex);
    ++state_->live;
  }
  auto state = state_;
  // The token and the task are parameters, which live in the coroutine frame; captures would die
  // with this temporary lambda.
  auto wrapped = [](CancellationToken token, Task<void> t) -> Task<void> {
    (void)co_await race_cancel(std::move(token), std::move(t));
  }(token_, std::move(task));
  // A strand of our own on the underlying context: a strand made on top of the caller's strand would run
  // every task of the set serialised with the caller.
  Executor base = executor;
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    base = strand->get_inner_executor();
  }
  asio::co_spawn(asio::make_strand(base), std::move(wrapped), [state](std::exception_ptr e) {
    report_escaped(e);
    {
      std::lock_guard lock(state->mutex);
      --state->live;
    }
    state->notifier.notify_all();
  });
}

void TaskSet::abort_all() { token_.cancel(); }

Task<void> TaskSet::join() {
  auto state = state_;
  for (;;) {
    // Read before the count: a task ending in between moves the epoch, and `wait` returns at once.
    const auto seen = state->notifier.epoch();
    {
      std::lock_guard lock(state->mutex);
      if (state->live == 0) co_return;
    }
    co_await state->notifier.wait(seen);
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

}  // namespace qen::runtime
