#include "tests/support/consent_port/scripted_consent_port.h"

#include "core/open_report/consent.h"

namespace qen::test_support {

// Marks the question closed when the wait ends, however it ends; a wait that ends without the port's
// answer (the job dropped it) counts as dropped.
struct ScriptedConsentPort::OpenQuestion {
  ScriptedConsentPort* port;
  bool answered = false;
  ~OpenQuestion() {
    std::lock_guard lock(port->mutex_);
    port->open_ = false;
    port->waiting_.reset();
    if (!answered) ++port->dropped_;
    port->changed_.notify_all();
  }
};

runtime::Task<std::optional<egress::ConsentAnswer>> ScriptedConsentPort::request_consent(
    open_report::ConsentQuestion question) {
  auto [tx, rx] = runtime::oneshot<std::optional<egress::ConsentAnswer>>();
  {
    std::lock_guard lock(mutex_);
    questions_.push_back(std::move(question));
    if (!presets_.empty()) {
      auto preset = presets_.front();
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
  co_return *got;
}

runtime::Task<std::optional<state_files::StateFileError>> ScriptedConsentPort::remember_always_hosts(
    egress::ConsentAnswer answer, std::vector<std::string> hosts, egress::HostPolicy& policy) {
  {
    std::lock_guard lock(mutex_);
    remembered_.emplace_back(answer, hosts);
  }
  auto remembering = open_report::remember_hosts_in_store(store_, answer, std::move(hosts), policy);
  co_return co_await std::move(remembering);
}

void ScriptedConsentPort::preset(std::optional<egress::ConsentAnswer> answer) {
  std::lock_guard lock(mutex_);
  presets_.push_back(answer);
}

bool ScriptedConsentPort::wait_for_open_question(std::size_t number, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(
      lock, limit, [&] { return waiting_.has_value() && (number == 0 || questions_.size() == number); });
}

bool ScriptedConsentPort::answer(std::optional<egress::ConsentAnswer> answer) {
  std::optional<runtime::OneshotSender<std::optional<egress::ConsentAnswer>>> sender;
  {
    std::lock_guard lock(mutex_);
    if (!waiting_) return false;
    sender = std::move(waiting_);
    waiting_.reset();
  }
  if (answer) {
    sender->send(answer);
  }  // else the sender goes without sending: the question ends unanswered
  return true;
}

bool ScriptedConsentPort::wait_until_no_question(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return !open_; });
}

std::vector<open_report::ConsentQuestion> ScriptedConsentPort::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

bool ScriptedConsentPort::question_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ScriptedConsentPort::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::vector<std::pair<egress::ConsentAnswer, std::vector<std::string>>> ScriptedConsentPort::remembered()
    const {
  std::lock_guard lock(mutex_);
  return remembered_;
}

}  // namespace qen::test_support
