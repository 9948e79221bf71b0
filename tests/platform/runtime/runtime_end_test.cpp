// Work that outlives the task waiting for it, or a runtime that ends while another thread wakes one of its
// tasks: nothing may touch the ended runtime. Each test repeats a short life many times, because the fault
// it guards against shows in a few of thousands of runs (the sanitizer build reports it as a use after
// free; a normal build crashes or hangs in `block_on` once a new runtime reuses the freed memory).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/channels.h"
#include "platform/runtime/notifier.h"
#include "platform/runtime/runtime.h"

namespace qen::runtime {
namespace {

constexpr int kLives = 3000;

Task<int> await_trivial_blocking_work() {
  auto work = [] { return 7; };
  co_return co_await run_blocking(std::move(work));
}

TEST(RuntimeEnd, BlockingWorkHandsItsResultOverWithoutTouchingTheRuntimeAfterwards) {
  for (int i = 0; i < kLives; ++i) {
    Runtime rt(2);
    ASSERT_EQ(rt.block_on(await_trivial_blocking_work()), 7) << "life " << i;
  }
}

TEST(RuntimeEnd, AValueSentFromAnotherThreadWakesTheTaskAndTheRuntimeMayEndAtOnce) {
  for (int i = 0; i < kLives; ++i) {
    auto [tx, rx] = oneshot<int>();
    std::thread sender;
    {
      Runtime rt(2);
      sender = std::thread([tx = std::move(tx), i]() mutable { tx.send(i); });
      ASSERT_EQ(rt.block_on(rx.recv()).value(), i) << "life " << i;
    }
    sender.join();
  }
}

TEST(RuntimeEnd, ACancellationFromAnotherThreadEndsTheWaitAndTheRuntimeMayEndAtOnce) {
  for (int i = 0; i < kLives; ++i) {
    CancellationToken token;
    std::thread canceller;
    {
      Runtime rt(2);
      canceller = std::thread([token] { token.cancel(); });
      rt.block_on(token.cancelled());
    }
    canceller.join();
  }
}

// A task still waiting when its runtime ends is destroyed with the runtime; a notification that comes
// afterwards, and the end of the notifier, find nothing of the runtime left to touch.
TEST(RuntimeEnd, ANotificationAfterTheRuntimeEndedFindsTheWaitGone) {
  for (int i = 0; i < kLives / 10; ++i) {
    auto notifier = std::make_shared<Notifier>();
    auto started = std::make_shared<std::atomic<bool>>(false);
    {
      Runtime rt(2);
      rt.spawn([](std::shared_ptr<Notifier> n, std::shared_ptr<std::atomic<bool>> s) -> Task<void> {
        const auto seen = n->epoch();
        *s = true;
        co_await n->wait(seen);
      }(notifier, started));
      while (!*started) std::this_thread::yield();
    }
    std::thread([notifier = std::move(notifier)]() mutable {
      notifier->notify_all();
      notifier.reset();
    }).join();
  }
}

// Many tasks woken from many threads while the runtime ends: each wake-up either reaches its task or
// finds the runtime gone.
TEST(RuntimeEnd, WakeUpsRacingTheEndOfTheRuntime) {
  for (int i = 0; i < kLives / 30; ++i) {
    std::vector<std::shared_ptr<Notifier>> notifiers;
    for (int k = 0; k < 8; ++k) notifiers.push_back(std::make_shared<Notifier>());
    std::vector<std::thread> wakers;
    {
      Runtime rt(2);
      for (auto& n : notifiers) {
        rt.spawn([](std::shared_ptr<Notifier> n) -> Task<void> {
          for (;;) {
            const auto seen = n->epoch();
            co_await n->wait(seen);
          }
        }(n));
      }
      for (auto& n : notifiers) {
        wakers.emplace_back([n] {
          for (int k = 0; k < 200; ++k) n->notify_all();
        });
      }
    }
    for (auto& w : wakers) w.join();
  }
}

}  // namespace
}  // namespace qen::runtime
