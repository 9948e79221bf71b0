/*
 * Runs a program as a child process for a test and collects what it writes to standard error. The
 * environment list is built first, and the start function prepares the directories it names before
 * spawning the child. Two threads then drain the child's output pipes, and the error one appends
 * to a buffer shared under a mutex with the waiting and counting calls. Destruction stops the
 * child before it joins those threads.
 */
#include "tests/desktop/app/program.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace qen::desktop::testing {

namespace fs = std::filesystem;

fs::path product_path() { return QEN_PRODUCT_PROGRAM; }
fs::path e2e_program_path() { return QEN_E2E_PROGRAM; }
fs::path resource_dir() { return QEN_RESOURCE_DIR; }

os::EnvironmentList program_environment(const std::string& display, const fs::path& home, const std::string& session_bus) {
  os::EnvironmentList env{{"HOME", home.string()},
                          {"LANG", "C.UTF-8"},
                          {"NO_AT_BRIDGE", "1"},
                          {"GTK_A11Y", "none"},
                          {"XDG_RUNTIME_DIR", (home / "run").string()},
                          {"XDG_DATA_HOME", (home / "data").string()},
                          {"XDG_CACHE_HOME", (home / "cache").string()},
                          {"XDG_CONFIG_HOME", (home / "config").string()},
                          {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                          {"PATH", "/usr/bin:/bin"},
                          // Mesa keeps a shader cache below the cache home otherwise.
                          {"MESA_SHADER_CACHE_DISABLE", "true"}};
  if (!display.empty()) env.emplace_back("DISPLAY", display);
  if (!session_bus.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", session_bus);
  if (const char* v = std::getenv("UBSAN_OPTIONS")) env.emplace_back("UBSAN_OPTIONS", v);
  std::string asan = "fast_unwind_on_malloc=0";
  // The inherited options go first because the sanitizer runtime lets a later setting override an
  // earlier one: "detect_leaks=0" becomes "detect_leaks=0:fast_unwind_on_malloc=0".
  if (const char* v = std::getenv("ASAN_OPTIONS")) asan = std::string(v) + ":" + asan;
  env.emplace_back("ASAN_OPTIONS", asan);
  std::string lsan = std::string("suppressions=") + QEN_LSAN_SUPPRESSIONS;
  if (const char* v = std::getenv("LSAN_OPTIONS")) lsan = std::string(v) + ":" + lsan;
  env.emplace_back("LSAN_OPTIONS", lsan);
  return env;
}

std::unique_ptr<Program> Program::start(runtime::Runtime& rt, const fs::path& program, std::vector<std::string> args,
                                        os::EnvironmentList env, const fs::path& cwd) {
  for (const auto& [name, value] : env)
    if (name == "XDG_RUNTIME_DIR") {
      fs::create_directories(value);
      // The XDG rules want the runtime directory accessible to its owner alone, so the mode is set
      // even when the directory already exists.
      fs::permissions(value, fs::perms::owner_all);
    }
  fs::create_directories(cwd);
  os::ProcessSpec spec{program, std::move(args), std::move(env), cwd};
  auto child = rt.block_on(os::spawn_process(std::move(spec)));
  if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error().message());
  return std::unique_ptr<Program>(new Program(rt, std::move(*child)));
}

Program::Program(runtime::Runtime& rt, os::ChildProcess child) : rt_(rt), child_(std::move(child)) {
  // Standard input stays open (and empty) while the program runs.
  out_reader_ = std::thread([this, fd = child_.take_stdout()]() mutable { read(std::move(fd), false); });
  err_reader_ = std::thread([this, fd = child_.take_stderr()]() mutable { read(std::move(fd), true); });
}

Program::~Program() {
  // The readers leave their loops only at end of file or on a read error, so joining before the
  // stop would block for as long as the child keeps its pipes open.
  rt_.block_on(child_.stop());
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Program::read(os::UniqueFd fd, bool is_stderr) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Standard output is read and dropped, since a full pipe would block the child in its write.
    if (!is_stderr) continue;
    std::lock_guard lock(mutex_);
    stderr_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
}

// Gives nullopt when the time runs out. The lambda captures nothing and takes the child by
// reference, which stays valid because block_on holds this call until the coroutine ends.
std::optional<os::ExitStatus> Program::wait_exit(std::chrono::milliseconds timeout) {
  auto waited = [](os::ChildProcess& c, std::chrono::milliseconds t) -> runtime::Task<std::optional<os::ExitStatus>> {
    auto exit = c.wait_exit();
    auto got = co_await runtime::with_timeout(t, std::move(exit));
    if (!got) co_return std::nullopt;
    co_return *got;
  };
  return rt_.block_on(waited(child_, timeout));
}

bool Program::wait_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The whole buffer is searched each time, so text that came before the call, or was split over
  // two reads, is found too.
  return cv_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos; });
}

std::string Program::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::size_t Program::stderr_count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Stepping by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = stderr_.find(text); at != std::string::npos; at = stderr_.find(text, at + 1)) ++n;
  return n;
}

}  // namespace qen::desktop::testing
