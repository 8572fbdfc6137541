/*
 * Checks how a table of HTTP routes is matched with handlers and mounted on a router. Small tables
 * made by hand drive the check and the mount, with handlers that answer a bare status, so a reply
 * shows which handler ran. The last test works on the real table, mounting it family by family
 * into one router while one book notes what was mounted. Its order counts: the refused mount comes
 * first, and the completeness check passes only once the fourth family is in.
 */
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

// The handler ignores the request, so the status it was built with is enough to tell it from
// another.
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
  // The number is pinned on purpose of the test: adding or removing a route means changing it here
  // too, while a pattern listed twice already fails at the insert above.
  EXPECT_EQ(seen.size(), 77u);
  EXPECT_EQ(families.size(), 4u);
  for (Family f : families) EXPECT_NE(FamilyName(f), "unknown");
}

// The start check refuses a table the handlers do not match one to one, and
// names the route.
TEST(RouteTableTest, CheckServedNamesTheFirstMismatch) {
  // The second field holds the guard bits, 0 for none. CheckServed looks at patterns only here, so
  // the handlers built below are never called.
  const std::vector<Route> table = {{"GET /v1/a", 0, Family::kViews}, {"POST /v1/b", kSigner, Family::kPhone}};
  struct Case {
    const char* name;
    std::vector<std::string_view> served;
    std::string want;  // "": accepted
  };
  // "exact" serves the rows in the reverse of the table's order and is accepted, so order does not
  // count. "twice" and "stranger" serve both rows first, which leaves the third entry as the one
  // thing to complain of.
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
      // ASSERT rather than EXPECT, since the next line reads the error, which an ok status does
      // not have.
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
  // Stands in for the real guards: it notes the pattern it was asked to wrap and, for a row with
  // the kFreeze bit, drops the handler for one that answers 503.
  GuardWrap guards = [&](const Route& r, Handler h) {
    wrapped.emplace_back(r.pattern);
    if ((r.guards & kFreeze) == 0) return h;
    return Handler([](Request&) { return adapter::httpapi::ErrorJSON(503, "frozen"); });
  };
  adapter::httpapi::Router bad;
  // POST /v1/b has no handler. GET /v1/a does match its row, yet its guards are not asked for
  // either: the check runs over the whole table before the first wrap.
  ASSERT_FALSE(Mount(bad, table, {{"GET /v1/a", Answer(200)}}, guards).ok());
  EXPECT_TRUE(wrapped.empty());

  adapter::httpapi::Router router;
  ASSERT_TRUE(Mount(router, table, {{"POST /v1/b", Answer(201)}, {"GET /v1/a", Answer(200)}}, guards).ok());
  // The handlers were handed over with POST first, but the wrapping follows the table's order.
  EXPECT_EQ(wrapped, (std::vector<std::string>{"GET /v1/a", "POST /v1/b"}));
  Handler h = router.AsHandler();
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // GET /v1/a answers 503 and not its handler's 200, so the wrapped handler is the one mounted.
  // POST /v1/b has no guard and keeps its 201. GET /v1/b is a known path under another method,
  // hence 405 and not 404.
  for (const Case& c : {Case{"GET", "/v1/a", 503}, Case{"POST", "/v1/b", 201}, Case{"GET", "/v1/b", 405}}) {
    Request req;
    req.method = c.method;
    req.raw_path = req.path = req.target = c.path;
    EXPECT_EQ(h(req).status, c.status) << c.method << " " << c.path;
  }
}

// Each family mounts its own rows, stand-ins in place of the handlers they
// name, and the book tells the assembly whether every row was mounted once.
TEST(RouteTableTest, FamiliesMountTheirOwnRowsAndTheBookTellsWhatIsMissing) {
  GuardWrap bare = [](const Route&, Handler h) { return h; };
  // Builds a complete set of handlers for one family from its own rows, so a mount with it can
  // fail only for what a test adds or changes.
  auto all_of = [](Family f, int status) {
    std::vector<Served> out;
    for (const Route& r : FamilyRoutes(f)) out.push_back({r.pattern, Answer(status)});
    return out;
  };
  // Each row must carry the family it was listed under, and the four sizes must add up to the
  // whole table, so no row is left out of its family's list.
  size_t rows = 0;
  for (Family f : {Family::kClient, Family::kPhone, Family::kOperator, Family::kViews}) {
    for (const Route& r : FamilyRoutes(f)) EXPECT_EQ(r.family, f) << r.pattern;
    rows += FamilyRoutes(f).size();
  }
  EXPECT_EQ(rows, RouteTable().size());

  adapter::httpapi::Router router;
  RouteBook book;
  // A row of another family is refused, and nothing is noted.
  std::vector<Served> stray = all_of(Family::kClient, 200);
  // The set is complete but for this extra row, so the refusal is about the stranger and not about
  // a row without a handler.
  stray.push_back({"GET /v1/health", Answer(200)});
  Status st = MountFamily(router, Family::kClient, stray, {}, bare, book);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "route table: GET /v1/health not in the table");

  std::vector<Served> client = all_of(Family::kClient, 200);
  // StandIn replaces the handler of a pattern already in the list and leaves the other rows at
  // 200, which is why the identity route answers 503 further down.
  ASSERT_TRUE(StandIn(client, {{"GET /v1/gateway/identity", Answer(503)}}).ok());
  Status unknown = StandIn(client, {{"GET /v1/health", Answer(503)}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "route table: GET /v1/health stood in but not served");
  // Uses the book from the refused attempt. Had that attempt been noted, this mount would count
  // the client rows twice.
  ASSERT_TRUE(MountFamily(router, Family::kClient, client, {}, bare, book).ok());
  Request req;
  req.method = "GET";
  req.raw_path = req.path = req.target = "/v1/gateway/identity";
  EXPECT_EQ(router.Serve(req).status, 503);

  // Only the client rows are in, so the book names a row that belongs to a family still to come.
  Status incomplete = book.CheckComplete();
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error().message(), "route table: GET /v1/analytics/summary not served");
  // MountFamily has already noted the client family, so a second note is refused by naming one of
  // its rows.
  Status twice = book.Note(Family::kClient);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "route table: POST /v1/devices/enroll served twice");
  // The refused note above must not have spoiled the book: with the three remaining families
  // mounted, it reports itself complete.
  for (Family f : {Family::kPhone, Family::kOperator, Family::kViews}) {
    ASSERT_TRUE(MountFamily(router, f, all_of(f, 200), {}, bare, book).ok()) << FamilyName(f);
  }
  EXPECT_TRUE(book.CheckComplete().ok());
}

}  // namespace
}  // namespace kovrin::api::common
