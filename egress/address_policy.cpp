/*
 * Sorts an IP address into a refused range or, with an empty result, public. classify_ip is the
 * entry for both families: IPv4 goes straight to classify_ipv4, and so do the four bytes taken out
 * of an IPv6 address that embeds one. The two functions default differently: IPv4 is public unless
 * a test matches, while IPv6 outside 2000::/3 is refused even when no named range fits. The tests
 * run from top to bottom and the first match wins, so their order is part of the policy.
 */
#include "egress/address_policy.h"

#include "text/enum_names.h"

namespace qen::egress {

namespace {

constexpr auto kRangeNames = text::enum_names<RefusedRange>(
    RefusedRange::Reserved,
    {
        {RefusedRange::Unspecified, "unspecified", "Unspecified"},
        {RefusedRange::ThisNetwork, "this network", "ThisNetwork"},
        {RefusedRange::Loopback, "loopback", "Loopback"},
        {RefusedRange::Private, "private", "Private"},
        {RefusedRange::SharedAddressSpace, "shared address space (CGNAT)", "SharedAddressSpace"},
        {RefusedRange::LinkLocal, "link-local", "LinkLocal"},
        {RefusedRange::ProtocolAssignments, "protocol assignments", "ProtocolAssignments"},
        {RefusedRange::Documentation, "documentation", "Documentation"},
        {RefusedRange::Benchmarking, "benchmarking", "Benchmarking"},
        {RefusedRange::RelayAnycast, "6to4 relay anycast", "RelayAnycast"},
        {RefusedRange::Multicast, "multicast", "Multicast"},
        {RefusedRange::Reserved, "reserved", "Reserved"},
        {RefusedRange::Broadcast, "broadcast", "Broadcast"},
        {RefusedRange::UniqueLocal, "unique local", "UniqueLocal"},
        {RefusedRange::SiteLocal, "site-local", "SiteLocal"},
        {RefusedRange::Teredo, "Teredo", "Teredo"},
    });
// Teredo is the last enumerator, here and in the bound of address_class_from_byte; a range
// appended after it has to take its place in both.
static_assert(kRangeNames.complete(RefusedRange::Teredo));

}  // namespace

std::string_view to_string(RefusedRange r) { return kRangeNames.text(r); }

std::string_view debug_name(RefusedRange r) { return kRangeNames.debug(r); }

AddressClass address_class_from_byte(std::uint8_t b) {
  if (b <= static_cast<std::uint8_t>(RefusedRange::Teredo)) return static_cast<RefusedRange>(b);
  return std::nullopt;
}

AddressClass classify_ipv4(const IpAddress::V4& o) {
  const unsigned a = o[0], b = o[1], c = o[2], d = o[3];
  if (a == 0 && b == 0 && c == 0 && d == 0) return RefusedRange::Unspecified;
  if (a == 255 && b == 255 && c == 255 && d == 255) return RefusedRange::Broadcast;
  if (a == 0) return RefusedRange::ThisNetwork;
  if (a == 10) return RefusedRange::Private;
  if (a == 100 && (b & 0xC0) == 64) return RefusedRange::SharedAddressSpace;
  if (a == 127) return RefusedRange::Loopback;
  if (a == 169 && b == 254) return RefusedRange::LinkLocal;
  if (a == 172 && (b & 0xF0) == 16) return RefusedRange::Private;
  if (a == 192 && b == 0 && c == 0) return RefusedRange::ProtocolAssignments;
  if (a == 192 && b == 0 && c == 2) return RefusedRange::Documentation;
  if (a == 192 && b == 88 && c == 99) return RefusedRange::RelayAnycast;
  if (a == 192 && b == 168) return RefusedRange::Private;
  if (a == 198 && (b & 0xFE) == 18) return RefusedRange::Benchmarking;
  if (a == 198 && b == 51 && c == 100) return RefusedRange::Documentation;
  if (a == 203 && b == 0 && c == 113) return RefusedRange::Documentation;
  if ((a & 0xF0) == 224) return RefusedRange::Multicast;
  if ((a & 0xF0) == 240) return RefusedRange::Reserved;
  return std::nullopt;
}

AddressClass classify_ip(const IpAddress& address) {
  if (address.is_v4()) return classify_ipv4(address.v4_octets());
  const auto& b = address.v6_bytes();
  const auto s = address.v6_segments();
  const bool first_five_zero = s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0 && s[4] == 0;
  if (first_five_zero && s[5] == 0 && s[6] == 0 && s[7] == 0) return RefusedRange::Unspecified;
  if (first_five_zero && s[5] == 0 && s[6] == 0 && s[7] == 1) return RefusedRange::Loopback;
  if (s[0] == 0x2002) return classify_ipv4(IpAddress::V4{b[2], b[3], b[4], b[5]});
  // All 96 prefix bits must match. 64:ff9b:1:: has a nonzero third segment, so it is not unwrapped
  // and ends as Reserved.
  if (s[0] == 0x0064 && s[1] == 0xff9b && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0) {
    return classify_ipv4(IpAddress::V4{b[12], b[13], b[14], b[15]});
  }
  if (first_five_zero && s[5] == 0xffff) return classify_ipv4(IpAddress::V4{b[12], b[13], b[14], b[15]});
  if (s[0] != 0) {
    if ((s[0] & 0xffc0) == 0xfe80) return RefusedRange::LinkLocal;
    if ((s[0] & 0xffc0) == 0xfec0) return RefusedRange::SiteLocal;
  }
  if ((s[0] & 0xfe00) == 0xfc00) return RefusedRange::UniqueLocal;
  if ((s[0] & 0xff00) == 0xff00) return RefusedRange::Multicast;
  if (s[0] == 0x2001) {
    // Must precede the test below 0x0200, which would also match a second segment of 0.
    if (s[1] == 0) return RefusedRange::Teredo;
    if (s[1] == 0x0db8) return RefusedRange::Documentation;
    if (s[1] < 0x0200) return RefusedRange::ProtocolAssignments;
    return std::nullopt;
  }
  // Must come before the global unicast test, since 3fff lies inside its range.
  if (s[0] == 0x3fff && (s[1] & 0xf000) == 0) return RefusedRange::Documentation;  // 3fff::/20
  if (s[0] >= 0x2000 && s[0] <= 0x3fff) return std::nullopt;
  // Catches what no test above named, such as ::2 or an address starting with 4000.
  return RefusedRange::Reserved;
}

AddressClass resolver_shim(const IpAddress& address) { return classify_ip(address); }

}  // namespace qen::egress
