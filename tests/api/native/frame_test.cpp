// The route table, the per-route guards, the request-signature check and the
// body reader, in process.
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
  // "GET /v1/open/{event}/{id}" becomes the method "GET" and the path "/v1/open/p1/p1".
  const size_t sp = pattern.find(' ');
  std::string method(pattern.substr(0, sp));
  std::string path;
  std::string_view rest = pattern.substr(sp + 1);
  while (!rest.empty()) {
    const size_t open = rest.find('{');
    // What follows the last parameter, or a pattern without any, is copied as it stands.
    if (open == std::string_view::npos) {
      path.append(rest);
      break;
    }
    path.append(rest.substr(0, open));
    path.append("p1");
    // Relies on every opening brace having its closing one; without it the prefix removed would be
    // empty and the loop would not end.
    rest.remove_prefix(rest.find('}') + 1);
  }
  return {method, path};
}

TEST_F(FamiliesTest, RouteTableHoldsEveryPatternOnceInOrder) {
  const auto& table = api::common::RouteTable();
  ASSERT_EQ(table.size(), 77u);
  std::set<std::string_view> seen;
  // insert reports false in second for a pattern that is already there. The views point into the
  // table, which outlives the set.
  for (const Route& r : table) EXPECT_TRUE(seen.insert(r.pattern).second) << r.pattern;
  EXPECT_EQ(table.front().pattern, "GET /v1/analytics/summary");
  EXPECT_EQ(table[27].pattern, "POST /v1/signers/register");
  // The rows checked by index pin the order: a route put in ahead of them shifts them, and this
  // test has to change with it.
  EXPECT_EQ(table[62].pattern, "POST /v1/admin/unfreeze");
  // No kFreeze here, or a frozen system could not be unfrozen through this route.
  EXPECT_EQ(table[62].guards, kSigner);
  EXPECT_EQ(table[53].pattern, "POST /v1/rules");
  EXPECT_EQ(table[53].guards, kFreeze | kSigner | kScope);
  EXPECT_EQ(table.back().pattern, "GET /v1/admin/clients");
  // Registering a second time on the same router conflicts on the first row.
  auto again = api_->Routes(*router_);
  // The fixture has already registered the routes on this router, so a second pass must fail and
  // name the pattern it failed on.
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("GET /v1/analytics/summary"), std::string::npos);
}

TEST_F(FamiliesTest, LiteralBeatsWildcardAndOtherMethodsGet405) {
  cfg_.PublicURL = "https://gw.example.test";  // the open-in-app page needs one
  Build();
  // The freeze tells the routes apart: a guarded wildcard answers 503 before its handler runs,
  // while the literal route gives its own answer. "/v1/devices/me" with 401 and "/v1/devices/d1"
  // with 503 therefore took different rows.
  ASSERT_TRUE(freeze_.TriggerSoftFreeze("manual", "test").ok());
  struct Case {
    const char* method;
    const char* target;
    int status;  // the unguarded literal route's own answer; 503: the frozen wildcard one
  };
  // PUT has no literal row for "/v1/signers/me", so it falls to the wildcard and gets 503,
  // although GET on the same path finds the literal one.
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
  // A wrong method is answered before any guard: the system is still frozen here, and yet this is
  // not a 503.
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD");
  Request post = MakeRequest("POST", "/v1/servers/s1");
  Response r2 = Serve(post);
  EXPECT_EQ(r2.status, 405);
  // The methods come sorted, with HEAD added wherever GET is registered.
  EXPECT_EQ(r2.headers.Get("Allow"), "DELETE, GET, HEAD, PUT");
}

