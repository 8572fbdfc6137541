/*
 * Checks the parsing, comparison and printing of IP addresses and networks, and the text helpers
 * that take host and port apart and join them. Addresses keep the form they were written in, IPv4
 * or IPv6, though network matching treats an IPv4-mapped address as IPv4. SplitHostPort reports
 * why it refuses a text, while StripBrackets and PeerHost merely cut text and do not check that it
 * is an address.
 */
#include "base/net.h"

#include <gtest/gtest.h>

#include <string>

namespace kovrin::base {
namespace {

TEST(IP, ParseAndContain) {
  struct Case {
    std::string network, address;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.1/8", "10.200.0.1", true},  // host bits in the network are ignored
      {"0.0.0.0/0", "203.0.113.9", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // IPv4 client on a dual-stack socket
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::a01:203", false},  // IPv4-compatible is not IPv4-mapped
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"2001:db8::/32", "10.1.2.3", false},
      {"::/0", "10.1.2.3", false},
      {"::ffff:10.0.0.0/4", "::ffff:10.0.0.0", false},  // cut inside ::ffff: it is an IPv6 network
      {"::/0", "2001:db8::1", true},
      {"10.0.0.0/8", "", false},
  };
  for (const Case& c : cases) {
    auto net = ParseCIDR(c.network);
    ASSERT_TRUE(net) << c.network;
    auto ip = ParseIP(c.address);
    // An address that does not parse counts as outside the network, which is what the row with the
    // empty address expects.
    const bool got = ip && net->Contains(*ip);
    EXPECT_EQ(got, c.want) << c.network << " " << c.address;
  }
  // The length must be plain digits within the family's width, 32 or 128, with no sign or space;
  // zones and octets with a leading zero are refused.
  for (std::string bad : {"10.0.0.1", "10.0.0.0/33", "10.0.0.0/", "/8", "10.0.0.0/+8", "10.0.0.0/-1", "::/129",
                          "010.0.0.0/8", "fe80::1%eth0/64", " 10.0.0.0/8", "10.0.0.0/8 ", "1.2.3/8", "x/8"}) {
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
  }
  EXPECT_TRUE(ParseCIDR("10.0.0.0/08"));
  for (std::string bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "fe80::1%eth0", "::g", "1.2.3.4 "}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
}

TEST(IP, FormsAndText) {
  const uint8_t four[4] = {10, 1, 2, 3};
  const IPAddress v4 = IPAddress::From4(four);
  const IPAddress mapped = *ParseIP("::ffff:10.1.2.3");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(mapped.Is4());
  EXPECT_TRUE(mapped.Is4In6());
  // Equality looks at the form too: the two differ although their 16-byte forms are the same.
  // Unmap first when both spellings should count as one address.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(v4.Bytes().size(), 4u);
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_EQ(*ParseIP("10.1.2.3"), v4);
  EXPECT_FALSE(ParseIP("::a01:203")->Is4In6());  // IPv4-compatible, not mapped
  // A default address is the IPv6 "::", not 0.0.0.0.
  EXPECT_EQ(IPAddress(), *ParseIP("::"));
  // These are already in shortest form, so parsing and printing must give back the same text; a
  // mapped address keeps its dotted tail.
  for (const char* text : {"10.1.2.3", "::ffff:10.1.2.3", "2001:db8::1", "::", "::1", "fe80::1:2"}) {
    EXPECT_EQ(ParseIP(text)->String(), text);
  }
  EXPECT_EQ(ParseIP("2001:0DB8:0:0:0:0:0:1")->String(), "2001:db8::1");
}

// Go's net.SplitHostPort and net.JoinHostPort, case by case.
TEST(HostPort, SplitLikeGo) {
  struct Good {
    std::string addr, host, port;
  };
  // Only the shape is checked: a port may be a name or empty, the host may be empty, and a zone
  // stays with the host.
  const Good good[] = {
      {"localhost:http", "localhost", "http"},
      {"localhost:80", "localhost", "80"},
      {"[localhost%lo0]:80", "localhost%lo0", "80"},
      {"[localhost]:80", "localhost", "80"},
      {"[::1]:80", "::1", "80"},
      {"[::1%lo0]:80", "::1%lo0", "80"},
      {":80", "", "80"},
      {"127.0.0.1:", "127.0.0.1", ""},
      {"[::1]:", "::1", ""},
      {":", "", ""},
  };
  for (const auto& c : good) {
    auto hp = SplitHostPort(c.addr);
    ASSERT_TRUE(hp.ok()) << c.addr << ": " << hp.error().message();
    EXPECT_EQ(hp->Host, c.host) << c.addr;
    EXPECT_EQ(hp->Port, c.port) << c.addr;
    // What is split joins back (brackets only where the host needs them).
    auto again = SplitHostPort(JoinHostPort(hp->Host, hp->Port));
    ASSERT_TRUE(again.ok()) << c.addr;
    EXPECT_EQ(again->Host, c.host);
    EXPECT_EQ(again->Port, c.port);
  }
  struct Bad {
    std::string addr, why;
  };
  // The reason depends on what follows the first "]". In "[foo]bar:baz" it is no colon, so the
  // port is missing; in "[foo]:[bar]:baz" it is a colon but not the last one, so there are too
  // many. In "[foo]:[bar]baz" that colon is the last, and only then is the stray "[" reported.
  const Bad bad[] = {
      {"golang.org", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[fe80::1%lo0]", "missing port in address"},
      {"[localhost%lo0]", "missing port in address"},
      {"localhost%lo0", "missing port in address"},
      {"", "missing port in address"},
      {"::1", "too many colons in address"},
      {"fe80::1%lo0", "too many colons in address"},
      {"fe80::1%lo0:80", "too many colons in address"},
      {"[foo:bar]", "missing port in address"},
      {"[foo:bar]baz", "missing port in address"},
      {"[foo]bar:baz", "missing port in address"},
      {"[foo]:[bar]:baz", "too many colons in address"},
      {"[foo]:[bar]baz", "unexpected '[' in address"},
      {"foo[bar]:baz", "unexpected '[' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
      {"[::1:80", "missing ']' in address"},
  };
  for (const auto& c : bad) {
    auto hp = SplitHostPort(c.addr);
    ASSERT_FALSE(hp.ok()) << c.addr;
    EXPECT_EQ(hp.error().message(), "address " + c.addr + ": " + c.why);
  }
}

TEST(HostPort, JoinAndPorts) {
  EXPECT_EQ(JoinHostPort("", "0"), ":0");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "0"), "127.0.0.1:0");
  // A host with a colon in it gets brackets, or its own colons could not be told from the one
  // before the port.
  EXPECT_EQ(JoinHostPort("::1", "0"), "[::1]:0");
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "80"), "[fe80::1%lo0]:80");
  EXPECT_EQ(JoinHostPort("localhost", 8443), "localhost:8443");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 22), "[2001:db8::1]:22");

  EXPECT_EQ(ParsePort("0"), uint16_t{0});
  EXPECT_EQ(ParsePort("8443"), uint16_t{8443});
  EXPECT_EQ(ParsePort("65535"), uint16_t{65535});
  EXPECT_EQ(ParsePort("008443"), uint16_t{8443});
  // Too large a number is refused, not wrapped: 65536 cut to 16 bits would be 0, which is a valid
  // port, and the twenty nines do not fit 64 bits either.
  for (const char* bad : {"", "65536", "99999999999999999999", "-1", "+80", "80 ", "http", "0x50"}) {
    EXPECT_FALSE(ParsePort(bad)) << bad;
  }
}

