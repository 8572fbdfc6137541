// The plain-HTTP listener's answers: challenge tokens for the allowed host
// only, redirects to https for GET and HEAD, "Use HTTPS" for the rest.
#include <gtest/gtest.h>

#include "adapter/acme/manager.h"
#include "support/test_env.h"

namespace kovrin::adapter::acme {
namespace {

namespace http = adapter::httpapi;

http::Request Req(std::string method, std::string host, std::string raw_path, std::string raw_query = "") {
  http::Request r;
  r.method = std::move(method);
  r.host = std::move(host);
  r.raw_path = raw_path;
  r.path = raw_path;
  r.raw_query = std::move(raw_query);
  return r;
}

TEST(ChallengeHandler, RedirectsAndRefusals) {
  testing::TempDir dir;
  ManagerOptions o;
  o.domain = "GW.Example.com";  // kept in lower case
  o.cache_dir = dir.Sub("cache");
  auto m = Manager::New(o);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)->domain(), "gw.example.com");

  struct Case {
    http::Request req;
    int status;
    std::string location;
    std::string body;
  };
  const Case cases[] = {
      {Req("GET", "gw.example.com", "/v1/x", "a=1&b=%2F"), 302, "https://gw.example.com/v1/x?a=1&b=%2F", ""},
      {Req("HEAD", "gw.example.com", "/"), 302, "https://gw.example.com/", ""},
      // A port in the host is replaced by 443; IPv6 keeps its brackets.
      {Req("GET", "gw.example.com:80", "/a%20b"), 302, "https://gw.example.com:443/a%20b", ""},
      {Req("GET", "[2001:db8::1]:8080", "/"), 302, "https://[2001:db8::1]:443/", ""},
      // Any host is sent on to https; only challenges look at the name.
      {Req("GET", "other.example.com", "/p"), 302, "https://other.example.com/p", ""},
      {Req("POST", "gw.example.com", "/v1/x"), 400, "", "Use HTTPS\n"},
      {Req("PUT", "gw.example.com", "/"), 400, "", "Use HTTPS\n"},
      {Req("GET", "", "/"), 400, "", "Use HTTPS\n"},
      // Challenges: another host is refused, an unknown token is not found,
      // whatever the method.
      {Req("GET", "other.example.com", "/.well-known/acme-challenge/tok"), 403, "", "host not allowed\n"},
      {Req("GET", "gw.example.com", "/.well-known/acme-challenge/tok"), 404, "", "unknown challenge token\n"},
      {Req("GET", "GW.EXAMPLE.COM:80", "/.well-known/acme-challenge/tok"), 404, "", "unknown challenge token\n"},
      {Req("POST", "gw.example.com", "/.well-known/acme-challenge/"), 404, "", "unknown challenge token\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.method + " " + c.req.host + " " + c.req.raw_path);
    http::Response r = (*m)->ServeHTTP(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Location"), c.location);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(ChallengeHandler, RefusesDomainsThatAreNoDNSNames) {
  testing::TempDir dir;
  for (const char* bad : {"", "localhost", "a..b.com", "-a.com", "a-.com", "a.com.", "a/b.com", "a_b.com",
                          "x.com:443", "1.2.3.4/8"}) {
    ManagerOptions o;
    o.domain = bad;
    o.cache_dir = dir.Sub("cache");
    auto m = Manager::New(o);
    EXPECT_FALSE(m.ok()) << bad;
  }
}

}  // namespace
}  // namespace kovrin::adapter::acme
