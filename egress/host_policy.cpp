/*
 * Builds a job's sets of hosts, looks a host up in them and updates them from consent answers. An
 * answer only adds to a set, so a host can be in several, and the lookup order decides which one
 * counts.
 */
#include "egress/host_policy.h"

#include "egress/host_check.h"

namespace qen::egress {

HostPolicy make_host_policy(const std::vector<std::string>& allowlist,
                            const std::vector<std::string>& stored_always_allowed) {
  HostPolicy p;
  for (const auto& entry : allowlist) {
    if (auto host = parse_target_host(entry)) p.trusted.insert(std::move(*host));
  }
  for (const auto& host : stored_always_allowed) p.always_allowed.insert(host);
  return p;
}

HostClass classify_host(const HostPolicy& p, std::string_view host) {
  if (p.refused.contains(host)) return HostClass::Refused;
  if (p.trusted.contains(host)) return HostClass::Trusted;
  if (p.always_allowed.contains(host)) return HostClass::AlwaysAllowed;
  if (p.allowed_once.contains(host)) return HostClass::AllowedOnce;
  return HostClass::NeedsConsent;
}

std::optional<std::string> apply_consent_answer(HostPolicy& p, std::string_view host, ConsentAnswer answer) {
  // A later "always" changes nothing here and returns nothing, so the refused host is not handed
  // back for storing.
  if (p.refused.contains(host)) return std::nullopt;
  switch (answer) {
    case ConsentAnswer::Once:
      p.allowed_once.emplace(host);
      return std::nullopt;
    case ConsentAnswer::Always:
      p.always_allowed.emplace(host);
      return std::string(host);
    case ConsentAnswer::Cancel:
      p.refused.emplace(host);
      return std::nullopt;
  }
  // Reached only by a value outside the cases above; the policy stays unchanged.
  return std::nullopt;
}

}  // namespace qen::egress
