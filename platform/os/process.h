#pragma once
// Child processes with a cleared environment, piped standard streams and a process group of their own.
//
// A child is started by `spawn_process` from one long-lived spawner thread of this layer: the kernel
// sends the child SIGKILL (PR_SET_PDEATHSIG) when the thread that forked it ends, so spawning from a
// short-lived thread would kill the child early. The child gets exactly the environment given, the
// working directory given, three fresh pipes as its standard streams and no other descriptor; it leads
// a new process group, so the whole tree it starts is killed with one signal to the group.
//
// Exit is observed through a pidfd on the asynchronous runtime; there is no SIGCHLD handler. The child
// stays unreaped (a zombie after its exit) until `stop` or the destructor, so its process group id
// cannot be reused while the group may still be signalled.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"

namespace qen::os {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

struct ProcessSpec {
  std::filesystem::path program;       // run as given, never searched for on PATH
  std::vector<std::string> arguments;  // after the program name
  EnvironmentList environment;         // the child's whole environment, in this order
  std::filesystem::path working_directory;
};

// How a child ended: `exit_code` when it exited, `signal` when a signal ended it.
struct ExitStatus {
  int exit_code = -1;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Unless stopped: kills the whole group and leaves the reaping to the spawner thread.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's ends of the three pipes; each can be taken once (afterwards an invalid fd is returned).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Completes once the child has exited, without reaping it. A cancelled caller resumes with
  // `operation_aborted`. After `stop` it returns the recorded status at once.
  runtime::Task<ExitStatus> wait_exit();

  // SIGKILL to every process of the child's group. Does nothing once the child has been reaped.
  void kill_group() noexcept;

  // Closes the remaining pipe ends, kills the whole group, waits for the child's exit and reaps it.
  // Never fails; a second call returns at once.
  runtime::Task<void> stop();

  bool reaped() const { return reaped_; }

 private:
  friend struct ProcessAccess;
  ChildProcess() = default;
  void abandon() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool reaped_ = false;
  ExitStatus status_;
};

// Starts `spec.program`. Fails with the error of the first step that failed: pipe or pidfd creation,
// fork, or in the child changing the directory or executing the program (e.g. `no_such_file_or_directory`).
// An environment name that is empty or holds "=" or NUL, or a value or argument holding NUL, is
// `invalid_argument`. The spawning itself runs on the spawner thread; this awaits it without blocking.
runtime::Task<std::expected<ChildProcess, std::error_code>> spawn_process(ProcessSpec spec);

// Ignores SIGPIPE for the whole process, so that writing to a pipe whose reader is gone fails with
// EPIPE instead of ending the application. `spawn_process` calls it; calling it again does nothing.
void ignore_sigpipe();

}  // namespace qen::os
