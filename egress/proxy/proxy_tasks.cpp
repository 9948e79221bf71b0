#include "egress/proxy/proxy_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include "egress/host_check.h"
#include "egress/proxy/forward_head.h"
#include "egress/proxy/relay_stage.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/task_set.h"
#include "url/url.h"

namespace qen::proxy {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using runtime::Task;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

using Outcome = std::expected<void, ProxyStatus>;

void close_quietly(tcp::socket& s) {
  error_code ec;
  s.close(ec);
}

Task<void> drain_client(tcp::socket& client) {
  std::array<char, 4096> buf{};
  std::size_t total = 0;
  while (total < kDrainLimit) {
    const auto want = std::min(buf.size(), kDrainLimit - total);
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf.data(), want), nothrow_awaitable);
    if (ec) co_return;
    total += n;
  }
}

// Writes the fixed answer, ends our sending side, reads and discards what the client still sends (up to
// the drain limits) and closes. Write errors are ignored.
Task<void> send_error_answer(tcp::socket& client, ProxyStatus status) {
  const auto text = proxy_status_response(status);
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(text.data(), text.size()), nothrow_awaitable);
  if (!ec) {
    error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    (void)co_await runtime::with_timeout(kDrainTime, drain_client(client));
  }
  close_quietly(client);
}

Task<error_code> write_all(tcp::socket& s, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), nothrow_awaitable);
  co_return ec;
}

Task<error_code> connect_one(tcp::socket& s, tcp::endpoint ep) {
  auto [ec] = co_await s.async_connect(ep, nothrow_awaitable);
  co_return ec;
}

tcp::endpoint to_endpoint(const egress::SocketAddress& a) {
  if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4_octets()), a.port};
  return {asio::ip::address_v6(a.ip.v6_bytes()), a.port};
}

Task<std::expected<tcp::socket, ProxyStatus>> connect_to_resolved_addrs(const ProxyConfig& config,
                                                                        std::string host, std::uint16_t port,
                                                                        ConnectionPermit& permit) {
  auto resolved = co_await config.resolver.resolve(std::move(host), port);
  if (!resolved) {
    if (resolved.error().kind() == egress::DnsError::Kind::Refused) {
      permit.mark_refused();
      co_return std::unexpected(ProxyStatus::Forbidden);
    }
    co_return std::unexpected(ProxyStatus::BadGateway);
  }
  auto executor = co_await asio::this_coro::executor;
  for (const auto& addr : resolved->addrs) {
    tcp::socket socket(executor);
    auto r = co_await runtime::with_timeout(config.settings.address_connect_limit,
                                            connect_one(socket, to_endpoint(addr)));
    if (r && !*r) co_return std::move(socket);
  }
  co_return std::unexpected(ProxyStatus::BadGateway);
}

// --- relay ------------------------------------------------------------------------------------------

// Shared by the directions and the watchdog of one relay; all run on the connection's loop.
//
// Every branch of the relay's race ends by returning, never by throwing: Asio's `||` cancels the other
// branches only when one completes without an exception.
struct RelayClock {
  Duration limit;
  Clock::time_point last_activity = Clock::now();
  std::array<std::optional<Clock::time_point>, 2> write_deadline{};
  std::array<bool, 2> finished{};  // a direction reached the end of its stream (or does not exist)

  void activity() { last_activity = Clock::now(); }
};

// Waits until cancelled (the race's other branch decides).
Task<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// How long a relay waits when other connections hold the rest of the budget in open reservations (each
// is settled within one read).
constexpr auto kReservationRetry = std::chrono::milliseconds(1);

Task<void> pause(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(nothrow_awaitable);
  (void)ec;
}

// Chunks a direction may move without giving its loop up; then it yields once so that the other
// direction, the watchdog and the loop's other connections run.
constexpr int kBurstChunks = 8;

