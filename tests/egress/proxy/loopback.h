#pragma once
// Small blocking helpers for the proxy tests: a raw TCP server on 127.0.0.1 whose connections are handed
// to a function on threads of their own, a raw client, and running a child program.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qen::proxy::testing {

// A listening socket on 127.0.0.1 (port chosen by the system). Each accepted connection runs `handler`
// on its own thread; the destructor shuts every connection down and joins the threads.
class RawServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const;

 private:
  void accept_loop();
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// Blocking socket operations with a receive time limit.
int connect_loopback(std::uint16_t port);
bool send_all(int fd, std::string_view bytes);
// Reads until end of stream, an error, or `limit` passes without data.
std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// Reads until `marker` is seen (included) or the stream ends.
std::string read_until(int fd, std::string_view marker,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// Reads exactly `n` bytes unless the stream ends first.
std::string read_exactly(int fd, std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
void close_fd(int fd);

// A raw client connection, closed on destruction.
struct Client {
  explicit Client(std::uint16_t port) : fd(connect_loopback(port)) {}
  ~Client() { close_fd(fd); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  int fd;
};

// Sends `request`, ends the sending side and returns everything the peer sends back.
std::string exchange(std::uint16_t port, std::string_view request);

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs `argv` with the current environment minus every proxy variable, plus `extra_env`; waits for it.
CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {});

}  // namespace qen::proxy::testing
