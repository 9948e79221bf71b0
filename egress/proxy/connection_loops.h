#pragma once
// A few single-threaded event loops of the proxy's own, over which its client connections are spread.
// A connection runs on one loop from its head to its end: every readiness wait resumes on the thread that
// started it, so a relay costs no thread hand-overs and no locks in the scheduler, and one loop thread
// serves many connections with one wait for all of them.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"

namespace qen::proxy {

// How many loops a proxy runs: a quarter of the hardware threads, at least 2 and at most 8.
std::size_t connection_loop_count();

class ConnectionLoops {
 public:
  // A loop given to one connection; the loop counts it until the lease is released.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : load_(std::exchange(o.load_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    friend class ConnectionLoops;
    explicit Lease(std::atomic<std::size_t>* load) : load_(load) {}
    std::atomic<std::size_t>* load_;
  };

  explicit ConnectionLoops(std::size_t count);
  // Lets every loop finish what it still has to do (connections that were aborted unwind), then joins
  // the loop threads. Connections must have been aborted before the last owner lets go.
  ~ConnectionLoops();
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

  struct Picked {
    runtime::Executor executor;
    Lease lease;
  };
  // The loop with the fewest connections.
  Picked pick();
  std::size_t size() const { return loops_.size(); }

 private:
  struct Loop {
    std::atomic<std::size_t> load{0};  // declared first: leases may be released while `context` is destroyed
    boost::asio::io_context context{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace qen::proxy
