/*
 * Feeds one arbitrary input through the URL and host parsers and checks that what comes out
 * survives being written and read again. The entry point parses the input as a whole, then as a
 * reference and base split at a line feed, then as a bare host, and stops at the first check that
 * fails. Input that a parser rejects is not a failure. A failing check prints its reason to stderr
 * and returns false, which passes straight up to the caller.
 */
#include "url/fuzz/fuzz_entries.h"

#include <cstdio>
#include <string>

#include "url/url.h"

namespace qen::url::fuzz {
namespace {

bool broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz invariant broken: %s (input %zu bytes)\n", what, input.size());
  return false;
}

bool same_host(const Host& a, const Host& b) {
  return a.kind == b.kind && a.text == b.text && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6;
}

// Every part, not only the serialisation (`Url::operator==` compares hrefs).
bool same_url(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.username() == b.username() && a.password() == b.password() &&
         same_host(a.host(), b.host()) && a.port() == b.port() &&
         a.has_opaque_path() == b.has_opaque_path() && a.path_segments() == b.path_segments() &&
         a.query() == b.query() && a.fragment() == b.fragment();
}

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// One parsed URL: its serialisation is printable ASCII and reads back to the same URL, which serialises
// to the same text again.
bool round_trips(const Url& u, std::string_view input) {
  const std::string href = u.href();
  if (!printable_ascii(href)) return broken("the serialisation is not printable ASCII", input);
  auto again = parse(href);
  if (!again) return broken("a serialised URL does not parse", input);
  if (!same_url(*again, u)) return broken("a serialised URL parses to another URL", input);
  if (again->href() != href) return broken("the serialisation is not stable", input);
  // An empty fragment counts as present: for "a:b#" the "#" has to come back although nothing
  // follows it.
  if (u.href_without_fragment() + (u.fragment() ? "#" + *u.fragment() : "") != href)
    return broken("the serialisation without the fragment disagrees", input);
  if (u.is_special() && u.has_opaque_path()) return broken("a special URL with an opaque path", input);
  if (u.port() && u.port() == Url::default_port(u.scheme())) return broken("a default port was kept", input);
  return true;
}

bool host_round_trips(std::string_view input) {
  // The flag changes how parse_host reads the text, so each mode is tried separately and the
  // second parse reuses the flag of the first.
  for (const bool special : {true, false}) {
    auto h = parse_host(input, special);
    if (!h) continue;
    auto again = parse_host(h->text, special);
    if (!again) return broken("a serialised host does not parse", input);
    if (!same_host(*again, *h)) return broken("a serialised host parses to another host", input);
    if (special && h->kind == HostKind::Domain && ends_in_a_number(h->text))
      return broken("a domain that ends in a number", input);
  }
  return true;
}

}  // namespace

bool url(std::string_view input) {
  auto whole = parse(input);
  if (whole) {
    if (!round_trips(*whole, input)) return false;
    auto second = parse(input);
    if (!second || !same_url(*second, *whole)) return broken("parsing is not deterministic", input);
  }
  if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
    auto base = parse(input.substr(newline + 1));
    if (base) {
      auto relative = parse(input.substr(0, newline), *base);
      if (relative && !round_trips(*relative, input)) return false;
    }
  }
  return host_round_trips(input);
}

}  // namespace qen::url::fuzz
