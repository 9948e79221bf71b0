#include "egress/fuzz/fuzz_entries.h"

#include <cstdio>
#include <string>

#include "egress/host_check.h"
#include "egress/ip_address.h"
#include "egress/net_log.h"
#include "url/url.h"

namespace qen::egress::fuzz {
namespace {

bool broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz invariant broken: %s (input %zu bytes)\n", what, input.size());
  return false;
}

// What every accepted name must be, and that it is its own normal form.
bool acceptable_normal_form(const std::string& name, std::string_view input) {
  if (name.empty()) return broken("an empty name", input);
  if (name.back() == '.') return broken("a name with a trailing dot", input);
  for (unsigned char c : name) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return broken("a name that is not ASCII lower case", input);
  }
  if (url::ends_in_a_number(name)) return broken("a name that is an address", input);
  if (name == "localhost" || name.ends_with(".localhost")) return broken("localhost passed", input);
  auto bare = parse_target_host(name);
  if (!bare || *bare != name) return broken("a normal form is not its own normal form", input);
  auto u = url::parse("https://" + name + "/");
  if (!u) return broken("a normal form is not a URL host", input);
  auto as_url = check_url_host(*u);
  if (!as_url || *as_url != name) return broken("a normal form changes as a URL's host", input);
  return true;
}

}  // namespace

bool host_check(std::string_view input) {
  if (auto name = parse_target_host(input); name && !acceptable_normal_form(*name, input)) return false;

  if (auto u = url::parse(input)) {
    auto name = check_url_host(*u);
    if (name) {
      if (!acceptable_normal_form(*name, input)) return false;
      if (u->host_kind() != url::HostKind::Domain)
        return broken("a name from a host that is no domain", input);
    }
    auto again = url::parse(u->href());
    if (!again) return broken("a serialised URL does not parse", input);
    if (check_url_host(*again) != name) return broken("the host check changes across serialisation", input);
    // The log never holds anything but a name, an address or "invalid".
    const NetLogHost logged = net_log_host_of(*u);
    if (const auto* n = std::get_if<std::string>(&logged); n && (!name || *n != *name))
      return broken("the log's name is not the checked name", input);
  }

  // A refused CONNECT host is logged as an address when it reads as one; that address's text reads back
  // to the same address.
  const NetLogHost denied = denied_host_form(input);
  if (std::holds_alternative<std::string>(denied))
    return broken("a refused CONNECT host logged as a name", input);
  if (const auto* ip = std::get_if<IpAddress>(&denied)) {
    auto again = IpAddress::parse(ip->to_string());
    if (!again || *again != *ip) return broken("an address's text does not read back", input);
  }
  return true;
}

}  // namespace qen::egress::fuzz
