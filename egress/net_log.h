#pragma once
// The network log: every network access allowed or refused on the user's behalf, for the whole run.
//
// A bounded ring of 10000 entries (the oldest dropped first) behind one mutex, plus a broadcast channel
// of capacity 256 on which each new entry is published after the mutex is released. `NetLog` is a cheap
// shared handle; the channel closes when the last handle goes away.
//
// Entries hold host names or addresses only, never URLs, paths or credentials.
//
// An admitted access holds an `Admission`; releasing it (destruction, or `publish()`) publishes exactly
// one entry with the bytes counted so far. Refusals are published at once with the record helpers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/records/ui_results.h"
#include "egress/ip_address.h"
#include "platform/runtime/channels.h"
#include "url/url.h"

namespace qen::egress {

// The decision and the purpose of a log entry are the UI records' own enumerations (their texts:
// `contracts::to_string`), so that an entry reaches the UI without a mapping.
using NetLogDecision = contracts::NetLogDecision;  // "trusted", "allowed", "refused"
using NetLogPurpose = contracts::NetLogPurpose;    // "taxonomy", "asset", "manifest", "update", "crashReport"

// The target had no acceptable host; shown as "invalid".
struct InvalidHost {
  bool operator==(const InvalidHost&) const = default;
};
// A normalised host name, an IP address, or invalid.
using NetLogHost = std::variant<std::string, IpAddress, InvalidHost>;
// The name, the address's text form, or "invalid".
std::string to_string(const NetLogHost& host);

// System wall-clock time in 100-nanosecond units.
using NetLogTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using NetLogTime = std::chrono::time_point<std::chrono::system_clock, NetLogTicks>;
NetLogTime net_log_now();

struct NetLogEntry {
  std::optional<std::uint64_t> bytes;  // absent for refusals and for accesses that counted no bytes
  NetLogHost host;
  NetLogTime at{};
  NetLogDecision decision = NetLogDecision::Refused;
  NetLogPurpose purpose = NetLogPurpose::Taxonomy;

  bool operator==(const NetLogEntry&) const = default;
};

using NetLogReceiver = runtime::BroadcastReceiver<NetLogEntry>;

class NetLog {
 public:
  static constexpr std::size_t kCapacity = 10000;
  static constexpr std::size_t kBroadcastCapacity = 256;

  NetLog();  // empty log

  // Appends (dropping the oldest entry at capacity), then broadcasts.
  void push(NetLogEntry entry) const;
  // Copies of all entries, oldest first.
  std::vector<NetLogEntry> snapshot() const;
  // A receiver of every entry pushed after this call; Lagged when more than 256 behind, Closed once the
  // last handle is gone.
  NetLogReceiver subscribe() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

NetLog new_net_log();
void net_log_push(const NetLog& log, NetLogEntry entry);
std::vector<NetLogEntry> net_log_snapshot(const NetLog& log);
NetLogReceiver net_log_subscribe(const NetLog& log);

// Stamps the current time and pushes one entry.
void build_net_log_entry(std::optional<std::uint64_t> bytes, NetLogHost host, const NetLog& log,
                         NetLogDecision decision, NetLogPurpose purpose);

// The pending entry of one admitted access. Move-only. The owner may add bytes (saturating, from any
// thread) and turn the decision to refused while the access runs. Releasing it publishes exactly one
// entry; a moved-from admission publishes nothing.
class Admission {
 public:
  Admission(NetLog log, std::string host, NetLogDecision decision, NetLogPurpose purpose);
  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&& other) noexcept;  // publishes the entry this one held
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

  void add_bytes(std::uint64_t n);
  void mark_refused();
  void set_decision(NetLogDecision d);

  // Absent until bytes are counted (adding 0 makes it present).
  std::optional<std::uint64_t> bytes() const;
  NetLogDecision decision() const;
  NetLogPurpose purpose() const;
  const std::string& host() const;
  const NetLog& log() const;

  // Publishes the entry now; later releases publish nothing. False when it was already published.
  bool publish();
  bool published() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Publishes the admission's entry (what releasing it does).
void net_log_publish(Admission& admission);

// The log's host form of a URL: the address of an IPv4 / IPv6 host, else check_url_host's name, else
// invalid.
NetLogHost net_log_host_of(const url::Url& url);
// One refused entry for a URL (no bytes).
void netlog_record_parsed(const NetLog& log, const url::Url& url, NetLogPurpose purpose);
// The same operation under the name the fetchers' log handle uses.
inline void net_log_record_forward(const NetLog& log, const url::Url& url, NetLogPurpose purpose) {
  netlog_record_parsed(log, url, purpose);
}

// The log's host form of a CONNECT target that is not an acceptable host name: "[...]" brackets removed,
// an address when the rest parses as one, else invalid.
NetLogHost denied_host_form(std::string_view authority_host);

// Proxy refusals, all with purpose taxonomy and decision refused.
inline constexpr std::uint8_t kProxyForbiddenAnswer = 2;  // the proxy's 403 answer index
// Logs the URL as refused and gives the 403 answer index.
std::uint8_t record_proxy_url(const NetLog& log, const url::Url& url);
// One refused entry for a host name.
void record_proxy_refusal(const NetLog& log, std::string_view host);
// One refused entry for a CONNECT target host text (see denied_host_form).
void record_proxy_denied_host(const NetLog& log, std::string_view authority_host);
// The same, handing back the caller's answer.
template <class Answer>
Answer record_proxy_refusal(const NetLog& log, std::string_view host, Answer answer) {
  record_proxy_refusal(log, host);
  return answer;
}
template <class Answer>
Answer record_proxy_denied_host(const NetLog& log, std::string_view authority_host, Answer answer) {
  record_proxy_denied_host(log, authority_host);
  return answer;
}

}  // namespace qen::egress
