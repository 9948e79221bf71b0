/*
 * Spreads client connections over single-threaded event loops. Under the mutex, pick() chooses a
 * loop, raises its load and returns the loop's executor with a lease that lowers the load again on
 * release. Loops are only added until the destructor lets them run dry and joins their threads.
 */
#include "egress/proxy/connection_loops.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace qen::proxy {

ConnectionLoops::ConnectionLoops(std::size_t connections_per_loop, std::size_t max_loops)
    : per_loop_(std::max<std::size_t>(connections_per_loop, 1)),
      max_loops_(std::max<std::size_t>(max_loops, 1)) {}

ConnectionLoops::Loop& ConnectionLoops::add_loop() {
  auto loop = std::make_unique<Loop>();
  // The guard keeps run() from returning while the loop has no connection to serve.
  loop->guard.emplace(boost::asio::make_work_guard(loop->context));
  loop->thread = std::thread([ctx = &loop->context] {
    for (;;) {
      try {
        ctx->run();
        // A normal return means the guard is gone and the work is done; after an exception from a
        // handler, run() is simply entered again.
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "proxy connection loop: %s\n", e.what());
      }
    }
  });
  loops_.push_back(std::move(loop));
  return *loops_.back();
}

std::size_t ConnectionLoops::size() const {
  std::lock_guard lock(mutex_);
  return loops_.size();
}

ConnectionLoops::~ConnectionLoops() {
  // Every guard goes before the first join, so the loops wind down side by side.
  for (auto& loop : loops_) loop->guard.reset();
  for (auto& loop : loops_) {
    if (!loop->thread.joinable()) continue;
    if (loop->thread.get_id() == std::this_thread::get_id()) {
      // Released from inside one of its own connections (no caller does that): the thread cannot join
      // itself, so the loop is left to end on its own and never freed.
      loop.release()->thread.detach();
    } else {
      loop->thread.join();
    }
  }
}

ConnectionLoops::Picked ConnectionLoops::pick() {
  std::lock_guard lock(mutex_);
  Loop* best = nullptr;
  for (auto& loop : loops_) {
    if (!best || loop->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed)) {
      best = loop.get();
    }
  }
  // With a share of 2, loads of 2 and 1 give the second loop, and loads of 2 and 2 make a third.
  // At the loop limit the least loaded one goes beyond its share.
  if (!best || (best->load.load(std::memory_order_relaxed) >= per_loop_ && loops_.size() < max_loops_)) {
    best = &add_loop();
  }
  best->load.fetch_add(1, std::memory_order_relaxed);
  return Picked{best->context.get_executor(), Lease(&best->load)};
}

}  // namespace qen::proxy
