#pragma once
// One running instance per user: a lock file plus a socket in a private directory
// ($XDG_RUNTIME_DIR/<identifier>/, mode 0700, owned by the user). The process that holds the lock
// listens on the socket; a later start connects, checks that the listener runs as the same user, hands
// over its arguments and working directory as bytes and waits for one acknowledging byte. The listener
// only talks to peers of its own user (SO_PEERCRED).
//
// Message: the magic "QENI", then a 32-bit little-endian count of fields, then per field its 32-bit
// little-endian length and its bytes. The first field is the working directory, the others are the
// arguments. At most `kMaxHandoverBytes` in all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/os/process.h"

namespace qen::webview {

inline constexpr std::size_t kMaxHandoverBytes = 1 << 20;
inline constexpr std::string_view kLockFileName = "instance.lock";
inline constexpr std::string_view kSocketFileName = "instance.sock";

struct Handover {
  std::vector<std::string> args;
  std::string working_directory;
  bool operator==(const Handover&) const = default;
};

enum class InstanceError : std::uint8_t {
  Directory,    // "the single-instance directory is not usable"
  Lock,         // "could not take the single-instance lock"
  Listen,       // "could not listen for second launches"
  Unreachable,  // "the running instance did not take the arguments"
  TooLarge,     // "the arguments are too large to hand over"
};
std::string_view to_string(InstanceError e);

struct InstanceFailure {
  InstanceError error;
  int sys_errno = 0;
  std::string text() const;  // the fixed text, then ": " and the system's message when there is one
};

// The private directory of `identifier` below $XDG_RUNTIME_DIR (or, when that is unset or not
// absolute, below $XDG_CACHE_HOME or ~/.cache): created with mode 0700 when missing; refused when it is
// a symbolic link or not owned by the user; its mode is narrowed to 0700 when it is wider.
std::expected<std::filesystem::path, InstanceFailure> instance_directory(std::string_view identifier);

std::string encode_handover(const Handover& h);

enum class DecodeStatus : std::uint8_t { Incomplete, Complete, Malformed };
// Decodes a whole message from the front of `bytes`. Trailing bytes after a complete message make it
// malformed, as do a wrong magic, a field running past `kMaxHandoverBytes` and a count above 65536.
DecodeStatus decode_handover(std::string_view bytes, Handover& out);

// True when the peer of a connected AF_UNIX socket runs as this process's effective user.
bool peer_is_same_user(int fd);

// What a start of the program is.
struct PrimaryInstance {
  os::UniqueFd lock;      // held for the life of the process
  os::UniqueFd listener;  // non-blocking, listening
};
struct HandedOver {};
using InstanceClaim = std::variant<PrimaryInstance, HandedOver>;

// Takes the lock and listens (the first instance), or hands `handover` to the instance that holds it
// and waits for its acknowledgement. A lock held by an instance that does not listen yet is retried until
// `patience` has passed.
std::expected<InstanceClaim, InstanceFailure> claim_instance(const std::filesystem::path& dir,
                                                             const Handover& handover,
                                                             std::chrono::milliseconds patience);

// The primary's side of one connection: accepts a pending peer of the same user (others are closed at
// once) and collects its message.
class HandoverConnection {
 public:
  // A pending connection on the listener, or none (nothing pending, or a peer of another user).
  static std::optional<HandoverConnection> accept(int listener);

  int fd() const { return fd_.get(); }
  // Reads what is available. On Complete the acknowledgement has been sent and `handover()` is ready.
  DecodeStatus read_available();
  const Handover& handover() const { return handover_; }

 private:
  explicit HandoverConnection(os::UniqueFd fd) : fd_(std::move(fd)) {}
  os::UniqueFd fd_;
  std::string buffer_;
  Handover handover_;
  bool closed_ = false;
};

}  // namespace qen::webview
