// The route table as the families mount it, the per-route guards and the
// body reader, in process.
#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/common/body.h"
#include "api/common/family_fixture.h"
#include "api/common/guards.h"

namespace kovrin::api::testing_families {
namespace {

using api::common::DecodeBody;
using api::common::DecodeBodyLenient;

// The table's pattern with every {param} filled in.
std::pair<std::string, std::string> Concrete(std::string_view pattern) {
  // "GET /v1/open/{event}/{id}" becomes the method "GET" and the path "/v1/open/p1/p1". The text
  // before the first space is the method.
  const size_t sp = pattern.find(' ');
  std::string method(pattern.substr(0, sp));
  std::string path;
  std::string_view rest = pattern.substr(sp + 1);
  while (!rest.empty()) {
    // Each round copies the literal text up to the next '{', appends p1 for the parameter and
    // drops everything through its '}'. A pattern without parameters is copied whole in the first
    // round. Each '{' must have its '}', since that is how the loop moves on.
    const size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      path.append(rest);
      break;
    }
    path.append(rest.substr(0, open));
    path.append("p1");
    rest.remove_prefix(rest.find('}') + 1);
  }
  return {method, path};
}

// Pins the size of the table and a few positions, so adding, removing or moving a row means
// changing the numbers here. The guards of two rows are compared as whole masks, so an extra guard
// fails as surely as a missing one.
TEST_F(FamiliesTest, RouteTableHoldsEveryPatternOnceInOrder) {
  const auto& table = api::common::RouteTable();
  ASSERT_EQ(table.size(), 77u);
  std::set<std::string_view> seen;
  // insert reports false in second when the pattern is already in the set, which is how a
  // duplicate row is caught and named.
  for (const Route& r : table) EXPECT_TRUE(seen.insert(r.pattern).second) << r.pattern;
  EXPECT_EQ(table.front().pattern, "GET /v1/analytics/summary");
  EXPECT_EQ(table[27].pattern, "POST /v1/signers/register");
  EXPECT_EQ(table[62].pattern, "POST /v1/admin/unfreeze");
  EXPECT_EQ(table[62].guards, kSigner);
  EXPECT_EQ(table[53].pattern, "POST /v1/rules");
  EXPECT_EQ(table[53].guards, kFreeze | kSigner | kScope);
  EXPECT_EQ(table.back().pattern, "GET /v1/admin/clients");
  // Registering a second time on the same router conflicts on the first row.
  auto again = api_->Routes(*router_);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("GET /v1/analytics/summary"), std::string::npos);
}

// Uses the freeze as a probe for which row was matched. The wildcard rows tried here stop at the
// freeze gate with 503, while the literal rows have no such gate and give another status. PUT
// /v1/signers/me gets 503 because the literal row is for GET, so the request falls to the
// wildcard.
TEST_F(FamiliesTest, LiteralBeatsWildcardAndOtherMethodsGet405) {
  cfg_.PublicURL = "https://gw.example.test";  // the open-in-app page needs one
  // SetUp has already built the API with the old settings, so the new URL needs a second Build.
  Build();
  ASSERT_TRUE(freeze_.TriggerSoftFreeze("manual", "test").ok());
  struct Case {
    const char* method;
    const char* target;
    int status;  // the unguarded literal route's own answer; 503: the frozen wildcard one
  };
  const Case cases[] = {
      {"GET", "/v1/signers/me", 401},   {"PUT", "/v1/signers/me", 503},
      {"GET", "/v1/devices/me", 401},   {"GET", "/v1/devices/d1", 503},
      {"POST", "/v1/devices/register", 400}, {"POST", "/v1/devices/enroll", 503},
      {"GET", "/v1/open/e1", 200},      {"GET", "/v1/open/e1/i1", 200},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest(c.method, c.target);
    EXPECT_EQ(Serve(req).status, c.status) << c.method << " " << c.target;
  }
  Request patch = MakeRequest("PATCH", "/v1/health");
  Response r = Serve(patch);
  EXPECT_EQ(r.status, 405);
  // The Allow header joins the methods of the rows that match the path, in alphabetical order,
  // with HEAD listed beside GET.
  EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD");
  Request post = MakeRequest("POST", "/v1/servers/s1");
  Response r2 = Serve(post);
  EXPECT_EQ(r2.status, 405);
  EXPECT_EQ(r2.headers.Get("Allow"), "DELETE, GET, HEAD, PUT");
}

