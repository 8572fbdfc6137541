#include <gtest/gtest.h>

#include <string>

#include "adapter/push/relay.h"

namespace kovrin::adapter::push {
namespace {

// https always; plain http only to a loopback host, read from the URL's
// authority (after any user part, a bracketed IPv6 literal, else up to the
// port).
TEST(CheckRelayURL, HTTPSOrLoopbackHTTP) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://relay.example", true},
      {"HTTPS://relay.example:8443/x", true},
      {"https://[::1", true},  // https is never looked into
      {"http://127.0.0.1:8080", true},
      {"http://127.9.9.9/v1", true},
      {"http://localhost", true},
      {"http://LocalHost:1?x", true},
      {"http://[::1]:8080/", true},
      {"HTTP://user:pw@127.0.0.1:9/", true},
      {"http://relay.example", false},
      {"http://10.0.0.1:8080", false},
      {"http://127.0.0.1.example", false},
      {"http://[::2]:8080", false},
      {"http://[::1", false},
      {"http://127.0.0.1@relay.example/", false},  // the host is after the last "@"
      {"http://relay.example/127.0.0.1", false},
      {"http:/127.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"", false},
      // Text no URL reader takes as a loopback address.
      {"http://[::1]x/", false},
      {"http://localhost:80:90/", false},
      {"http://localhost:port/", false},
  };
  for (const auto& c : cases) {
    const Status st = CheckRelayURL(c.url);
    EXPECT_EQ(st.ok(), c.ok) << c.url;
    if (!st) EXPECT_EQ(st.error().message(), "push relay: url must use https") << c.url;
  }
}

}  // namespace
}  // namespace kovrin::adapter::push
