/*
 * Exercises the broadcast, oneshot and watch channels from both ends. Messages are sent on the
 * test's own thread or on a helper std::thread, and are taken either with try_recv, which does not
 * wait, or through a task that Runtime::block_on drives to its end. A test that needs a sender to
 * vanish at a chosen moment keeps it in an optional and resets it, or moves it into a scope that
 * closes. Helper threads use the test's locals by reference, so they are joined before the body
 * returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/channels.h"
#include "platform/runtime/runtime.h"

namespace qen::runtime {
namespace {

TEST(Broadcast, LaggingReceiverLearnsExactCountThenGetsNewestInOrder) {
  Runtime rt(2);
  auto [tx, rx] = broadcast<int>(4);
  for (int i = 0; i < 10; ++i) tx.send(i);  // 6 more than the capacity
  auto got = rt.block_on([](BroadcastReceiver<int>& r) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    // One receive for the lag report and four for the values 6 to 9 that the capacity of 4 kept. A
    // sixth would wait, as tx is still alive and sends nothing more.
    for (int i = 0; i < 5; ++i) {
      auto m = co_await r.recv();
      if (m) {
        seen.push_back(std::to_string(*m));
      } else {
        seen.push_back("lagged " + std::to_string(m.error().missed));
      }
    }
    co_return seen;
  }(rx));
  EXPECT_EQ(got, (std::vector<std::string>{"lagged 6", "6", "7", "8", "9"}));
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST(Broadcast, EverySubscriberSeesMessagesSentAfterItSubscribed) {
  auto [tx, first] = broadcast<int>(8);
  tx.send(1);
  auto second = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(first.try_recv().value(), 1);
  EXPECT_EQ(first.try_recv().value(), 2);
  EXPECT_EQ(second.try_recv().value(), 2);
  EXPECT_EQ(second.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST(Broadcast, ReceiverIsWokenAcrossThreadsAndSeesCloseAfterTheLastMessage) {
  Runtime rt(2);
  // The capacity exceeds the 50 messages, so even a slow receiver cannot lag and Closed is the
  // only error the loop expects.
  auto [tx, rx] = broadcast<int>(64);
  std::optional<BroadcastSender<int>> sender(std::move(tx));
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) sender->send(i);
    sender.reset();  // last sender gone: receivers see Closed after draining
  });
  auto sum = rt.block_on([](BroadcastReceiver<int>& r) -> Task<int> {
    int total = 0;
    for (;;) {
      auto m = co_await r.recv();
      if (!m) {
        EXPECT_EQ(m.error().kind, RecvError::Kind::Closed);
        co_return total;
      }
      total += *m;
    }
  }(rx));
  producer.join();
  EXPECT_EQ(sum, 49 * 50 / 2);
}

TEST(Oneshot, DroppedSenderWakesTheWaitingReceiverWithAnError) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<int>();
  std::optional<OneshotSender<int>> sender(std::move(tx));
  std::thread dropper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.reset();
  });
  auto r = rt.block_on(rx.recv());
  dropper.join();
  EXPECT_FALSE(r.has_value());
}

TEST(Oneshot, ValueSentBeforeTheReceiverWaitsIsDelivered) {
  Runtime rt(1);
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_TRUE(tx.send("answer"));
  EXPECT_EQ(rt.block_on(rx.recv()).value(), "answer");
}

TEST(Oneshot, SendToDroppedReceiverReportsFalse) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, AReceiverAssignedOverIsGoneForItsSender) {
  auto [tx1, rx1] = oneshot<int>();
  auto [tx2, rx2] = oneshot<int>();
  // The assignment drops the old end of the first channel and takes over that of the second, so
  // tx1 has no receiver left and tx2 has one.
  rx1 = std::move(rx2);
  EXPECT_FALSE(tx1.send(1));
  EXPECT_TRUE(tx2.send(2));
  EXPECT_EQ(rx1.try_recv().value().value(), 2);
}

TEST(Watch, ReceiverSeesLatestValueAndWaitsForChanges) {
  Runtime rt(2);
  auto [tx, rx] = watch<int>(0);
  tx.send(1);
  tx.send(2);
  // The two sends came before this call, so a change is already pending; the next changed() has to
  // wait for the 3.
  EXPECT_TRUE(rt.block_on(rx.changed()).has_value());
  EXPECT_EQ(rx.borrow(), 2);  // intermediate values are not queued
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(3);
  });
  EXPECT_TRUE(rt.block_on(rx.changed()).has_value());
  EXPECT_EQ(rx.borrow(), 3);
  later.join();
}

TEST(Watch, ClosedWhenTheSenderIsGone) {
  Runtime rt(1);
  auto [tx, rx] = watch<int>(7);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rt.block_on(rx.changed()).has_value());
  EXPECT_EQ(rx.borrow(), 7);
}

}  // namespace
}  // namespace qen::runtime