// Walks the whole route table twice, first unfrozen and then frozen, and takes the expected answer
// from the guard bits of each row. A new route is covered without an entry of its own, except for
// the count at the end.
TEST_F(FamiliesTest, FreezeMatrix) {
  const PeerKey root = PeerKey::Ed25519(1);
  AddSigner("root-1", root, "root");
  // The normal state has to come first, because the freeze set in the second round is not lifted
  // again for a further one.
  for (freeze::State state : {freeze::State::kNormal, freeze::State::kSoftFreeze}) {
    if (state == freeze::State::kSoftFreeze) {
      ASSERT_TRUE(freeze_.TriggerSoftFreeze("manual", "drill").ok());
    }
    int served_while_frozen = 0;
    for (const Route& route : api::common::RouteTable()) {
      auto [method, path] = Concrete(route.pattern);
      // A signed request of an approved root passes every guard but the freeze.
      Request req = MakeRequest(method, path);
      // Each request needs a fresh nonce, or the signature check would refuse it as a replay
      // before the guards are reached.
      SignRequest(req, "root-1", root, Now(), NextNonce());
      Response r = Serve(req);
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
      // A page or plain text does not parse and gives an empty string, which passes both checks
      // below.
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
      // The other 61 of the 77 rows carry kFreeze and were refused above. A new route without that
      // bit raises this number.
      EXPECT_EQ(served_while_frozen, 16);  // 15 bare routes and unfreeze
    }
  }
}

TEST_F(FamiliesTest, HardFreezeNamesItsStateAndUnfreezeStillNeedsASigner) {
  ASSERT_TRUE(freeze_.TriggerSoftFreeze("manual", "x").ok());
  Request req = MakeRequest("POST", "/v1/cert/request");
  Response r = Serve(req);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Body(r)["state"], "soft_freeze");
  Request unfreeze = MakeRequest("POST", "/v1/admin/unfreeze");
  // Unsigned, so the refusal is 401 and not 503: the freeze lets this route through and the signer
  // guard stops it.
  Response u = Serve(unfreeze);
  EXPECT_EQ(u.status, 401);
  EXPECT_EQ(Body(u)["error"], "authentication required");
  Request health = MakeRequest("GET", "/v1/health");
  EXPECT_EQ(Serve(health).status, 200);
}

TEST_F(FamiliesTest, FreezeGateTouchesLastSeenOfAnySignerInMemory) {
  const PeerKey k = PeerKey::Ed25519(2);
  AddSigner("pending-1", k, "user", /*approved=*/false);
  // Copied before the request, since the registry entry is what the request changes.
  const Time before = signers_.Get("pending-1")->LastSeen;
  clock_.Advance(Duration::Seconds(90));
  Request req = MakeRequest("GET", "/v1/servers");
  SignRequest(req, "pending-1", k, Now(), NextNonce());
  // The signer is known but not approved, so the guard refuses the request. The time moves all the
  // same, which means that the touch comes before the check for approval.
  EXPECT_EQ(Serve(req).status, 401);
  EXPECT_TRUE(signers_.Get("pending-1")->LastSeen.Equal(before.Add(Duration::Seconds(90))));
}

TEST_F(FamiliesTest, ScopeReplacesASpoofedGroupOnlyForGroupAdmins) {
  const PeerKey a = PeerKey::Ed25519(3);
  const PeerKey s = PeerKey::Ed25519(4);
  const PeerKey u = PeerKey::Ed25519(5);
  AddSigner("admin-g1", a, "admin", true, "g1");
  AddSigner("super-1", s, "super_admin", true, "g1");
  AddSigner("admin-nogroup", u, "admin", true, "");
  std::vector<std::string> seen;
  // The guard is used here without a router or a signature, so the key id in the header is taken
  // as it stands.
  const api::common::RouteGuards guards(freeze_state_, signers_);
  Handler h = guards.ScopeToGroup([&](Request& req) {
    std::string all;
    // Joins every value of the header, so a sent group left beside the right one would show:
    // "g1;g2;" in place of "g1;".
    for (auto v : req.headers.Values("X-Scope-Group")) all += std::string(v) + ";";
    seen.push_back(all);
    return Response();
  });
  struct Case {
    const char* id;
    std::vector<std::string> sent;
    const char* want;
  };
  // An admin with a group gets that group even when no header was sent. For a super_admin, an
  // admin without a group, an unknown id and no id at all, the header goes on as it came.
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
    // Add keeps several values under one name, which the row with two groups needs.
    for (const auto& v : c.sent) req.headers.Add("X-Scope-Group", v);
    seen.clear();
    h(req);
    // Exactly one call must have reached the inner handler; the next line reads its entry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.want) << c.id;
  }
}