// One direction: reserve what the budget and the cap allow, read it into the stage, count it, write it
// within the limit, count it into the entry. Returns on a failure (which ends the relay at once) and when
// both directions have reached their end; a direction that ends first stays parked so that the other
// goes on.
//
// The sockets are non-blocking: while data flows the stage moves bytes directly and the direction waits
// for readiness only when a socket would block. Reservation, read and count follow one another without
// a wait in between, so the two directions of a tunnel (one loop thread) never hold reservations at once.
Task<void> copy_direction(tcp::socket& reader, tcp::socket& writer, RelayStage& stage, ConnectionPermit& permit,
                          RelayClock& clock, std::size_t index) {
  const int in = reader.native_handle();
  const int out = writer.native_handle();
  int burst = 0;
  for (;;) {
    if (++burst > kBurstChunks) {
      burst = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    const Reservation reservation = permit.reserve(stage.capacity());
    if (reservation.bytes == 0) {
      // The budget is spent up to reads of other connections still to be counted.
      burst = 0;
      co_await pause(kReservationRetry);
      continue;
    }
    const RelayStage::Step got = stage.fill(in, static_cast<std::size_t>(reservation.bytes));
    if (got.io != RelayStage::Io::Moved) (void)permit.settle(reservation, 0);
    if (got.io == RelayStage::Io::WouldBlock) {
      burst = 0;
      auto [ec] = co_await reader.async_wait(tcp::socket::wait_read, nothrow_awaitable);
      if (ec) co_return;
      continue;
    }
    if (got.io == RelayStage::Io::End) {
      error_code ignored;
      writer.shutdown(tcp::socket::shutdown_send, ignored);
      clock.finished[index] = true;
      if (clock.finished[1 - index]) co_return;
      co_await park();
      co_return;
    }
    if (got.io == RelayStage::Io::Failed) co_return;
    clock.activity();
    // Past the budget or the cap: counted, not written.
    if (permit.settle(reservation, got.bytes) == Accounting::Stop) co_return;
    clock.write_deadline[index] = Clock::now() + clock.limit;
    while (stage.pending() > 0) {
      const RelayStage::Step put = stage.drain(out);
      if (put.io == RelayStage::Io::WouldBlock) {
        burst = 0;
        auto [ec] = co_await writer.async_wait(tcp::socket::wait_write, nothrow_awaitable);
        if (ec) co_return;
        continue;
      }
      if (put.io != RelayStage::Io::Moved) co_return;
    }
    clock.write_deadline[index].reset();
    permit.relay_add_bytes(got.bytes);
    clock.activity();
  }
}

// Returns when nothing has moved for the limit, or a pending write has passed its deadline.
Task<void> relay_watchdog(RelayClock& clock) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto deadline = clock.last_activity + clock.limit;
    for (const auto& w : clock.write_deadline) {
      if (w && *w < deadline) deadline = *w;
    }
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(nothrow_awaitable);
    if (ec) co_return;  // cancelled: the relay is over anyway
  }
}

// --- the two paths ----------------------------------------------------------------------------------

// A granted connection to the upstream: the permit that carries its log entry, and the socket.
struct Connected {
  std::unique_ptr<ConnectionPermit> permit;
  tcp::socket upstream;
};

// What both paths do once the target's host is a checked name: the port must be the path's own
// (`allowed_port`), the host must be admitted by the policy copy, a connection slot must be free, and an
// approved address must accept within `connect_limit`. Every refusal leaves its one log entry; a
// permit given up on a failed connect publishes the admission's entry before the answer is sent.
Task<std::expected<Connected, ProxyStatus>> admit_and_connect(ProxyConfig& config, const std::string& host,
                                                              std::uint16_t port, std::uint16_t allowed_port,
                                                              Duration connect_limit) {
  if (port != allowed_port) {
    egress::record_proxy_refusal(config.log, host);
    co_return std::unexpected(ProxyStatus::Forbidden);
  }
  auto admission = admit_proxy_target(config, host);
  if (!admission) co_return std::unexpected(admission.error());
  auto permit = try_acquire_connection(config.usage, std::move(*admission));
  if (!permit) co_return std::unexpected(ProxyStatus::ServiceUnavailable);
  auto upstream = co_await connect_upstream(config, host, port, connect_limit, *permit);
  if (!upstream) co_return std::unexpected(upstream.error());
  co_return Connected{std::move(permit), std::move(*upstream)};
}

Task<Outcome> serve_tunnel(tcp::socket& client, ProxyConfig& config, const RequestHead& head, Duration connect_limit) {
  const auto authority = parse_port(head.target);
  if (!authority) co_return std::unexpected(record_bad_authority(config, head.target));
  const auto [host_text, port] = *authority;
  auto host = egress::parse_target_host(host_text);
  if (!host) {
    egress::record_proxy_denied_host(config.log, host_text);
    co_return std::unexpected(ProxyStatus::Forbidden);
  }
  auto connected =
      co_await admit_and_connect(config, *host, port, config.settings.connect_port, connect_limit);
  if (!connected) co_return std::unexpected(connected.error());
  auto& permit = connected->permit;
  tcp::socket& upstream = connected->upstream;

  // From here on a failure closes both sockets without an answer.
  if (co_await write_all(client, kTunnelEstablished)) co_return Outcome{};
  const auto sent =
      co_await send_initial_bytes(head.leftover, upstream, *permit, config.settings.relay_time_limit);
  if (sent == InitialSend::Sent) {
    co_await relay_select(client, upstream, *permit, config.settings.relay_time_limit, RelayMode::TwoWay);
  }
  close_quietly(upstream);
  close_quietly(client);
  co_return Outcome{};
}

