// The client tally and the minimum-version gate of the outer chain, in
// process: who is refused, what may block, and the admin listing of what was
// seen.
#include <gmock/gmock.h>

#include <map>
#include <thread>

#include "api/common/family_fixture.h"

namespace kovrin::api::testing_families {
namespace {

// Policies by component, with the overview the console shows.
class FakePolicies final : public port::ClientPolicyConsole {
 public:
  // An unknown component gives nullopt, which stands for having no policy. The view is copied into
  // a string because the map is keyed by std::string.
  std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view component) override {
    auto it = policies.find(std::string(component));
    if (it == policies.end()) return std::nullopt;
    return it->second;
  }
  // Setting a component again replaces its policy. The unparsable-minimum test uses this to swap
  // "x.y" for "3".
  Status SetClientPolicy(const core::device::ClientPolicy& p) override {
    policies[p.Component] = p;
    return Ok();
  }
  Status ClearClientPolicy(std::string_view component) override {
    policies.erase(std::string(component));
    return Ok();
  }
  // Ignores both the stored policies and the time. The fixed count of 3 lets the admin test
  // recognise that the route's answer came from here.
  core::device::ClientPolicyOverview ClientPolicyOverview(Time) override {
    core::device::ClientPolicyOverview o;
    o.Machines = 3;
    return o;
  }
  std::map<std::string, core::device::ClientPolicy> policies;
};

class ClientGateTest : public FamiliesTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp so that the API is put together with this console and later
    // SetPolicy calls reach the gate.
    client_policy_ = &policies_;
    FamiliesTest::SetUp();
  }
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on with its next
  // line.
  void SetPolicy(std::string component, std::string min, Time deadline) {
    core::device::ClientPolicy p;
    p.Component = std::move(component);
    p.MinVersion = std::move(min);
    p.Deadline = deadline;
    ASSERT_TRUE(policies_.SetClientPolicy(p).ok());
  }
  FakePolicies policies_;
};

TEST_F(ClientGateTest, GateTable) {
  const Time deadline = clock_.Now().Add(Duration::Hours(1));
  SetPolicy("zor-client", "1.3", deadline);
  SetPolicy("zor-cli", "2.4.1", deadline);
  // The expected X-ZOR-Update text: the minimum as written in the policy and the deadline in UTC.
  // Which of the two notices a row expects shows which component the request was judged as.
  const std::string notice_client = "min=1.3; deadline=" + deadline.UTC().RFC3339();
  const std::string notice_cli = "min=2.4.1; deadline=" + deadline.UTC().RFC3339();
  struct Case {
    const char* name;
    bool after_deadline;
    const char* method;
    const char* path;
    // nullopt sends no client header at all, which is not the same as sending an unknown name.
    std::optional<std::string> header;
    int status;
    std::string notice;
    const char* component;  // of a 426
  };
  // A 400 means the gate let the request through and the handler refused its empty body; 426 is
  // the gate's own refusal. Version 1.3.0 meets a minimum of 1.3, and 2.4.1-beta counts as 2.4.1.
  // On a gated route a missing or foreign name is judged as zor-cli, so other-tool 9.9 passes
  // 2.4.1 and 0.1 does not. On the health route the foreign name gets no notice. Method and path
  // gate together, so the GET ends in 405.
  const Case cases[] = {
      {"before deadline served with notice", false, "POST", "/v1/cert/request", "ZOR-Client/1.2.0", 400,
       notice_client, ""},
      {"after deadline refused", true, "POST", "/v1/cert/request", "ZOR-Client/1.2.0", 426, notice_client,
       "zor-client"},
      {"enrol refused too", true, "POST", "/v1/devices/enroll", "ZOR-Client/1.2.0 (mac)", 426, notice_client,
       "zor-client"},
      {"other route served with notice", true, "GET", "/v1/health", "ZOR-Client/1.2.0", 200, notice_client, ""},
      {"at the minimum", true, "POST", "/v1/cert/request", "ZOR-Client/1.3.0", 400, "", ""},
      {"no header judged as cli", true, "POST", "/v1/cert/request", std::nullopt, 426, notice_cli, "zor-cli"},
      {"suffix compared without it", true, "POST", "/v1/cert/request", "zor-cli/2.4.1-beta", 400, "", ""},
      {"foreign name off gated routes", true, "GET", "/v1/health", "other-tool/0.1", 200, "", ""},
      {"foreign name on a gated route is cli", true, "POST", "/v1/cert/request", "other-tool/9.9", 400, "", ""},
      {"foreign old name on a gated route", true, "POST", "/v1/cert/request", "other-tool/0.1", 426, notice_cli,
       "zor-cli"},
      {"GET of a gated path is not gated", true, "GET", "/v1/cert/request", "ZOR-Client/1.0", 405, notice_client,
       ""},
  };
  for (const auto& c : cases) {
    // The late rows run at the deadline itself, not after it, so refusal starts at that very
    // second. One second earlier the same client is still served.
    clock_.Set(c.after_deadline ? deadline : deadline.Add(Duration::Seconds(-1)));
    Request req = MakeRequest(c.method, c.path);
    if (c.header) req.headers.Set("X-ZOR-Client", *c.header);
    Response r = Serve(req);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers.Get("X-ZOR-Update"), c.notice) << c.name;
    if (c.status == 426) {
      json::Value b = Body(r);
      EXPECT_EQ(b["code"], "client_update_required") << c.name;
      EXPECT_EQ(b["component"], c.component) << c.name;
      // Wrapping the name in std::string makes this compare text rather than pointers. The minimum
      // comes back as the policy spelled it, without padding to three parts.
      EXPECT_EQ(b["min_version"], c.component == std::string("zor-cli") ? "2.4.1" : "1.3");
      EXPECT_EQ(b["deadline"], deadline.UTC().RFC3339());
      EXPECT_EQ(b["error"],
                "this version of ZOR is too old for this gateway. Install the latest version: "
                "https://downloads.harbrane.com/downloads/");
    }
  }
}

