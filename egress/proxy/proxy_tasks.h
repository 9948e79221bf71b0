#pragma once
// The proxy's tasks over Asio sockets: the accept loop, one client connection, the upstream connection
// and the relay. Included only by the proxy's own sources (and its tests); it pulls in Asio.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "egress/proxy/connection_loops.h"
#include "egress/proxy/proxy_state.h"
#include "egress/proxy/proxy_status.h"
#include "egress/proxy/request_head.h"
#include "platform/runtime/channels.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"

namespace qen::proxy {

using tcp = boost::asio::ip::tcp;

// At most this many client connections are served at once; further clients wait in the listen queue.
inline constexpr std::size_t kConnectionSlots = 64;
// Pause after a failed accept.
inline constexpr Duration kAcceptBackoff = std::chrono::milliseconds(50);

struct ShutdownSignal {};

// Serves clients until the shutdown signal is sent or its sender is dropped; then aborts every
// connection task and waits until each has ended. Each client is accepted onto the least busy of
// `loops` and its connection task runs there from start to end.
runtime::Task<void> run_proxy_accept_loop(tcp::acceptor listener, std::shared_ptr<ProxyConfig> config,
                                          std::shared_ptr<const Duration> connect_time_limit,
                                          runtime::OneshotReceiver<ShutdownSignal> shutdown,
                                          std::shared_ptr<ConnectionLoops> loops);

// One client connection, start to end, on the loop of `client`.
runtime::Task<void> handle_proxy_connection(tcp::socket client, std::shared_ptr<ProxyConfig> config,
                                            std::shared_ptr<const Duration> connect_time_limit,
                                            runtime::SemaphorePermit permit, ConnectionLoops::Lease loop);

// Reads the request head (without a deadline of its own): the head, or 400 / 431.
runtime::Task<std::expected<RequestHead, ProxyStatus>> read_request_head(tcp::socket& client);

// Resolves `host` under the proxy's resolver and connects to the first approved address that accepts,
// all within `limit`: 403 when the resolver refused an address (the permit's entry is marked refused),
// 502 for every other failure.
runtime::Task<std::expected<tcp::socket, ProxyStatus>> connect_upstream(const ProxyConfig& config, std::string host,
                                                                        std::uint16_t port, Duration limit,
                                                                        ConnectionPermit& permit);

enum class InitialSend { Sent, BudgetExhausted, Failed };

// Counts and writes bytes to the upstream before the relay starts (leftover tunnel bytes, or the rebuilt
// request head).
runtime::Task<InitialSend> send_initial_bytes(std::string_view bytes, tcp::socket& upstream,
                                              ConnectionPermit& permit, Duration write_limit);

enum class RelayMode { OneWay, TwoWay };

// Copies until the exchange ends, a side fails, the budget or cap stops a chunk, or nothing moves for
// `relay_time_limit`; then closes both sockets. One-way copies only upstream to client. Each direction
// moves its bytes through a `RelayStage` (splice(2) through a pipe, or a buffer).
runtime::Task<void> relay_select(tcp::socket& client, tcp::socket& upstream, ConnectionPermit& permit,
                                 Duration relay_time_limit, RelayMode mode);

}  // namespace qen::proxy
