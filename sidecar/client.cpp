/*
 * Runs one request against one sidecar process and turns whatever happens into a result or a
 * SidecarError. run_sidecar launches the process and hands it to call, which the sidecar_call
 * functions also use for a process that is already running. call builds the request line, races
 * exchange against the cancellation token and then stops the process. exchange does the pipe work:
 * it writes, closes the input and reads lines until one is not a progress step. Failures inside
 * the exchange become Protocol, except an aborted operation, which is thrown on so that the
 * caller's own cancellation is not hidden.
 */
#include "sidecar/client.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <optional>
#include <variant>

#include "platform/os/random.h"
#include "sidecar/line_reader.h"

namespace qen::sidecar {

namespace asio = boost::asio;
using runtime::Task;

std::string_view to_string(SidecarError::Kind kind) {
  switch (kind) {
    case SidecarError::Kind::Rpc:
      return "Rpc";
    case SidecarError::Kind::Protocol:
      return "Protocol";
    case SidecarError::Kind::Cancelled:
      return "Cancelled";
    case SidecarError::Kind::Io:
      return "Io";
  }
  // For a value outside the enumerators; Protocol is also the default kind of a SidecarError.
  return "Protocol";
}

namespace {

// Takes the lowest bit of one random byte, so both answers are equally likely.
bool coin_flip() {
  std::byte b{};
  os::fill_random(std::span(&b, 1));
  return (static_cast<unsigned>(b) & 1U) != 0;
}

// Writes the request, closes standard input, then reads lines until the reply. Owns both pipe ends, so
// dropping it (cancellation) releases them.
template <class Result>
Task<std::optional<SidecarResult<Result>>> exchange(os::UniqueFd in, os::UniqueFd out, std::string request,
                                                    const SidecarProgress& progress) {
  const auto executor = co_await asio::this_coro::executor;
  // An empty descriptor means there is no pipe to talk through; it is reported like any other
  // broken exchange.
  if (!in) co_return SidecarResult<Result>(std::unexpected(SidecarError::protocol()));
  {
    asio::posix::stream_descriptor input(executor, in.release());
    boost::system::error_code ec;
    // The request is a by-value parameter, so its bytes live in this coroutine's frame for as long
    // as the write is suspended. redirect_error puts a failure, such as a pipe the process has
    // closed, into ec instead of throwing.
    const std::size_t written = co_await asio::async_write(input, asio::buffer(request),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec || written != request.size())
      co_return SidecarResult<Result>(std::unexpected(SidecarError::protocol()));
  }  // closing the pipe here: the generator sees the end of its input after the one line

  if (!out) co_return SidecarResult<Result>(std::unexpected(SidecarError::protocol()));
  SidecarOutputReader reader(executor, std::move(out));
  for (;;) {
    auto line = co_await read_sidecar_line(reader);
    // Covers both a failed read and output that ended before a reply; neither can still produce a
    // result.
    if (!line || !*line) co_return SidecarResult<Result>(std::unexpected(SidecarError::protocol()));
    auto reply = contracts::decode_rpc_reply<Result>(**line);
    // Progress is the only message that keeps the loop going. The callback runs here, between two
    // reads, so a slow one delays the reply and one that throws ends the exchange.
    if (auto* step = std::get_if<contracts::ProgressParamsStep>(&reply)) {
      if (progress) progress(*step);
      continue;
    }
    if (auto* result = std::get_if<Result>(&reply)) co_return SidecarResult<Result>(std::move(*result));
    if (auto* code = std::get_if<contracts::ErrorCode>(&reply)) {
      co_return SidecarResult<Result>(std::unexpected(SidecarError::rpc(*code)));
    }
    // The line decoded to none of the three expected forms, so the exchange ends instead of
    // waiting for a better line.
    co_return SidecarResult<Result>(std::unexpected(SidecarError::protocol()));
  }
}

template <class Params>
Task<SidecarResult<typename contracts::SidecarResultOf<Params>::type>> call(SidecarProcess process,
                                                                            Params params,
                                                                            runtime::CancellationToken cancel,
                                                                            SidecarProgress progress) {
  using Result = typename contracts::SidecarResultOf<Params>::type;
  const auto executor = co_await asio::this_coro::executor;

  // Started before the request is sent: a process that fills an unread error pipe blocks in its
  // write and would never reach its reply.
  drain_sidecar_stderr(process, executor);

  std::string request;
  request.reserve(128);
  // The fixed id 1 is enough because a process gets a single request. The line feed added below
  // completes the line.
  contracts::serialize_sidecar_request(contracts::SidecarRequest{1, std::move(params)}, request);
  request.push_back('\n');

  std::optional<SidecarResult<Result>> outcome;
  // Catches a token cancelled while the process was being launched. No request is sent and the
  // pipes are not taken, but control still reaches stop_sidecar.
  if (cancel.is_cancelled()) {
    // The exchange cannot have finished before it started, so the cancellation decides this poll.
    outcome.emplace(std::unexpected(SidecarError::cancelled()));
  } else {
    // exchange holds progress by reference; it is a parameter of this coroutine, whose frame
    // outlives the awaited race. The two pipe ends move into the exchange, while the process
    // itself stays here to be stopped afterwards.
    auto talk = exchange<Result>(process.take_stdin(), process.take_stdout(), std::move(request), progress);
    auto racing = runtime::race_cancel(cancel, std::move(talk));
    try {
      auto raced = co_await std::move(racing);
      // An empty value means that the cancellation won the race. Otherwise the exchange finished,
      // yet a token that is set by now can still replace its outcome, even a successful reply, in
      // half of the cases.
      if (!raced) {
        outcome.emplace(std::unexpected(SidecarError::cancelled()));
      } else if (cancel.is_cancelled() && coin_flip()) {
        // Both were ready at the last poll: a fair choice decides which one is seen first.
        outcome.emplace(std::unexpected(SidecarError::cancelled()));
      } else {
        outcome = std::move(*raced);
      }
    } catch (const boost::system::system_error& e) {
      // The call's own task is being cancelled: the process is killed with it.
      if (e.code() == asio::error::operation_aborted) throw;
      outcome.emplace(std::unexpected(SidecarError::protocol()));
    } catch (...) {
      // The exchange failed (a progress callback that threw, no memory, a pipe that cannot be watched).
      outcome.emplace(std::unexpected(SidecarError::protocol()));
    }
  }
  // Placed after the try block because co_await is not allowed inside a handler. The handlers that
  // do not rethrow only record an outcome, so success, cancellation and failure all stop the
  // process here before the caller gets its answer.
  co_await stop_sidecar(process);
  // exchange returns an optional, so an empty one moved out of the race is possible by type; it is
  // treated as a broken exchange.
  if (!outcome) co_return SidecarResult<Result>(std::unexpected(SidecarError::protocol()));
  co_return std::move(*outcome);
}

}  // namespace

template <class Params>
Task<SidecarResult<typename contracts::SidecarResultOf<Params>::type>> run_sidecar(
    SidecarLaunch launch, SidecarMode mode, std::filesystem::path root, Params params,
    runtime::CancellationToken cancel, SidecarProgress progress) {
  using Result = typename contracts::SidecarResultOf<Params>::type;
  // Tested first so that a job cancelled while waiting costs no launch. The launch itself is not
  // given the token: a cancellation during it is noticed only when call starts.
  if (cancel.is_cancelled()) co_return SidecarResult<Result>(std::unexpected(SidecarError::cancelled()));
  // Named before the co_await: platform/runtime/README.md, "A compiler trap".
  auto launching = launch_sidecar(std::move(launch), std::move(mode), std::move(root));
  auto process = co_await std::move(launching);
  // The only place where an Io error arises. There is no process to stop, so the function returns
  // directly.
  if (!process) co_return SidecarResult<Result>(std::unexpected(SidecarError::launch(process.error())));
  auto calling = call(std::move(*process), std::move(params), std::move(cancel), std::move(progress));
  auto outcome = co_await std::move(calling);
  co_return outcome;
}

// The template's body is in this source file, so other files can link only against the versions
// instantiated here. A new parameter record needs its own line below, as well as a SidecarResultOf
// entry naming its result type.
#define QEN_RUN_SIDECAR(Params)                                                                         \
  template Task<SidecarResult<contracts::SidecarResultOf<contracts::Params>::type>> run_sidecar(        \
      SidecarLaunch, SidecarMode, std::filesystem::path, contracts::Params, runtime::CancellationToken, \
      SidecarProgress);
QEN_RUN_SIDECAR(HashParams)
QEN_RUN_SIDECAR(InspectParams)
QEN_RUN_SIDECAR(DetectParams)
QEN_RUN_SIDECAR(DiscoverParams)
QEN_RUN_SIDECAR(GenerateParams)
#undef QEN_RUN_SIDECAR

Task<SidecarResult<contracts::HashResult>> sidecar_call_hash(SidecarProcess process,
                                                             contracts::HashParams params,
                                                             runtime::CancellationToken cancel,
                                                             SidecarProgress progress) {
  // Not a coroutine itself: it moves its arguments into call and returns that task, so nothing
  // refers back to this function's parameters. The type of params selects the result type.
  return call(std::move(process), std::move(params), std::move(cancel), std::move(progress));
}

Task<SidecarResult<contracts::InspectResult>> sidecar_call_inspect(SidecarProcess process,
                                                                   contracts::InspectParams params,
                                                                   runtime::CancellationToken cancel,
                                                                   SidecarProgress progress) {
  return call(std::move(process), std::move(params), std::move(cancel), std::move(progress));
}

Task<SidecarResult<contracts::DetectResult>> sidecar_call_detect(SidecarProcess process,
                                                                 contracts::DetectParams params,
                                                                 runtime::CancellationToken cancel,
                                                                 SidecarProgress progress) {
  return call(std::move(process), std::move(params), std::move(cancel), std::move(progress));
}

Task<SidecarResult<contracts::DiscoverResult>> sidecar_call_discover(SidecarProcess process,
                                                                     contracts::DiscoverParams params,
                                                                     runtime::CancellationToken cancel,
                                                                     SidecarProgress progress) {
  return call(std::move(process), std::move(params), std::move(cancel), std::move(progress));
}

Task<SidecarResult<contracts::GenerateResult>> sidecar_call_generate(SidecarProcess process,
                                                                     contracts::GenerateParams params,
                                                                     runtime::CancellationToken cancel,
                                                                     SidecarProgress progress) {
  // As in the other four, the process is moved in and must not be used by the caller afterwards.
  return call(std::move(process), std::move(params), std::move(cancel), std::move(progress));
}

}  // namespace qen::sidecar
