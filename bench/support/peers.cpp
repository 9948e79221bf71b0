/*
 * Starts, times and stops the benchmarks' helper processes with posix_spawn, waitpid and /proc. A
 * Child owns one process id: wait gives it up after reaping, and the destructor stops a process
 * that is still held. Nginx::start builds on this: it takes ports from free_port, writes a
 * configuration, starts the server as a Child and hands it over only once wait_listening has
 * connected to the ports in use.
 */
#include "bench/support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qen::bench {

namespace fs = std::filesystem;

std::optional<Child> Child::start(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the spawn call; the cast only
  // satisfies its signature. argv must hold at least the program's name, as args[0] is what is
  // looked up.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked signal mask and ignored signals survive exec. The child therefore gets an empty mask
  // and SIGPIPE's default action, whatever this process has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the defaults set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return Child(pid);
}

// The source gives up the pid, so its destructor does nothing. Without this, moving a Child into a
// vector would end the process.
Child::Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }

Child::~Child() {
  // Also protects the kill below: a pid of -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Polls for about 2 s (200 x 10 ms) for a clean end before SIGKILL; WNOHANG returns 0 while the
  // child still runs.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

int Child::wait() {
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  // Once reaped, the pid may be reused by the system, so it is dropped and the destructor leaves
  // it alone.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Call it before wait(): with no process to read, the text is empty and the result is 0.
double Child::cpu_seconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt (fields 3-13)
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // The kernel reports clock ticks: at 100 per second, 250 + 50 ticks are 3.0 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool run(const std::vector<std::string>& argv) {
  auto child = Child::start(argv);
  return child && child->wait() == 0;
}

// The port left at 0 in the bind makes the kernel choose one, and getsockname reads it back. A
// failure gives 0.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    // Each try takes a new socket, since one whose connect failed can't be relied on for another.
    // The server sees the successful try as a connection closed at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void open_to_all(const fs::path& dir) {
  // Replaces the mode with 0755 whatever the umask was.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

void make_zero_file(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Extending the emptied file leaves a hole that reads as zeros. Failure aborts, because a file
  // of the wrong size would falsify the figures.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  ::close(fd);
}

std::optional<Nginx> Nginx::start(const Options& o, const fs::path& scratch) {
  const auto http = free_port();
  // Port 0 stands for no HTTPS, and the waits below skip it. cert and key must be given together,
  // as the TLS servers are written only when both are there.
  const auto https = o.cert ? free_port() : 0;
  const auto h2 = o.cert ? free_port() : 0;
  const fs::path conf = scratch / "nginx.conf";
  {
    std::ofstream out(conf);
    // "daemon off" keeps the master as the process that Child holds. The pid file, error log and
    // temporary paths lie in scratch, so the system's own nginx directories aren't needed.
    out << "worker_processes " << o.workers << ";\n"
        << "daemon off;\nmaster_process on;\n"
        << "pid " << (scratch / "nginx.pid").string() << ";\n"
        << "error_log " << (scratch / "nginx-error.log").string() << " error;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n"
        << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << (scratch / "body").string() << ";\n"
        << "  proxy_temp_path " << (scratch / "proxy").string() << ";\n"
        << "  fastcgi_temp_path " << (scratch / "fastcgi").string() << ";\n"
        << "  uwsgi_temp_path " << (scratch / "uwsgi").string() << ";\n"
        << "  scgi_temp_path " << (scratch / "scgi").string() << ";\n"
        << "  server { listen 127.0.0.1:" << http << "; root " << o.root.string() << "; }\n";
    if (o.cert && o.key) {
      const std::string tls = "ssl_certificate " + o.cert->string() + "; ssl_certificate_key " +
                              o.key->string() + "; ssl_protocols TLSv1.2 TLSv1.3; root " + o.root.string() +
                              ";";
      out << "  server { listen 127.0.0.1:" << https << " ssl; " << tls << " }\n"
          << "  server { listen 127.0.0.1:" << h2 << " ssl http2; " << tls << " }\n";
    }
    out << "}\n";
  }
  auto child = Child::start({"nginx", "-p", scratch.string(), "-c", conf.string()});
  if (!child) return std::nullopt;
  // On failure the Child's destructor stops the nginx already started.
  if (!wait_listening(http) || (https && !wait_listening(https)) || (h2 && !wait_listening(h2))) {
    return std::nullopt;
  }
  return Nginx(std::move(*child), http, https, h2);
}

double load_average() {
  double load[1] = {0};
  // getloadavg returns how many samples it filled in; anything but 1 gives -1.
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace qen::bench
