#pragma once
// Peers of the benchmarks, each in a process of its own so that what is measured in the benchmark's
// process is ours alone: child programs (curl, tinyproxy) started and timed, and the system's nginx
// serving a directory on 127.0.0.1 over HTTP, HTTPS with HTTP/1.1 only, and HTTPS with HTTP/2.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qen::bench {

// A child program with a cleared signal mask; killed (SIGTERM, then SIGKILL) and reaped on destruction
// unless it was waited for.
class Child {
 public:
  // Starts `argv` (searched in PATH); nothing when it cannot be started.
  static std::optional<Child> start(const std::vector<std::string>& argv, bool quiet = true);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits for the end; the exit status (or -1 when killed by a signal).
  int wait();
  // CPU seconds (user + system) the process has used so far, all its threads together.
  double cpu_seconds() const;

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Runs `argv` to its end; true when it exited with 0.
bool run(const std::vector<std::string>& argv);

// A free TCP port on 127.0.0.1 (bound and let go; the caller binds it again at once).
std::uint16_t free_port();
// Waits until something accepts connections on 127.0.0.1:`port`, at most ~5 s.
bool wait_listening(std::uint16_t port);

// Lets every user list and enter `dir` (nginx's workers run as another user than its master).
void open_to_all(const std::filesystem::path& dir);

// A file of `size` zero bytes (sparse: nothing is written to the disk).
void make_zero_file(const std::filesystem::path& path, std::uint64_t size);

class Nginx {
 public:
  struct Options {
    std::filesystem::path root;                 // served as "/"; must be readable by every user
    std::optional<std::filesystem::path> cert;  // with key: also HTTPS (HTTP/1.1) and HTTPS with HTTP/2
    std::optional<std::filesystem::path> key;
    int workers = 4;
  };
  // Nothing when nginx is missing or does not come up.
  static std::optional<Nginx> start(const Options& options, const std::filesystem::path& scratch);
  Nginx(Nginx&&) = default;

  std::uint16_t http_port() const { return http_; }
  std::uint16_t https_port() const { return https_; }  // 0 without a certificate
  std::uint16_t h2_port() const { return h2_; }        // 0 without a certificate

 private:
  Nginx(Child child, std::uint16_t http, std::uint16_t https, std::uint16_t h2)
      : child_(std::move(child)), http_(http), https_(https), h2_(h2) {}
  Child child_;
  std::uint16_t http_ = 0, https_ = 0, h2_ = 0;
};

// The one-minute load average, as `uptime` shows it.
double load_average();

}  // namespace qen::bench