// Sends one signed request to each row of the table, first in the normal state and then under a
// soft freeze, and compares the outcome with the row's kFreeze bit. A new row is covered without
// touching the test, apart from the count at the end.
TEST_F(FamiliesTest, FreezeMatrix) {
  const PeerKey root = PeerKey::Ed25519(1);
  AddSigner("root-1", root, "root");
  for (freeze::State state : {freeze::State::kNormal, freeze::State::kSoftFreeze}) {
    if (state == freeze::State::kSoftFreeze) {
      ASSERT_TRUE(freeze_.TriggerSoftFreeze("manual", "drill").ok());
    }
    // Declared inside the state loop so that it starts from zero for each state.
    int served_while_frozen = 0;
    for (const Route& route : api::common::RouteTable()) {
      auto [method, path] = Concrete(route.pattern);
      // A signed request of an approved root passes every guard but the freeze.
      Request req = MakeRequest(method, path);
      // The nonce is new for each row and the timestamp is the fake clock's, so a row is not
      // refused for repeating the request of the row before.
      SignRequest(req, "root-1", root, Now(), NextNonce());
      Response r = Serve(req);
      // The expected result comes from the table itself: 503 exactly when the system is frozen and
      // the row carries kFreeze.
      const bool frozen_out = state != freeze::State::kNormal && (route.guards & kFreeze);
      if (frozen_out) {
        EXPECT_EQ(r.status, 503) << route.pattern;
        json::Value b = Body(r);
        EXPECT_EQ(b["error"], "system is frozen");
        EXPECT_EQ(b["code"], "system_frozen");
        EXPECT_EQ(b["state"], "soft_freeze");
        continue;
      }
      if (state != freeze::State::kNormal) ++served_while_frozen;
      // Past every guard: whatever the handler makes of an empty request (a
      // 501 of its own for a collaborator this fixture leaves out; a page or
      // plain text for the open-in-app routes).
      auto parsed = json::Parse(r.body);
      // A body that is not a JSON object, or has no error member, gives an empty string. That
      // passes both checks below, so pages and plain text need no special case.
      const std::string error =
          parsed.ok() && parsed->is_object() ? parsed->value("error", std::string()) : std::string();
      EXPECT_NE(error, "system is frozen") << route.pattern;
      EXPECT_NE(error, "authentication required") << route.pattern;
      // The unfreeze route works while frozen: freeze again for the rows after it.
      if (route.pattern == "POST /v1/admin/unfreeze" && state != freeze::State::kNormal) {
        ASSERT_TRUE(freeze_.TriggerSoftFreeze("manual", "drill").ok());
      }
    }
    if (state != freeze::State::kNormal) {
      // With the 77 rows that RouteTableHoldsEveryPatternOnceInOrder expects, the other 61 must
      // answer 503. A row that gains or loses kFreeze changes this number.
      EXPECT_EQ(served_while_frozen, 16);  // 15 bare routes and unfreeze
    }
  }
}

// The state set up is a soft freeze, and none of the three requests is signed. The certificate
// route answers 503 and not 401, so the freeze is checked before the signer. Unfreeze has no
// freeze gate and gets as far as the signer check, hence 401. Health has neither and answers 200.
TEST_F(FamiliesTest, HardFreezeNamesItsStateAndUnfreezeStillNeedsASigner) {
  ASSERT_TRUE(freeze_.TriggerSoftFreeze("manual", "x").ok());
  Request req = MakeRequest("POST", "/v1/cert/request");
  Response r = Serve(req);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Body(r)["state"], "soft_freeze");
  Request unfreeze = MakeRequest("POST", "/v1/admin/unfreeze");
  Response u = Serve(unfreeze);
  EXPECT_EQ(u.status, 401);
  EXPECT_EQ(Body(u)["error"], "authentication required");
  Request health = MakeRequest("GET", "/v1/health");
  EXPECT_EQ(Serve(health).status, 200);
}

// The signer is not approved, so the request ends in 401, and still its LastSeen moves to the time
// of the request. The touch therefore can't depend on the signer check succeeding.
TEST_F(FamiliesTest, FreezeGateTouchesLastSeenOfAnySignerInMemory) {
  const PeerKey k = PeerKey::Ed25519(2);
  AddSigner("pending-1", k, "user", /*approved=*/false);
  // Taken before the clock moves: the expected value is this time plus the 90 seconds.
  const Time before = signers_.Get("pending-1")->LastSeen;
  clock_.Advance(Duration::Seconds(90));
  Request req = MakeRequest("GET", "/v1/servers");
  SignRequest(req, "pending-1", k, Now(), NextNonce());
  EXPECT_EQ(Serve(req).status, 401);
  EXPECT_TRUE(signers_.Get("pending-1")->LastSeen.Equal(before.Add(Duration::Seconds(90))));
}

