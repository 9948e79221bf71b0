#pragma once
// The jobs bridge's record of the live jobs and the open questions to the user, as the application
// state holds them. Only their shape lives here; the jobs bridge fills and reads them (start, status,
// cancellation, the consent and report-choice exchanges).

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "contracts/records/ui_requests.h"
#include "core/queue/job_queue.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/channels.h"

namespace qen::desktop {

// What a running job's status is built from.
struct JobFlags {
  std::uint8_t slow = 0;      // 0 or 1
  std::uint8_t step = 255;    // a JobStep's number, 255 for none
  std::uint8_t waiting = 255; // 255 for none, 2 waiting for consent, 3 waiting for a report choice
  bool operator==(const JobFlags&) const = default;
};

// Every live job, keyed by its id's text. A job's three entries are inserted and removed together.
struct JobRegistry {
  std::unordered_map<queue::QueueTicket, std::string> tickets;           // queue ticket -> job id
  std::unordered_map<std::string, runtime::CancellationToken> tokens;    // job id -> its token
  std::unordered_map<std::string, JobFlags> flags;                       // job id -> its flags
};

// The `jobs` field of the application state. Lock order: this mutex before the job queue's, and before
// the viewer registry's.
struct Jobs {
  std::mutex mutex;
  JobRegistry registry;
};

// One open question of a job: the id an answer must carry, and where the answer goes.
template <class Answer>
struct PendingRequest {
  std::string request_id;
  runtime::OneshotSender<Answer> sender;
};

// The open questions of one kind, at most one per job, keyed by the job id's text.
template <class Answer>
struct PendingAnswers {
  std::mutex mutex;
  std::unordered_map<std::string, PendingRequest<Answer>> requests;
};

using ConsentAnswers = PendingAnswers<contracts::AnswerConsentRequestDecision>;
using ChoiceAnswers = PendingAnswers<std::string>;  // the chosen report's path

}  // namespace qen::desktop
