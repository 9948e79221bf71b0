/*
 * Decides which targets are admitted and keeps the byte accounts of the connections.
 * admit_proxy_target yields an Admission, which try_acquire_connection moves into a permit. The
 * permit reserves room and later settles it with the count that really arrived, against both its
 * own cap and the budget shared through ProxyUsage.
 */
#include "egress/proxy/proxy_state.h"

#include <algorithm>

#include "egress/host_check.h"

namespace qen::proxy {

// The caller holds both mutexes. Limits are inclusive: with a budget of 100, a total of 100
// continues and 101 stops. Bytes over a limit are still counted. Exceeding the budget sets a flag
// that stops every connection at its next count, while exceeding the cap stops this one only.
Accounting ConnectionPermit::count_locked(std::uint64_t n) {
  count_ = saturating_add(count_, n);
  usage_.bytes_relayed = saturating_add(usage_.bytes_relayed, n);
  if (usage_.budget_exceeded.load() || (usage_.budget && *usage_.budget < usage_.bytes_relayed)) {
    usage_.budget_exceeded.exchange(true);
    return Accounting::Stop;
  }
  return count_ <= cap_ ? Accounting::Continue : Accounting::Stop;
}

Accounting ConnectionPermit::account_bytes(std::uint64_t n) {
  std::lock_guard own(mutex_);
  // The permit's own mutex is taken before the shared one, as in reserve and settle; taking them
  // the other way round anywhere could deadlock.
  std::lock_guard lock(usage_.mutex);
  return count_locked(n);
}

Reservation ConnectionPermit::reserve(std::uint64_t want) {
  // Asking for at least one byte leaves a reservation of 0 with a single meaning: wait for other
  // reads to settle.
  want = std::max<std::uint64_t>(want, 1);
  std::lock_guard own(mutex_);
  std::lock_guard lock(usage_.mutex);
  auto headroom = [](std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; };
  const std::uint64_t cap_left = headroom(cap_, saturating_add(count_, reserved_));
  const std::uint64_t budget_left =
      usage_.budget ? headroom(*usage_.budget, saturating_add(usage_.bytes_relayed, usage_.reserved)) : UINT64_MAX;
  std::uint64_t bytes;
  // With the count exactly at the cap, a probe still gets room: if it settles with 0 bytes the
  // answer can stay Continue, and a single byte more gives Stop.
  if (usage_.budget_exceeded.load() || cap_left == 0) {
    bytes = std::min(want, kProbeChunk);
  } else if (budget_left > 0) {
    // A want of 8000 with 5000 left under the cap and 300 in the budget gets 300.
    bytes = std::min({want, cap_left, budget_left});
  } else if (usage_.reserved > reserved_) {
    return Reservation{0};  // other reads are still to be counted: they may leave headroom
  } else {
    bytes = std::min(want, kProbeChunk);
  }
  reserved_ = saturating_add(reserved_, bytes);
  usage_.reserved = saturating_add(usage_.reserved, bytes);
  return Reservation{bytes};
}

Accounting ConnectionPermit::settle(Reservation r, std::uint64_t n) {
  std::lock_guard own(mutex_);
  std::lock_guard lock(usage_.mutex);
  // The whole reservation is returned before counting: 300 reserved and 120 read frees 300 and
  // counts 120, so 180 become available again.
  reserved_ -= std::min(reserved_, r.bytes);
  usage_.reserved -= std::min(usage_.reserved, r.bytes);
  return count_locked(std::min(n, r.bytes));
}

void ConnectionPermit::relay_add_bytes(std::uint64_t n) {
  std::lock_guard own(mutex_);
  admission_.add_bytes(n);
}

void ConnectionPermit::mark_refused() {
  std::lock_guard own(mutex_);
  admission_.mark_refused();
}

std::optional<std::pair<std::string_view, std::uint16_t>> parse_port(std::string_view authority) {
  // The last colon is the separator, so "[::1]:443" splits into "[::1]" and 443.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto digits = authority.substr(colon + 1);
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return std::pair{authority.substr(0, colon), static_cast<std::uint16_t>(port)};
}

ProxyStatus record_bad_authority(const ProxyConfig& config, std::string_view authority) {
  std::string_view host = authority;
  // A closing bracket at the end means there is no port, and the colons in "[::1]" belong to the
  // address.
  if (!authority.ends_with(']')) {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) host = authority.substr(0, colon);
  }
  egress::NetLogHost form;
  if (auto name = egress::parse_target_host(host)) {
    form = std::move(*name);
  } else {
    form = egress::denied_host_form(host);
  }
  egress::build_net_log_entry(std::nullopt, std::move(form), config.log, egress::NetLogDecision::Refused,
                              egress::NetLogPurpose::Taxonomy);
  return ProxyStatus::BadRequest;
}

std::expected<egress::Admission, ProxyStatus> admit_proxy_target(ProxyConfig& config, const std::string& host) {
  const auto cls = egress::classify_host(config.policy, host);
  if (egress::admits(cls)) {
    return egress::Admission(config.log, host, egress::NetLogDecision::Allowed, egress::NetLogPurpose::Taxonomy);
  }
  // The host is recorded in addition to being refused, and the set keeps a repeated host once.
  if (cls == egress::HostClass::NeedsConsent) {
    std::lock_guard lock(config.recorded_mutex);
    config.recorded_hosts.insert(host);
  }
  egress::record_proxy_refusal(config.log, host);
  return std::unexpected(ProxyStatus::Forbidden);
}

std::unique_ptr<ConnectionPermit> try_acquire_connection(ProxyUsage& usage, egress::Admission admission) {
  // The admission is held by value, so a null return releases it and its log entry is still
  // published.
  if (usage.budget_exceeded.load()) return nullptr;
  std::uint64_t cap;
  {
    std::lock_guard lock(usage.mutex);
    if (usage.connection_limit && usage.connections_granted >= *usage.connection_limit) return nullptr;
    // Stopping at the maximum keeps the counter from wrapping to 0, which would open the limit
    // again. It counts grants, and releasing a permit does not lower it here.
    if (usage.connections_granted != UINT32_MAX) ++usage.connections_granted;
    cap = usage.connection_cap;
  }
  return std::make_unique<ConnectionPermit>(usage, std::move(admission), cap);
}

}  // namespace qen::proxy