// Brackets come off only as a pair around the whole text.
TEST(HostPort, StripBrackets) {
  struct Case {
    std::string text, want;
  };
  // "[" must be the first character and "]" the last, and they must be two characters: "[::1]:22"
  // ends in "2" and stays whole, as do "[" and "]" alone. What stands between them is not looked
  // at.
  const Case cases[] = {
      {"[::1]", "::1"},
      {"[fe80::1%eth0]", "fe80::1%eth0"},
      {"[::ffff:10.0.0.1]", "::ffff:10.0.0.1"},
      {"[10.0.0.1]", "10.0.0.1"},
      {"[]", ""},
      {"[[::1]]", "[::1]"},  // one pair only
      {"::1", "::1"},
      {"[::1", "[::1"},
      {"::1]", "::1]"},
      {"[::1]:22", "[::1]:22"},
      {"[", "["},
      {"]", "]"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripBrackets(c.text), c.want) << c.text;
}

// A peer address without its port, as a request's source is shown.
TEST(HostPort, PeerHost) {
  struct Case {
    std::string addr, want;
  };
  // Brackets stay, unlike with SplitHostPort. The cut is purely textual, so an IPv6 address
  // without a port loses its end: in "::1" the last colon is at index 1, which leaves ":".
  const Case cases[] = {
      {"192.0.2.1:5000", "192.0.2.1"},
      {"[2001:db8::1]:5000", "[2001:db8::1]"},
      {"[fe80::1%eth0]:22", "[fe80::1%eth0]"},
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]"},
      {"[::1]:", "[::1]"},
      {"host:http", "host"},
      // Everything from the last ":" goes, unless that ":" comes first.
      {":80", ":80"},
      {":", ":"},
      {"192.0.2.1", "192.0.2.1"},
      {"", ""},
      {"1.2.3.4:80:90", "1.2.3.4:80"},
      {"::1", ":"},
      {"[::1]", "[:"},
      {"[::1]:80:90", "[::1]:80"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerHost(c.addr), c.want) << c.addr;
}

}  // namespace
}  // namespace kovrin::base
