/*
 * Checks a job queue with one running slot: the events it publishes, their exact order, and what
 * each waiting worker's start signal receives. The fixture subscribes before a test enqueues
 * anything, and `published` drains that subscription, so each comparison covers just the events
 * since the previous drain. `snapshot` then confirms the state behind those events, as the running
 * ticket followed by the waiting ones. Tickets are mostly written as plain numbers, since the
 * queue accepts them without a call to `next_ticket`.
 */
#include "core/queue/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/runtime/runtime.h"

namespace qen::queue {
namespace {

using K = QueueEventKind;

QueueEvent ev(K kind, QueueTicket t) { return QueueEvent::of(kind, t); }
QueueEvent queued(QueueTicket t, std::uint64_t position) { return QueueEvent::queued(t, position); }

class SwitchGate final : public StartGate {
 public:
  bool update_required() const override { return required.load(); }
  std::atomic<bool> required{false};
};

// The outer result says whether the signal has an outcome yet, the inner one whether that outcome
// is a start. A signal still pending therefore makes both this helper and `closed` return false.
bool started(StartSignal& s) {
  auto r = s.try_recv();
  return r && r->has_value();
}
bool closed(StartSignal& s) {
  auto r = s.try_recv();
  return r && !r->has_value();
}

class JobQueueTest : public ::testing::Test {
 protected:
  // Everything the queue publishes is sent under its lock, before the call returns.
  std::vector<QueueEvent> published() {
    std::vector<QueueEvent> out;
    for (;;) {
      auto r = events.try_recv();
      if (!r) {
        // Empty is the normal end of the drain. A lagged or closed subscription also ends it but
        // fails the test, so lost events cannot pass for events that were never sent.
        EXPECT_EQ(r.error().kind, runtime::RecvError::Kind::Empty) << "the subscriber lagged or closed";
        return out;
      }
      out.push_back(*r);
    }
  }

  // The first ticket holds the slot, the others wait in this order; the events of setting this up are
  // consumed. Resetting a signal stands for a worker that went away.
  std::vector<std::optional<StartSignal>> set_up(std::initializer_list<QueueTicket> tickets) {
    // Callers must keep the returned vector in scope even if they never read it, because a waiter
    // whose signal is destroyed is skipped as dead. The optional lets a test drop one signal by
    // itself.
    std::vector<std::optional<StartSignal>> signals;
    for (auto t : tickets) signals.emplace_back(queue.enqueue_job(t));
    published();
    return signals;
  }

