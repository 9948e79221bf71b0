/*
 * Converts IP addresses and socket addresses between text, bytes, 16-bit groups and the system's
 * sockaddr structures. Parsing tries strict dotted decimal first and leaves IPv6 to inet_pton,
 * with the same dotted parser re-checking an embedded IPv4 tail. Printing works on the eight
 * groups and hands IPv4-mapped addresses to the IPv4 form. Address bytes stay in network order
 * throughout, so only ports are swapped for the socket calls.
 */
#include "egress/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace qen::egress {

IpAddress IpAddress::v4(V4 octets) {
  IpAddress a;
  a.v4_ = octets;
  return a;
}

IpAddress IpAddress::v6(V6 bytes) {
  IpAddress a;
  a.is_v6_ = true;
  a.v6_ = bytes;
  return a;
}

IpAddress IpAddress::v6_segments(const std::array<std::uint16_t, 8>& segments) {
  V6 b{};
  for (int i = 0; i < 8; ++i) {
    // The high byte goes first: group 0x2001 becomes the bytes 0x20, 0x01.
    b[2 * i] = static_cast<std::uint8_t>(segments[i] >> 8);
    b[2 * i + 1] = static_cast<std::uint8_t>(segments[i]);
  }
  return v6(b);
}

std::array<std::uint16_t, 8> IpAddress::v6_segments() const {
  std::array<std::uint16_t, 8> s{};
  for (int i = 0; i < 8; ++i) s[i] = static_cast<std::uint16_t>((v6_[2 * i] << 8) | v6_[2 * i + 1]);
  return s;
}

namespace {

// Four decimal parts 0-255, no leading zeros, nothing else.
std::optional<IpAddress::V4> parse_dotted(std::string_view t) {
  IpAddress::V4 out{};
  int part = 0;
  std::size_t i = 0;
  for (;;) {
    if (i >= t.size() || t[i] < '0' || t[i] > '9') return std::nullopt;
    const std::size_t start = i;
    unsigned value = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(t[i] - '0');
      // Tested before the digit is counted, so a fourth digit fails even in "0000". The value was
      // at most 255 before this digit, so it cannot overflow.
      if (value > 255 || i - start >= 3) return std::nullopt;
      ++i;
    }
    // "0" alone is fine, "01" is not.
    if (i - start > 1 && t[start] == '0') return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    // Leaves before looking for another dot; in "1.2.3.4." the last dot then fails the end check
    // below.
    if (part == 4) break;
    if (i >= t.size() || t[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != t.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto v = parse_dotted(text)) return v4(*v);
  if (text.find(':') == std::string_view::npos || text.size() > 45) return std::nullopt;
  // inet_pton takes IPv6 texts with an embedded dotted IPv4 part; it refuses zones and brackets.
  const std::string copy(text);
  V6 b{};
  if (inet_pton(AF_INET6, copy.c_str(), b.data()) != 1) return std::nullopt;
  // inet_pton accepts leading zeros in the dotted part (e.g. "::1.02.3.4"); the standard text form does
  // not, so re-check the dotted tail when there is one.
  const auto colon = text.rfind(':');
  const auto tail = text.substr(colon + 1);
  if (tail.find('.') != std::string_view::npos && !parse_dotted(tail)) return std::nullopt;
  return v6(b);
}

std::string IpAddress::to_string() const {
  if (!is_v6_) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      out += std::to_string(v4_[i]);
    }
    return out;
  }
  const auto s = v6_segments();
  if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0xffff) {
    return "::ffff:" + v4(V4{v6_[12], v6_[13], v6_[14], v6_[15]}).to_string();
  }
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (s[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && s[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and a single zero group is never
    // shortened.
    if (j - i >= 2 && j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment takes the last step past the run. For 2001:db8::1 the run starts
      // at 2 with length 5, so i becomes 6 here and the next group printed is 7.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is added.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    // A group needs at most four hex digits. to_chars writes no terminator, so r.ptr marks the
    // end.
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, s[i], 16);
    out.append(buf, r.ptr);
  }
  return out;
}

std::string SocketAddress::to_string() const {
  // The brackets keep the port's colon apart from those of the address.
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  // Also leaves the IPv6 flow information and scope id at zero, as nothing below sets them.
  std::memset(&out, 0, sizeof out);
  if (ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.v4_octets().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.v6_bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* addr, unsigned length) {
  if (!addr) return std::nullopt;
  if (addr->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    // Copying into a local structure makes no demand on the alignment of addr.
    std::memcpy(&sin, addr, sizeof sin);
    IpAddress::V4 o;
    std::memcpy(o.data(), &sin.sin_addr, 4);
    return SocketAddress{IpAddress::v4(o), ntohs(sin.sin_port)};
  }
  if (addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, addr, sizeof sin6);
    IpAddress::V6 b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    return SocketAddress{IpAddress::v6(b), ntohs(sin6.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace qen::egress
