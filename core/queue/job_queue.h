#pragma once
// The job queue: open-report jobs run strictly one at a time, first in, first out. The queue keeps the one
// running slot and the waiting list and publishes every change as a `QueueEvent` on a broadcast channel.
// See README.md beside this file for who calls what, the locks and the invariants.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "core/queue/job_clock.h"
#include "platform/runtime/channels.h"

namespace qen::runtime {
class Runtime;
}

namespace qen::queue {

// Names a job inside the queue; handed out from 1 upwards, never reused while the queue lives.
using QueueTicket = std::uint64_t;

enum class QueueEventKind : std::uint8_t {
  Queued = 0,     // waiting, with its 1-based position (1 runs next)
  Started = 1,    // holds the running slot
  Slow = 2,       // has worked for `kSlowAfter`; at most once per job
  Finished = 3,   // end: the job's task returned a result (a success or a failure of the job)
  Cancelled = 4,  // end: cancelled before or while it ran
  Failed = 5,     // end: the job's task ended without a result, or its worker went away
  Refused = 6,    // never queued: an update is required
};

// "Queued", "Started", ...
std::string_view to_string(QueueEventKind kind);

struct QueueEvent {
  QueueEventKind kind = QueueEventKind::Queued;
  QueueTicket ticket = 0;
  std::uint64_t position = 0;  // Queued only; 0 otherwise

  static QueueEvent queued(QueueTicket t, std::uint64_t position) {
    return {QueueEventKind::Queued, t, position};
  }
  static QueueEvent of(QueueEventKind kind, QueueTicket t) { return {kind, t, 0}; }

  bool operator==(const QueueEvent&) const = default;
};

// "Queued{3, 1}", "Started{3}".
std::ostream& operator<<(std::ostream& os, const QueueEvent& e);

inline constexpr std::size_t kQueueEventCapacity = 64;

using QueueEvents = runtime::BroadcastReceiver<QueueEvent>;

// The one empty message of a start signal: the job's turn has come.
struct StartTurn {};
// Delivers `StartTurn` once, or closes when the queue drops the waiter.
using StartSignal = runtime::OneshotReceiver<StartTurn>;

// Asked before a job is queued: while an update is required no new job may run. The application state
// implements it over the update state.
class StartGate {
 public:
  virtual ~StartGate() = default;
  virtual bool update_required() const = 0;
};

struct QueueSnapshot {
  std::optional<QueueTicket> running;
  std::vector<QueueTicket> waiting;  // in queue order
  bool empty() const { return !running && waiting.empty(); }
  bool operator==(const QueueSnapshot&) const = default;
};

// A cheap shared handle; copies refer to the same queue.
class JobQueue {
 public:
  // An empty queue whose workers run on `runtime`. `time` is the source of every job clock the workers
  // create.
  JobQueue(runtime::Runtime& runtime, std::shared_ptr<const StartGate> gate,
           std::shared_ptr<const TimeSource> time = steady_time_source());

  runtime::Runtime& runtime() const { return *shared_->runtime; }
  const std::shared_ptr<const TimeSource>& time_source() const { return shared_->time; }

  // The next ticket (the first is 1).
  QueueTicket next_ticket() const;
  // What the start gate says now.
  bool update_required() const;

  // Receives every event sent after this call; a receiver more than 64 events behind is told that it
  // lagged and should rebuild its view from `snapshot`.
  QueueEvents subscribe() const;
  // Sends without taking the queue's lock (for `Slow` and `Refused`).
  void publish(QueueEvent event) const;

  // Appends the job to the waiting list, publishes its position and starts it at once when nothing runs.
  // The receiver delivers the job's turn.
  StartSignal enqueue_job(QueueTicket ticket) const;
  // As `enqueue_job`, unless the start gate says an update is required: then `Refused` is published and
  // the job is not queued.
  std::optional<StartSignal> enqueue_unless_update_required(QueueTicket ticket) const;

  // Ends the job: frees the running slot when it holds the ticket, otherwise removes the ticket from the
  // waiting list (dropping its start signal) and publishes the new positions of the jobs behind it; then
  // publishes the end event (`Finished`, `Cancelled` or `Failed`) and starts the next job when nothing
  // runs. A ticket that is in neither place only gets its end event.
  void finish_job(QueueTicket ticket, QueueEventKind end) const;

  QueueSnapshot snapshot() const;

 private:
  struct Shared {
    runtime::Runtime* runtime;
    std::shared_ptr<const StartGate> gate;
    std::shared_ptr<const TimeSource> time;
    runtime::BroadcastSender<QueueEvent> events;
    std::atomic<QueueTicket> next_ticket{1};

    std::mutex mutex;  // guards `running` and `waiting`; never held across a wait
    std::optional<QueueTicket> running;
    std::deque<std::pair<QueueTicket, runtime::OneshotSender<StartTurn>>> waiting;

    explicit Shared(runtime::BroadcastSender<QueueEvent> ev) : events(std::move(ev)) {}
  };
  void promote_next_locked() const;
  void publish_positions_from_locked(std::size_t index) const;

  std::shared_ptr<Shared> shared_;
};

// The guard a worker holds while its job has the running slot. Releasing it finishes the job with the
// recorded end event, or with `Failed` when none was recorded (the worker went away while its job ran),
// so a started job always leaves the slot.
class QueueSlot {
 public:
  QueueSlot(JobQueue queue, QueueTicket ticket) : queue_(std::move(queue)), ticket_(ticket) {}
  QueueSlot(QueueSlot&& o) noexcept
      : queue_(std::move(o.queue_)),
        ticket_(o.ticket_),
        end_(o.end_),
        armed_(std::exchange(o.armed_, false)) {}
  QueueSlot& operator=(QueueSlot&&) = delete;
  ~QueueSlot() { release(); }

  QueueTicket ticket() const { return ticket_; }
  void record(QueueEventKind end) { end_ = end; }
  void release() noexcept;

 private:
  JobQueue queue_;
  QueueTicket ticket_;
  std::optional<QueueEventKind> end_;
  bool armed_ = true;
};

}  // namespace qen::queue
