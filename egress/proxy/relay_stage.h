#pragma once
// Where one direction of a relay holds the bytes it has read from one socket and not yet written to the
// other: a pipe that the kernel fills and drains with splice(2), so the bytes never pass through our
// memory, or, when the system refuses to give the pipe its size, a plain buffer. No Asio here; the
// relay waits for readiness itself and calls `fill` and `drain` on non-blocking sockets.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qen::proxy {

// What a pipe stage is sized to, and the buffer of the fallback.
inline constexpr std::size_t kRelayPipeBytes = 1 << 20;
inline constexpr std::size_t kRelayBufferBytes = 1 << 16;

class RelayStage {
 public:
  enum class Kind : std::uint8_t { Pipe, Buffer };
  enum class Io : std::uint8_t {
    Moved,       // `bytes` moved
    WouldBlock,  // the socket has nothing to read, or no room to write
    End,         // the reading socket reached the end of its stream
    Failed,      // an error on either socket
  };
  struct Step {
    Io io;
    std::size_t bytes = 0;
  };

  // A pipe of `kRelayPipeBytes` (or, refused that, a quarter of it); a buffer of `kRelayBufferBytes` when
  // no pipe can be made or sized (the per-user pipe limit, out of descriptors).
  static RelayStage open();
  // Always the buffer.
  static RelayStage buffer();

  RelayStage(RelayStage&&) noexcept;
  RelayStage& operator=(RelayStage&&) noexcept;
  ~RelayStage();

  Kind kind() const { return buffer_ ? Kind::Buffer : Kind::Pipe; }
  // The most one `fill` moves.
  std::size_t capacity() const { return capacity_; }
  // Read and not yet written.
  std::size_t pending() const { return pending_; }

  // Reads at most `max` bytes (capped at the capacity) from the socket `fd`; only while nothing is pending.
  Step fill(int fd, std::size_t max);
  // Writes what is pending, or part of it, to the socket `fd`. A peer that has gone away is `Failed`,
  // never a SIGPIPE.
  Step drain(int fd);

 private:
  RelayStage() = default;
  void close_pipe() noexcept;
  int read_end_ = -1;
  int write_end_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t pending_ = 0;
  std::size_t offset_ = 0;  // buffer: where the pending bytes start
};

}  // namespace qen::proxy
