#pragma once
// The host policy of one job: which hosts may be contacted on its behalf, growing with the user's
// consent answers. Names are compared byte for byte; callers pass names normalised by check_url_host or
// parse_target_host.
//
// The policy has no lock: the job that owns it serialises changes; a proxy works on its own copy.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/records/ui_requests.h"

namespace qen::egress {

enum class HostClass : std::uint8_t {
  Trusted = 0,        // in the manifest's egress allowlist
  AlwaysAllowed = 1,  // in the allowed-hosts store, or answered "always" in this job
  AllowedOnce = 2,    // answered "once" in this job
  NeedsConsent = 3,
  Refused = 4,        // answered "cancel" in this job; wins over every other set
};

// Classes below NeedsConsent admit the host.
inline bool admits(HostClass c) { return static_cast<std::uint8_t>(c) < 3; }

// The answer to a consent question: the UI's own decision ("once", "always", "cancel").
using ConsentAnswer = contracts::AnswerConsentRequestDecision;

struct HostPolicy {
  std::set<std::string, std::less<>> trusted;
  std::set<std::string, std::less<>> always_allowed;
  std::set<std::string, std::less<>> allowed_once;
  std::set<std::string, std::less<>> refused;

  bool operator==(const HostPolicy&) const = default;
};

// A job's starting policy: `allowlist` entries go through parse_target_host (failures are dropped) into
// `trusted`; `stored_always_allowed` (the allowed-hosts store) goes into `always_allowed` as it is.
HostPolicy make_host_policy(const std::vector<std::string>& allowlist,
                            const std::vector<std::string>& stored_always_allowed);

// Pure lookup: refused, trusted, always allowed, allowed once, else needs consent.
HostClass classify_host(const HostPolicy& policy, std::string_view host);

// Applies one answer for one host. Returns the host when it is to be appended to the allowed-hosts store
// ("always" for a host not refused in this job); nothing otherwise. A refused host stays refused.
std::optional<std::string> apply_consent_answer(HostPolicy& policy, std::string_view host, ConsentAnswer answer);

}  // namespace qen::egress