  // Declaration order matters: the queue is built from the runtime and the gate, and the
  // subscription from the queue. Destruction runs the other way round.
  runtime::Runtime rt{1};
  std::shared_ptr<SwitchGate> gate = std::make_shared<SwitchGate>();
  JobQueue queue{rt, gate};
  QueueEvents events = queue.subscribe();
};

TEST_F(JobQueueTest, TicketsCountUpFromOne) {
  EXPECT_EQ(queue.next_ticket(), 1u);
  EXPECT_EQ(queue.next_ticket(), 2u);
  EXPECT_EQ(queue.next_ticket(), 3u);
}

TEST_F(JobQueueTest, AJobQueuedIntoAnIdleQueueStartsAtOnce) {
  EXPECT_TRUE(queue.snapshot().empty());
  auto signal = queue.enqueue_job(1);
  // Even with the slot free, the job is first announced as waiting at position 1 and then as
  // started.
  EXPECT_EQ(published(), (std::vector{queued(1, 1), ev(K::Started, 1)}));
  EXPECT_TRUE(started(signal));
  EXPECT_EQ(queue.snapshot(), (QueueSnapshot{1, {}}));
}

TEST_F(JobQueueTest, WaitingJobsMoveUpWhenTheRunningOneFinishes) {
  auto signals = set_up({1});
  auto a = queue.enqueue_job(2);
  auto b = queue.enqueue_job(3);
  auto c = queue.enqueue_job(4);
  // Positions count only the waiting jobs, so ticket 2 is at 1 while ticket 1 runs.
  EXPECT_EQ(published(), (std::vector{queued(2, 1), queued(3, 2), queued(4, 3)}));
  EXPECT_EQ(queue.snapshot(), (QueueSnapshot{1, {2, 3, 4}}));

  queue.finish_job(1, K::Finished);
  // The end event comes first, then the start of the next job, then the new positions: ticket 3
  // goes from 2 to 1 and ticket 4 from 3 to 2.
  EXPECT_EQ(published(), (std::vector{ev(K::Finished, 1), ev(K::Started, 2), queued(3, 1), queued(4, 2)}));
  EXPECT_TRUE(started(a));
  EXPECT_FALSE(b.try_recv().has_value());

  // Cancelling the waiting second job renumbers the third and never starts the second.
  queue.finish_job(3, K::Cancelled);
  // For a waiting job the order is reversed: the new positions go out before its end event.
  EXPECT_EQ(published(), (std::vector{queued(4, 1), ev(K::Cancelled, 3)}));
  EXPECT_TRUE(closed(b));
  EXPECT_EQ(queue.snapshot(), (QueueSnapshot{2, {4}}));

  queue.finish_job(2, K::Failed);
  EXPECT_EQ(published(), (std::vector{ev(K::Failed, 2), ev(K::Started, 4)}));
  EXPECT_TRUE(started(c));
}

TEST_F(JobQueueTest, RemovingAWaiterRenumbersOnlyTheJobsBehindIt) {
  auto signals = set_up({1, 2, 3, 4});
  queue.finish_job(3, K::Cancelled);
  // Ticket 2 stays at position 1 and gets no event; ticket 4 moves from 3 to 2.
  EXPECT_EQ(published(), (std::vector{queued(4, 2), ev(K::Cancelled, 3)}));
  EXPECT_EQ(queue.snapshot(), (QueueSnapshot{1, {2, 4}}));
}

TEST_F(JobQueueTest, FinishingAnUnknownTicketOnlyPublishesItsEndEvent) {
  auto signals = set_up({1, 2});
  queue.finish_job(9, K::Cancelled);
  EXPECT_EQ(published(), (std::vector{ev(K::Cancelled, 9)}));
  EXPECT_EQ(queue.snapshot(), (QueueSnapshot{1, {2}}));
}

TEST_F(JobQueueTest, AWaiterWhoseWorkerWentAwayIsSkipped) {
  auto signals = set_up({1, 2, 3});
  signals[1].reset();

  queue.finish_job(1, K::Finished);
  // Ticket 2 gets no Started event. Taking it out moves ticket 3 to position 1, and only then is
  // ticket 3 started.
  EXPECT_EQ(published(), (std::vector{ev(K::Finished, 1), queued(3, 1), ev(K::Started, 3)}));
  EXPECT_TRUE(started(*signals[2]));
  EXPECT_EQ(queue.snapshot(), (QueueSnapshot{3, {}}));
}

TEST_F(JobQueueTest, ARunOfDeadWaitersRepublishesThePositionsOncePerWaiter) {
  auto signals = set_up({1, 2, 3, 4});
  signals[1].reset();
  signals[2].reset();
  queue.finish_job(1, K::Finished);
  // Removing ticket 2 publishes 3 at 1 and 4 at 2; removing ticket 3 publishes 4 at 1. Ticket 3 is
  // still given a position because its dead worker is noticed only when its turn comes.
  EXPECT_EQ(published(),
            (std::vector{ev(K::Finished, 1), queued(3, 1), queued(4, 2), queued(4, 1), ev(K::Started, 4)}));
}

TEST_F(JobQueueTest, TheStartGateRefusesNewJobsWhileAnUpdateIsRequired) {
  gate->required = true;
  EXPECT_TRUE(queue.update_required());
  EXPECT_FALSE(queue.enqueue_unless_update_required(1).has_value());
  EXPECT_EQ(published(), (std::vector{ev(K::Refused, 1)}));
  EXPECT_TRUE(queue.snapshot().empty());

  // The queue consults the gate again on a later enqueue, so flipping the flag takes effect
  // without a new queue.
  gate->required = false;
  auto signal = queue.enqueue_unless_update_required(2);
  ASSERT_TRUE(signal.has_value());
  EXPECT_TRUE(started(*signal));
  EXPECT_EQ(published(), (std::vector{queued(2, 1), ev(K::Started, 2)}));
}

TEST_F(JobQueueTest, EventsSentBeforeSubscribingAreMissed) {
  JobQueue fresh{rt, gate};
  auto signal = fresh.enqueue_job(1);  // nobody listens: lost without error
  auto late = fresh.subscribe();
  fresh.finish_job(1, K::Finished);
  auto first = late.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, ev(K::Finished, 1));
  EXPECT_EQ(late.try_recv().error().kind, runtime::RecvError::Kind::Empty);
}

TEST_F(JobQueueTest, ASubscriberMoreThanSixtyFourEventsBehindIsToldItLagged) {
  // This sends 65 events into room for 64, so the oldest, ticket 1, is lost. The lag is reported
  // once with a count of 1, and reading resumes at ticket 2.
  for (QueueTicket t = 1; t <= kQueueEventCapacity + 1; ++t) queue.publish(ev(K::Slow, t));
  auto r = events.try_recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (runtime::RecvError{runtime::RecvError::Kind::Lagged, 1}));
  auto next = events.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, ev(K::Slow, 2));
}

TEST_F(JobQueueTest, ASlotGuardFinishesWithItsRecordedEventOrFailed) {
  struct Case {
    std::optional<K> recorded;
    K published;
  };
  for (const auto& c :
       {Case{K::Finished, K::Finished}, Case{K::Cancelled, K::Cancelled}, Case{std::nullopt, K::Failed}}) {
    auto signals = set_up({1});
    {
      QueueSlot slot(queue, 1);
      // With nothing recorded, the guard still frees the slot when it is destroyed and reports
      // Failed.
      if (c.recorded) slot.record(*c.recorded);
      QueueSlot moved(std::move(slot));  // the moved-from guard finishes nothing
    }
    EXPECT_EQ(published(), (std::vector{ev(c.published, 1)}));
    EXPECT_TRUE(queue.snapshot().empty());
  }
}

TEST(QueueEventText, ShowsKindTicketAndPosition) {
  std::ostringstream os;
  os << QueueEvent::queued(3, 1) << ' ' << QueueEvent::of(QueueEventKind::Refused, 4);
  EXPECT_EQ(os.str(), "Queued{3, 1} Refused{4}");
}

}  // namespace
}  // namespace qen::queue
