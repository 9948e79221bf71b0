/*
 * Moves jobs from a waiting list into a single running slot and announces each step. A job enters
 * through `enqueue_job`, gets its turn in `promote_next_locked` and leaves through `finish_job`,
 * which promotes the next one. These changes and their events happen under one mutex, so
 * subscribers get the events in the order of the changes; `publish` sends outside it. `QueueSlot`
 * ties the end of a running job to the life of a guard.
 */
#include "core/queue/job_queue.h"

#include <array>

namespace qen::queue {

std::string_view to_string(QueueEventKind kind) {
  // Indexed by the enumerator's value, so the order must follow the enum: `Slow` is 2 and
  // `names[2]` is "Slow".
  static constexpr std::array<std::string_view, 7> names{"Queued",    "Started", "Slow",   "Finished",
                                                         "Cancelled", "Failed",  "Refused"};
  const auto i = static_cast<std::size_t>(kind);
  return i < names.size() ? names[i] : std::string_view("Unknown");
}

std::ostream& operator<<(std::ostream& os, const QueueEvent& e) {
  os << to_string(e.kind) << '{' << e.ticket;
  if (e.kind == QueueEventKind::Queued) os << ", " << e.position;
  return os << '}';
}

namespace {
runtime::BroadcastSender<QueueEvent> new_event_channel() {
  // The channel's first receiver is dropped at once: events sent while nobody listens are lost.
  auto [tx, rx] = runtime::broadcast<QueueEvent>(kQueueEventCapacity);
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(tx);
}
}  // namespace

JobQueue::JobQueue(runtime::Runtime& runtime, std::shared_ptr<const StartGate> gate,
                   std::shared_ptr<const TimeSource> time)
    : shared_(std::make_shared<Shared>(new_event_channel())) {
  shared_->runtime = &runtime;
  shared_->gate = std::move(gate);
  shared_->time = time ? std::move(time) : steady_time_source();
}

// `fetch_add` returns the value before the increment, so concurrent callers get different tickets
// without the mutex.
QueueTicket JobQueue::next_ticket() const { return shared_->next_ticket.fetch_add(1); }

// Without a gate no update is ever required.
bool JobQueue::update_required() const { return shared_->gate && shared_->gate->update_required(); }

QueueEvents JobQueue::subscribe() const { return shared_->events.subscribe(); }

void JobQueue::publish(QueueEvent event) const { shared_->events.send(event); }

StartSignal JobQueue::enqueue_job(QueueTicket ticket) const {
  auto [tx, rx] = runtime::oneshot<StartTurn>();
  std::lock_guard lock(shared_->mutex);
  shared_->waiting.emplace_back(ticket, std::move(tx));
  // The job is already in the list, so the size is its 1-based position. On an idle queue
  // subscribers see `Queued` at 1 and then `Started`.
  shared_->events.send(QueueEvent::queued(ticket, shared_->waiting.size()));
  promote_next_locked();
  return std::move(rx);
}

std::optional<StartSignal> JobQueue::enqueue_unless_update_required(QueueTicket ticket) const {
  if (update_required()) {
    publish(QueueEvent::of(QueueEventKind::Refused, ticket));
    return std::nullopt;
  }
  return enqueue_job(ticket);
}

void JobQueue::finish_job(QueueTicket ticket, QueueEventKind end) const {
  std::lock_guard lock(shared_->mutex);
  auto& s = *shared_;
  // An empty slot compares unequal to every ticket.
  if (s.running == ticket) {
    s.running.reset();
  } else {
    for (std::size_t i = 0; i < s.waiting.size(); ++i) {
      if (s.waiting[i].first != ticket) continue;
      // Erasing drops the start-signal sender: a worker still waiting on it sees the signal close.
      s.waiting.erase(s.waiting.begin() + static_cast<std::ptrdiff_t>(i));
      // The next job has moved into index `i`. When the second of three waiting jobs leaves, `i`
      // is 1 and the former third is published at position 2.
      publish_positions_from_locked(i);
      break;
    }
  }
  // Sent before the promotion, so the end of this job precedes the `Started` of the next.
  s.events.send(QueueEvent::of(end, ticket));
  promote_next_locked();
}

QueueSnapshot JobQueue::snapshot() const {
  QueueSnapshot snap;
  std::lock_guard lock(shared_->mutex);
  snap.running = shared_->running;
  snap.waiting.reserve(shared_->waiting.size());
  for (const auto& [ticket, sender] : shared_->waiting) snap.waiting.push_back(ticket);
  return snap;
}

void JobQueue::publish_positions_from_locked(std::size_t index) const {
  auto& s = *shared_;
  for (std::size_t k = index; k < s.waiting.size(); ++k)
    s.events.send(QueueEvent::queued(s.waiting[k].first, k + 1));
}

void JobQueue::promote_next_locked() const {
  auto& s = *shared_;
  // Suppose 5, 6 and 7 wait and the receiver of 5 is gone: 5 is popped and 6 and 7 move to
  // positions 1 and 2. The slot is still empty, so the loop goes on, starts 6 and publishes 7 at
  // 1.
  while (!s.running && !s.waiting.empty()) {
    // Ticket and sender are moved out first, because `pop_front` destroys the element.
    auto [ticket, sender] = std::move(s.waiting.front());
    s.waiting.pop_front();
    // A worker that went away while waiting has dropped its receiver: skip it and try the next one.
    const bool delivered = sender.send(StartTurn{});
    if (delivered) {
      s.running = ticket;
      s.events.send(QueueEvent::of(QueueEventKind::Started, ticket));
    }
    publish_positions_from_locked(0);
  }
}

void QueueSlot::release() noexcept {
  // Only the first release of an armed slot gets past this; a moved-from slot is already disarmed.
  if (!std::exchange(armed_, false)) return;
  queue_.finish_job(ticket_, end_.value_or(QueueEventKind::Failed));
}

}  // namespace qen::queue
