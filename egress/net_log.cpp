/*
 * Keeps a bounded history of network decisions and broadcasts each new entry to subscribers. An
 * Admission gathers the byte count and decision of one admitted host while it is in use, and turns
 * them into a single log entry when it is published, at the latest on destruction. The record
 * helpers log refusals directly, without an Admission, after reducing the host to a name, an
 * address or the invalid marker where it comes from a URL or a CONNECT authority.
 */
#include "egress/net_log.h"

#include <deque>
#include <limits>
#include <mutex>

#include "egress/host_check.h"

namespace qen::egress {

std::string to_string(const NetLogHost& host) {
  if (const auto* name = std::get_if<std::string>(&host)) return *name;
  if (const auto* ip = std::get_if<IpAddress>(&host)) return ip->to_string();
  return "invalid";
}

NetLogTime net_log_now() { return std::chrono::time_point_cast<NetLogTicks>(std::chrono::system_clock::now()); }

// --- NetLog -----------------------------------------------------------------------------------------

struct NetLog::Shared {
  // Only the sending half of the channel is kept; receivers come from subscribe().
  Shared() : sender(runtime::broadcast<NetLogEntry>(kBroadcastCapacity).first) {}
  std::mutex mutex;
  // Guarded by mutex, oldest entry at the front.
  std::deque<NetLogEntry> entries;
  runtime::BroadcastSender<NetLogEntry> sender;
};

NetLog::NetLog() : shared_(std::make_shared<Shared>()) {}

void NetLog::push(NetLogEntry entry) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->entries.size() >= kCapacity) shared_->entries.pop_front();
    // A copy goes into the history because the entry itself is moved into the broadcast below.
    shared_->entries.push_back(entry);
  }
  // Broadcast after the unlock; with no subscriber the entry is dropped there.
  shared_->sender.send(std::move(entry));
}

std::vector<NetLogEntry> NetLog::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  // The copy is made under the lock, so the caller can read it while other threads push.
  return {shared_->entries.begin(), shared_->entries.end()};
}

NetLogReceiver NetLog::subscribe() const { return shared_->sender.subscribe(); }

NetLog new_net_log() { return NetLog(); }
void net_log_push(const NetLog& log, NetLogEntry entry) { log.push(std::move(entry)); }
std::vector<NetLogEntry> net_log_snapshot(const NetLog& log) { return log.snapshot(); }
NetLogReceiver net_log_subscribe(const NetLog& log) { return log.subscribe(); }

void build_net_log_entry(std::optional<std::uint64_t> bytes, NetLogHost host, const NetLog& log,
                         NetLogDecision decision, NetLogPurpose purpose) {
  log.push(NetLogEntry{bytes, std::move(host), net_log_now(), decision, purpose});
}

// --- Admission --------------------------------------------------------------------------------------

struct Admission::State {
  State(NetLog l, std::string h, NetLogDecision d, NetLogPurpose p)
      : log(std::move(l)), host(std::move(h)), decision(d), purpose(p) {}
  NetLog log;
  std::string host;
  // Updated without a lock, from any thread.
  std::atomic<bool> has_bytes{false};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<NetLogDecision> decision;
  NetLogPurpose purpose;
  std::atomic<bool> published{false};
};

Admission::Admission(NetLog log, std::string host, NetLogDecision decision, NetLogPurpose purpose)
    : state_(std::make_unique<State>(std::move(log), std::move(host), decision, purpose)) {}

// The source is left without a state, so its destructor publishes nothing and the entry is not
// logged twice.
Admission::Admission(Admission&& other) noexcept = default;

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    // The admission being replaced must be logged first, since dropping its state does not publish
    // it.
    publish();
    state_ = std::move(other.state_);
  }
  return *this;
}

Admission::~Admission() { publish(); }

