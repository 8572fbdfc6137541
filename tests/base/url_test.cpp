/*
 * Checks the helpers that take a URL apart as text, strip what may be secret from it, and escape
 * query values. SplitURLAuthority finds scheme and authority, and its HostPort has the form that
 * SplitURLHost takes apart into host and port. The tables fix which delimiter wins when one occurs
 * twice or in an unexpected place.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace kovrin::base {
namespace {

TEST(URL, SplitAuthority) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, authority, host_port;
    bool user_info;
  };
  // The authority ends at the first "/", "?" or "#", and only within it is "@" looked for. The
  // scheme keeps its case and is not checked, and an empty authority is accepted. Rows with ok
  // false leave the other fields at their defaults.
  const Case cases[] = {
      {"https://gw.example.com:8443/base?x=1", true, "https", "gw.example.com:8443", "gw.example.com:8443", false},
      {"HTTPS://a", true, "HTTPS", "a", "a", false},
      {"https://u:p@h:1/x", true, "https", "u:p@h:1", "h:1", true},
      {"https://a@b@h/x", true, "https", "a@b@h", "h", true},  // the last "@" ends the user part
      {"https://h?q=a@b", true, "https", "h", "h", false},  // an "@" after the authority is no user part
      {"https://h#frag/x", true, "https", "h", "h", false},
      {"https://[::1]:8443", true, "https", "[::1]:8443", "[::1]:8443", false},
      {"https://", true, "https", "", "", false},
      {"https:///path", true, "https", "", "", false},
      {"x:y://h", true, "x:y", "h", "h", false},  // the first "://" counts
      {"https:/h", false},
      {"h:8443", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto a = SplitURLAuthority(c.url);
    ASSERT_EQ(a.has_value(), c.ok) << c.url;
    // A refused URL has no parts to compare.
    if (!a) continue;
    EXPECT_EQ(a->Scheme, c.scheme) << c.url;
    EXPECT_EQ(a->Authority, c.authority) << c.url;
    EXPECT_EQ(a->HostPort, c.host_port) << c.url;
    EXPECT_EQ(a->HasUserInfo, c.user_info) << c.url;
  }
}

TEST(URL, SplitHost) {
  struct Case {
    std::string host_port;
    bool ok;
    std::string host, port;
  };
  // A port is digits or nothing, so "h:" passes and "h:port" does not. Brackets are taken off the
  // host, but "%25" in a zone stays escaped. A bracket is refused unless "[" opens the text and
  // its "]" is followed by the end or a colon.
  const Case cases[] = {
      {"gw.example.com", true, "gw.example.com", ""},
      {"gw.example.com:8443", true, "gw.example.com", "8443"},
      {"h:", true, "h", ""},
      {":8443", true, "", "8443"},
      {"", true, "", ""},
      {"[::1]", true, "::1", ""},
      {"[::1]:8443", true, "::1", "8443"},
      {"[fe80::1%25eth0]:1", true, "fe80::1%25eth0", "1"},
      {"[]:1", true, "", "1"},
      {"::1:8443", true, "::1", "8443"},  // without brackets the last colon ends the host
      {"a:b:1", true, "a:b", "1"},
      {"[::1:8443", false},  // no "]"
      {"[::1]x", false},     // nothing but ":port" after the "]"
      {"[::1]:8443x", false},
      {"h]:1", false},
      {"a[b", false},
      {"h:port", false},
      {"h:-1", false},
      {"h:1 ", false},
  };
  for (const auto& c : cases) {
    auto h = SplitURLHost(c.host_port);
    ASSERT_EQ(h.has_value(), c.ok) << c.host_port;
    if (!h) continue;
    EXPECT_EQ(h->Host, c.host) << c.host_port;
    EXPECT_EQ(h->Port, c.port) << c.host_port;
  }
}

TEST(URL, WithoutSecrets) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://siem.example.org/in", "https://siem.example.org/in"},
      {"https://u:p@siem/in?token=x", "https://siem/in"},
      {"https://key@siem:8443?t=1#frag", "https://siem:8443"},
      {"https://siem/a@b/c?q", "https://siem/a@b/c"},  // an "@" in the path is no user part
      {"https://a@b@siem/x", "https://siem/x"},
      {"https://u@[::1]:8443/x#f", "https://[::1]:8443/x"},
      {"https://u:p@siem", "https://siem"},
      {"https:///p?x", "https:///p"},
      {"x://u@h", "x://h"},
      {"siem.local/in?token=x", "siem.local/in"},
      {"u@siem/in", "u@siem/in"},  // no URL: only the query goes
      {"siem.local/in?next=https://u:p@x/y", "siem.local/in"},
      {"https://siem/in#https://u@x", "https://siem/in"},
      {"https://h?q=a@b", "https://h"},
      {"?x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLWithoutSecrets(c.url), c.want) << c.url;
}

TEST(URL, QueryEscapeAsFormEncoding) {
  struct Case {
    std::string in, want;
  };
  // A space becomes "+", so a real "+" has to become "%2B" to be told apart. Letters, digits and
  // "-_.~" stay; other bytes are escaped one at a time with upper-case hex, so a two-byte
  // character gives two escapes and the invalid byte 0xff gives "%FF".
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"https://gw.example:8443/x?y=1&z", "https%3A%2F%2Fgw.example%3A8443%2Fx%3Fy%3D1%26z"},
      {"+%/", "%2B%25%2F"},
      {std::string("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"[::1]", "%5B%3A%3A1%5D"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kovrin::base
