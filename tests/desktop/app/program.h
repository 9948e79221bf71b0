#pragma once
// Starting the program (the product or its end-to-end build) in a test: its environment on a private X
// server and a private home, and what it writes to standard error.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "platform/runtime/runtime.h"

namespace qen::desktop::testing {

using namespace std::chrono_literals;

// The product binary, the end-to-end build and the resource directory beside the product (named by the
// build).
std::filesystem::path product_path();
std::filesystem::path e2e_program_path();
std::filesystem::path resource_dir();

// Only what is given: the display, a home with XDG folders below it ("data", "cache", "config", "run"),
// a fixed locale, no accessibility bus, the test's session bus, and the sanitizers' settings.
os::EnvironmentList program_environment(const std::string& display, const std::filesystem::path& home,
                                        const std::string& session_bus);

class Program {
 public:
  static std::unique_ptr<Program> start(runtime::Runtime& rt, const std::filesystem::path& program,
                                        std::vector<std::string> args, os::EnvironmentList env,
                                        const std::filesystem::path& cwd);
  ~Program();  // kills what is still running

  std::optional<os::ExitStatus> wait_exit(std::chrono::milliseconds timeout = 30s);
  // Waits until standard error holds `text`; false after the timeout.
  bool wait_stderr(const std::string& text, std::chrono::milliseconds timeout = 30s);
  std::string stderr_text() const;
  std::size_t stderr_count(const std::string& text) const;
  pid_t pid() const { return child_.pid(); }

 private:
  Program(runtime::Runtime& rt, os::ChildProcess child);
  void read(os::UniqueFd fd, bool is_stderr);

  runtime::Runtime& rt_;
  os::ChildProcess child_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string stderr_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace qen::desktop::testing
