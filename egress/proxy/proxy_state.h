#pragma once
// What every connection of one proxy shares: the read-only configuration, the recorded hosts, the usage
// counters, and the permit of one granted connection. No Asio here.
//
// Locks: the recorded-hosts mutex and the usage mutex are each held only for an insert, a copy or a
// counter update. A permit's own mutex is always taken before the usage mutex; nothing else nests.
//
// Accounting: a relay reserves the bytes it may read before it reads them (`ConnectionPermit::reserve`)
// and settles the reservation with what it read (`settle`). Open reservations count against the budget
// and the cap, so connections that race never read more together than the headroom left. Once nothing
// is left, the next read is one probe chunk of `kProbeChunk` bytes, counted and never written; while
// other connections still hold reservations a relay waits instead, so a probe is only made once every
// byte read has been counted. So the bytes relayed pass the budget by at most one chunk per connection,
// and the exceeded flag is set exactly when they pass it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "egress/host_policy.h"
#include "egress/net_log.h"
#include "egress/proxy/credential.h"
#include "egress/proxy/proxy_status.h"
#include "egress/resolver.h"

namespace qen::proxy {

using Duration = std::chrono::steady_clock::duration;

// Time limits and ports of one proxy. The defaults are the product's values.
struct ProxySettings {
  Duration head_time_limit = std::chrono::seconds(10);     // a client's complete request head
  Duration connect_time_limit = std::chrono::seconds(20);  // resolving and connecting upstream
  Duration relay_time_limit = std::chrono::seconds(120);   // relay idle limit and per-write limit
  Duration address_connect_limit = std::chrono::seconds(10);  // one upstream address
  std::uint16_t connect_port = 443;  // the only port of a CONNECT target
  std::uint16_t plain_port = 80;     // the only port of a plain request
};

// Limits of the drain after an error answer, so that closing does not reset the connection before the
// client has read the answer.
inline constexpr std::size_t kDrainLimit = 65536;
inline constexpr Duration kDrainTime = std::chrono::seconds(1);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// What a relay may read once the budget or the connection's cap has no headroom left: the chunk that
// shows it is exhausted (counted, never written).
inline constexpr std::uint64_t kProbeChunk = 16384;

struct ProxyUsage {
  ProxyUsage(std::optional<std::uint64_t> budget_, std::uint64_t cap, std::optional<std::uint32_t> limit)
      : budget(budget_), connection_cap(cap), connection_limit(limit) {}

  mutable std::mutex mutex;
  const std::optional<std::uint64_t> budget;               // byte budget of the run
  const std::uint64_t connection_cap;                      // bytes one connection may relay
  const std::optional<std::uint32_t> connection_limit;     // connections that may be granted
  std::uint64_t bytes_relayed = 0;                         // saturating; under `mutex`
  std::uint64_t reserved = 0;                              // open reservations of all relays; under `mutex`
  std::uint32_t connections_granted = 0;                   // saturating, never decremented; under `mutex`
  std::atomic<bool> budget_exceeded{false};                // written under `mutex`, read without it

  std::uint64_t relayed() const {
    std::lock_guard lock(mutex);
    return bytes_relayed;
  }
};

struct ProxyConfig {
  ProxyConfig(ProxySettings s, ProxyCredential c, egress::NetLog l, egress::HostPolicy p, egress::Resolver r,
              std::optional<std::uint64_t> budget, std::uint64_t cap, std::optional<std::uint32_t> limit)
      : settings(s),
        credential(std::move(c)),
        log(std::move(l)),
        policy(std::move(p)),
        resolver(std::move(r)),
        usage(budget, cap, limit) {}

  // Read-only after construction.
  const ProxySettings settings;
  const ProxyCredential credential;
  const egress::NetLog log;
  const egress::HostPolicy policy;  // the job's policy as it was when the proxy started
  const egress::Resolver resolver;

  // Hosts refused because they need consent.
  mutable std::mutex recorded_mutex;
  std::set<std::string> recorded_hosts;

  ProxyUsage usage;

  std::set<std::string> recorded_copy() const {
    std::lock_guard lock(recorded_mutex);
    return recorded_hosts;
  }
};

enum class Accounting { Continue, Stop };

// Bytes a relay may read before it settles with `ConnectionPermit::settle`. None: the budget is spent
// up to reads of other connections not yet counted; wait a moment and reserve again.
struct Reservation {
  std::uint64_t bytes = 0;
};

// One granted connection: its admission (published when the permit is released) and its byte count.
class ConnectionPermit {
 public:
  ConnectionPermit(ProxyUsage& usage, egress::Admission admission, std::uint64_t cap)
      : usage_(usage), admission_(std::move(admission)), cap_(cap) {}
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;

  // Counts `n` bytes against the connection and the run. Stop when the run's budget is now exceeded
  // (the exceeded flag is set, also by another connection) or the connection's cap is passed.
  Accounting account_bytes(std::uint64_t n);
  // Reserves up to `want` bytes for one read: what the budget and the cap leave after the open
  // reservations; one probe chunk when the cap is reached, the budget is exceeded, or the budget is
  // reached and no other reservation is open; nothing while other reservations hold the rest.
  Reservation reserve(std::uint64_t want);
  // Closes `r` with the `n` bytes actually read (n <= r.bytes) and counts them as `account_bytes` does.
  Accounting settle(Reservation r, std::uint64_t n);
  // Adds `n` to the admission's bytes.
  void relay_add_bytes(std::uint64_t n);
  // Turns the admission's decision to refused.
  void mark_refused();

  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  const egress::Admission& admission() const { return admission_; }

 private:
  ProxyUsage& usage_;
  mutable std::mutex mutex_;
  egress::Admission admission_;
  // Counts `n` under both locks (held by the caller).
  Accounting count_locked(std::uint64_t n);

  const std::uint64_t cap_;
  std::uint64_t count_ = 0;
  std::uint64_t reserved_ = 0;  // this connection's open reservations
};

// The host part and the port of an authority "host:port": the text after the last ":" must be 1 to 5
// ASCII digits without a leading zero (unless it is "0"), at most 65535. Brackets of an IPv6 literal stay
// in the host part.
std::optional<std::pair<std::string_view, std::uint16_t>> parse_port(std::string_view authority);

// Logs a CONNECT target whose port cannot be parsed (one refused entry) and gives 400.
ProxyStatus record_bad_authority(const ProxyConfig& config, std::string_view authority);

// Admits a normalised host name under the proxy's copy of the host policy: an admission (decision
// allowed, purpose taxonomy) for the admitting classes; else one refused entry and 403, and for a host that
// needs consent the host is also recorded.
std::expected<egress::Admission, ProxyStatus> admit_proxy_target(ProxyConfig& config, const std::string& host);

// A connection slot, or nothing when the budget is already exceeded or the connection limit is reached
// (the admission is then released, publishing its entry).
std::unique_ptr<ConnectionPermit> try_acquire_connection(ProxyUsage& usage, egress::Admission admission);

}  // namespace qen::proxy
