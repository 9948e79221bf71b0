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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/open_report/open_context.h"
#include "platform/runtime/channels.h"

namespace qen::test_support {

class ScriptedChoicePort final : public open_report::ReportChoicePort {
 public:
  runtime::Task<std::optional<std::string>> request_report_choice(std::vector<std::string> reports) override;

  void preset(std::optional<std::string> answer);
  // Blocks until a question waits for `answer` (false after `limit`).
  bool wait_for_open_question(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Answers the waiting question (nothing: it ends unanswered); false when none waits.
  bool answer(std::optional<std::string> answer);
  // Blocks until no question is open (false after `limit`).
  bool wait_until_no_question(std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::vector<std::vector<std::string>> questions() const;
  std::size_t dropped() const;

 private:
  struct OpenQuestion;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<std::string>> presets_;
  std::vector<std::vector<std::string>> questions_;
  std::optional<runtime::OneshotSender<std::optional<std::string>>> waiting_;
  bool open_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace qen::test_support
