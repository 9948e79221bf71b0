/*
 * Adapts the scripted question queue to the consent port that a job calls. A question goes through
 * `request_consent` into `answers_`, where a preset or the test's own thread answers it, and the
 * test's waiting and counting calls go to that same object. Only the remembering of hosts has
 * state of its own, `remembered_` under `mutex_`, because it also writes the real store and
 * policy.
 */
#include "tests/support/consent_port/scripted_consent_port.h"

#include "core/open_report/consent.h"

namespace qen::test_support {

runtime::Task<std::optional<egress::ConsentAnswer>> ScriptedConsentPort::request_consent(
    open_report::ConsentQuestion question) {
  return answers_.ask(std::move(question));
}

runtime::Task<std::optional<state_files::StateFileError>> ScriptedConsentPort::remember_always_hosts(
    egress::ConsentAnswer answer, std::vector<std::string> hosts, egress::HostPolicy& policy) {
  {
    // The block ends the lock before the `co_await` below: a mutex held over a suspension would
    // block `remembered()`. `hosts` is copied here because the next step moves it away.
    std::lock_guard lock(mutex_);
    remembered_.emplace_back(answer, hosts);
  }
  auto remembering = open_report::remember_hosts_in_store(store_, answer, std::move(hosts), policy);
  co_return co_await std::move(remembering);
}

void ScriptedConsentPort::preset(std::optional<egress::ConsentAnswer> answer) { answers_.preset(answer); }

bool ScriptedConsentPort::wait_for_open_question(std::size_t number,
                                                 std::optional<std::chrono::milliseconds> limit) {
  return answers_.wait_for_open_question(number, limit);
}

void ScriptedConsentPort::stop_waiting() { answers_.stop_waiting(); }

bool ScriptedConsentPort::answer(std::optional<egress::ConsentAnswer> answer) {
  return answers_.answer(answer);
}

bool ScriptedConsentPort::wait_until_no_question(std::chrono::milliseconds limit) {
  return answers_.wait_until_no_question(limit);
}

std::vector<open_report::ConsentQuestion> ScriptedConsentPort::questions() const {
  return answers_.questions();
}

bool ScriptedConsentPort::question_open() const { return answers_.question_open(); }

std::size_t ScriptedConsentPort::dropped() const { return answers_.dropped(); }

std::vector<std::pair<egress::ConsentAnswer, std::vector<std::string>>> ScriptedConsentPort::remembered()
    const {
  std::lock_guard lock(mutex_);
  return remembered_;
}

}  // namespace qen::test_support
