/*
 * Runs the life of one sidecar process: build its environment, spawn it, empty its standard error,
 * stop it. launch_sidecar does the first two in order, because the child's directories must exist
 * before it starts. The caller then calls drain_sidecar_stderr, and awaits stop_sidecar when the
 * call is over.
 */
#include "sidecar/sidecar_process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "platform/runtime/runtime.h"

namespace qen::sidecar {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using runtime::Task;

// Parameters are taken by value because the coroutine may be suspended after the caller's own
// objects are gone.
Task<std::expected<SidecarProcess, std::error_code>> spawn_sidecar(fs::path program,
                                                                   std::vector<std::string> arguments,
                                                                   EnvironmentList env, fs::path cwd) {
  // Named before the co_await: platform/runtime/README.md, "A compiler trap".
  os::ProcessSpec spec{std::move(program), std::move(arguments), std::move(env), std::move(cwd)};
  auto spawning = os::spawn_process(std::move(spec));
  auto child = co_await std::move(spawning);
  if (!child) co_return std::unexpected(child.error());
  co_return SidecarProcess(std::move(*child));
}

Task<std::expected<SidecarProcess, std::error_code>> launch_sidecar(SidecarLaunch launch, SidecarMode mode,
                                                                    fs::path root) {
  // The lambda holds its own copies: it runs on the blocking pool, while mode and root are needed
  // again below.
  auto building = runtime::run_blocking([root, mode] { return build_sidecar_env(root, mode); });
  auto env = co_await std::move(building);
  if (!env) co_return std::unexpected(env.error());
  auto arguments = launch.base_arguments;
  // The mode arguments must come after "-m" and the module name; placed before them, Python would
  // take them as its own options.
  for (auto& a : sidecar_mode_args(mode)) arguments.push_back(std::move(a));
  fs::path program = launch.program;
  fs::path cwd = root;
  auto spawning = spawn_sidecar(std::move(program), std::move(arguments), std::move(*env), std::move(cwd));
  auto spawned = co_await std::move(spawning);
  co_return spawned;
}

namespace {
// Owns the stream, so the descriptor stays open while reading and is closed when the task ends.
Task<void> discard_all(asio::posix::stream_descriptor stream) {
  std::array<char, 8192> buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}
}  // namespace

void drain_sidecar_stderr(SidecarProcess& process, const runtime::Executor& executor) {
  auto fd = process.take_stderr();
  if (!fd) return;
  // From here the descriptor belongs to the stream, not to the process object, so the detached
  // task may outlive that object.
  asio::posix::stream_descriptor stream(executor, fd.release());
  asio::co_spawn(executor, discard_all(std::move(stream)), asio::detached);
}

// The process is held by reference and must stay alive until this task completes.
Task<void> stop_sidecar(SidecarProcess& process) { co_await process.child().stop(); }

}  // namespace qen::sidecar