Task<Outcome> serve_plain(tcp::socket& client, ProxyConfig& config, const RequestHead& head, Duration connect_limit) {
  auto target = url::parse(head.target);
  if (!target) co_return std::unexpected(ProxyStatus::BadRequest);
  auto host = egress::check_url_host(*target);
  if (!host) {
    egress::record_proxy_url(config.log, *target);
    co_return std::unexpected(ProxyStatus::Forbidden);
  }
  if (auto refused = check_forward_request(head, target->scheme())) {
    egress::record_proxy_refusal(config.log, *host);
    co_return std::unexpected(*refused);
  }
  const std::uint16_t port = target->port().value_or(80);
  auto connected = co_await admit_and_connect(config, *host, port, config.settings.plain_port, connect_limit);
  if (!connected) co_return std::unexpected(connected.error());
  auto& permit = connected->permit;
  tcp::socket& upstream = connected->upstream;

  std::string path_and_query = target->pathname();
  if (target->query()) path_and_query.append("?").append(*target->query());
  const auto request = forward_http_request(head, path_and_query, *host);
  switch (co_await send_initial_bytes(request, upstream, *permit, config.settings.relay_time_limit)) {
    case InitialSend::BudgetExhausted:
      close_quietly(upstream);
      co_return std::unexpected(ProxyStatus::ServiceUnavailable);
    case InitialSend::Failed:
      close_quietly(upstream);
      co_return std::unexpected(ProxyStatus::BadGateway);
    case InitialSend::Sent:
      break;
  }
  co_await relay_select(client, upstream, *permit, config.settings.relay_time_limit, RelayMode::OneWay);
  co_return Outcome{};
}

Task<Outcome> serve_connection(tcp::socket& client, ProxyConfig& config, Duration connect_limit) {
  auto head = co_await runtime::with_timeout(config.settings.head_time_limit, read_request_head(client));
  if (!head) co_return std::unexpected(ProxyStatus::RequestTimeout);
  if (!*head) co_return std::unexpected(head->error());
  // Authentication comes first, for every request, before anything is logged.
  if (!credential_matches(config.credential, head_header(**head, "Proxy-Authorization")))
    co_return std::unexpected(ProxyStatus::ProxyAuthenticationRequired);
  if ((*head)->method == "CONNECT") co_return co_await serve_tunnel(client, config, **head, connect_limit);
  co_return co_await serve_plain(client, config, **head, connect_limit);
}

// --- accept loop ------------------------------------------------------------------------------------

struct Accepted {
  runtime::SemaphorePermit permit;
  ConnectionLoops::Lease loop;
  std::optional<tcp::socket> socket;  // empty: the accept failed; else bound to the lease's loop
};

Task<std::optional<Accepted>> accept_one(tcp::acceptor& listener, runtime::Semaphore& slots,
                                         ConnectionLoops& loops) {
  auto permit = co_await slots.acquire();
  auto picked = loops.pick();
  auto [ec, socket] = co_await listener.async_accept(picked.executor, nothrow_awaitable);
  if (ec) co_return Accepted{std::move(permit), std::move(picked.lease), std::nullopt};
  co_return Accepted{std::move(permit), std::move(picked.lease), std::move(socket)};
}

Task<void> wait_shutdown(runtime::OneshotReceiver<ShutdownSignal>& shutdown) {
  (void)co_await shutdown.recv();
}

}  // namespace

Task<std::expected<RequestHead, ProxyStatus>> read_request_head(tcp::socket& client) {
  std::string buffer;
  buffer.reserve(kHeadReadChunk);
  std::array<char, kHeadReadChunk> chunk{};
  for (;;) {
    if (!buffer.empty()) {
      auto parsed = parse_request_head(buffer);
      if (auto* head = std::get_if<RequestHead>(&parsed)) co_return std::move(*head);
      if (auto* status = std::get_if<ProxyStatus>(&parsed)) co_return std::unexpected(*status);
    }
    if (buffer.size() > kHeadBufferedLimit) co_return std::unexpected(ProxyStatus::HeaderFieldsTooLarge);
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), nothrow_awaitable);
    if (ec || n == 0) co_return std::unexpected(ProxyStatus::BadRequest);
    buffer.append(chunk.data(), n);
  }
}

