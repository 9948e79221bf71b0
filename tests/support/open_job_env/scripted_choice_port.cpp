/*
 * Answers a job's report choice from a queue of presets or, when that is empty, from a test thread
 * calling answer(). The waiting coroutine holds a oneshot receiver and waiting_ holds its sender;
 * mutex_ guards the shared state, and changed_ wakes the threads waiting on it.
 */
#include "tests/support/open_job_env/scripted_choice_port.h"

namespace qen::test_support {

// Marks the question closed when the wait ends, however it ends.
struct ScriptedChoicePort::OpenQuestion {
  ScriptedChoicePort* port;
  bool answered = false;
  // Also runs when a suspended wait is destroyed, as on cancellation; answered is then still false
  // and the question counts as dropped.
  ~OpenQuestion() {
    std::lock_guard lock(port->mutex_);
    port->open_ = false;
    port->waiting_.reset();
    if (!answered) ++port->dropped_;
    port->changed_.notify_all();
  }
};

runtime::Task<std::optional<std::string>> ScriptedChoicePort::request_report_choice(
    std::vector<std::string> reports) {
  auto [tx, rx] = runtime::oneshot<std::optional<std::string>>();
  {
    std::lock_guard lock(mutex_);
    questions_.push_back(std::move(reports));
    // Presets are used in the order queued, and such a question never opens.
    if (!presets_.empty()) {
      auto preset = std::move(presets_.front());
      presets_.pop_front();
      changed_.notify_all();
      co_return preset;
    }
    waiting_.emplace(std::move(tx));
    open_ = true;
    changed_.notify_all();
  }
  // Created after the lock is released, because its destructor takes the same mutex.
  OpenQuestion open{this};
  auto got = co_await rx.recv();
  // Set before looking at the result: an unsent sender counts as answered with no choice, not as
  // dropped.
  open.answered = true;
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

void ScriptedChoicePort::preset(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  presets_.push_back(std::move(answer));
}

bool ScriptedChoicePort::wait_for_open_question(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return waiting_.has_value(); });
}

bool ScriptedChoicePort::answer(std::optional<std::string> answer) {
  std::optional<runtime::OneshotSender<std::optional<std::string>>> sender;
  {
    std::lock_guard lock(mutex_);
    if (!waiting_) return false;
    sender = std::move(waiting_);
    // Moving from an optional leaves it engaged, so it must be reset for later checks to see no
    // waiting question.
    waiting_.reset();
  }
  // Sent outside the lock, since the resumed coroutine takes mutex_ when it finishes.
  if (answer) sender->send(std::move(answer));  // else the sender goes unsent: no answer
  return true;
}

bool ScriptedChoicePort::wait_until_no_question(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // open_ outlasts waiting_: it clears when the coroutine's wait ends, not when answer() takes the
  // sender.
  return changed_.wait_for(lock, limit, [this] { return !open_; });
}

std::vector<std::vector<std::string>> ScriptedChoicePort::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

std::size_t ScriptedChoicePort::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace qen::test_support
