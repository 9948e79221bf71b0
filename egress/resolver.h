#pragma once
// The resolver: host name -> the socket addresses that may be dialled, under the address policy.
//
// A resolution has a 10-second limit fixed when it starts. The name lookup runs on the runtime's blocking
// pool (getaddrinfo), raced against the limit, so any number of lookups run at once. The answer keeps the
// system resolver's order and is refused as a whole as soon as one address is not public. Nothing is
// cached: every call looks the name up again.
//
// Callers dial only the addresses of a successful answer (DNS pinning): the proxy connects to them
// itself, the HTTP client gets them from `pinning_dns_resolve` (see `curl_resolve_entry` and
// `is_pinned`).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "egress/address_policy.h"
#include "egress/host_check.h"
#include "egress/ip_address.h"
#include "platform/runtime/task.h"

struct sockaddr;

namespace qen::egress {

inline constexpr std::chrono::seconds kResolveTimeLimit{10};

class DnsError {
 public:
  enum class Kind : std::uint8_t { Lookup, NoAddresses, Timeout, Refused };

  static DnsError lookup(std::error_code source) { return DnsError(Kind::Lookup, source, {}, {}); }
  static DnsError no_addresses() { return DnsError(Kind::NoAddresses, {}, {}, {}); }
  static DnsError timeout() { return DnsError(Kind::Timeout, {}, {}, {}); }
  static DnsError refused(IpAddress address, RefusedRange range) {
    return DnsError(Kind::Refused, {}, address, range);
  }

  Kind kind() const { return kind_; }
  // For Lookup: the underlying error (an errno value, or a getaddrinfo code in `lookup_category()`).
  std::error_code source() const { return source_; }
  // For Refused: the first address that was not public, and its range.
  const IpAddress& address() const { return address_; }
  RefusedRange range() const { return range_; }

  // "DNS lookup failed", "DNS returned no addresses", "DNS lookup timed out",
  // "host resolves to refused address {address} ({range})".
  std::string message() const;
  // "Lookup", "NoAddresses", "Timeout", "Refused".
  std::string_view debug_name() const;

  bool operator==(const DnsError&) const = default;

 private:
  DnsError(Kind k, std::error_code s, IpAddress a, RefusedRange r) : kind_(k), source_(s), address_(a), range_(r) {}
  Kind kind_;
  std::error_code source_;
  IpAddress address_;
  RefusedRange range_ = RefusedRange::Unspecified;
};

// The error category of getaddrinfo's EAI_* codes.
const std::error_category& lookup_category();

struct ResolvedHost {
  std::string host;                  // the name that was resolved
  std::vector<SocketAddress> addrs;  // resolver order, the requested port, never empty, every one public
};

// A blocking name lookup: the addresses of `host` in the order the system returns them (duplicates
// removed, order kept). An address literal comes back as itself. Runs on the blocking pool.
using NameLookup = std::function<std::expected<std::vector<IpAddress>, std::error_code>(const std::string& host)>;

// The system's lookup: getaddrinfo (AF_UNSPEC, SOCK_STREAM).
std::expected<std::vector<IpAddress>, std::error_code> system_name_lookup(const std::string& host);

struct ResolverConfig {
  AddressPolicy policy = {};                                 // empty: classify_ip
  NameLookup lookup = {};                                    // empty: system_name_lookup
  std::chrono::steady_clock::duration time_limit = kResolveTimeLimit;
};

// A resolver with its policy, lookup and limit. Cheap to copy (a shared handle to its configuration);
// safe to use from any number of tasks at once. The default-constructed resolver is the product's:
// classify_ip, getaddrinfo, 10 seconds.
//
// Every task below holds its own handle to the configuration from the moment it is created, so it may be
// awaited after the resolver it came from is gone (a temporary, a moved-from member).
class Resolver {
 public:
  Resolver();
  explicit Resolver(ResolverConfig config);

  // A cancelled resolution unwinds with `operation_aborted` like every other wait; it never reads as a
  // failed lookup.
  runtime::Task<std::expected<ResolvedHost, DnsError>> resolve(std::string host, std::uint16_t port) const;
  AddressClass classify(const IpAddress& address) const;

 private:
  std::shared_ptr<const ResolverConfig> config_;
};

// Resolves with the product's resolver.
runtime::Task<std::expected<ResolvedHost, DnsError>> resolve_host(std::string host, std::uint16_t port);
// Resolves with the given resolver.
runtime::Task<std::expected<ResolvedHost, DnsError>> resolve_host(Resolver resolver, std::string host,
                                                                  std::uint16_t port);

// The failure of the pinning hook: the name was not an acceptable host, or its resolution failed.
struct PinError {
  std::variant<HostError, DnsError> error;
  // The host rule's text or the resolver's text.
  std::string message() const;
  bool operator==(const PinError&) const = default;
};

// The name-resolution hook of the HTTP client: `parse_target_host(name)`, then the resolver with port 0
// (the client sets the real port). The answer is a copy of the admitted addresses.
runtime::Task<std::expected<std::vector<SocketAddress>, PinError>> pinning_dns_resolve(Resolver resolver,
                                                                                       std::string name);
runtime::Task<std::expected<std::vector<SocketAddress>, PinError>> pinning_dns_resolve(std::string name);
// The body of the hook (same operation).
inline runtime::Task<std::expected<std::vector<SocketAddress>, PinError>> poll_pinning_resolve(
    Resolver resolver, std::string name) {
  return pinning_dns_resolve(std::move(resolver), std::move(name));
}

// One CURLOPT_RESOLVE line pinning `host:port` to the approved addresses:
// "host:port:1.2.3.4,[2001:db8::1]". The port of the addresses is ignored.
std::string curl_resolve_entry(std::string_view host, std::uint16_t port, const std::vector<SocketAddress>& addrs);

// True when the address a socket is about to connect to is one of the approved ones (IP compared, port
// ignored). For CURLOPT_OPENSOCKETFUNCTION: refuse the socket otherwise.
bool is_pinned(const std::vector<SocketAddress>& approved, const sockaddr* addr, unsigned length);

}  // namespace qen::egress
