#include "adapter/httpapi/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::adapter::httpapi {
namespace {

// A handler that answers with the pattern it was registered under and its
// path parameters, so a test sees which route won.
Handler Named(std::string name) {
  return [name](Request& r) {
    Response res;
    res.body = name;
    for (const auto& [k, v] : r.path_params) res.body += " " + k + "=" + v;
    return res;
  };
}

Request Req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.path = PercentDecode(r.raw_path).value_or(r.raw_path);
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  void Add(const std::string& pattern) { ASSERT_TRUE(router_.Handle(pattern, Named(pattern)).ok()) << pattern; }
  Response Serve(const std::string& method, const std::string& target) {
    Request r = Req(method, target);
    return router_.Serve(r);
  }
  Router router_;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  for (const char* p : {"GET /v1/servers", "GET /v1/servers/{serverID}", "PUT /v1/servers/{serverID}",
                        "POST /v1/servers/{serverID}/move", "GET /v1/signers/me", "POST /v1/signers/{signerID}/approve",
                        "GET /v1/open/{event}", "GET /v1/open/{event}/{id}", "OPTIONS /v1/web/", "GET /v1/web/session",
                        "/v1/files/", "GET /v1/files/special", "GET /v1/files/{name...}", "GET /v1/dir/{$}", "/"}) {
    Add(p);
  }
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "/v1/servers", "GET /v1/servers"},
      {"GET", "/v1/servers/web-1", "GET /v1/servers/{serverID} serverID=web-1"},
      {"PUT", "/v1/servers/web-1", "PUT /v1/servers/{serverID} serverID=web-1"},
      {"POST", "/v1/servers/a/move", "POST /v1/servers/{serverID}/move serverID=a"},
      // A literal segment beats a parameter in the same place.
      {"GET", "/v1/signers/me", "GET /v1/signers/me"},
      {"GET", "/v1/open/evt", "GET /v1/open/{event} event=evt"},
      {"GET", "/v1/open/evt/42", "GET /v1/open/{event}/{id} event=evt id=42"},
      // Parameters come from the percent-decoded segment; %2F stays inside it.
      {"GET", "/v1/servers/a%2Fb%20c", "GET /v1/servers/{serverID} serverID=a/b c"},
      {"OPTIONS", "/v1/web/anything/below", "OPTIONS /v1/web/"},
      {"GET", "/v1/web/session", "GET /v1/web/session"},
      // A subtree without method against the longer GET pattern below it.
      {"POST", "/v1/files/x/y", "/v1/files/"},
      {"GET", "/v1/files/x/y", "GET /v1/files/{name...} name=x/y"},
      {"DELETE", "/v1/files/special", "/v1/files/"},
      {"GET", "/v1/files/special", "GET /v1/files/special"},
      {"GET", "/v1/dir/", "GET /v1/dir/{$}"},
      {"GET", "/v1/dir/deeper", "/"},
      {"GET", "/elsewhere", "/"},
      // GET also serves HEAD.
      {"HEAD", "/v1/servers/x", "GET /v1/servers/{serverID} serverID=x"},
  };
  for (const auto& c : cases) {
    Response r = Serve(c.method, c.target);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, UnknownPathIs404AndOtherMethodIs405WithAllow) {
  Add("GET /v1/servers/{serverID}");
  Add("PUT /v1/servers/{serverID}");
  Add("DELETE /v1/servers/{serverID}");
  Add("OPTIONS /v1/web/");
  Add("POST /v1/cert/request");

  Response nf = Serve("GET", "/v1/nothing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/v1/servers/x", "DELETE, GET, HEAD, PUT"},
      {"GET", "/v1/web/login", "OPTIONS"},
      {"GET", "/v1/cert/request", "POST"},
      {"HEAD", "/v1/cert/request", "POST"},
  };
  for (const auto& c : cases) {
    Response r = Serve(c.method, c.target);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.headers.Get("Allow"), c.allow) << c.target;
    EXPECT_EQ(r.body, "Method Not Allowed\n");
  }
}

