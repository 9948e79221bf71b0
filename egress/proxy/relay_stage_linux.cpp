/*
 * Moves the bytes of one relay direction through a kernel pipe with splice(2), or through a heap
 * buffer with recv and send; whether `buffer_` is set picks the path. A `fill` makes one
 * successful read and records its size in `pending_`, `drain` lowers that count as the other
 * socket accepts bytes, and `fill` reads again once it is back at zero. Both retry on EINTR and
 * report EAGAIN as `WouldBlock`.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "egress/proxy/relay_stage.h"

namespace qen::proxy {

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

RelayStage::Step failed_or_would_block() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {RelayStage::Io::WouldBlock, 0};
  return {RelayStage::Io::Failed, 0};
}

// splice(2) into a socket cannot say MSG_NOSIGNAL: a peer that has gone away raises SIGPIPE in the
// calling thread. The signal is blocked around the call and, when it was not blocked before, the one
// this call raised is taken back, so the caller sees EPIPE only.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    // The pending signal is consumed while still blocked, since restoring a mask that lets SIGPIPE
    // through would deliver it. The zero timeout makes this a poll, and a caller that already had
    // SIGPIPE blocked gets nothing taken away.
    if (raised_ && !sigismember(&old_, SIGPIPE)) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool raised_ = false;
};

}  // namespace

RelayStage RelayStage::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    RelayStage stage;
    stage.read_end_ = ends[0];
    stage.write_end_ = ends[1];
    for (const std::size_t size : {kRelayPipeBytes, kRelayPipeBytes / 4}) {
      const int got = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(size));
      // Compared as int, because a -1 from fcntl converted to size_t would pass as a huge size.
      // The kernel may round up, so `got` can exceed `size`; the capacity stays at the size asked
      // for.
      if (got >= static_cast<int>(size)) {
        stage.capacity_ = size;
        return stage;
      }
    }
    // Refused (EPERM past the per-user pipe limit): the stage below closes this pipe.
  }
  return buffer();
}

RelayStage RelayStage::buffer() {
  RelayStage stage;
  stage.buffer_ = std::make_unique<char[]>(kRelayBufferBytes);
  stage.capacity_ = kRelayBufferBytes;
  return stage;
}

RelayStage::RelayStage(RelayStage&& o) noexcept
    : read_end_(std::exchange(o.read_end_, -1)),
      write_end_(std::exchange(o.write_end_, -1)),
      buffer_(std::move(o.buffer_)),
      capacity_(std::exchange(o.capacity_, 0)),
      pending_(std::exchange(o.pending_, 0)),
      offset_(std::exchange(o.offset_, 0)) {}

RelayStage& RelayStage::operator=(RelayStage&& o) noexcept {
  if (this != &o) {
    close_pipe();
    read_end_ = std::exchange(o.read_end_, -1);
    write_end_ = std::exchange(o.write_end_, -1);
    buffer_ = std::move(o.buffer_);
    capacity_ = std::exchange(o.capacity_, 0);
    pending_ = std::exchange(o.pending_, 0);
    offset_ = std::exchange(o.offset_, 0);
  }
  return *this;
}

RelayStage::~RelayStage() { close_pipe(); }

void RelayStage::close_pipe() noexcept {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
  read_end_ = write_end_ = -1;
}

RelayStage::Step RelayStage::fill(int fd, std::size_t max) {
  // Reading now would overwrite the unsent part of the buffer, so nothing is read; zero bytes
  // moved does not mean the end of the stream.
  if (pending_ > 0) return {Io::Moved, 0};
  const std::size_t want = std::min(max, capacity_);
  for (;;) {
    ssize_t n;
    if (buffer_) {
      n = ::recv(fd, buffer_.get(), want, 0);
    } else {
      // The pipe is empty here, so EAGAIN means the socket has nothing to read.
      n = ::splice(fd, nullptr, write_end_, nullptr, want, kSpliceFlags);
    }
    if (n > 0) {
      pending_ = static_cast<std::size_t>(n);
      offset_ = 0;
      return {Io::Moved, pending_};
    }
    if (n == 0) return {Io::End, 0};
    if (errno == EINTR) continue;
    return failed_or_would_block();
  }
}

RelayStage::Step RelayStage::drain(int fd) {
  if (pending_ == 0) return {Io::Moved, 0};
  for (;;) {
    ssize_t n;
    if (buffer_) {
      n = ::send(fd, buffer_.get() + offset_, pending_, MSG_NOSIGNAL);
    } else {
      int err = 0;
      {
        SigpipeHeld held;
        n = ::splice(read_end_, nullptr, fd, nullptr, pending_, kSpliceFlags);
        err = errno;
        if (n < 0 && err == EPIPE) held.raised();
      }
      errno = err;  // the signal mask calls may have changed it
    }
    if (n > 0) {
      const auto moved = static_cast<std::size_t>(n);
      pending_ -= moved;
      // With 1000 bytes pending and 400 sent, the next call sends 600 from offset 400. The pipe
      // keeps its own position, so only the buffer path reads the offset.
      offset_ += moved;
      return {Io::Moved, moved};
    }
    if (n == 0) return {Io::Failed, 0};
    if (errno == EINTR) continue;
    return failed_or_would_block();
  }
}

}  // namespace qen::proxy
