#pragma once
// The machinery of the scripted user ports for tests (consent, report choice): every question is
// recorded; it is answered from a list given in advance, or it waits until the test answers it from its
// own thread. A question whose wait the job dropped (cancellation) counts as dropped.
//
// The test's waits take a time limit; without one (`kUntilStopped`) a wait ends only when its question
// opens or when the test calls `stop_waiting` (once the job that would ask has returned), so that a slow
// job is waited for as long as the test's own timeout allows.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/channels.h"
#include "platform/runtime/task.h"

namespace qen::test_support {

// A wait without a time limit of its own.
inline constexpr std::optional<std::chrono::milliseconds> kUntilStopped = std::nullopt;

template <class Question, class Answer>
class ScriptedAnswers {
 public:
  // The port's side: records `question`, then gives a preset answer or waits for the test's. Nothing when
  // the question ends without an answer.
  runtime::Task<std::optional<Answer>> ask(Question question) {
    auto [tx, rx] = runtime::oneshot<std::optional<Answer>>();
    {
      std::lock_guard lock(mutex_);
      questions_.push_back(std::move(question));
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
    OpenQuestion open{this};
    auto got = co_await rx.recv();
    open.answered = true;
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

  // Answers the next question that finds no preset answer left waits for `answer`.
  void preset(std::optional<Answer> answer) {
    std::lock_guard lock(mutex_);
    presets_.push_back(std::move(answer));
  }
  // Blocks until a question waits for `answer` (false after `limit`, or once `stop_waiting` was called);
  // with `number` (1-based, counting every question asked) until that question waits.
  bool wait_for_open_question(std::size_t number = 0,
                              std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    auto waits = [&] { return waiting_.has_value() && (number == 0 || questions_.size() == number); };
    auto done = [&] { return stopped_ || waits(); };
    if (limit) {
      changed_.wait_for(lock, *limit, done);
    } else {
      changed_.wait(lock, done);
    }
    return waits();
  }
  // Ends every wait of `wait_for_open_question`, now and later: no question will open any more.
  void stop_waiting() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // Answers the waiting question (nothing: it ends without an answer); false when none waits.
  bool answer(std::optional<Answer> answer) {
    std::optional<runtime::OneshotSender<std::optional<Answer>>> sender;
    {
      std::lock_guard lock(mutex_);
      if (!waiting_) return false;
      sender = std::move(waiting_);
      waiting_.reset();
    }
    if (answer) sender->send(std::move(answer));  // else the sender goes unsent: no answer
    return true;
  }
  // Blocks until no question is open (false after `limit`).
  bool wait_until_no_question(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return !open_; });
  }

  std::vector<Question> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  bool question_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  // Marks the question closed when the wait ends, however it ends.
  struct OpenQuestion {
    ScriptedAnswers* self;
    bool answered = false;
    ~OpenQuestion() {
      std::lock_guard lock(self->mutex_);
      self->open_ = false;
      self->waiting_.reset();
      if (!answered) ++self->dropped_;
      self->changed_.notify_all();
    }
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<Answer>> presets_;
  std::vector<Question> questions_;
  std::optional<runtime::OneshotSender<std::optional<Answer>>> waiting_;
  bool open_ = false;
  bool stopped_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace qen::test_support
