#pragma once
// A set of tasks that can be aborted together and joined.

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/notifier.h"
#include "platform/runtime/task.h"

namespace qen::runtime {

class Runtime;

class TaskSet {
 public:
  TaskSet();
  ~TaskSet();  // aborts what is left; does not wait
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on a fresh strand of `executor`'s execution context (never nested in the caller's own
  // strand, so tasks of the set run in parallel).
  void spawn(const Executor& executor, Task<void> task);
  // Cancels every task of the set at its current wait; tasks spawned afterwards do not start.
  void abort_all();
  // Waits until every task of the set has ended.
  Task<void> join();
  std::size_t size() const;

 private:
  struct State {
    std::mutex mutex;
    std::size_t live = 0;
    Notifier notifier;
  };
  CancellationToken token_;
  std::shared_ptr<State> state_;
};

}  // namespace qen::runtime
