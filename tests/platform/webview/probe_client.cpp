/*
 * Runs a probe process in a controlled environment, sends it JSON requests and lets tests wait for
 * the JSON events it prints. Two reader threads drain the child's stdout and stderr into events_
 * and stderr_, which mutex_ guards together with closed_ and next_id_. Waiting goes through
 * wait_for, which scans the stored events and sleeps on cv_ until the stdout reader signals.
 * Events are kept for the object's lifetime, so a wait can match one that arrived before the call.
 */
#include "tests/platform/webview/probe_client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>

#include "platform/runtime/cancellation.h"

namespace qen::webview::testing {

namespace fs = std::filesystem;

fs::path probe_path() { return QEN_WEBVIEW_PROBE; }

os::EnvironmentList probe_environment(const std::string& display, const fs::path& home,
                                      const std::string& session_bus) {
  os::EnvironmentList env{{"HOME", home.string()},
                          {"LANG", "C.UTF-8"},
                          {"NO_AT_BRIDGE", "1"},
                          {"GTK_A11Y", "none"},
                          {"XDG_RUNTIME_DIR", (home / "run").string()},
                          {"XDG_CACHE_HOME", (home / "cache").string()},
                          {"XDG_CONFIG_HOME", (home / "config").string()},
                          {"XDG_DATA_HOME", (home / "data").string()},
                          {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                          {"PATH", "/usr/bin:/bin"}};
  if (!display.empty()) env.emplace_back("DISPLAY", display);
  if (!session_bus.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", session_bus);
  // Sanitizer settings of the test run reach the probe too; leaks inside the toolkit's libraries are
  // suppressed.
  if (const char* v = std::getenv("UBSAN_OPTIONS")) env.emplace_back("UBSAN_OPTIONS", v);
  // Full stacks, so that the suppressions can see through the libraries' frames.
  std::string asan = "fast_unwind_on_malloc=0";
  // Sanitizer options are read left to right and a later value wins, so inherited ones go first:
  // verbosity=1 becomes verbosity=1:fast_unwind_on_malloc=0.
  if (const char* v = std::getenv("ASAN_OPTIONS")) asan = std::string(v) + ":" + asan;
  env.emplace_back("ASAN_OPTIONS", asan);
  std::string lsan = std::string("suppressions=") + QEN_WEBVIEW_LSAN_SUPPRESSIONS;
  if (const char* v = std::getenv("LSAN_OPTIONS")) lsan = std::string(v) + ":" + lsan;
  env.emplace_back("LSAN_OPTIONS", lsan);
  return env;
}

std::unique_ptr<ProbeProcess> ProbeProcess::start(runtime::Runtime& rt, Launch launch) {
  fs::create_directories(launch.cwd);
  // Has to run before launch.env is moved into the spec. The XDG rules want the runtime directory
  // open to its user alone, hence 0700.
  for (const auto& [name, value] : launch.env)
    if (name == "XDG_RUNTIME_DIR") {
      fs::create_directories(value);
      fs::permissions(value, fs::perms::owner_all);
    }
  os::ProcessSpec spec{probe_path(), std::move(launch.args), std::move(launch.env), launch.cwd};
  auto child = rt.block_on(os::spawn_process(std::move(spec)));
  if (!child) throw std::runtime_error("cannot start the probe: " + child.error().message());
  return std::unique_ptr<ProbeProcess>(new ProbeProcess(rt, std::move(*child)));
}

// The threads start in the body, once every member they use exists. Each lambda owns its pipe end
// and moves it into the reader.
ProbeProcess::ProbeProcess(runtime::Runtime& rt, os::ChildProcess child) : rt_(rt), child_(std::move(child)) {
  stdin_ = child_.take_stdin();
  out_reader_ = std::thread([this, fd = child_.take_stdout()]() mutable { read_stdout(std::move(fd)); });
  err_reader_ = std::thread([this, fd = child_.take_stderr()]() mutable { read_stderr(std::move(fd)); });
}

ProbeProcess::~ProbeProcess() {
  // A probe still running is asked to quit, so that it tears down as the application does (and the
  // sanitizers check it at exit); it must then end with 0.
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = !closed_;
  }
  if (running) {
    // request numbers from 1, so id 0 cannot clash with a reply that a test waits for.
    const std::string quit = R"({"op":"quit","id":0})"
                             "\n";
    if (::write(stdin_.get(), quit.data(), quit.size()) == static_cast<ssize_t>(quit.size())) {
      auto status = wait_exit(20s);
      if (!status) {
        ADD_FAILURE() << "the probe did not quit";
      } else if (*status != os::ExitStatus{0, 0}) {
        ADD_FAILURE() << "the probe quit with exit code " << status->exit_code << ", signal "
                      << status->signal;
      }
    }
  }
  // The readers return only at the end of their pipe or on a read error, so the child is stopped
  // first; joining before that could hang.
  stdin_.reset();
  rt_.block_on(child_.stop());
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (::testing::Test::HasFailure()) {
    std::cerr << "--- probe stderr ---\n" << stderr_text() << "--- probe events ---\n";
    for (const auto& e : events()) std::cerr << e.dump() << "\n";
  }
}

void ProbeProcess::read_stdout(os::UniqueFd fd) {
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // One read may bring several lines or part of one. Two full lines and half of a third give two
    // events, and the half waits in pending.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      json ev;
      try {
        ev = json::parse(line);
      } catch (const std::exception&) {
        // An exception leaving the thread would end the whole test program, so text that is not
        // JSON becomes an event and shows in the failure dump.
        ev = json{{"ev", "unparsed"}, {"line", line}};
      }
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(ev));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

void ProbeProcess::read_stderr(os::UniqueFd fd) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    stderr_.append(buf, static_cast<std::size_t>(n));
  }
}