void Admission::add_bytes(std::uint64_t n) {
  if (!state_) return;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  state_->has_bytes.store(true);
  auto cur = state_->bytes.load();
  for (;;) {
    // Adds up to the maximum instead of wrapping round. With cur five below kMax and n = 10, the
    // room left (5) is less than n, so the result is kMax.
    const std::uint64_t next = (kMax - cur < n) ? kMax : cur + n;
    // On failure cur is reloaded with the current value, so next is worked out afresh and no other
    // thread's bytes are lost.
    if (state_->bytes.compare_exchange_weak(cur, next)) return;
  }
}

void Admission::mark_refused() { set_decision(NetLogDecision::Refused); }

void Admission::set_decision(NetLogDecision d) {
  // After publish() a change is still stored, but the entry already logged keeps the old decision.
  if (state_) state_->decision.store(d);
}

std::optional<std::uint64_t> Admission::bytes() const {
  if (!state_) return std::nullopt;
  if (!state_->has_bytes.load()) return std::nullopt;
  return state_->bytes.load();
}

NetLogDecision Admission::decision() const { return state_ ? state_->decision.load() : NetLogDecision::Refused; }
NetLogPurpose Admission::purpose() const { return state_ ? state_->purpose : NetLogPurpose::Taxonomy; }

const std::string& Admission::host() const {
  // A static gives a moved-from admission something that outlives the call to return by reference.
  static const std::string kEmpty;
  return state_ ? state_->host : kEmpty;
}

const NetLog& Admission::log() const {
  static const NetLog kDetached;
  return state_ ? state_->log : kDetached;
}

bool Admission::publish() {
  // The exchange lets exactly one of several concurrent calls through; the others return false
  // without logging.
  if (!state_ || state_->published.exchange(true)) return false;
  build_net_log_entry(bytes(), NetLogHost(state_->host), state_->log, state_->decision.load(), state_->purpose);
  return true;
}

// A moved-from admission counts as published, as it has nothing left to log.
bool Admission::published() const { return !state_ || state_->published.load(); }

void net_log_publish(Admission& admission) { admission.publish(); }

// --- Record helpers ---------------------------------------------------------------------------------

NetLogHost net_log_host_of(const url::Url& u) {
  // Addresses are taken out first because check_url_host refuses them, which would log them as
  // invalid.
  if (u.host_kind() == url::HostKind::Ipv4) return IpAddress::v4(u.host().ipv4);
  if (u.host_kind() == url::HostKind::Ipv6) return IpAddress::v6_segments(u.host().ipv6);
  // A domain such as "127.1.." is refused by the check and so is logged as invalid, not as an
  // address.
  if (auto name = check_url_host(u)) return std::move(*name);
  return InvalidHost{};
}

void netlog_record_parsed(const NetLog& log, const url::Url& u, NetLogPurpose purpose) {
  build_net_log_entry(std::nullopt, net_log_host_of(u), log, NetLogDecision::Refused, purpose);
}

NetLogHost denied_host_form(std::string_view text) {
  // "[::1]" is read as "::1". The size test keeps a lone bracket from being taken for both ends.
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto ip = IpAddress::parse(text)) return *ip;
  return InvalidHost{};
}

std::uint8_t record_proxy_url(const NetLog& log, const url::Url& u) {
  netlog_record_parsed(log, u, NetLogPurpose::Taxonomy);
  return kProxyForbiddenAnswer;
}

void record_proxy_refusal(const NetLog& log, std::string_view host) {
  // The host is logged as a name just as it is passed, with no check here, unlike in
  // record_proxy_denied_host.
  build_net_log_entry(std::nullopt, NetLogHost(std::string(host)), log, NetLogDecision::Refused,
                      NetLogPurpose::Taxonomy);
}

void record_proxy_denied_host(const NetLog& log, std::string_view authority_host) {
  build_net_log_entry(std::nullopt, denied_host_form(authority_host), log, NetLogDecision::Refused,
                      NetLogPurpose::Taxonomy);
}

}  // namespace qen::egress