TEST_F(RouterTest, ConflictingPatternsFailAtRegistration) {
  Add("GET /v1/x");
  Add("/v1/a/{id}");
  Add("GET /v1/tree/");
  struct Case {
    const char* pattern;
    bool ok;
  };
  const Case cases[] = {
      {"GET /v1/x", false},  // duplicate
      {"GET  /v1/x", false},  // the same after blanks
      {"/v1/x", true},  // no method is more general: both may stand
      {"HEAD /v1/x", true},  // more specific than GET
      {"/v1/a/{other}", false},  // same requests, another name
      {"GET /v1/a/b", true},  // more specific on both counts
      {"GET /v1/tree/{rest...}", false},  // the same subtree
      {"POST /v1/a/{id}", true},
      {"/v1/a/b/", true},  // disjoint
      // More specific in method, more general in path than "/v1/x": neither wins.
      {"GET /{a}/x", false},
      {"GET /v1/{b}/c", false},  // the same against "/v1/a/{id}"
      {"DELETE /v1/a/c", true},  // more specific on both counts than "/v1/a/{id}"
  };
  for (const auto& c : cases) {
    Status s = router_.Handle(c.pattern, Named(c.pattern));
    EXPECT_EQ(s.ok(), c.ok) << c.pattern << (s.ok() ? "" : ": " + s.error().message());
  }
  Status dup = router_.Handle("GET /v1/x", Named("again"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(),
            "pattern \"GET /v1/x\" conflicts with pattern \"GET /v1/x\": GET /v1/x matches the same requests as GET /v1/x");
}

TEST_F(RouterTest, MalformedPatternsAreRefused) {
  for (const char* p : {"", "GET", "GET v1/x", "example.com/x", "/a/{", "/a/x{id}", "/a/{id}/{id}", "/a/{rest...}/b",
                        "/a/{$}/b", "/a/{}", "/a/{1x}", "G\x01T /x"}) {
    EXPECT_FALSE(router_.Handle(p, Named("x")).ok()) << p;
  }
}

TEST_F(RouterTest, SubtreeRedirectsAndPathCleaning) {
  Add("OPTIONS /v1/web/");
  Add("GET /v1/tree/");
  Add("GET /v1/a/b");

  Response slash = Serve("GET", "/v1/tree?x=1");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.headers.Get("Location"), "/v1/tree/?x=1");

  Response cleaned = Serve("GET", "/v1/x/../a//b");
  EXPECT_EQ(cleaned.status, 301);
  EXPECT_EQ(cleaned.headers.Get("Location"), "/v1/a/b");

  // Redirection follows the method: a GET to the root of an OPTIONS-only
  // subtree is not sent on, but told which method the subtree takes.
  Response other = Serve("GET", "/v1/web");
  EXPECT_EQ(other.status, 405);
  EXPECT_EQ(other.headers.Get("Allow"), "OPTIONS");

  EXPECT_EQ(CleanPath("/a/./b/../c/"), "/a/c/");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("//"), "/");
  // A path is clean exactly when cleaning leaves it as it is.
  for (std::string_view p : {"/", "/a", "/a/", "/a/b", "/.a/b..", "/a/b/", "", "a", "a/b", "//", "/a//b", "/a//",
                             "/.", "/..", "/a/.", "/a/..", "/./a", "/a/../b", "/a/./", "/a/b/..c/.d", "/%2e%2e"}) {
    EXPECT_EQ(IsCleanPath(p), CleanPath(p) == p) << p;
  }
}

TEST_F(RouterTest, SetsPatternOnTheRequest) {
  Add("GET /v1/cert/poll/{requestID}");
  Request r = Req("GET", "/v1/cert/poll/abc");
  (void)router_.Serve(r);
  EXPECT_EQ(r.pattern, "GET /v1/cert/poll/{requestID}");
  EXPECT_EQ(r.PathValue("requestID"), "abc");
}


// What the server asks before a request runs: a route's own declaration,
// "may block" unless it said otherwise, and "never" for what the router
// answers itself.
TEST_F(RouterTest, BlocksTellsWhetherTheRouteMayBlock) {
  ASSERT_TRUE(router_.Handle("GET /v1/changes", Named("changes"), Blocking::kNever).ok());
  ASSERT_TRUE(router_.Handle("POST /v1/cert/request", Named("request")).ok());
  ASSERT_TRUE(router_.Handle("GET /v1/open/{event}", Named("open"), Blocking::kNever).ok());
  ASSERT_TRUE(router_.Handle("/v1/web/", Named("web"), Blocking::kMay).ok());
  struct Case {
    const char* method;
    const char* target;
    Blocking want;
  };
  const Case cases[] = {
      {"GET", "/v1/changes?since=signer:1", Blocking::kNever},
      {"HEAD", "/v1/changes", Blocking::kNever},         // GET covers HEAD
      {"POST", "/v1/cert/request", Blocking::kMay},      // registered without a word: may block
      {"GET", "/v1/open/approval", Blocking::kNever},    // a wildcard route
      {"GET", "/v1/web/session/me", Blocking::kMay},     // under a subtree
      {"GET", "/nowhere", Blocking::kNever},             // 404
      {"POST", "/v1/changes", Blocking::kNever},         // 405
      {"GET", "/v1/x/../changes", Blocking::kNever},     // redirected to the clean path
      {"GET", "/v1/web", Blocking::kNever},              // redirected to the subtree
  };
  for (const auto& c : cases) {
    Request r = Req(c.method, c.target);
    EXPECT_EQ(router_.Blocks(r), c.want) << c.method << " " << c.target;
  }
  // Asking changes nothing on the request.
  Request r = Req("GET", "/v1/open/approval");
  (void)router_.Blocks(r);
  EXPECT_EQ(r.pattern, "");
  EXPECT_TRUE(r.path_params.empty());
}

}  // namespace
}  // namespace kovrin::adapter::httpapi
