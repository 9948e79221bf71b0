#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/os/process.h"
#include "platform/runtime/channels.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace qen::os {

namespace asio = boost::asio;
using runtime::Task;

namespace {

constexpr int kOutputPipeSize = 1 << 20;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Moves `fd` above the standard descriptors so that placing the pipes on 0, 1 and 2 in the child can
// never overwrite another pipe end.
std::expected<UniqueFd, std::error_code> above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(last_error());
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  auto r = above_stdio(fds[0]);
  auto w = above_stdio(fds[1]);
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

ExitStatus status_of(const siginfo_t& si) {
  ExitStatus s;
  if (si.si_code == CLD_EXITED) {
    s.exit_code = si.si_status;
  } else {
    s.signal = si.si_status;
  }
  return s;
}

// The one long-lived thread that forks every child (PR_SET_PDEATHSIG is tied to the forking thread)
// and reaps children whose owner went away. It is never joined: it lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: the thread outlives static destruction
    return *s;
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  Spawner() {
    std::thread([this] {
      // Signals for the process are handled by other threads; children reset the mask before exec.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      run();
    }).detach();
  }

  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Waits for the child to end and reaps it. The pidfd may have been made non-blocking (the descriptor that
// `wait_exit` watches is a duplicate sharing its file status flags), and then waitid gives EAGAIN while the
// child still runs: wait until the pidfd is readable and try again.
void reap_blocking(int pidfd) {
  for (;;) {
    siginfo_t si{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, WEXITED) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;
    pollfd ready{pidfd, POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

bool valid_env_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}
bool no_nul(const std::string& s) { return s.find('\0') == std::string::npos; }

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls are made.
struct ExecImage {
  std::string program;
  std::string cwd;
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

std::expected<ExecImage, std::error_code> prepare(const ProcessSpec& spec) {
  ExecImage img;
  img.program = spec.program.string();
  img.cwd = spec.working_directory.string();
  if (img.program.empty() || !no_nul(img.program) || !no_nul(img.cwd)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  img.strings.reserve(1 + spec.arguments.size() + spec.environment.size());
  img.strings.push_back(img.program);
  for (const auto& a : spec.arguments) {
    if (!no_nul(a)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    img.strings.push_back(a);
  }
  for (const auto& [name, value] : spec.environment) {
    if (!valid_env_name(name) || !no_nul(value)) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    img.strings.push_back(name + "=" + value);
  }
  const std::size_t nargs = 1 + spec.arguments.size();
  for (std::size_t i = 0; i < img.strings.size(); ++i) {
    (i < nargs ? img.argv : img.envp).push_back(img.strings[i].data());
  }
  img.argv.push_back(nullptr);
  img.envp.push_back(nullptr);
  return img;
}

[[noreturn]] void child_fail(int report_fd) {
  const int e = errno;
  ssize_t ignored = ::write(report_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec.
[[noreturn]] void exec_child(const ExecImage& img, pid_t parent, int in_r, int out_w, int err_w,
                             int report_fd) {
  // Default dispositions and an empty mask: ignored signals (SIGPIPE) would otherwise stay ignored
  // across exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
  // The spawner may already be gone, in which case the signal was never armed for the new parent.
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) child_fail(report_fd);

  if (::dup2(in_r, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) child_fail(report_fd);
  if (!img.cwd.empty() && ::chdir(img.cwd.c_str()) != 0) child_fail(report_fd);

  // Every descriptor above the standard three is closed at exec; the report pipe stays open until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit rl {};
    const long top = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
                         ? static_cast<long>(rl.rlim_cur)
                         : 65536;
    for (long fd = 3; fd < top; ++fd) {
      if (fd != report_fd) ::close(static_cast<int>(fd));
    }
  }
  ::execve(img.program.c_str(), img.argv.data(), img.envp.data());
  child_fail(report_fd);
}

}  // namespace

struct ProcessAccess {
  static std::expected<ChildProcess, std::error_code> spawn_now(const ProcessSpec& spec) {
    auto img = prepare(spec);
    if (!img) return std::unexpected(img.error());
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    // Larger output pipes mean fewer wake-ups for a child that writes a lot; the default stays when the
    // system refuses.
    ::fcntl(out->read.get(), F_SETPIPE_SZ, kOutputPipeSize);
    ::fcntl(err->read.get(), F_SETPIPE_SZ, kOutputPipeSize);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(last_error());
    if (pid == 0) {
      exec_child(*img, parent, in->read.get(), out->write.get(), err->write.get(), report->write.get());
    }

    // The child leads its own group from here on (set again on this side so that there is no window).
    ::setpgid(pid, pid);
    ChildProcess child;
    child.pid_ = pid;
    child.pidfd_ = UniqueFd(pidfd_open(pid));
    const int pidfd_errno = errno;
    report->write.reset();
    in->read.reset();
    out->write.reset();
    err->write.reset();

    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(report->read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);

    if (n > 0 || !child.pidfd_) {
      // Exec failed (or the child cannot be watched): end and reap it here, on the spawner thread.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      child.pid_ = -1;
      child.reaped_ = true;
      return std::unexpected(n > 0 ? errno_code(child_errno) : errno_code(pidfd_errno));
    }
    child.stdin_ = std::move(in->write);
    child.stdout_ = std::move(out->read);
    child.stderr_ = std::move(err->read);
    return child;
  }
};

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    abandon();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    reaped_ = std::exchange(o.reaped_, true);
    status_ = o.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_ && pidfd_) {
    kill_group();
    const int fd = pidfd_.release();
    Spawner::instance().post([fd] {
      reap_blocking(fd);
      ::close(fd);
    });
  }
  pidfd_.reset();
  pid_ = -1;
  reaped_ = true;
}

void ChildProcess::kill_group() noexcept {
  if (pid_ <= 0 || reaped_) return;
  // The unreaped leader keeps the group id reserved, so this cannot reach an unrelated group.
  ::kill(-pid_, SIGKILL);
  if (pidfd_) pidfd_send_signal(pidfd_.get(), SIGKILL);
}

Task<ExitStatus> ChildProcess::wait_exit() {
  if (reaped_ || !pidfd_) co_return status_;
  auto exited = [this]() -> std::optional<ExitStatus> {
    siginfo_t si{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &si,
                 WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno == EINTR) return std::nullopt;
      return ExitStatus{};  // not ours to wait for any more: treat as gone
    }
    if (si.si_pid == 0) return std::nullopt;
    return status_of(si);
  };
  if (auto s = exited()) co_return *s;

  const int dup = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) throw std::system_error(last_error(), "pidfd");
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, dup);
  for (;;) {
    // Edge-triggered readiness would be lost if the exit came between the check and the start of the
    // wait, so the wait is started first and the state checked afterwards; a late check cancels it.
    auto [tx, rx] = runtime::oneshot<boost::system::error_code>();
    watch.async_wait(asio::posix::descriptor_base::wait_read,
                     [tx = std::move(tx)](boost::system::error_code ec) mutable { tx.send(ec); });
    auto now = exited();
    if (now) watch.cancel();
    (void)co_await rx.recv();
    if (now) co_return *now;
    if (auto s = exited()) co_return *s;
  }
}

Task<void> ChildProcess::stop() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ <= 0 || reaped_) co_return;
  kill_group();
  try {
    status_ = co_await wait_exit();
  } catch (...) {
    co_return;  // cancelled while waiting: the destructor hands the reaping to the spawner thread
  }
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &si, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 && si.si_pid == 0) co_return;  // not reaped after all; the destructor finishes the job
  reaped_ = true;
  pidfd_.reset();
}

Task<std::expected<ChildProcess, std::error_code>> spawn_process(ProcessSpec spec) {
  ignore_sigpipe();
  using Outcome = std::expected<ChildProcess, std::error_code>;
  auto [tx, rx] = runtime::oneshot<Outcome>();
  auto job = std::make_shared<std::pair<ProcessSpec, runtime::OneshotSender<Outcome>>>(std::move(spec),
                                                                                       std::move(tx));
  // A receiver that is gone drops the child, which kills and reaps it.
  Spawner::instance().post([job] { job->second.send(ProcessAccess::spawn_now(job->first)); });
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  co_return std::move(*got);
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace qen::os
