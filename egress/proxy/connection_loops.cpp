#include "egress/proxy/connection_loops.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace qen::proxy {

std::size_t connection_loop_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 8);
}

ConnectionLoops::ConnectionLoops(std::size_t count) {
  loops_.reserve(std::max<std::size_t>(count, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->guard.emplace(boost::asio::make_work_guard(loop->context));
    loop->thread = std::thread([ctx = &loop->context] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "proxy connection loop: %s\n", e.what());
        }
      }
    });
    loops_.push_back(std::move(loop));
  }
}

ConnectionLoops::~ConnectionLoops() {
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
  Loop* best = loops_.front().get();
  for (auto& loop : loops_) {
    if (loop->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed))
      best = loop.get();
  }
  best->load.fetch_add(1, std::memory_order_relaxed);
  return Picked{best->context.get_executor(), Lease(&best->load)};
}

}  // namespace qen::proxy
