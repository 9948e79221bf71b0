#pragma once
// The local egress proxy of one proxied generator run: an authenticated HTTP/1.1 proxy on 127.0.0.1 that
// admits CONNECT tunnels and plain GET/HEAD requests to the hosts the job's host policy admits, dials
// only addresses the resolver approved, logs every admitted or refused target, records hosts that need
// consent and shares one byte budget among all its connections.
//
//   auto proxy = qen::proxy::start_egress_proxy(runtime, qen::proxy::proxied_run_options(remaining, policy, log));
//   // give proxy->port() and proxy->credential().password to the sidecar ...
//   co_await proxy->stop();
//   proxy->recorded_hosts(); proxy->budget_exceeded(); proxy->bytes_relayed();

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "egress/host_policy.h"
#include "egress/net_log.h"
#include "egress/proxy/credential.h"
#include "egress/proxy/proxy_state.h"
#include "egress/resolver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace qen::proxy {

struct ProxyOptions {
  ProxySettings settings;                         // limits and ports (the product's by default)
  std::optional<std::uint64_t> budget;            // byte budget shared by all connections
  std::uint64_t connection_cap = UINT64_MAX;      // bytes one connection may relay
  std::optional<std::uint32_t> connection_limit;  // connections that may be granted
  egress::HostPolicy policy;                      // copied: later changes to the job's policy do not reach it
  egress::NetLog log;
  egress::Resolver resolver;                      // the product's resolver unless a test injects one
};

// The options of one proxied generator run: budget and per-connection cap both the job's remaining byte
// budget, no connection limit, the product's limits and ports.
ProxyOptions proxied_run_options(std::uint64_t remaining_budget, const egress::HostPolicy& policy,
                                 egress::NetLog log);

enum class ProxyStartError : std::uint8_t {
  Bind,      // "could not bind the proxy listener"
  Register,  // "could not register the proxy listener"
};
std::string_view to_string(ProxyStartError e);

class EgressProxy {
 public:
  EgressProxy(EgressProxy&&) noexcept;
  EgressProxy& operator=(EgressProxy&&) noexcept;
  // Releasing a proxy that was not stopped aborts it (see `abort`).
  ~EgressProxy();

  // The port the system chose on 127.0.0.1.
  std::uint16_t port() const;
  // The run's credential: user "qen", this password.
  const ProxyCredential& credential() const;

  // Sends the shutdown signal and waits until the accept loop has aborted and joined every connection.
  runtime::Task<void> stop();
  // Aborts the accept loop without waiting; every connection ends with it.
  void abort();

  // Read-back, meant for after `stop`: a copy of the hosts refused for needing consent, whether the byte
  // budget was exceeded, and the bytes relayed.
  std::set<std::string> recorded_hosts() const;
  bool budget_exceeded() const;
  std::uint64_t bytes_relayed() const;

  struct Inner;

 private:
  friend std::expected<EgressProxy, ProxyStartError> start_egress_proxy(runtime::Runtime&, ProxyOptions);
  explicit EgressProxy(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

// Creates the credential, binds a listener on 127.0.0.1 port 0, reads the chosen port, builds the shared
// configuration and spawns the accept loop as a task of its own on `runtime`.
std::expected<EgressProxy, ProxyStartError> start_egress_proxy(runtime::Runtime& runtime, ProxyOptions options);

}  // namespace qen::proxy
