#pragma once
// Starts the web-view test program (the probe) under a private X server and talks to it: operations
// go to its standard input as JSON lines, its JSON events are collected from its standard output.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "platform/runtime/runtime.h"

namespace qen::webview::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The probe binary, named by the build.
std::filesystem::path probe_path();

// The environment every probe runs in: only what is given, plus a fixed locale and no accessibility bus.
// `session_bus` is the test's own session bus (XvfbServer::session_bus()), empty for none.
os::EnvironmentList probe_environment(const std::string& display, const std::filesystem::path& home,
                                      const std::string& session_bus = {});

class ProbeProcess {
 public:
  struct Launch {
    std::vector<std::string> args;
    os::EnvironmentList env;
    std::filesystem::path cwd;
  };
  static std::unique_ptr<ProbeProcess> start(runtime::Runtime& rt, Launch launch);
  ~ProbeProcess();

  // Sends an operation (an "id" is added) and waits for its reply event.
  json request(json op, std::chrono::milliseconds timeout = 20s);
  // The first event, from the start of the run, that satisfies `pred`; none after the timeout.
  std::optional<json> wait_for(const std::function<bool(const json&)>& pred,
                               std::chrono::milliseconds timeout = 20s);
  std::optional<json> wait_ev(const std::string& ev, std::chrono::milliseconds timeout = 20s);
  std::vector<json> events() const;
  std::size_t count(const std::function<bool(const json&)>& pred) const;
  // The exit status once the probe has ended; none after the timeout.
  std::optional<os::ExitStatus> wait_exit(std::chrono::milliseconds timeout = 20s);
  std::string stderr_text() const;
  pid_t pid() const { return child_.pid(); }

 private:
  ProbeProcess(runtime::Runtime& rt, os::ChildProcess child);
  void read_stdout(os::UniqueFd fd);
  void read_stderr(os::UniqueFd fd);

  runtime::Runtime& rt_;
  os::ChildProcess child_;
  os::UniqueFd stdin_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> events_;
  std::string stderr_;
  bool closed_ = false;
  int next_id_ = 1;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Page snippets: a script that reports `expr` (awaited) to the probe as {tag, value} or {tag, error}.
std::string report_js(const std::string& tag, const std::string& expr);
// The "report" command event with that tag.
std::function<bool(const json&)> reported(const std::string& tag);

}  // namespace qen::webview::testing
