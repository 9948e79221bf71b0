#pragma once
// Channels between tasks and threads: one-shot, bounded broadcast with lag reporting, and watch (latest
// value). Senders may be used from any thread, receivers from one task at a time.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/notifier.h"
#include "platform/runtime/task.h"

namespace qen::runtime {

// ---------------------------------------------------------------------------------------------------
// One-shot: one value from one sender to one receiver.

// The receiver's error: the sender was dropped without sending.
struct OneshotClosed {};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Notifier notifier;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Hands the value over. False when the receiver is already gone (the value is dropped).
  bool send(T value) {
    auto s = std::move(state_);
    if (!s) return false;
    bool delivered;
    {
      std::lock_guard lock(s->mutex);
      delivered = !s->receiver_gone;
      if (delivered) s->value.emplace(std::move(value));
      s->sender_gone = true;
    }
    s->notifier.notify_all();
    return delivered;
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->notifier.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      leave();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { leave(); }

  // Waits for the value; `OneshotClosed` when the sender was dropped without sending.
  Task<std::expected<T, OneshotClosed>> recv() {
    for (;;) {
      const auto seen = state_->notifier.epoch();
      if (auto r = try_recv()) co_return std::move(*r);
      co_await state_->notifier.wait(seen);
    }
  }

  // Empty while the value is still to come.
  std::optional<std::expected<T, OneshotClosed>> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return std::expected<T, OneshotClosed>(std::move(v));
    }
    if (state_->sender_gone) return std::expected<T, OneshotClosed>(std::unexpected(OneshotClosed{}));
    return std::nullopt;
  }

 private:
  // The sender learns that nobody will take its value.
  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------------
// Broadcast: every receiver sees every message sent after it subscribed, as long as it keeps within the
// channel's capacity. A receiver that falls further behind is told how many messages it missed and then
// goes on with the oldest message still kept.

struct RecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind;
  std::uint64_t missed = 0;  // for Lagged
  bool operator==(const RecvError&) const = default;
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> buffer;
  std::uint64_t next_seq = 0;  // sequence number the next message gets
  std::size_t receivers = 0;
  bool closed = false;
  Notifier notifier;
  std::uint64_t first_seq() const { return next_seq - buffer.size(); }
};

template <class T>
struct BroadcastSenderHandle {
  explicit BroadcastSenderHandle(std::shared_ptr<BroadcastState<T>> s) : state(std::move(s)) {}
  ~BroadcastSenderHandle() {
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
    }
    state->notifier.notify_all();
  }
  std::shared_ptr<BroadcastState<T>> state;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t pos)
      : state_(std::move(s)), pos_(pos) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      state_ = std::move(o.state_);
      pos_ = o.pos_;
    }
    return *this;
  }
  ~BroadcastReceiver() { detach(); }

  // The next message; Lagged (with the count missed) or Closed (all senders gone and nothing left).
  Task<std::expected<T, RecvError>> recv() {
    for (;;) {
      const auto seen = state_->notifier.epoch();
      auto r = try_recv();
      if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
      co_await state_->notifier.wait(seen);
    }
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    const auto first = state_->first_seq();
    if (pos_ < first) {
      const auto missed = first - pos_;
      pos_ = first;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (pos_ < state_->next_seq) {
      T v = state_->buffer[static_cast<std::size_t>(pos_ - first)];
      ++pos_;
      return v;
    }
    if (state_->closed) return std::unexpected(RecvError{RecvError::Kind::Closed});
    return std::unexpected(RecvError{RecvError::Kind::Empty});
  }

 private:
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t pos_;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s)
      : handle_(std::make_shared<detail::BroadcastSenderHandle<T>>(std::move(s))) {}

  // Sends to every current receiver; returns how many there are (0: the message is dropped).
  std::size_t send(T value) {
    auto& s = *handle_->state;
    std::size_t receivers;
    {
      std::lock_guard lock(s.mutex);
      receivers = s.receivers;
      if (receivers == 0) return 0;
      s.buffer.push_back(std::move(value));
      ++s.next_seq;
      if (s.buffer.size() > s.capacity) s.buffer.pop_front();
    }
    s.notifier.notify_all();
    return receivers;
  }

  // A receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() const {
    auto& s = handle_->state;
    std::uint64_t pos;
    {
      std::lock_guard lock(s->mutex);
      pos = s->next_seq;
    }
    return BroadcastReceiver<T>(s, pos);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(handle_->state->mutex);
    return handle_->state->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastSenderHandle<T>> handle_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> rx(s, 0);
  return {BroadcastSender<T>(s), std::move(rx)};
}

// ---------------------------------------------------------------------------------------------------
// Watch: the latest value, and a way to wait until it changes.

struct WatchClosed {};

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  Notifier notifier;
};

template <class T>
struct WatchSenderHandle {
  explicit WatchSenderHandle(std::shared_ptr<WatchState<T>> s) : state(std::move(s)) {}
  ~WatchSenderHandle() {
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
    }
    state->notifier.notify_all();
  }
  std::shared_ptr<WatchState<T>> state;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // Waits until a value newer than the last one seen is there and marks it seen; `WatchClosed` once the
  // sender is gone and nothing newer came.
  Task<std::expected<void, WatchClosed>> changed() {
    for (;;) {
      const auto epoch = state_->notifier.epoch();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return std::expected<void, WatchClosed>{};
        }
        if (state_->closed) co_return std::unexpected(WatchClosed{});
      }
      co_await state_->notifier.wait(epoch);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s)
      : handle_(std::make_shared<detail::WatchSenderHandle<T>>(std::move(s))) {}

  void send(T value) {
    auto& s = *handle_->state;
    {
      std::lock_guard lock(s.mutex);
      s.value = std::move(value);
      ++s.version;
    }
    s.notifier.notify_all();
  }
  // Changes the value in place under the channel's lock and notifies.
  template <class F>
  void modify(F&& f) {
    auto& s = *handle_->state;
    {
      std::lock_guard lock(s.mutex);
      f(s.value);
      ++s.version;
    }
    s.notifier.notify_all();
  }
  T borrow() const {
    std::lock_guard lock(handle_->state->mutex);
    return handle_->state->value;
  }
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(handle_->state->mutex);
    return WatchReceiver<T>(handle_->state, handle_->state->version);
  }

 private:
  std::shared_ptr<detail::WatchSenderHandle<T>> handle_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace qen::runtime