struct StaticRules final : port::RuleReader {
  core::access::RuleList list;
  // Hands out a copy without a lock, so the list has to be complete before any thread asks for it.
  core::access::RuleList Rules() const override { return list; }
};

// A handler behind the signature check that keeps what reached it.
class SigCheckTest : public FamiliesTest {
 protected:
  void SetUp() override {
    FamiliesTest::SetUp();
    // Needs the api_ of the base set-up, so it comes second. handler_ stays tied to that API: a
    // test that builds another one must make the handler again.
    handler_ = api_->outer().WithRequestSig([this](Request& req) {
      ++reached_;
      body_seen_ = req.body;
      return Response();
    });
  }
  Response Check(Request& req) {
    // handler_ is called without going through Serve, so the logger that writes to sink_ has to be
    // put into the context here for the refusals to be found.
    req.ctx = logging::WithLogger(req.ctx, logging::New("debug", "json", sink_));
    return handler_(req);
  }
  Handler handler_;
  // Counts the requests that got past the signature check; a refused one leaves it alone.
  int reached_ = 0;
  std::string body_seen_;
};

TEST_F(SigCheckTest, BodyUpToOneMebibyteIsSignedAndHandedOnIntact) {
  const PeerKey k = PeerKey::Ed25519(6);
  AddDevice("dev-1", k);
  std::string body(api::outer::kMaxSignedBody, 'a');
  // Marks the body at uneven distances with changing digits: offset 0 gets '0', 4099 gets '9' and
  // 8198 gets '8'. A piece lost or moved on the way to the handler would show in the comparison.
  for (size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('0' + i % 10);
  Request ok = MakeRequest("POST", "/v1/cert/request", body);
  SignRequest(ok, "dev-1", k, Now(), NextNonce());
  EXPECT_EQ(Check(ok).status, 200);
  EXPECT_EQ(ok.sig_mark->v, "signed");
  EXPECT_EQ(body_seen_, body);

  // One byte over the limit. The signature itself is right, so the size alone is the reason for
  // the refusal.
  Request big = MakeRequest("POST", "/v1/cert/request", body + "x");
  SignRequest(big, "dev-1", k, Now(), NextNonce());
  Response r = Check(big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"body too large to sign\"}\n");
  EXPECT_EQ(big.sig_mark->v, "bad");
  // Still the one from the first request: the large one never got to the handler.
  EXPECT_EQ(reached_, 1);
  auto logs = sink_->Records("native_request_sig_rejected");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["reason"], "body too large to sign");
  EXPECT_EQ(logs[0]["key_id"], "dev-1");
}

