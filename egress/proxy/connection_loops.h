#pragma once
// Single-threaded event loops of the proxy's own, over which its client connections are spread. A
// connection runs on one loop from its head to its end: every readiness wait resumes on the thread that
// started it, so a relay costs no thread hand-overs between workers. Loops are made as connections come:
// a new one only when every loop already serves `kConnectionsPerLoop` connections, up to `kMaxLoops`. A
// few connections share one or two threads; many get threads enough to keep their share of a busy
// machine's processors (the scheduler shares them out by thread, and the peers on both sides of a relay
// run as many threads as they have connections).

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"

namespace qen::proxy {

inline constexpr std::size_t kConnectionsPerLoop = 2;
inline constexpr std::size_t kMaxLoops = 32;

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

  // No loop runs until the first connection is picked a loop.
  ConnectionLoops(std::size_t connections_per_loop = kConnectionsPerLoop, std::size_t max_loops = kMaxLoops);
  // Lets every loop finish what it still has to do (connections that were aborted unwind), then joins
  // the loop threads. Connections must have been aborted before the last owner lets go.
  ~ConnectionLoops();
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

  struct Picked {
    runtime::Executor executor;
    Lease lease;
  };
  // The loop with the fewest connections, or a new one when that one has its share already.
  Picked pick();
  std::size_t size() const;

 private:
  struct Loop {
    std::atomic<std::size_t> load{0};  // declared first: leases may be released while `context` is destroyed
    boost::asio::io_context context{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  Loop& add_loop();

  const std::size_t per_loop_;
  const std::size_t max_loops_;
  mutable std::mutex mutex_;  // guards `loops_` (the loops themselves are never removed before the end)
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace qen::proxy
