#include "httpclient/address.h"

#include <gtest/gtest.h>

namespace kovrin::httpclient {
namespace {

TEST(ClassifyAddress, Table) {
  struct Case {
    const char* text;
    AddressClass want;
  };
  const Case cases[] = {
      // loopback, private, link-local, unspecified
      {"127.0.0.1", AddressClass::kBlocked},
      {"127.255.255.254", AddressClass::kBlocked},
      {"::1", AddressClass::kBlocked},
      {"10.1.2.3", AddressClass::kBlocked},
      {"172.16.0.1", AddressClass::kBlocked},
      {"172.31.255.255", AddressClass::kBlocked},
      {"192.168.1.1", AddressClass::kBlocked},
      {"fc00::1", AddressClass::kBlocked},
      {"fdff:ffff::1", AddressClass::kBlocked},
      {"169.254.169.254", AddressClass::kBlocked},  // cloud metadata service
      {"fe80::1", AddressClass::kBlocked},
      {"febf::1", AddressClass::kBlocked},
      {"0.0.0.0", AddressClass::kBlocked},
      {"::", AddressClass::kBlocked},
      // multicast of every scope
      {"224.0.0.1", AddressClass::kBlocked},
      {"239.255.255.250", AddressClass::kBlocked},
      {"ff01::1", AddressClass::kBlocked},
      {"ff02::1", AddressClass::kBlocked},
      {"ff0e::1", AddressClass::kBlocked},
      // reserved ranges
      {"0.1.2.3", AddressClass::kBlocked},
      {"100.64.0.1", AddressClass::kBlocked},
      {"100.127.255.255", AddressClass::kBlocked},
      {"192.0.0.8", AddressClass::kBlocked},
      {"198.18.0.1", AddressClass::kBlocked},
      {"198.19.255.255", AddressClass::kBlocked},
      {"240.0.0.1", AddressClass::kBlocked},
      {"255.255.255.255", AddressClass::kBlocked},
      // IPv4 inside IPv6: mapped and NAT64 forms are judged as IPv4
      {"::ffff:127.0.0.1", AddressClass::kBlocked},
      {"::ffff:7f00:1", AddressClass::kBlocked},
      {"::ffff:10.0.0.1", AddressClass::kBlocked},
      {"64:ff9b::a01:203", AddressClass::kBlocked},  // 10.1.2.3
      {"64:ff9b::7f00:1", AddressClass::kBlocked},
      {"::ffff:203.0.113.7", AddressClass::kAllowed},
      {"64:ff9b::cb00:7107", AddressClass::kAllowed},  // 203.0.113.7
      // IPv4-compatible (::/96) and 6to4 (2002::/16) forms, judged the same way
      {"::7f00:1", AddressClass::kBlocked},            // 127.0.0.1
      {"::10.1.2.3", AddressClass::kBlocked},
      {"::2", AddressClass::kBlocked},                 // 0.0.0.2
      {"::cb00:7107", AddressClass::kAllowed},         // 203.0.113.7
      {"2002:7f00:1::1", AddressClass::kBlocked},      // 127.0.0.1
      {"2002:a9fe:a9fe::", AddressClass::kBlocked},    // 169.254.169.254
      {"2002:c0a8:101:5::1", AddressClass::kBlocked},  // 192.168.1.1
      {"2002:cb00:7107::1", AddressClass::kAllowed},   // 203.0.113.7
      // prefixes that lead into local networks whatever follows
      {"64:ff9b:1::1", AddressClass::kBlocked},
      {"64:ff9b:1:ffff::cb00:7107", AddressClass::kBlocked},
      {"64:ff9b:2::1", AddressClass::kAllowed},
      {"2001::1", AddressClass::kBlocked},  // Teredo
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", AddressClass::kBlocked},
      {"2001:1::1", AddressClass::kAllowed},
      {"100::1", AddressClass::kBlocked},  // discard-only
      {"100::ffff:ffff:ffff:ffff", AddressClass::kBlocked},
      {"100:0:0:1::1", AddressClass::kAllowed},
      {"fec0::1", AddressClass::kBlocked},  // the former site-local
      {"feff:ffff::1", AddressClass::kBlocked},
      // public addresses, and the neighbours of blocked ranges
      {"203.0.113.7", AddressClass::kAllowed},
      {"8.8.8.8", AddressClass::kAllowed},
      {"2001:db8::1", AddressClass::kAllowed},
      {"2606:4700::1111", AddressClass::kAllowed},
      {"9.255.255.255", AddressClass::kAllowed},
      {"11.0.0.0", AddressClass::kAllowed},
      {"100.63.255.255", AddressClass::kAllowed},
      {"100.128.0.0", AddressClass::kAllowed},
      {"172.15.255.255", AddressClass::kAllowed},
      {"172.32.0.0", AddressClass::kAllowed},
      {"169.253.255.255", AddressClass::kAllowed},
      {"192.0.1.1", AddressClass::kAllowed},
      {"192.167.255.255", AddressClass::kAllowed},
      {"198.17.255.255", AddressClass::kAllowed},
      {"198.20.0.0", AddressClass::kAllowed},
      {"223.255.255.255", AddressClass::kAllowed},
      {"fbff::1", AddressClass::kAllowed},
      // not address literals
      {"", AddressClass::kNotAnAddress},
      {"localhost", AddressClass::kNotAnAddress},
      {"example.com", AddressClass::kNotAnAddress},
      {"[::1]", AddressClass::kNotAnAddress},
      {"127.0.0.1:80", AddressClass::kNotAnAddress},
      {"127.1", AddressClass::kNotAnAddress},
      {"0x7f.0.0.1", AddressClass::kNotAnAddress},
      {"010.0.0.1", AddressClass::kNotAnAddress},
      {"1.2.3.4 ", AddressClass::kNotAnAddress},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyAddress(c.text), c.want) << c.text;
  }
  EXPECT_EQ(ClassifyAddress(std::string_view("127.0.0.1\0x", 11)), AddressClass::kNotAnAddress);
}

}  // namespace
}  // namespace kovrin::httpclient
