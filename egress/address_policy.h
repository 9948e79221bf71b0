#pragma once
// The address policy: which IP addresses the system may connect to. Only public IPv4 addresses and global
// unicast IPv6 addresses pass; every other address has a refused range. Addresses that embed an IPv4
// address (6to4, NAT64 64:ff9b::/96, IPv4-mapped) are judged by the embedded address.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "egress/ip_address.h"

namespace qen::egress {

enum class RefusedRange : std::uint8_t {
  Unspecified = 0,
  ThisNetwork = 1,
  Loopback = 2,
  Private = 3,
  SharedAddressSpace = 4,
  LinkLocal = 5,
  ProtocolAssignments = 6,
  Documentation = 7,
  Benchmarking = 8,
  RelayAnycast = 9,
  Multicast = 10,
  Reserved = 11,
  Broadcast = 12,
  UniqueLocal = 13,
  SiteLocal = 14,
  Teredo = 15,
};

// "unspecified", "this network", "loopback", ..., "shared address space (CGNAT)", "Teredo".
std::string_view to_string(RefusedRange r);
// "Unspecified", "ThisNetwork", ...
std::string_view debug_name(RefusedRange r);

// The class of an address: a refused range, or nothing for a public address.
using AddressClass = std::optional<RefusedRange>;

// One-byte encoding of a class: the range's value, 255 for public.
inline constexpr std::uint8_t kPublicByte = 255;
inline std::uint8_t to_byte(AddressClass c) { return c ? static_cast<std::uint8_t>(*c) : kPublicByte; }
AddressClass address_class_from_byte(std::uint8_t b);

AddressClass classify_ipv4(const IpAddress::V4& octets);
AddressClass classify_ip(const IpAddress& address);
// A plain forwarder to classify_ip.
AddressClass resolver_shim(const IpAddress& address);

inline bool is_public(const IpAddress& address) { return !classify_ip(address).has_value(); }

// An address policy as the resolver takes it. The product always uses `classify_ip`; tests inject a
// policy that lets their loopback servers through.
using AddressPolicy = std::function<AddressClass(const IpAddress&)>;

}  // namespace qen::egress
