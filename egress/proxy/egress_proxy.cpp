/*
 * Starts, ends and reads back the loopback proxy. start_egress_proxy binds the listener, builds
 * the shared configuration and spawns the accept loop, which gets the receiving end of a one-shot
 * shutdown channel. The handle keeps the sending end and a reference to the same configuration, so
 * the totals can still be read once the loop has ended. stop() signals and joins, while abort()
 * only cancels.
 */
#include "egress/proxy/egress_proxy.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include "egress/proxy/proxy_tasks.h"
#include "platform/runtime/channels.h"
#include "platform/runtime/task_set.h"

namespace qen::proxy {

struct EgressProxy::Inner {
  std::uint16_t port = 0;
  std::optional<runtime::OneshotSender<ShutdownSignal>> shutdown;
  std::shared_ptr<ProxyConfig> config;
  // Shared with the accept loop, which keeps the loops until its connections have ended.
  std::shared_ptr<ConnectionLoops> loops;
  runtime::TaskSet accept_task;  // holds the accept loop only
};

ProxyOptions proxied_run_options(std::uint64_t remaining_budget, const egress::HostPolicy& policy,
                                 egress::NetLog log) {
  ProxyOptions o;
  o.budget = remaining_budget;
  // The cap equals the whole budget, so a single connection may use all of it.
  o.connection_cap = remaining_budget;
  o.policy = policy;
  o.log = std::move(log);
  return o;
}

std::string_view to_string(ProxyStartError e) {
  switch (e) {
    case ProxyStartError::Bind:
      return "could not bind the proxy listener";
    case ProxyStartError::Register:
      return "could not register the proxy listener";
  }
  // Reached only by a value outside the enumeration.
  return "could not start the proxy";
}

EgressProxy::EgressProxy(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
EgressProxy::EgressProxy(EgressProxy&&) noexcept = default;
EgressProxy& EgressProxy::operator=(EgressProxy&& other) noexcept {
  // The proxy held so far is aborted before its state is replaced. Without the self-check,
  // assigning a handle to itself would abort its own running proxy.
  if (this != &other) {
    abort();
    inner_ = std::move(other.inner_);
  }
  return *this;
}
EgressProxy::~EgressProxy() { abort(); }

// This and the other read accessors need a handle that was not moved from, since they dereference
// inner_ unchecked; stop() and abort() accept an empty one.
std::uint16_t EgressProxy::port() const { return inner_->port; }
const ProxyCredential& EgressProxy::credential() const { return inner_->config->credential; }

runtime::Task<void> EgressProxy::stop() {
  if (!inner_) co_return;
  // The sender is dropped after its one use, so a second stop() sends nothing and only joins.
  if (inner_->shutdown) {
    inner_->shutdown->send(ShutdownSignal{});
    inner_->shutdown.reset();
  }
  co_await inner_->accept_task.join();
}

void EgressProxy::abort() {
  if (inner_) inner_->accept_task.abort_all();
}

std::set<std::string> EgressProxy::recorded_hosts() const { return inner_->config->recorded_copy(); }
bool EgressProxy::budget_exceeded() const { return inner_->config->usage.budget_exceeded.load(); }
std::uint64_t EgressProxy::bytes_relayed() const { return inner_->config->usage.relayed(); }

std::expected<EgressProxy, ProxyStartError> start_egress_proxy(runtime::Runtime& runtime, ProxyOptions options) {
  auto credential = new_proxy_credential();

  namespace asio = boost::asio;
  const auto executor = runtime.context().get_executor();
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  if (ec) return std::unexpected(ProxyStartError::Register);
  // Port 0 lets the system choose a free port, and the loopback address keeps the listener out of
  // reach of other machines.
  listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return std::unexpected(ProxyStartError::Bind);
  listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ProxyStartError::Bind);
  // On failure the endpoint is a default one, so the port read here counts only once ec has been
  // checked.
  const auto port = listener.local_endpoint(ec).port();
  if (ec) return std::unexpected(ProxyStartError::Register);

  auto inner = std::make_unique<EgressProxy::Inner>();
  inner->port = port;
  // The settings are passed without a move because the connect time limit is still read from them
  // below.
  inner->config = std::make_shared<ProxyConfig>(options.settings, std::move(credential), std::move(options.log),
                                                std::move(options.policy), std::move(options.resolver),
                                                options.budget, options.connection_cap, options.connection_limit);
  auto connect_limit = std::make_shared<const Duration>(options.settings.connect_time_limit);
  auto [tx, rx] = runtime::oneshot<ShutdownSignal>();
  inner->shutdown.emplace(std::move(tx));
  inner->loops = std::make_shared<ConnectionLoops>();
  // The listener moves into the accept loop, so from here on the handle reaches it only through
  // the shutdown signal or the task set.
  inner->accept_task.spawn(executor, run_proxy_accept_loop(std::move(listener), inner->config,
                                                          std::move(connect_limit), std::move(rx), inner->loops));
  return EgressProxy(std::move(inner));
}

}  // namespace qen::proxy