// Calls the scope guard directly, without the chain, so no signature is needed and the
// X-Device-Key-ID header alone picks the signer.
TEST_F(FamiliesTest, ScopeReplacesASpoofedGroupOnlyForGroupAdmins) {
  const PeerKey a = PeerKey::Ed25519(3);
  const PeerKey s = PeerKey::Ed25519(4);
  const PeerKey u = PeerKey::Ed25519(5);
  AddSigner("admin-g1", a, "admin", true, "g1");
  AddSigner("super-1", s, "super_admin", true, "g1");
  AddSigner("admin-nogroup", u, "admin", true, "");
  std::vector<std::string> seen;
  const api::common::RouteGuards guards(freeze_state_, signers_);
  // Stands in for the route's handler and records what it would see. The values are joined with
  // ';', so a leftover second value would show up as "g1;g2;" instead of "g1;".
  Handler h = guards.ScopeToGroup([&](Request& req) {
    std::string all;
    for (auto v : req.headers.Values("X-Scope-Group")) all += std::string(v) + ";";
    seen.push_back(all);
    return Response();
  });
  struct Case {
    const char* id;
    std::vector<std::string> sent;
    const char* want;
  };
  // Only the admin with a group is rewritten: g2 and g3 both give way to g1, and g1 is added when
  // nothing was sent. A super_admin keeps what it sent although its record has a group, and so do
  // an admin without a group, an unknown id and a request without an id.
  const Case cases[] = {
      {"admin-g1", {"g2", "g3"}, "g1;"},
      {"admin-g1", {}, "g1;"},
      {"super-1", {"g2"}, "g2;"},
      {"admin-nogroup", {"g2"}, "g2;"},
      {"nobody", {"g2"}, "g2;"},
      {"", {"g2"}, "g2;"},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("GET", "/v1/rules");
    if (*c.id != '\0') req.headers.Set("X-Device-Key-ID", c.id);
    for (const auto& v : c.sent) req.headers.Add("X-Scope-Group", v);
    seen.clear();
    h(req);
    // Exactly one call shows that the guard passed the request on, whichever case it was.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.want) << c.id;
  }
}

// The routes that may run on the I/O thread are few, and each is there on
// purpose: a new one must be added here too.
TEST(RouteTable, OnlyHandlersThatReadMemoryNeverBlock) {
  std::vector<std::string> never;
  for (const Route& r : api::common::RouteTable()) {
    if ((r.guards & kNeverBlocks) != 0) never.emplace_back(r.pattern);
  }
  // ElementsAre compares order and length too, so moving one of these rows past another fails as
  // well as adding one.
  EXPECT_THAT(never, ::testing::ElementsAre("GET /v1/changes", "GET /v1/open/{event}", "GET /v1/open/{event}/{id}"));
}

// One field for each kind of value the decoder tests need: a 64-bit and a 32-bit integer for the
// range limits, an optional that tells absent from false, a string and a list.
struct Sample {
  int64_t count = 0;
  int small = 0;
  std::optional<bool> flag;
  std::string name;
  std::vector<std::string> tags;
};
void ReadJSON(json::ObjectReader& r, Sample& s) {
  r.Field("count", s.count);
  r.Field("small", s.small);
  r.Field("flag", s.flag);
  r.Field("name", s.name);
  r.Field("tags", s.tags);
}

TEST(BodyDecoder, StrictTable) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Integers must be written as integers: 5.0 and 1e3 fail although their values are whole. The
  // limits are those of the field, not of JSON: 9223372036854775807 is the largest int64_t and one
  // more fails, and 2147483648 is one more than an int holds. An empty body, a top-level array and
  // broken syntax fail too.
  const Case cases[] = {
      {R"({"count": 5})", true},
      {R"({"count": 5.0})", false},
      {R"({"count": 5.5})", false},
      {R"({"count": 1e3})", false},
      {R"({"count": 9223372036854775807})", true},
      {R"({"count": 9223372036854775808})", false},
      {R"({"count": -9223372036854775809})", false},
      {R"({"small": 2147483648})", false},
      {R"({"count": "5"})", false},
      {R"({"flag": null})", true},
      {R"([1])", false},
      {"", false},
      {R"({"count": 1} x)", false},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("POST", "/v1/x", c.body);
    Sample s;
    EXPECT_EQ(DecodeBody(req, s).ok(), c.ok) << c.body;
  }
  // Member names match without regard to case, so "Name" and "name" fill the same field and the
  // later one wins: the result is "b".
  Request req = MakeRequest("POST", "/v1/x", R"({"FLAG": false, "Name": "a", "name": "b"})");
  Sample s;
  ASSERT_TRUE(DecodeBody(req, s).ok());
  ASSERT_TRUE(s.flag.has_value());
  EXPECT_FALSE(*s.flag);
  EXPECT_EQ(s.name, "b");
  Request null_flag = MakeRequest("POST", "/v1/x", R"({"flag": null})");
  Sample n;
  ASSERT_TRUE(DecodeBody(null_flag, n).ok());
  EXPECT_FALSE(n.flag.has_value());  // null is absent, not false
}

// Members are judged one at a time. The fraction and the list of numbers don't fit their fields
// and are passed over, while name and flag on either side are still read and the call succeeds.
// Only a body that isn't JSON fails.
TEST(BodyDecoder, LenientReadsEveryMemberItCan) {
  Request req = MakeRequest("POST", "/v1/x", R"({"count": 1.5, "name": "kept", "tags": [1, 2], "flag": true})");
  Sample s;
  // A starting value other than zero shows that a member which can't be read leaves the field
  // alone and doesn't reset it.
  s.count = 7;
  EXPECT_TRUE(DecodeBodyLenient(req, s).ok());
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.name, "kept");
  EXPECT_TRUE(s.tags.empty());
  EXPECT_EQ(s.flag, std::optional<bool>(true));
  Request bad = MakeRequest("POST", "/v1/x", "not json");
  Sample t;
  EXPECT_FALSE(DecodeBodyLenient(bad, t).ok());
  EXPECT_EQ(t.name, "");
}

}  // namespace
}  // namespace kovrin::api::testing_families
