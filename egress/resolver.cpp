#include "egress/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "text/enum_names.h"

namespace qen::egress {

namespace {

class LookupCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

using LookupResult = std::expected<std::vector<IpAddress>, std::error_code>;

// One lookup as a job of the blocking pool. Failures of every kind come back as a value: the race
// against the limit only ends early on a completed branch, so a throwing branch would otherwise look like
// a time-out.
runtime::Task<LookupResult> lookup_on_pool(NameLookup lookup, std::string host) {
  // Named before the co_await: platform/runtime/README.md, "A compiler trap".
  std::function<LookupResult()> job = [lookup = std::move(lookup), name = std::move(host)]() -> LookupResult {
    try {
      return lookup(name);
    } catch (const std::system_error& e) {
      return std::unexpected(e.code());
    } catch (...) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
  };
  auto pending = runtime::run_blocking(std::move(job));
  LookupResult result = std::unexpected(std::make_error_code(std::errc::io_error));
  bool failed = false;
  try {
    result = co_await std::move(pending);
  } catch (const std::exception&) {
    // The background task ended without an answer, or the wait was cancelled.
    failed = true;
  }
  if (failed) co_await runtime::unwind_if_cancelled();  // the race was decided elsewhere
  co_return result;
}

}  // namespace

const std::error_category& lookup_category() {
  static const LookupCategory category;
  return category;
}

namespace {

// The texts of the kinds; a refusal's text goes on with the address and its range.
constexpr auto kDnsErrorNames = text::enum_names<DnsError::Kind>(
    DnsError::Kind::Lookup, {
                                {DnsError::Kind::Lookup, "DNS lookup failed", "Lookup"},
                                {DnsError::Kind::NoAddresses, "DNS returned no addresses", "NoAddresses"},
                                {DnsError::Kind::Timeout, "DNS lookup timed out", "Timeout"},
                                {DnsError::Kind::Refused, "host resolves to refused address ", "Refused"},
                            });
static_assert(kDnsErrorNames.complete(DnsError::Kind::Refused));

}  // namespace

std::string DnsError::message() const {
  std::string text(kDnsErrorNames.text(kind_));
  if (kind_ == Kind::Refused) text += address_.to_string() + " (" + std::string(to_string(range_)) + ")";
  return text;
}

std::string_view DnsError::debug_name() const { return kDnsErrorNames.debug(kind_); }

LookupResult system_name_lookup(const std::string& host) {
  // getaddrinfo reads up to the first NUL: a name holding one would be looked up as another name.
  if (host.find('\0') != std::string::npos) return std::unexpected(std::error_code(EAI_NONAME, lookup_category()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(std::error_code(errno, std::system_category()));
    return std::unexpected(std::error_code(rc, lookup_category()));
  }
  std::vector<IpAddress> out;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto sa = SocketAddress::from_sockaddr(ai->ai_addr, static_cast<unsigned>(ai->ai_addrlen));
    if (!sa) continue;
    if (std::find(out.begin(), out.end(), sa->ip) == out.end()) out.push_back(sa->ip);
  }
  ::freeaddrinfo(res);
  return out;
}

Resolver::Resolver() : Resolver(ResolverConfig{}) {}

Resolver::Resolver(ResolverConfig config) {
  if (!config.policy) config.policy = classify_ip;
  if (!config.lookup) config.lookup = system_name_lookup;
  config_ = std::make_shared<const ResolverConfig>(std::move(config));
}

AddressClass Resolver::classify(const IpAddress& address) const { return config_->policy(address); }

namespace {

// The body of `Resolver::resolve`. It holds the configuration by value from the moment the task is made:
// a coroutine reads its reference parameters (and `this`) only once it first runs, which may be after the
// resolver has gone. The configuration stays alive with this frame and with the background lookup.
runtime::Task<std::expected<ResolvedHost, DnsError>> resolve_with(
    std::shared_ptr<const ResolverConfig> config, std::string host, std::uint16_t port) {
  // Each lookup is its own job on the blocking pool, raced against the limit; the lookup is started
  // (polled) first. After a time-out the job finishes unobserved and its answer is dropped.
  // Named before the co_await: platform/runtime/README.md, "A compiler trap".
  auto race = runtime::with_timeout(config->time_limit, lookup_on_pool(config->lookup, host));
  std::expected<LookupResult, runtime::TimedOut> got = std::unexpected(runtime::TimedOut{});
  std::optional<DnsError> failed;
  try {
    got = co_await std::move(race);
  } catch (const boost::system::system_error& e) {
    failed = DnsError::lookup(e.code());
  } catch (const std::exception&) {
    failed = DnsError::lookup(std::make_error_code(std::errc::io_error));
  }
  // A caller that stopped waiting unwinds: its cancellation is not an answer of the lookup.
  if (failed) co_await runtime::unwind_if_cancelled();
  if (failed) co_return std::unexpected(*failed);
  if (!got) co_return std::unexpected(DnsError::timeout());
  if (!*got) co_return std::unexpected(DnsError::lookup(got->error()));
  const std::vector<IpAddress>& ips = **got;
  if (ips.empty()) co_return std::unexpected(DnsError::no_addresses());
  ResolvedHost out;
  out.host = std::move(host);
  out.addrs.reserve(ips.size());
  for (const auto& ip : ips) {
    if (auto range = config->policy(ip)) co_return std::unexpected(DnsError::refused(ip, *range));
    out.addrs.push_back(SocketAddress{ip, port});
  }
  co_return out;
}

}  // namespace

runtime::Task<std::expected<ResolvedHost, DnsError>> Resolver::resolve(std::string host,
                                                                       std::uint16_t port) const {
  return resolve_with(config_, std::move(host), port);
}

runtime::Task<std::expected<ResolvedHost, DnsError>> resolve_host(std::string host, std::uint16_t port) {
  static const Resolver product;
  return product.resolve(std::move(host), port);
}

runtime::Task<std::expected<ResolvedHost, DnsError>> resolve_host(Resolver resolver, std::string host,
                                                                  std::uint16_t port) {
  return resolver.resolve(std::move(host), port);
}

std::string PinError::message() const {
  if (const auto* h = std::get_if<HostError>(&error)) return std::string(to_string(*h));
  return std::get<DnsError>(error).message();
}

runtime::Task<std::expected<std::vector<SocketAddress>, PinError>> pinning_dns_resolve(Resolver resolver,
                                                                                       std::string name) {
  auto host = parse_target_host(name);
  if (!host) co_return std::unexpected(PinError{host.error()});
  auto resolved = co_await resolver.resolve(std::move(*host), 0);
  if (!resolved) co_return std::unexpected(PinError{resolved.error()});
  co_return std::move(resolved->addrs);
}

runtime::Task<std::expected<std::vector<SocketAddress>, PinError>> pinning_dns_resolve(std::string name) {
  static const Resolver product;
  return pinning_dns_resolve(product, std::move(name));
}

std::string curl_resolve_entry(std::string_view host, std::uint16_t port, const std::vector<SocketAddress>& addrs) {
  std::string out(host);
  out += ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) out.push_back(',');
    if (addrs[i].ip.is_v6()) {
      out += "[" + addrs[i].ip.to_string() + "]";
    } else {
      out += addrs[i].ip.to_string();
    }
  }
  return out;
}

bool is_pinned(const std::vector<SocketAddress>& approved, const sockaddr* addr, unsigned length) {
  const auto sa = SocketAddress::from_sockaddr(addr, length);
  if (!sa) return false;
  return std::any_of(approved.begin(), approved.end(), [&](const SocketAddress& a) { return a.ip == sa->ip; });
}

}  // namespace qen::egress
