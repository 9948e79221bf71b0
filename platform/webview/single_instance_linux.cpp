/*
 * Decides whether this start becomes the primary or passes its arguments on, and carries both ends
 * of that exchange. claim_instance tries the lock first: the winner binds the socket, a loser goes
 * through hand_over, which sends what encode_handover built, closes its writing side and waits for
 * 'k'. On the primary's side, accept yields a connection and read_available gathers bytes until
 * end of stream, runs decode_handover and answers 'k'. instance_directory has to come first, since
 * claim_instance does not create the directory.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/os/files.h"
#include "platform/webview/single_instance.h"

namespace qen::webview {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMagic = "QENI";
constexpr std::uint32_t kMaxFields = 65536;
// One budget for sending the message and waiting for the answer together, not ten seconds for
// each.
constexpr auto kAckTimeout = 10s;

// Lowest byte first, whatever the machine's byte order: 300 is 0x12c and becomes 2c 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

std::unexpected<InstanceFailure> fail(InstanceError e, int err = 0) {
  return std::unexpected(InstanceFailure{e, err});
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating zero must fit too: Linux has 108 bytes here, so a path of 107 is the longest
  // accepted.
  if (s.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Computed anew each round, so interrupting signals cannot stretch the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which ends the process by
    // default.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_fd(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

enum class Connect { HandedOver, NotListening, Refused };

// Connects to the primary's socket and hands the message over.
Connect hand_over(const sockaddr_un& addr, const std::string& message) {
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Connect::Refused;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A missing socket or nobody accepting: the lock holder is still starting or has just ended.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Connect::NotListening;
    return Connect::Refused;
  }
  if (!peer_is_same_user(fd.get())) return Connect::Refused;
  const auto deadline = std::chrono::steady_clock::now() + kAckTimeout;
  if (!send_all(fd.get(), message, deadline)) return Connect::Refused;
  ::shutdown(fd.get(), SHUT_WR);
  // The shutdown above tells the primary that the message is whole. read_available decodes at end
  // of stream, so without it both sides would wait until the deadline.
  for (;;) {
    char ack = 0;
    const ssize_t n = ::recv(fd.get(), &ack, 1, 0);
    if (n == 1) return ack == 'k' ? Connect::HandedOver : Connect::Refused;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_fd(fd.get(), POLLIN, deadline)) return Connect::Refused;
      continue;
    }
    return Connect::Refused;
  }
}

}  // namespace

std::string_view to_string(InstanceError e) {
  switch (e) {
    case InstanceError::Directory:
      return "the single-instance directory is not usable";
    case InstanceError::Lock:
      return "could not take the single-instance lock";
    case InstanceError::Listen:
      return "could not listen for second launches";
    case InstanceError::Unreachable:
      return "the running instance did not take the arguments";
    case InstanceError::TooLarge:
      return "the arguments are too large to hand over";
  }
  return "unknown single-instance error";
}

std::string InstanceFailure::text() const {
  std::string s(to_string(error));
  if (sys_errno != 0) {
    s += ": ";
    s += std::generic_category().message(sys_errno);
  }
  return s;
}

std::expected<fs::path, InstanceFailure> instance_directory(std::string_view identifier) {
  // The identifier must be a single path component: a slash or ".." could lead out of the base
  // directory, and "." would be the base itself.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..")
    return fail(InstanceError::Directory, EINVAL);
  fs::path base;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') {
    base = rt;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = fs::path(home) / ".cache";
  } else {
    return fail(InstanceError::Directory, ENOENT);
  }
  const fs::path dir = base / std::string(identifier);
  if (auto made = os::create_private_dirs(dir); !made)
    return fail(InstanceError::Directory, made.error().value());
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the next test even when it points to
  // a directory.
  if (::lstat(dir.c_str(), &st) != 0) return fail(InstanceError::Directory, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(InstanceError::Directory, EPERM);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(InstanceError::Directory, errno);
  if (!socket_address(dir / std::string(kSocketFileName)))
    return fail(InstanceError::Directory, ENAMETOOLONG);
  return dir;
}

// The working directory "/a" and one argument "x" give the magic, count 2, length 2, "/a", length
// 1, "x": 4 + 4 + 4 + 2 + 4 + 1 = 19 bytes. No limit is checked here; claim_instance measures the
// result.
std::string encode_handover(const Handover& h) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(h.args.size() + 1));
  put_u32(out, static_cast<std::uint32_t>(h.working_directory.size()));
  out += h.working_directory;
  for (const auto& a : h.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

DecodeStatus decode_handover(std::string_view bytes, Handover& out) {
  const std::size_t head = kMagic.size() + 4;
  if (bytes.size() < kMagic.size()) {
    // "QE" may still grow into the magic and is Incomplete; "QX" cannot and is Malformed.
    return kMagic.starts_with(bytes) ? DecodeStatus::Incomplete : DecodeStatus::Malformed;
  }
  if (!bytes.starts_with(kMagic)) return DecodeStatus::Malformed;
  if (bytes.size() > kMaxHandoverBytes) return DecodeStatus::Malformed;
  if (bytes.size() < head) return DecodeStatus::Incomplete;
  const std::uint32_t count = get_u32(bytes, kMagic.size());
  // A count of 0 would leave no working directory, and `fields.front()` below relies on there
  // being one.
  if (count == 0 || count > kMaxFields) return DecodeStatus::Malformed;
  std::size_t at = head;
  std::vector<std::string> fields;
  fields.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.size() < at + 4) return DecodeStatus::Incomplete;
    const std::uint32_t len = get_u32(bytes, at);
    at += 4;
    // A field that would end past the limit can never arrive whole, so the answer comes now
    // instead of asking for more bytes. Testing `len` alone first keeps the sum small.
    if (len > kMaxHandoverBytes || at + len > kMaxHandoverBytes) return DecodeStatus::Malformed;
    if (bytes.size() < at + len) return DecodeStatus::Incomplete;
    fields.emplace_back(bytes.substr(at, len));
    at += len;
  }
  if (at != bytes.size()) return DecodeStatus::Malformed;
  out.working_directory = std::move(fields.front());
  out.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return DecodeStatus::Complete;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

std::expected<InstanceClaim, InstanceFailure> claim_instance(const fs::path& dir, const Handover& handover,
                                                             std::chrono::milliseconds patience) {
  const std::string message = encode_handover(handover);
  if (message.size() > kMaxHandoverBytes) return fail(InstanceError::TooLarge);
  const fs::path lock_path = dir / std::string(kLockFileName);
  const fs::path sock_path = dir / std::string(kSocketFileName);
  const auto addr = socket_address(sock_path);
  if (!addr) return fail(InstanceError::Directory, ENAMETOOLONG);

  // The lock belongs to the open file description. O_CLOEXEC keeps a program started later from
  // inheriting it and holding the lock after this process has ended.
  os::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(InstanceError::Lock, errno);

  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // First instance: a socket left by an instance that ended is ours to replace.
      if (::unlink(sock_path.c_str()) != 0 && errno != ENOENT) return fail(InstanceError::Listen, errno);
      // bind fails with EADDRINUSE while the old socket file exists, hence the removal first.
      // Doing that without the lock could take the socket away from a running primary.
      os::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!listener) return fail(InstanceError::Listen, errno);
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
          ::listen(listener.get(), 16) != 0)
        return fail(InstanceError::Listen, errno);
      // The lock moves out together with the listener: closing it here would release it and let
      // the next start become a second primary.
      return PrimaryInstance{std::move(lock), std::move(listener)};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(InstanceError::Lock, errno);
    switch (hand_over(*addr, message)) {
      case Connect::HandedOver:
        return HandedOver{};
      case Connect::Refused:
        return fail(InstanceError::Unreachable);
      case Connect::NotListening:
        break;
    }
    // Checked after the attempt, so a patience of 0 still makes one.
    if (std::chrono::steady_clock::now() >= deadline) return fail(InstanceError::Unreachable);
    // The holder of the lock is between taking it and listening, or is ending: look again shortly.
    std::this_thread::sleep_for(20ms);
  }
}

// Needs a non-blocking listener, as claim_instance makes it; a blocking one would stall here once
// the queue is empty.
std::optional<HandoverConnection> HandoverConnection::accept(int listener) {
  for (;;) {
    os::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::nullopt;
    }
    if (!peer_is_same_user(fd.get())) continue;  // closed here
    return HandoverConnection(std::move(fd));
  }
}

DecodeStatus HandoverConnection::read_available() {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      // Checked after each chunk, so the buffer exceeds the limit by at most one chunk of 8192
      // bytes.
      if (buffer_.size() > kMaxHandoverBytes) return DecodeStatus::Malformed;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The sender may still be writing; a complete message is taken only once it stopped writing.
      return closed_ ? DecodeStatus::Malformed : DecodeStatus::Incomplete;
    }
    break;  // end of stream or an error
  }
  closed_ = true;
  const auto status = decode_handover(buffer_, handover_);
  // No more bytes will come, so an Incomplete message is final here and becomes Malformed; the
  // sender gets no 'k'.
  if (status != DecodeStatus::Complete) return DecodeStatus::Malformed;
  // Sent after decoding, so the sender learns that its arguments were understood. A failed send
  // changes nothing here: the handover is already stored.
  const char ack = 'k';
  (void)::send(fd_.get(), &ack, 1, MSG_NOSIGNAL);
  return DecodeStatus::Complete;
}

}  // namespace qen::webview