// A replay guard whose every use is a round trip to another server.
class RemoteGuard final : public NonceGuard {
 public:
  // The blocking test serves no request, so this result is not used there. What matters is that
  // only Use is overridden and the rest of the behaviour comes from NonceGuard.
  Result<bool> Use(std::string_view, std::string_view, int64_t, Duration) override { return true; }
};

// What the server asks before the chain runs: the outer middlewares' say,
// then the route's. Only requests that touch memory alone never block.
TEST_F(ClientGateTest, TheChainAndTheRoutesTellWhatMayBlock) {
  // Lives as long as the test body. The last row uses no remote guard, so the final Build leaves
  // nonces_ null before this object goes away.
  RemoteGuard remote;
  struct Case {
    const char* name;
    bool remote_nonces;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    Blocking want;
  };
  // These need not verify, since the test only asks about blocking and the check itself does not
  // run.
  const std::vector<std::pair<std::string, std::string>> signed_headers = {{"X-Device-Key-ID", "dev1"},
                                                                           {"X-Sig", "c2ln"}};
  // Read the rows in pairs that differ in one thing. A signed poll may block only when the nonces
  // are remote, and without X-Sig the remote guard does not matter. A known client name means a
  // policy lookup, so it turns the same poll, and even a path with no route, from kNever into
  // kMay. A foreign name does not.
  const Case cases[] = {
      {"a poll", false, "GET", "/v1/changes", {}, Blocking::kNever},
      {"a signed poll, nonces in memory", false, "GET", "/v1/changes", signed_headers, Blocking::kNever},
      {"a signed poll, nonces elsewhere", true, "GET", "/v1/changes", signed_headers, Blocking::kMay},
      {"an unsigned poll, nonces elsewhere", true, "GET", "/v1/changes", {{"X-Device-Key-ID", "dev1"}},
       Blocking::kNever},
      {"a known client's poll: the policy is looked up", false, "GET", "/v1/changes",
       {{"X-ZOR-Client", "ZOR-Client/1.2.0"}}, Blocking::kMay},
      {"a foreign client's poll", false, "GET", "/v1/changes", {{"X-ZOR-Client", "other-tool/0.1"}},
       Blocking::kNever},
      {"a gated route", false, "POST", "/v1/cert/request", {}, Blocking::kMay},
      {"the health answer reads the database", false, "GET", "/v1/health", {}, Blocking::kMay},
      {"a poll of a request", false, "GET", "/v1/cert/poll/r1", {}, Blocking::kMay},
      {"an open page", false, "GET", "/v1/open/approval/r1", {}, Blocking::kNever},
      {"nothing here", false, "GET", "/v1/nowhere", {}, Blocking::kNever},
      {"nothing here, for a known client", false, "GET", "/v1/nowhere", {{"X-ZOR-Client", "zor-cli/2.0"}},
       Blocking::kMay},
  };
  for (const auto& c : cases) {
    // A null pointer leaves the fixture on its in-memory guard. Build follows because the choice
    // must be in place when the chain is put together.
    nonces_ = c.remote_nonces ? &remote : nullptr;
    Build();
    Request req = MakeRequest(c.method, c.path);
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    // Either side can say kMay, and the router is asked only when the outer chain says kNever.
    const Blocking got = api_->outer().OuterBlocking(req) == Blocking::kMay ? Blocking::kMay : router_->Blocks(req);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ClientGateTest, UnparsableMinimumRefusesNobodyAndDownloadURLIsASetting) {
  // Changed before Build so that the new API is made with this address.
  cfg_.DownloadURL = "https://example.org/get/";
  Build();
  // The deadline is an hour past and the request without a header is judged as zor-cli, so only
  // the unreadable minimum keeps it from a 426. The 400 comes from the handler.
  SetPolicy("zor-cli", "x.y", clock_.Now().Add(Duration::Hours(-1)));
  Request req = MakeRequest("POST", "/v1/cert/request");
  EXPECT_EQ(Serve(req).status, 400);
  // No Build follows: the gate picks up the changed policy on the next request.
  SetPolicy("zor-cli", "3", clock_.Now().Add(Duration::Hours(-1)));
  Request again = MakeRequest("POST", "/v1/cert/request");
  Response r = Serve(again);
  EXPECT_EQ(r.status, 426);
  EXPECT_EQ(Body(r)["error"],
            "this version of ZOR is too old for this gateway. Install the latest version: https://example.org/get/");
}

TEST_F(ClientGateTest, AdminListsSightingsAndTheCAHookJoinsThem) {
  const PeerKey admin = PeerKey::Ed25519(20);
  const PeerKey user = PeerKey::Ed25519(21);
  AddSigner("admin-1", admin, "admin");
  AddSigner("user-1", user, "user");
  // Enters a client in the tally without a request, by the same path a component outside the HTTP
  // chain would use. It comes first, so it is also the first sighting logged.
  api_->outer().NoteClientName("ca-service", "1.0.0");
  Request tallied = MakeRequest("GET", "/v1/health");
  // The space is dropped when the header is read, so the listing shows version 2.0beta.
  tallied.headers.Set("X-ZOR-Client", "ZOR-Client/2.0 beta");
  // Served twice to tell requests from sightings: the tally reaches 2 while the log gains one
  // record. The request is unsigned, so no nonce stands in the way of repeating it.
  Serve(tallied);
  Serve(tallied);

  // The listing requests carry no client header, so they add nothing to the tally they read.
  Request anon = MakeRequest("GET", "/v1/admin/clients");
  EXPECT_EQ(Serve(anon).status, 401);
  Request as_user = MakeRequest("GET", "/v1/admin/clients");
  SignRequest(as_user, "user-1", user, Now(), NextNonce());
  Response u = Serve(as_user);
  // A valid signature from a plain user gives 403, while the unsigned request above gives 401.
  EXPECT_EQ(u.status, 403);
  EXPECT_EQ(Body(u)["error"], "admin role required");

  Request as_admin = MakeRequest("GET", "/v1/admin/clients");
  SignRequest(as_admin, "admin-1", admin, Now(), NextNonce());
  Response r = Serve(as_admin);
  ASSERT_EQ(r.status, 200);
  json::Value b = Body(r);
  // Counts distinct name and version pairs, not requests: three sightings make two clients.
  EXPECT_EQ(b["count"], 2);
  EXPECT_EQ(b["dropped"], 0);
  EXPECT_TRUE(b["note"].is_string());
  std::map<std::string, int> requests;
  // Collected in a map so that the check does not depend on the order of the listing.
  for (const auto& c : b["clients"]) requests[c["name"].get<std::string>() + "/" + c["version"].get<std::string>()] =
      c["requests"].get<int>();
  EXPECT_EQ(requests, (std::map<std::string, int>{{"ZOR-Client/2.0beta", 2}, {"ca-service/1.0.0", 1}}));
  auto first = sink_->Records("client_first_sighting");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["component"], "client");
  EXPECT_EQ(first[0]["name"], "ca-service");

  Request overview = MakeRequest("GET", "/v1/client-policy");
  SignRequest(overview, "admin-1", admin, Now(), NextNonce());
  Response o = Serve(overview);
  ASSERT_EQ(o.status, 200);
  EXPECT_EQ(Body(o)["machines"], 3);
}

// An empty version is still tallied, but an empty name is dropped, so two calls leave one record.
TEST_F(FamiliesTest, EmptyVersionIsLoggedAsUnknown) {
  api_->outer().NoteClientName("tool", "");
  api_->outer().NoteClientName("", "1.0");
  auto first = sink_->Records("client_first_sighting");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["version"], "unknown");
}

}  // namespace
}  // namespace kovrin::api::testing_families