TEST_F(SigCheckTest, RefusalsGiveNoDetailAndUseNoNonce) {
  const PeerKey k = PeerKey::Ed25519(7);
  AddSigner("phone-1", k, "admin");
  struct Case {
    const char* name;
    // Applied after signing, so the signature covers the request as it was before.
    std::function<void(Request&)> damage;
    const char* reason;
  };
  // A nonce that is too long is logged with the same reason as a missing one, and "12a" is refused
  // whole and not read as 12.
  const Case cases[] = {
      {"ts not a number", [](Request& r) { r.headers.Set("X-Sig-Ts", "12a"); }, "stale or malformed ts"},
      {"nonce 129 bytes", [](Request& r) { r.headers.Set("X-Sig-Nonce", std::string(129, 'n')); },
       "missing ts or nonce"},
      {"no nonce", [](Request& r) { r.headers.Del("X-Sig-Nonce"); }, "missing ts or nonce"},
      {"sig not base64", [](Request& r) { r.headers.Set("X-Sig", "***"); }, "signature not base64"},
      {"body changed", [](Request& r) { r.body += " "; }, "signature mismatch"},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("POST", "/v1/rules", "{}");
    SignRequest(req, "phone-1", k, Now(), "fixed-nonce");
    c.damage(req);
    Response r = Check(req);
    EXPECT_EQ(r.status, 401) << c.name;
    // The same text for every row: the caller does not learn which check failed, and the reason is
    // found in the log alone.
    EXPECT_EQ(r.body, "{\"code\":\"unauthorized\",\"error\":\"invalid request signature\"}\n") << c.name;
    auto logs = sink_->Records("native_request_sig_rejected");
    ASSERT_FALSE(logs.empty());
    // The records of earlier rows stay in the sink, so the last one belongs to this row.
    EXPECT_EQ(logs.back()["reason"], c.reason) << c.name;
  }
  // None of them used the nonce up.
  Request good = MakeRequest("POST", "/v1/rules", "{}");
  SignRequest(good, "phone-1", k, Now(), "fixed-nonce");
  // Five refused requests carried this nonce before. Had one of them used it up, this would be a
  // replay and give 401.
  EXPECT_EQ(Check(good).status, 200);
  EXPECT_EQ(reached_, 1);
}

TEST_F(SigCheckTest, TimestampIsSignedAsParsedAndSkewBoundIsInclusive) {
  const PeerKey k = PeerKey::Ed25519(8);
  AddDevice("dev-2", k);
  struct Case {
    std::string header;  // sent
    int64_t signed_ts;   // in the signed text
    int status;
  };
  // Read once, so that all rows and the late request at the end are measured from the same second.
  const int64_t now = Now();
  // A plus sign or leading zeros change the header but not the number, and the number is what is
  // signed. The last four rows test the bound on both sides: 300 seconds off is accepted, 301 is
  // not.
  const Case cases[] = {
      {"+" + std::to_string(now), now, 200},
      {"000" + std::to_string(now), now, 200},
      {"+" + std::to_string(now), now, 200},
      {std::to_string(now + 300), now + 300, 200},
      {std::to_string(now - 300), now - 300, 200},
      {std::to_string(now + 301), now + 301, 401},
      {std::to_string(now - 301), now - 301, 401},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("POST", "/v1/heartbeat");
    SignRequest(req, "dev-2", k, c.signed_ts, NextNonce());
    // Replaces the header that SignRequest wrote, while the signature keeps the number it was made
    // with.
    req.headers.Set("X-Sig-Ts", c.header);
    EXPECT_EQ(Check(req).status, c.status) << c.header;
  }
  // Half a second past the bound is outside it.
  clock_.Advance(Duration::Milliseconds(500));
  Request late = MakeRequest("POST", "/v1/heartbeat");
  // Signed for the same second that passed in the table, but the clock now stands 300.5 seconds
  // after it. The comparison must therefore not round to whole seconds.
  SignRequest(late, "dev-2", k, now - 300, NextNonce());
  EXPECT_EQ(Check(late).status, 401);
}

// A signer with a separate request key may sign with that key or with the enrolment key. One that
// has just the enrolment key is checked against it, here for P-256 as well.
TEST_F(SigCheckTest, RequestKeyThenEnrolmentKey) {
  const PeerKey enrol = PeerKey::Ed25519(9);
  const PeerKey request_key = PeerKey::P256();
  const PeerKey stranger = PeerKey::P256();
  AddSigner("phone-rk", enrol, "admin", true, "", request_key.pub());
  const PeerKey p256_enrol = PeerKey::P256();
  AddSigner("phone-p256", p256_enrol, "user");
  struct Case {
    const char* id;
    const PeerKey* key;
    int status;
  };
  const Case cases[] = {
      {"phone-rk", &request_key, 200}, {"phone-rk", &enrol, 200},      {"phone-rk", &stranger, 401},
      {"phone-p256", &p256_enrol, 200}, {"phone-p256", &stranger, 401},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("GET", "/v1/signers/me");
    SignRequest(req, c.id, *c.key, Now(), NextNonce());
    EXPECT_EQ(Check(req).status, c.status) << c.id;
  }
}

