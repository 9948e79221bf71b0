// Address texts: the strict standard form in, RFC 5952 out, and socket addresses.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "egress/ip_address.h"

namespace qen::egress {
namespace {

TEST(IpAddressText, ParsesStandardFormsAndPrintsCompressed) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // first of equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                  // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // a single zero group is not compressed
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::ffff:7f00:1", "::ffff:127.0.0.1"},
      {"::a00:1", "::a00:1"},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
      {"fe80::1", "fe80::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto ip = IpAddress::parse(in);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->to_string(), out);
    EXPECT_EQ(IpAddress::parse(ip->to_string()), ip);
  }
}

TEST(IpAddressText, RefusesEveryOtherSpelling) {
  for (const char* in : {"", "1.2.3", "1.2.3.4.", "01.2.3.4", "1.2.3.256", "0x7f.0.0.1", "2130706433", " 1.2.3.4",
                         "1.2.3.4 ", "[::1]", "fe80::1%eth0", "::1.02.3.4", "1:2:3:4:5:6:7:8:9", ":::", "g::",
                         "1.2.3.-4", "localhost", "1111.2.3.4"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(IpAddress::parse(in));
  }
}

TEST(SocketAddressForms, TextAndSockaddrRoundTrip) {
  const SocketAddress v4{IpAddress::v4(93, 184, 216, 34), 443};
  const SocketAddress v6{*IpAddress::parse("2001:db8::1"), 8080};
  EXPECT_EQ(v4.to_string(), "93.184.216.34:443");
  EXPECT_EQ(v6.to_string(), "[2001:db8::1]:8080");
  for (const auto& sa : {v4, v6}) {
    sockaddr_storage ss;
    const unsigned len = sa.to_sockaddr(ss);
    EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len), sa);
    EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1));
  }
  sockaddr_storage un{};
  un.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&un), sizeof un));
}

}  // namespace
}  // namespace qen::egress
