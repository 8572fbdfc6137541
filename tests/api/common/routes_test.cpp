#include "api/common/routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "adapter/httpapi/common.h"

namespace kovrin::api::common {
namespace {

using adapter::httpapi::Handler;
using adapter::httpapi::Request;
using adapter::httpapi::Response;

Handler Answer(int status) {
  return [status](Request&) { return adapter::httpapi::ErrorJSON(status, "x"); };
}

TEST(RouteTableTest, EveryPatternOnceAndEveryFamilyServesSome) {
  std::set<std::string_view> seen;
  std::set<Family> families;
  for (const Route& r : RouteTable()) {
    EXPECT_TRUE(seen.insert(r.pattern).second) << r.pattern;
    families.insert(r.family);
  }
  EXPECT_EQ(seen.size(), 77u);
  EXPECT_EQ(families.size(), 4u);
  for (Family f : families) EXPECT_NE(FamilyName(f), "unknown");
}

// The start check refuses a table the handlers do not match one to one, and
// names the route.
TEST(RouteTableTest, CheckServedNamesTheFirstMismatch) {
  const std::vector<Route> table = {{"GET /v1/a", 0, Family::kViews}, {"POST /v1/b", kSigner, Family::kPhone}};
  struct Case {
    const char* name;
    std::vector<std::string_view> served;
    std::string want;  // "": accepted
  };
  const Case cases[] = {
      {"exact", {"POST /v1/b", "GET /v1/a"}, ""},
      {"missing", {"GET /v1/a"}, "route table: POST /v1/b not served"},
      {"twice", {"GET /v1/a", "POST /v1/b", "GET /v1/a"}, "route table: GET /v1/a served twice"},
      {"stranger", {"GET /v1/a", "POST /v1/b", "GET /v1/c"}, "route table: GET /v1/c not in the table"},
  };
  for (const Case& c : cases) {
    std::vector<Served> served;
    for (std::string_view p : c.served) served.push_back({p, Answer(200)});
    Status st = CheckServed(table, served);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

// Mount puts each family's handler behind its own route's guards and mounts
// nothing when the check fails.
TEST(RouteTableTest, MountWrapsEachHandlerWithItsRoute) {
  const std::vector<Route> table = {{"GET /v1/a", kFreeze, Family::kViews}, {"POST /v1/b", 0, Family::kPhone}};
  std::vector<std::string> wrapped;
  GuardWrap guards = [&](const Route& r, Handler h) {
    wrapped.emplace_back(r.pattern);
    if ((r.guards & kFreeze) == 0) return h;
    return Handler([](Request&) { return adapter::httpapi::ErrorJSON(503, "frozen"); });
  };
  adapter::httpapi::Router bad;
  ASSERT_FALSE(Mount(bad, table, {{"GET /v1/a", Answer(200)}}, guards).ok());
  EXPECT_TRUE(wrapped.empty());

  adapter::httpapi::Router router;
  ASSERT_TRUE(Mount(router, table, {{"POST /v1/b", Answer(201)}, {"GET /v1/a", Answer(200)}}, guards).ok());
  EXPECT_EQ(wrapped, (std::vector<std::string>{"GET /v1/a", "POST /v1/b"}));
  Handler h = router.AsHandler();
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"GET", "/v1/a", 503}, Case{"POST", "/v1/b", 201}, Case{"GET", "/v1/b", 405}}) {
    Request req;
    req.method = c.method;
    req.raw_path = req.path = req.target = c.path;
    EXPECT_EQ(h(req).status, c.status) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace kovrin::api::common
