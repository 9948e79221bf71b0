#pragma once
// A report-choice port for tests, standing in for the desktop's: it records every question (the offered
// report paths), answers from a list given in advance or waits until the test answers from its own thread.
//
//   port->preset("b/report.xhtml");                  // the next question is answered at once
//   port->preset(std::nullopt);                      // ... or ends without an answer
//   if (port->wait_for_open_question()) port->answer("a/report.xhtml");   // from the test's thread
//
// A question whose wait the job dropped (cancellation) counts in `dropped()`.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/open_report_base/open_context.h"
#include "tests/support/consent_port/scripted_answers.h"

namespace qen::test_support {

class ScriptedChoicePort final : public open_report::ReportChoicePort {
 public:
  runtime::Task<std::optional<std::string>> request_report_choice(std::vector<std::string> reports) override {
    return answers_.ask(std::move(reports));
  }

  void preset(std::optional<std::string> answer) { answers_.preset(std::move(answer)); }
  // Blocks until a question waits for `answer` (false after `limit`, or once `stop_waiting` was called;
  // `kUntilStopped`: no limit).
  bool wait_for_open_question(std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(20)) {
    return answers_.wait_for_open_question(0, limit);
  }
  // Ends every wait for a question, now and later: the job that would ask has returned.
  void stop_waiting() { answers_.stop_waiting(); }
  // Answers the waiting question (nothing: it ends unanswered); false when none waits.
  bool answer(std::optional<std::string> answer) { return answers_.answer(std::move(answer)); }
  bool wait_until_no_question(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return answers_.wait_until_no_question(limit);
  }

  std::vector<std::vector<std::string>> questions() const { return answers_.questions(); }
  std::size_t dropped() const { return answers_.dropped(); }

 private:
  ScriptedAnswers<std::vector<std::string>, std::string> answers_;
};

}  // namespace qen::test_support
