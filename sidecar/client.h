#pragma once
// The JSON-RPC client of the sidecar: one call per process. A call writes one request line, closes the
// process's standard input, reads its standard output line by line (progress notifications go to the
// callback as they arrive) until the one reply, and stops the process whatever the outcome.

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "contracts/records/sidecar_messages.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/task.h"
#include "sidecar/sidecar_process.h"

namespace qen::sidecar {

// The error of a sidecar call.
struct SidecarError {
  enum class Kind {
    Rpc,        // the generator answered with an error reply: `code` holds its error code
    Protocol,   // the exchange broke: write or read failure, output ended early, a line too long, not
                // UTF-8 or not a valid message
    Cancelled,  // the job's cancellation came before the reply
    Io,         // launching the process failed: `io` holds the error
  };
  Kind kind = Kind::Protocol;
  contracts::ErrorCode code{};
  std::error_code io;

  static SidecarError rpc(contracts::ErrorCode c) { return {Kind::Rpc, c, {}}; }
  static SidecarError protocol() { return {Kind::Protocol, {}, {}}; }
  static SidecarError cancelled() { return {Kind::Cancelled, {}, {}}; }
  static SidecarError launch(std::error_code e) { return {Kind::Io, {}, e}; }
  bool operator==(const SidecarError&) const = default;
};

// "Rpc", "Protocol", "Cancelled" or "Io".
std::string_view to_string(SidecarError::Kind kind);

// Called once per progress notification, in order, on the call's task, before the next line is read.
using SidecarProgress = std::function<void(contracts::ProgressParamsStep)>;

template <class T>
using SidecarResult = std::expected<T, SidecarError>;

// Each consumes the process: when it returns the process has been stopped. A null `progress` ignores the
// notifications.
runtime::Task<SidecarResult<contracts::HashResult>> sidecar_call_hash(SidecarProcess process,
                                                                      contracts::HashParams params,
                                                                      runtime::CancellationToken cancel,
                                                                      SidecarProgress progress = {});
runtime::Task<SidecarResult<contracts::InspectResult>> sidecar_call_inspect(SidecarProcess process,
                                                                            contracts::InspectParams params,
                                                                            runtime::CancellationToken cancel,
                                                                            SidecarProgress progress = {});
runtime::Task<SidecarResult<contracts::DetectResult>> sidecar_call_detect(SidecarProcess process,
                                                                          contracts::DetectParams params,
                                                                          runtime::CancellationToken cancel,
                                                                          SidecarProgress progress = {});
runtime::Task<SidecarResult<contracts::DiscoverResult>> sidecar_call_discover(
    SidecarProcess process, contracts::DiscoverParams params, runtime::CancellationToken cancel,
    SidecarProgress progress = {});
runtime::Task<SidecarResult<contracts::GenerateResult>> sidecar_call_generate(
    SidecarProcess process, contracts::GenerateParams params, runtime::CancellationToken cancel,
    SidecarProgress progress = {});

// One whole run, as the pipeline makes it: launch in the sandbox under `root` (environment, arguments,
// spawn; a failure there is `Io` and no call is made), then the call, which stops the process. A token
// that is already cancelled gives `Cancelled` without starting a process.
// Instantiated for the five parameter records.
template <class Params>
runtime::Task<SidecarResult<typename contracts::SidecarResultOf<Params>::type>> run_sidecar(
    SidecarLaunch launch, SidecarMode mode, std::filesystem::path root, Params params,
    runtime::CancellationToken cancel, SidecarProgress progress = {});

}  // namespace qen::sidecar