json ProbeProcess::request(json op, std::chrono::milliseconds timeout) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  op["id"] = id;
  std::string line = op.dump() + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(stdin_.get(), rest.data(), rest.size());
    if (n <= 0) throw std::runtime_error("the probe's input is closed");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto r = wait_for([id](const json& e) { return e.value("ev", "") == "reply" && e.value("id", -1) == id; },
                    timeout);
  if (!r) throw std::runtime_error("no reply to " + op.dump());
  return *r;
}

std::optional<json> ProbeProcess::wait_for(const std::function<bool(const json&)>& pred,
                                           std::chrono::milliseconds timeout) {
  // pred runs with mutex_ held, here and in count, so it must not call events, count or
  // stderr_text: the mutex is not recursive.
  std::unique_lock lock(mutex_);
  // An index survives the reallocation that push_back may cause during a wait, and it keeps events
  // from being tested twice in one call.
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < events_.size(); ++seen)
      if (pred(events_[seen])) return events_[seen];
    if (closed_) return std::nullopt;
    // The deadline is fixed once, so unrelated events do not prolong the wait. If an event arrives
    // just as time runs out, seen is below events_.size() and the loop scans once more.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == events_.size())
      return std::nullopt;
  }
}

std::optional<json> ProbeProcess::wait_ev(const std::string& ev, std::chrono::milliseconds timeout) {
  return wait_for([ev](const json& e) { return e.value("ev", "") == ev; }, timeout);
}

std::vector<json> ProbeProcess::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t ProbeProcess::count(const std::function<bool(const json&)>& pred) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : events_) n += pred(e) ? 1 : 0;
  return n;
}

std::optional<os::ExitStatus> ProbeProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto r = rt_.block_on(runtime::with_timeout(timeout, child_.wait_exit()));
  if (!r) return std::nullopt;
  return *r;
}

std::string ProbeProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::string report_js(const std::string& tag, const std::string& expr) {
  // dump turns the tag into a quoted, escaped string, while expr is pasted in as code. Tag t with
  // expr 1+1 reports value 2; a throw or a rejected promise reports error instead.
  const std::string t = json(tag).dump();
  return "(async () => { let out; try { out = {tag: " + t + ", value: await (" + expr +
         ")}; } catch (e) { out = {tag: " + t +
         ", error: (e && e.message !== undefined) ? e.message : e}; } "
         "await window.__qen_ipc.invoke('report', out); })();";
}

std::function<bool(const json&)> reported(const std::string& tag) {
  return [tag](const json& e) {
    // contains is tested first because operator[] on a const json object must not be given a
    // missing key.
    return e.value("ev", "") == "command" && e.value("name", "") == "report" && e.contains("args") &&
           e["args"].value("tag", "") == tag;
  };
}

}  // namespace qen::webview::testing
