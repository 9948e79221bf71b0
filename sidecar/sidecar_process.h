#pragma once
// One sidecar process for one call: spawned in its sandbox, its standard error drained and discarded,
// stopped (with everything it started) once the call is over.
//
// On Linux the process leads a process group of its own, joined before the interpreter runs, which
// stands in for a kill-on-close job: stopping or dropping the process kills the whole group, and the
// process dies with the application (PR_SET_PDEATHSIG).

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os/process.h"
#include "platform/runtime/task.h"
#include "sidecar/launch.h"
#include "sidecar/sandbox.h"

namespace qen::sidecar {

class SidecarProcess {
 public:
  explicit SidecarProcess(os::ChildProcess child) : child_(std::move(child)) {}
  SidecarProcess(SidecarProcess&&) noexcept = default;
  SidecarProcess& operator=(SidecarProcess&&) noexcept = default;
  // Dropping a process that was not stopped kills its whole group.
  ~SidecarProcess() = default;

  os::ChildProcess& child() { return child_; }
  pid_t pid() const { return child_.pid(); }
  os::UniqueFd take_stdin() { return child_.take_stdin(); }
  os::UniqueFd take_stdout() { return child_.take_stdout(); }
  os::UniqueFd take_stderr() { return child_.take_stderr(); }

 private:
  os::ChildProcess child_;
};

// Starts `program` with `arguments`, exactly the environment `env`, the working directory `cwd` and three
// pipes. A failure (missing interpreter, missing directory) is the I/O error and leaves no process.
runtime::Task<std::expected<SidecarProcess, std::error_code>> spawn_sidecar(
    std::filesystem::path program, std::vector<std::string> arguments, EnvironmentList env,
    std::filesystem::path cwd);

// One run's launch: the sandbox environment under `root` (built on the blocking pool), the base arguments
// followed by the mode arguments, and the spawn with `root` as working directory.
runtime::Task<std::expected<SidecarProcess, std::error_code>> launch_sidecar(SidecarLaunch launch,
                                                                             SidecarMode mode,
                                                                             std::filesystem::path root);

// Takes the standard-error end (nothing happens when it is already taken) and starts a task on
// `executor` that reads it to its end through an 8192-byte buffer, discarding everything, so that the
// child never blocks on a full pipe. The task ends at end of stream or on the first read error.
void drain_sidecar_stderr(SidecarProcess& process, const runtime::Executor& executor);

// Ends the process and everything it started, and reaps it. Never fails.
runtime::Task<void> stop_sidecar(SidecarProcess& process);

}  // namespace qen::sidecar