TEST_F(SigCheckTest, MarksAndUnsignedRequests) {
  const PeerKey k = PeerKey::Ed25519(10);
  // Neither the signer nor the device is approved: the demand for a signature depends on the id
  // being known, not on approval.
  AddSigner("phone-2", k, "user", /*approved=*/false);
  AddDevice("dev-3", k, /*approved=*/false);
  struct Case {
    const char* path;
    const char* id;
    const char* sig;
    int status;
    const char* mark;
  };
  // A known signer must sign, a known device without a signature is let on with a mark, and an id
  // found nowhere is marked as unverifiable. Under /v2 nothing is demanded, and a signature
  // without a key id is ignored. Status 200 means just that this step passed the request on, since
  // no guard sits behind handler_.
  const Case cases[] = {
      {"/v1/servers", "nobody", "junk", 200, "unverifiable"},
      {"/v1/servers", "dev-3", "", 200, "unsigned_device"},
      {"/v1/servers", "phone-2", "", 401, "unsigned"},
      {"/v1/web/session", "phone-2", "", 401, "unsigned"},
      {"/v2/other", "phone-2", "", 200, ""},
      {"/v1/servers", "", "junk", 200, ""},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("GET", c.path);
    // An empty string in the table means that the header is left out, not sent empty.
    if (*c.id != '\0') req.headers.Set("X-Device-Key-ID", c.id);
    if (*c.sig != '\0') req.headers.Set("X-Sig", c.sig);
    Response r = Check(req);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.id;
    EXPECT_EQ(req.sig_mark->v, c.mark) << c.path << " " << c.id;
    // Made a string_view so that the text is compared and not the pointer.
    if (std::string_view(c.mark) == "unsigned") {
      EXPECT_EQ(r.body,
                "{\"code\":\"unauthorized\",\"error\":\"request signature required \xe2\x80\x94 update the app\"}\n");
    }
  }
}

TEST_F(SigCheckTest, NonceIsHeldForElevenMinutes) {
  const PeerKey k = PeerKey::Ed25519(11);
  AddDevice("dev-4", k);
  // Signs anew on each call but always with the same nonce, so a later 401 comes from the nonce as
  // long as the time is within the skew.
  auto send = [&](int64_t ts) {
    Request req = MakeRequest("POST", "/v1/heartbeat");
    SignRequest(req, "dev-4", k, ts, "n-1");
    return Check(req).status;
  };
  // First accepted at the far edge of the skew, then replayed while its time
  // is still acceptable: the whole way it stays refused.
  const int64_t ts = Now() + 300;
  EXPECT_EQ(send(ts), 200);
  clock_.Advance(Duration::Seconds(599));
  // The signed time is 299 seconds old by now and would pass, so the nonce is what refuses it.
  EXPECT_EQ(send(ts), 401);
  clock_.Advance(Duration::Seconds(1));
  EXPECT_EQ(send(ts), 401);  // 600 s on: the time is at the edge, the nonce still held
  clock_.Advance(Duration::Seconds(61));
  // A time signed 300 seconds ahead stays acceptable for 600 seconds, and the hold of 660 outlasts
  // that. The two refused replays did not extend it, or the nonce would still be taken. The time
  // is a new one because the old one is 361 seconds past.
  EXPECT_EQ(send(Now()), 200);  // 661 s on the nonce is free again
}

