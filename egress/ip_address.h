#pragma once
// IP addresses and socket addresses as the egress layer handles them.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace qen::egress {

class IpAddress {
 public:
  using V4 = std::array<std::uint8_t, 4>;
  using V6 = std::array<std::uint8_t, 16>;

  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(V4 octets);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return v4(V4{a, b, c, d}); }
  static IpAddress v6(V6 bytes);
  // From eight 16-bit groups, most significant first.
  static IpAddress v6_segments(const std::array<std::uint16_t, 8>& segments);

  // Strict standard text form: dotted decimal with four decimal parts (no leading zeros, no other number
  // forms), or an IPv6 text without brackets (embedded dotted IPv4 allowed). No zone identifiers.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return !is_v6_; }
  bool is_v6() const { return is_v6_; }
  const V4& v4_octets() const { return v4_; }  // when is_v4()
  const V6& v6_bytes() const { return v6_; }   // when is_v6()
  std::array<std::uint16_t, 8> v6_segments() const;

  // Dotted decimal; for IPv6 the compressed form of RFC 5952 (lower-case hex, the longest run of two or
  // more zero groups as "::", the first of equal runs), IPv4-mapped addresses as "::ffff:a.b.c.d".
  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;

 private:
  bool is_v6_ = false;
  V4 v4_{};
  V6 v6_{};
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[2001:db8::1]:443".
  std::string to_string() const;
  // Fills a sockaddr_in / sockaddr_in6 and returns its length.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  // Reads an AF_INET / AF_INET6 address; nothing for other families or a short length.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* addr, unsigned length);

  auto operator<=>(const SocketAddress&) const = default;
};

}  // namespace qen::egress
