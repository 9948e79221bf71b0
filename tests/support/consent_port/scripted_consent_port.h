#pragma once
// A consent port for tests, standing in for the desktop's: it records every question, answers from a list
// given in advance or waits until the test answers from its own thread, and records its answers in the
// job's host policy and an allowed-hosts store exactly as the desktop does (`remember_hosts_in_store`).
//
//   auto port = std::make_shared<ScriptedConsentPort>(&allowed_hosts);
//   port->preset(egress::ConsentAnswer::Once);             // the next question is answered at once
//   ... or, for a question that waits:
//   if (port->wait_for_open_question()) ...               // from the test's thread
//   port->answer(egress::ConsentAnswer::Always);           // std::nullopt ends it without an answer
//
// A question whose wait is dropped by the job (cancellation) counts in `dropped()`.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "core/open_report_base/open_context.h"
#include "tests/support/consent_port/scripted_answers.h"

namespace qen::test_support {

class ScriptedConsentPort final : public open_report::ConsentPort {
 public:
  // `store` (may be null: "always" is then not stored) must outlive the port.
  explicit ScriptedConsentPort(const state_files::JsonStateFile* store = nullptr) : store_(store) {}

  runtime::Task<std::optional<egress::ConsentAnswer>> request_consent(
      open_report::ConsentQuestion question) override;
  runtime::Task<std::optional<state_files::StateFileError>> remember_always_hosts(
      egress::ConsentAnswer answer, std::vector<std::string> hosts, egress::HostPolicy& policy) override;

  // Answers the next question that finds no preset answer left waits for `answer`.
  void preset(std::optional<egress::ConsentAnswer> answer);
  // Blocks the calling thread until a question waits for `answer` (false after `limit`, or once
  // `stop_waiting` was called; `kUntilStopped`: no limit); with `number` (1-based, counting every question
  // asked) until that question waits.
  bool wait_for_open_question(std::size_t number = 0,
                              std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(20));
  // Ends every wait for a question, now and later: the job that would ask has returned.
  void stop_waiting();
  // Answers the waiting question; false when none waits.
  bool answer(std::optional<egress::ConsentAnswer> answer);
  // Blocks until no question is open (false after `limit`).
  bool wait_until_no_question(std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::vector<open_report::ConsentQuestion> questions() const;
  bool question_open() const;
  std::size_t dropped() const;
  // The answers passed to `remember_always_hosts`, with their hosts.
  std::vector<std::pair<egress::ConsentAnswer, std::vector<std::string>>> remembered() const;

 private:
  const state_files::JsonStateFile* store_;
  ScriptedAnswers<open_report::ConsentQuestion, egress::ConsentAnswer> answers_;
  mutable std::mutex mutex_;  // guards `remembered_`
  std::vector<std::pair<egress::ConsentAnswer, std::vector<std::string>>> remembered_;
};

}  // namespace qen::test_support