TEST_F(SigCheckTest, ConcurrentCopiesPassOnce) {
  const PeerKey k = PeerKey::Ed25519(12);
  AddDevice("dev-5", k);
  Request proto = MakeRequest("POST", "/v1/cert/request", "{\"a\":1}");
  SignRequest(proto, "dev-5", k, Now(), "same");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // The threads send copies of one signed request, so nonce, time and signature are the same
      // in all sixteen.
      Request req = proto;
      // A copied request would share the mark with the others through its pointer, and the threads
      // would write to the same one.
      req.sig_mark = std::make_shared<SigMark>();
      // ok is atomic because the threads share it. reached_ and body_seen_ are not, which holds as
      // long as one copy gets through.
      if (handler_(req).status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
}

TEST_F(SigCheckTest, WithoutASessionStoreEverySignedRequestIsAReplay) {
  adapter::repo::SignerRegistry no_signers(clock_);
  port::NoNonceGuard no_guard;
  port::NoClientPolicyConsole no_policy;
  api::common::ClientRegistry tally;
  // A chain of its own with the guard that stands for no session store. It shares devices_ with
  // the fixture, so the key is found and the signature verifies, and the 401 below can come from
  // the guard.
  api::outer::Chain bare({}, {.signers = no_signers,
                              .devices = devices_,
                              .nonces = no_guard,
                              .client_policy = no_policy,
                              .clients = tally,
                              .clock = clock_});
  const PeerKey k = PeerKey::Ed25519(13);
  AddDevice("dev-6", k);
  Handler h = bare.WithRequestSig([](Request&) { return Response(); });
  Request req = MakeRequest("POST", "/v1/heartbeat");
  SignRequest(req, "dev-6", k, Now(), NextNonce());
  EXPECT_EQ(h(req).status, 401);
}

// A guard whose store is down: never a pass.
class BrokenGuard final : public NonceGuard {
 public:
  Result<bool> Use(std::string_view, std::string_view, int64_t, Duration) override {
    // An error and not false: false would mean a replay and give 401, whereas a check that could
    // not be made gives 503.
    return Error("replay check: connection refused");
  }
};

TEST_F(SigCheckTest, ReplayStoreFailureIs503) {
  BrokenGuard broken;
  nonces_ = &broken;
  Build();
  // handler_ still wraps the chain of the earlier API, so SetUp runs again to take it from one
  // that has the broken guard.
  SetUp();
  const PeerKey k = PeerKey::Ed25519(14);
  AddDevice("dev-7", k);
  Request req = MakeRequest("POST", "/v1/heartbeat");
  SignRequest(req, "dev-7", k, Now(), NextNonce());
  Response r = Check(req);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"replay check unavailable\"}\n");
  EXPECT_EQ(reached_, 0);
}

TEST_F(FamiliesTest, DanglingServerIsLoggedOncePerIdAcrossThreads) {
  StaticRules rules;
  // Three rules for two servers, neither of which is in the registry. The repeated id checks that
  // the warning goes by server and not by rule.
  for (const char* server : {"dangling-a", "dangling-b", "dangling-a"}) {
    auto r = std::make_shared<core::access::ConditionAccessRule>();
    r->ID = std::string("rule-") + server;
    r->DeviceIDs = {"*"};
    r->ServerID = server;
    r->Principal = "root";
    rules.list.push_back(r);
  }
  Deps d;
  d.servers = &servers_;
  d.rules = &rules;
  d.logger = logging::New("debug", "json", sink_);
  kovrin::testing::Families api(Config{}, d);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(api.operators().ServersForDevice("dev-" + std::to_string(i)).empty()); });
  }
  for (auto& t : threads) t.join();
  auto logs = sink_->Records("dangling_rule_skipped");
  // Sixteen threads with three rules each could log 48 times; one record for each of the two ids
  // is right.
  ASSERT_EQ(logs.size(), 2u);
  std::set<std::string> ids;
  for (auto& l : logs) {
    ids.insert(l["server_id"].get<std::string>());
    EXPECT_EQ(l["component"], "rules");
    EXPECT_EQ(l["level"], "WARN");
    EXPECT_EQ(l["note"], "rule references a server not in the registry");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"dangling-a", "dangling-b"}));
  // Another API of the same process remembers them too.
  kovrin::testing::Families other(Config{}, d);
  other.operators().ServersForDevice("dev-x");
  // What has been logged is remembered for the whole process, so another test that used these two
  // ids first would leave this one without records.
  EXPECT_EQ(sink_->Records("dangling_rule_skipped").size(), 2u);
}

