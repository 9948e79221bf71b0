// Every refused range of both address families, with the neighbours just outside each range public.

#include <gtest/gtest.h>

#include "egress/address_policy.h"

namespace qen::egress {
namespace {

using R = RefusedRange;
constexpr AddressClass Public = std::nullopt;

struct Case {
  const char* address;
  AddressClass want;
};

std::string show(AddressClass c) { return c ? std::string(debug_name(*c)) : "public"; }

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto ip = IpAddress::parse(c.address);
    ASSERT_TRUE(ip);
    EXPECT_EQ(show(classify_ip(*ip)), show(c.want));
    EXPECT_EQ(show(resolver_shim(*ip)), show(c.want));
    if (ip->is_v4()) {
      EXPECT_EQ(show(classify_ipv4(ip->v4_octets())), show(c.want));
    }
  }
}

TEST(AddressPolicyV4, EveryRangeAndItsNeighbours) {
  check({
      {"0.0.0.0", R::Unspecified},
      {"0.0.0.1", R::ThisNetwork},
      {"0.255.255.255", R::ThisNetwork},
      {"1.0.0.0", Public},
      {"9.255.255.255", Public},
      {"10.0.0.0", R::Private},
      {"10.255.255.255", R::Private},
      {"11.0.0.0", Public},
      {"100.63.255.255", Public},
      {"100.64.0.0", R::SharedAddressSpace},
      {"100.127.255.255", R::SharedAddressSpace},
      {"100.128.0.0", Public},
      {"126.255.255.255", Public},
      {"127.0.0.0", R::Loopback},
      {"127.0.0.1", R::Loopback},
      {"127.255.255.255", R::Loopback},
      {"128.0.0.0", Public},
      {"169.253.255.255", Public},
      {"169.254.0.0", R::LinkLocal},
      {"169.254.169.254", R::LinkLocal},
      {"169.254.255.255", R::LinkLocal},
      {"169.255.0.0", Public},
      {"172.15.255.255", Public},
      {"172.16.0.0", R::Private},
      {"172.31.255.255", R::Private},
      {"172.32.0.1", Public},
      {"191.255.255.255", Public},
      {"192.0.0.0", R::ProtocolAssignments},
      {"192.0.0.255", R::ProtocolAssignments},
      {"192.0.1.1", Public},
      {"192.0.2.0", R::Documentation},
      {"192.0.2.255", R::Documentation},
      {"192.0.3.0", Public},
      {"192.88.98.255", Public},
      {"192.88.99.0", R::RelayAnycast},
      {"192.88.99.255", R::RelayAnycast},
      {"192.88.100.0", Public},
      {"192.167.255.255", Public},
      {"192.168.0.0", R::Private},
      {"192.168.255.255", R::Private},
      {"192.169.0.0", Public},
      {"198.17.255.255", Public},
      {"198.18.0.0", R::Benchmarking},
      {"198.19.255.255", R::Benchmarking},
      {"198.20.0.1", Public},
      {"198.51.99.255", Public},
      {"198.51.100.0", R::Documentation},
      {"198.51.100.255", R::Documentation},
      {"198.51.101.0", Public},
      {"203.0.112.255", Public},
      {"203.0.113.0", R::Documentation},
      {"203.0.113.255", R::Documentation},
      {"203.0.114.0", Public},
      {"223.255.255.255", Public},
      {"224.0.0.0", R::Multicast},
      {"239.255.255.255", R::Multicast},
      {"240.0.0.0", R::Reserved},
      {"255.255.255.254", R::Reserved},
      {"255.255.255.255", R::Broadcast},
      {"8.8.8.8", Public},
      {"93.184.216.34", Public},
  });
}

TEST(AddressPolicyV6, EveryRangeEmbeddedFormsAndNeighbours) {
  check({
      {"::", R::Unspecified},
      {"::1", R::Loopback},
      {"::2", R::Reserved},
      {"::a00:1", R::Reserved},  // IPv4-compatible form: not judged by the embedded address
      {"::ffff:127.0.0.1", R::Loopback},
      {"::ffff:10.0.0.1", R::Private},
      {"::ffff:169.254.169.254", R::LinkLocal},
      {"::ffff:8.8.8.8", Public},
      {"::fffe:8.8.8.8", R::Reserved},
      {"0:0:0:0:1:ffff:808:808", R::Reserved},
      {"2002:7f00:1::", R::Loopback},
      {"2002:a00:1::", R::Private},
      {"2002:c058:6301::", R::RelayAnycast},
      {"2002:808:808::1", Public},
      {"64:ff9b::a00:1", R::Private},
      {"64:ff9b::7f00:1", R::Loopback},
      {"64:ff9b::808:808", Public},
      {"64:ff9b:1::808:808", R::Reserved},
      {"64:ff9a::808:808", R::Reserved},
      {"100::1", R::Reserved},
      {"1fff:ffff::1", R::Reserved},
      {"2000::", Public},
      {"2001::1", R::Teredo},
      {"2001:0:ffff::1", R::Teredo},
      {"2001:1::1", R::ProtocolAssignments},
      {"2001:1ff:ffff::1", R::ProtocolAssignments},
      {"2001:200::1", Public},
      {"2001:db7:ffff::1", Public},
      {"2001:db8::1", R::Documentation},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", R::Documentation},
      {"2001:db9::", Public},
      {"2001:4860:4860::8888", Public},
      {"2606:4700:4700::1111", Public},
      {"3ffe:ffff::1", Public},
      {"3fff::1", R::Documentation},
      {"3fff:fff:ffff::1", R::Documentation},
      {"3fff:1000::", Public},
      {"4000::1", R::Reserved},
      {"fbff:ffff::1", R::Reserved},
      {"fc00::", R::UniqueLocal},
      {"fd00::1", R::UniqueLocal},
      {"fdff:ffff::1", R::UniqueLocal},
      {"fe00::1", R::Reserved},
      {"fe7f:ffff::1", R::Reserved},
      {"fe80::", R::LinkLocal},
      {"fe80::1", R::LinkLocal},
      {"febf:ffff::1", R::LinkLocal},
      {"fec0::", R::SiteLocal},
      {"feff:ffff::1", R::SiteLocal},
      {"ff00::", R::Multicast},
      {"ff02::1", R::Multicast},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", R::Multicast},
  });
}

TEST(RefusedRangeText, TextsAndOneByteEncoding) {
  const std::vector<std::pair<R, std::string_view>> texts = {
      {R::Unspecified, "unspecified"},
      {R::ThisNetwork, "this network"},
      {R::Loopback, "loopback"},
      {R::Private, "private"},
      {R::SharedAddressSpace, "shared address space (CGNAT)"},
      {R::LinkLocal, "link-local"},
      {R::ProtocolAssignments, "protocol assignments"},
      {R::Documentation, "documentation"},
      {R::Benchmarking, "benchmarking"},
      {R::RelayAnycast, "6to4 relay anycast"},
      {R::Multicast, "multicast"},
      {R::Reserved, "reserved"},
      {R::Broadcast, "broadcast"},
      {R::UniqueLocal, "unique local"},
      {R::SiteLocal, "site-local"},
      {R::Teredo, "Teredo"},
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(texts[i].first), i);
    EXPECT_EQ(to_string(texts[i].first), texts[i].second);
    EXPECT_EQ(to_byte(texts[i].first), i);
    EXPECT_EQ(address_class_from_byte(static_cast<std::uint8_t>(i)), texts[i].first);
  }
  EXPECT_EQ(to_byte(Public), 255);
  EXPECT_EQ(address_class_from_byte(255), Public);
}

}  // namespace
}  // namespace qen::egress