Task<std::expected<tcp::socket, ProxyStatus>> connect_upstream(const ProxyConfig& config, std::string host,
                                                               std::uint16_t port, Duration limit,
                                                               ConnectionPermit& permit) {
  auto r = co_await runtime::with_timeout(limit, connect_to_resolved_addrs(config, std::move(host), port, permit));
  if (!r) co_return std::unexpected(ProxyStatus::BadGateway);
  co_return std::move(*r);
}

Task<InitialSend> send_initial_bytes(std::string_view bytes, tcp::socket& upstream, ConnectionPermit& permit,
                                     Duration write_limit) {
  if (permit.account_bytes(bytes.size()) == Accounting::Stop) {
    permit.mark_refused();
    co_return InitialSend::BudgetExhausted;
  }
  if (!bytes.empty()) {
    auto r = co_await runtime::with_timeout(write_limit, write_all(upstream, bytes));
    if (!r || *r) co_return InitialSend::Failed;
  }
  permit.relay_add_bytes(bytes.size());
  co_return InitialSend::Sent;
}

Task<void> relay_select(tcp::socket& client, tcp::socket& upstream, ConnectionPermit& permit,
                        Duration relay_time_limit, RelayMode mode) {
  RelayClock clock{relay_time_limit};
  clock.finished[0] = mode == RelayMode::OneWay;  // client to upstream is not copied in one-way mode
  error_code ignored;
  client.non_blocking(true, ignored);
  upstream.non_blocking(true, ignored);
  try {
    RelayStage down = RelayStage::open();
    if (mode == RelayMode::TwoWay) {
      RelayStage up = RelayStage::open();
      co_await (copy_direction(client, upstream, up, permit, clock, 0) ||
                copy_direction(upstream, client, down, permit, clock, 1) || relay_watchdog(clock));
    } else {
      co_await (copy_direction(upstream, client, down, permit, clock, 1) || relay_watchdog(clock));
    }
  } catch (const boost::system::system_error&) {
    // The connection itself is being aborted.
  }
  close_quietly(upstream);
  close_quietly(client);
}

Task<void> handle_proxy_connection(tcp::socket client, std::shared_ptr<ProxyConfig> config,
                                   std::shared_ptr<const Duration> connect_time_limit,
                                   runtime::SemaphorePermit permit, ConnectionLoops::Lease loop) {
  auto slot = std::move(permit);  // released when this task ends
  auto on_loop = std::move(loop);
  try {
    auto outcome = co_await serve_connection(client, *config, *connect_time_limit);
    if (!outcome) co_await send_error_answer(client, outcome.error());
  } catch (const std::exception&) {
    // Aborted at a wait (the proxy is stopping) or out of memory: the connection just ends.
  }
  close_quietly(client);
}

Task<void> run_proxy_accept_loop(tcp::acceptor listener, std::shared_ptr<ProxyConfig> config,
                                 std::shared_ptr<const Duration> connect_time_limit,
                                 runtime::OneshotReceiver<ShutdownSignal> shutdown,
                                 std::shared_ptr<ConnectionLoops> loops) {
  // Declared after `loops`, so destroyed before it: an accept loop that is itself aborted aborts its
  // connections before the loops that run them wind down.
  runtime::TaskSet connections;
  runtime::Semaphore slots(kConnectionSlots);
  for (;;) {
    auto got = co_await (wait_shutdown(shutdown) || accept_one(listener, slots, *loops));
    if (got.index() == 0) break;
    auto& accepted = std::get<1>(got);
    if (accepted && accepted->socket) {
      const auto executor = accepted->socket->get_executor();
      connections.spawn(executor, handle_proxy_connection(std::move(*accepted->socket), config, connect_time_limit,
                                                          std::move(accepted->permit), std::move(accepted->loop)));
      continue;
    }
    // The accept failed (for example, out of descriptors): pause, unless told to stop.
    accepted.reset();
    auto waited = co_await (wait_shutdown(shutdown) || runtime::sleep_for(kAcceptBackoff));
    if (waited.index() == 0) break;
  }
  error_code ignored;
  listener.close(ignored);
  connections.abort_all();
  co_await connections.join();
}

}  // namespace qen::proxy