TEST_F(FamiliesTest, GroupsForDeviceFollowRegistryOrder) {
  StaticRules rules;
  for (const char* g : {"gb", "ga", "gc"}) {
    core::server::ServerGroup group;
    group.ID = g;
    group.Name = g;
    group.CreatedAt = clock_.Now();
    servers_.AddGroup(group);
    // Gives every group a creation time of its own, so that the order gb, ga, gc is settled.
    clock_.Advance(Duration::Seconds(1));
  }
  int n = 0;
  // The rules come in the order ga, gb, the reverse of the registry, so the result cannot follow
  // the rules by accident. It is not sorted by name either.
  for (auto [id, group] : {std::pair{"s1", "ga"}, std::pair{"s2", "gb"}, std::pair{"s3", "gc"}}) {
    core::server::Server s;
    s.ID = id;
    s.Hostname = std::string(id) + ".example.com";
    s.GroupID = group;
    ASSERT_TRUE(servers_.AddServer(s).ok());
    // The third server is added before the loop ends, so gc has a member but no rule leads to it,
    // and it must not appear in the result.
    if (++n == 3) break;  // s3 is in no rule
    auto r = std::make_shared<core::access::ConditionAccessRule>();
    r->ID = std::string("r-") + id;
    r->DeviceIDs = {"dev-g"};
    r->ServerID = id;
    r->Principal = "deploy";
    rules.list.push_back(r);
  }
  Deps d;
  d.servers = &servers_;
  d.rules = &rules;
  kovrin::testing::Families api(Config{}, d);
  auto groups = api.operators().GroupsForDevice("dev-g");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].ID, "gb");
  EXPECT_EQ(groups[1].ID, "ga");
  EXPECT_TRUE(api.operators().GroupsForDevice("dev-other").empty());
}

struct Sample {
  int64_t count = 0;
  int small = 0;
  // Optional, so that a member which was not sent can be told from one sent as false.
  std::optional<bool> flag;
  std::string name;
  std::vector<std::string> tags;
};
// Strict and lenient decoding both read Sample through this one list of fields, so the difference
// between them lies in the reader.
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
  // A number with a fraction or an exponent is refused for an integer even when its value is
  // whole, as in 5.0 and 1e3. The long numbers are the largest 64-bit value, one above it and one
  // below the smallest; 2147483648 is one too many for the 32-bit field. Anything after the object
  // is an error too.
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
  // Names match without regard to case, so "Name" and "name" fill the same field and the later one
  // wins.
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

TEST(BodyDecoder, LenientReadsEveryMemberItCan) {
  Request req = MakeRequest("POST", "/v1/x", R"({"count": 1.5, "name": "kept", "tags": [1, 2], "flag": true})");
  Sample s;
  // Set beforehand to show that a member that does not fit leaves the field alone and does not
  // reset it to zero.
  s.count = 7;
  EXPECT_TRUE(DecodeBodyLenient(req, s).ok());
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.name, "kept");
  // The array as a whole is passed over when its elements have the wrong type.
  EXPECT_TRUE(s.tags.empty());
  EXPECT_EQ(s.flag, std::optional<bool>(true));
  Request bad = MakeRequest("POST", "/v1/x", "not json");
  Sample t;
  // Lenient goes as far as single members; a body that is not JSON fails here as well.
  EXPECT_FALSE(DecodeBodyLenient(bad, t).ok());
  EXPECT_EQ(t.name, "");
}

}  // namespace
}  // namespace kovrin::api::testing_families
