// The client header grammar, the tally, the admin listing and the
// minimum-version gate, in process.
#include <gmock/gmock.h>

#include <map>
#include <thread>

#include "api/common/family_fixture.h"
#include "support/null_record_store.h"

namespace kovrin::api::testing_families {
namespace {

using api::common::ClientHeader;
using api::common::ClientListing;
using api::common::ClientRegistry;
using api::common::kMaxClientSightings;
using api::common::ParseClientHeader;

// Checks how a client's name and version go from the request header into a tally, past a
// minimum-version gate and on to a device's record. The parser and the registry are tested alone,
// with literal values. The gate cases send requests through the fixture against FakePolicies and a
// clock the test sets, so a status of 400 there means that the gate let the request on and the
// handler refused its empty body. The sighting cases call the hooks directly and read back log
// records or field writes. A change to cfg_ or nonces_ needs Build() before it counts, while a
// changed policy works at once.
TEST(ClientHeader, Grammar) {
  struct Case {
    std::string value;
    std::string name;
    std::string version;
  };
  // 39 letters and the two bytes of the accent make 41, so the cut at 40 leaves a lone lead byte.
  // Cleaning drops it, and 39 letters remain.
  const std::string long_name = std::string(39, 'a') + "\xc3\xa9" + "zzz";  // é cut after its first byte
  // The first slash splits name from version, and later slashes are dropped like blanks and
  // brackets: "a/b/c" gives "a" and "bc". The version has its own cut at 40 bytes: in the last row
  // 35 dots, the blank and "1234" fit, and without the blank 39 bytes are left.
  const Case cases[] = {
      {"ZOR-Client/2.4.1 (macOS 14)", "ZOR-Client", "2.4.1macOS14"},
      {"  zor-cli/1.0  ", "zor-cli", "1.0"},
      {"zor-cli", "zor-cli", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"/1.0", "", "1.0"},
      {"a/b/c", "a", "bc"},
      {"n\xc3\xa4me/1_2+3", "nme", "1_2+3"},
      {long_name + "/1", std::string(39, 'a'), "1"},
      // Cut to 40 bytes first, then cleaned: the blanks count against the limit.
      {"x" + std::string(39, ' ') + "tail/1", "x", "1"},
      {"x/" + std::string(35, '.') + " " + "123456789", "x", std::string(35, '.') + "1234"},
  };
  for (const auto& c : cases) {
    ClientHeader h = ParseClientHeader(c.value);
    EXPECT_EQ(h.name, c.name) << c.value;
    EXPECT_EQ(h.version, c.version) << c.value;
  }
}

// Record returns true just when it puts a new name and version on the list. A pair that is already
// listed, one that finds the list full and an empty name all give false, so the listing has to
// tell them apart.
TEST(ClientRegistryTest, KeepsTwoHundredAndCountsTheRest) {
  ClientRegistry reg;
  const Time t0 = Time::FromUnix(1767225600);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(reg.Record("c" + std::to_string(i), "1", t0));
  EXPECT_FALSE(reg.Record("c200", "1", t0));
  EXPECT_FALSE(reg.Record("c201", "1", t0));
  // This sighting also moves the last-seen time of c5 five seconds past the others, which is what
  // puts it first in the listing below.
  EXPECT_FALSE(reg.Record("c5", "1", t0.Add(Duration::Seconds(5))));  // listed ones still count
  // An empty name is ignored altogether: the two dropped ones below are c200 and c201.
  EXPECT_FALSE(reg.Record("", "1", t0));
  ClientListing l = reg.List();
  ASSERT_EQ(l.clients.size(), 200u);
  EXPECT_EQ(l.dropped, 2u);
  EXPECT_EQ(l.clients[0].Name, "c5");
  EXPECT_EQ(l.clients[0].Requests, 2u);
  // The later sighting leaves FirstSeen as it was.
  EXPECT_TRUE(l.clients[0].FirstSeen.Equal(t0));
  // Equal times: name and version one after the other, in byte order.
  // ("c01" < "c1001" < "c101" < "c11").
  EXPECT_EQ(l.clients[1].Name, "c0");
  // The version "1" takes part in the order: "c100" joins to "c1001" and "c10" to "c101", so the
  // longer name comes first. "c101" follows as "c1011".
  EXPECT_EQ(l.clients[2].Name, "c100");
  EXPECT_EQ(l.clients[3].Name, "c10");
  EXPECT_EQ(l.clients[4].Name, "c101");
}

// Ordering by name first would put both "a" rows ahead of "ab". Joined, the rows are "ab2", "ab1"
// and "ac", so "ab" lands between them.
TEST(ClientRegistryTest, TieOrderJoinsNameAndVersion) {
  ClientRegistry reg;
  const Time t = Time::FromUnix(1767225600);
  reg.Record("ab", "2", t);
  reg.Record("a", "b1", t);
  reg.Record("a", "c", t);
  ClientListing l = reg.List();
  ASSERT_EQ(l.clients.size(), 3u);
  // "ab1" < "ab2" < "ac"
  EXPECT_EQ(l.clients[0].Name + "/" + l.clients[0].Version, "a/b1");
  EXPECT_EQ(l.clients[1].Name + "/" + l.clients[1].Version, "ab/2");
  EXPECT_EQ(l.clients[2].Name + "/" + l.clients[2].Version, "a/c");
}

// Every thread records c0 to c199 before it gets to c200, so the list is full by then. Of its 500
// calls the 100 for c200 to c299 are dropped, which makes 800 dropped and 3200 listed over eight
// threads. The sum is the check that no update was lost.
TEST(ClientRegistryTest, ConcurrentRecordsCountEveryRequest) {
  ClientRegistry reg;
  const Time t = Time::FromUnix(1767225600);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. The references stay
    // valid because the threads are joined before the locals go.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 500; ++j) {
        reg.Record("c" + std::to_string(j % 300), "1", t.Add(Duration::Seconds(i)));
        // Listing in the middle of the writes makes readers and writers meet.
        if (j % 50 == 0) (void)reg.List();
      }
    });
  }
  for (auto& th : threads) th.join();
  ClientListing l = reg.List();
  uint64_t total = l.dropped;
  for (const auto& s : l.clients) total += s.Requests;
  EXPECT_EQ(l.clients.size(), 200u);
  EXPECT_EQ(total, 8u * 500u);
}

// Policies by component, with the overview the console shows.
class FakePolicies final : public port::ClientPolicyConsole {
 public:
  std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view component) override {
    auto it = policies.find(std::string(component));
    if (it == policies.end()) return std::nullopt;
    return it->second;
  }
  // A second policy for the same component replaces the first, which the test with the unparsable
  // minimum relies on.
  Status SetClientPolicy(const core::device::ClientPolicy& p) override {
    policies[p.Component] = p;
    return Ok();
  }
  Status ClearClientPolicy(std::string_view component) override {
    policies.erase(std::string(component));
    return Ok();
  }
  core::device::ClientPolicyOverview ClientPolicyOverview(Time) override {
    core::device::ClientPolicyOverview o;
    // A fixed number that the admin test looks for, to see that the answer came from this console.
    o.Machines = 3;
    return o;
  }
  std::map<std::string, core::device::ClientPolicy> policies;
};

class ClientGateTest : public FamiliesTest {
 protected:
  void SetUp() override {
    // Set before the base set-up, so that the API is built with this console from the start.
    client_policy_ = &policies_;
    FamiliesTest::SetUp();
  }
  void SetPolicy(std::string component, std::string min, Time deadline) {
    core::device::ClientPolicy p;
    p.Component = std::move(component);
    p.MinVersion = std::move(min);
    p.Deadline = deadline;
    // A failed assertion here leaves this helper alone; the calling test is marked as failed but
    // runs on.
    ASSERT_TRUE(policies_.SetClientPolicy(p).ok());
  }
  FakePolicies policies_;
};

// The notice depends on the version alone, the refusal also on the deadline, the method and the
// path. That is why a client below its minimum still gets the notice on the health route, and even
// on a 405.
TEST_F(ClientGateTest, GateTable) {
  const Time deadline = clock_.Now().Add(Duration::Hours(1));
  SetPolicy("zor-client", "1.3", deadline);
  SetPolicy("zor-cli", "2.4.1", deadline);
  const std::string notice_client = "min=1.3; deadline=" + deadline.UTC().RFC3339();
  const std::string notice_cli = "min=2.4.1; deadline=" + deadline.UTC().RFC3339();
  struct Case {
    const char* name;
    // False puts the clock one second before the deadline, true exactly on it.
    bool after_deadline;
    const char* method;
    const char* path;
    // Without a value no header is sent at all, which the gate judges as zor-cli with no version.
    std::optional<std::string> header;
    int status;
    // Empty when the response must carry no notice.
    std::string notice;
    const char* component;  // of a 426
  };
  // Versions compare by number: 1.3.0 meets 1.3, and 2.4.1-beta counts as 2.4.1. On a gated route
  // a foreign name is held to the minimum of zor-cli, so 9.9 passes and 0.1 is refused. Off those
  // routes it gets no notice.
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
    // The deadline itself is already too late: at that very second the gate answers 426.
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
      // One side is made a std::string so that the text is compared and not two pointers.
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
  // Only Use is overridden, so what the base class says about blocking stands, and the table below
  // expects kMay wherever this guard would be asked.
  Result<bool> Use(std::string_view, std::string_view, int64_t, Duration) override { return true; }
};

// What the server asks before the chain runs: the outer middlewares' say,
// then the route's. Only requests that touch memory alone never block.
TEST_F(ClientGateTest, TheChainAndTheRoutesTellWhatMayBlock) {
  RemoteGuard remote;
  struct Case {
    const char* name;
    bool remote_nonces;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    Blocking want;
  };
  // The signature need not verify, because nothing is served here. A key id and a signature
  // together are what brings the nonce store into play; the key id alone does not.
  const std::vector<std::pair<std::string, std::string>> signed_headers = {{"X-Device-Key-ID", "dev1"},
                                                                           {"X-Sig", "c2ln"}};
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
    // A null pointer leaves the fixture with its guard in memory. Build() has to follow, since the
    // chain is put together with the guard it is given.
    nonces_ = c.remote_nonces ? &remote : nullptr;
    Build();
    Request req = MakeRequest(c.method, c.path);
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    // One kMay is enough. The router is asked only when the outer chain would not block, so a
    // known client's request for an unknown path still gives kMay through the policy lookup.
    const Blocking got = api_->outer().OuterBlocking(req) == Blocking::kMay ? Blocking::kMay : router_->Blocks(req);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The routes that may run on the I/O thread are few, and each is there on
// purpose: a new one must be added here too.
TEST(RouteTable, OnlyHandlersThatReadMemoryNeverBlock) {
  std::vector<std::string> never;
  for (const Route& r : api::common::RouteTable()) {
    if ((r.guards & kNeverBlocks) != 0) never.emplace_back(r.pattern);
  }
  // ElementsAre compares order as well as content, so the names stand here in the order of the
  // table.
  EXPECT_THAT(never, ::testing::ElementsAre("GET /v1/changes", "GET /v1/open/{event}", "GET /v1/open/{event}/{id}"));
}

TEST_F(ClientGateTest, UnparsableMinimumRefusesNobodyAndDownloadURLIsASetting) {
  cfg_.DownloadURL = "https://example.org/get/";
  Build();
  // The deadline passed an hour ago, so the only thing that keeps this request from a 426 is that
  // "x.y" cannot be read as a version.
  SetPolicy("zor-cli", "x.y", clock_.Now().Add(Duration::Hours(-1)));
  Request req = MakeRequest("POST", "/v1/cert/request");
  EXPECT_EQ(Serve(req).status, 400);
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
  // Goes into the tally without a request, and must come out of the same listing as the clients
  // seen by header.
  api_->outer().NoteClientName("ca-service", "1.0.0");
  Request tallied = MakeRequest("GET", "/v1/health");
  tallied.headers.Set("X-ZOR-Client", "ZOR-Client/2.0 beta");
  Serve(tallied);
  Serve(tallied);

  // This request and the signed ones after it carry no client header, so they add nothing to the
  // tally and the count stays at two.
  Request anon = MakeRequest("GET", "/v1/admin/clients");
  EXPECT_EQ(Serve(anon).status, 401);
  Request as_user = MakeRequest("GET", "/v1/admin/clients");
  SignRequest(as_user, "user-1", user, Now(), NextNonce());
  Response u = Serve(as_user);
  EXPECT_EQ(u.status, 403);
  EXPECT_EQ(Body(u)["error"], "admin role required");

  Request as_admin = MakeRequest("GET", "/v1/admin/clients");
  SignRequest(as_admin, "admin-1", admin, Now(), NextNonce());
  Response r = Serve(as_admin);
  ASSERT_EQ(r.status, 200);
  json::Value b = Body(r);
  EXPECT_EQ(b["count"], 2);
  EXPECT_EQ(b["dropped"], 0);
  EXPECT_TRUE(b["note"].is_string());
  std::map<std::string, int> requests;
  for (const auto& c : b["clients"]) requests[c["name"].get<std::string>() + "/" + c["version"].get<std::string>()] =
      c["requests"].get<int>();
  // The blank in "2.0 beta" is gone, as in the header grammar, and both health requests fall on
  // one row.
  EXPECT_EQ(requests, (std::map<std::string, int>{{"ZOR-Client/2.0beta", 2}, {"ca-service/1.0.0", 1}}));
  auto first = sink_->Records("client_first_sighting");
  // Three sightings but two records: the log gets one for a new pair, not one for every request.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["component"], "client");
  EXPECT_EQ(first[0]["name"], "ca-service");

  Request overview = MakeRequest("GET", "/v1/client-policy");
  SignRequest(overview, "admin-1", admin, Now(), NextNonce());
  Response o = Serve(overview);
  ASSERT_EQ(o.status, 200);
  EXPECT_EQ(Body(o)["machines"], 3);
}

TEST_F(FamiliesTest, PolicyOverviewWhenSwitchedOff) {
  const PeerKey admin = PeerKey::Ed25519(22);
  AddSigner("admin-2", admin, "super_admin");
  Request req = MakeRequest("GET", "/v1/client-policy");
  SignRequest(req, "admin-2", admin, Now(), NextNonce());
  Response r = Serve(req);
  ASSERT_EQ(r.status, 200);
  // The whole text is compared, so the order of the keys and the newline at the end count too.
  EXPECT_EQ(r.body, "{\"components\":[],\"enabled\":false,\"machines\":0}\n");
  // With no console the gate passes everybody.
  Request old = MakeRequest("POST", "/v1/cert/request");
  old.headers.Set("X-ZOR-Client", "ZOR-Client/0.0.1");
  EXPECT_EQ(Serve(old).status, 400);
}

TEST_F(FamiliesTest, EmptyVersionIsLoggedAsUnknown) {
  api_->outer().NoteClientName("tool", "");
  api_->outer().NoteClientName("", "1.0");
  auto first = sink_->Records("client_first_sighting");
  // The call with an empty name leaves no record, so the one found belongs to "tool".
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["version"], "unknown");
}


// Records the field writes; every write fails, which the sighting ignores.
class FieldRecorder final : public kovrin::testing::NullRecordStore {
 public:
  Status UpdateDeviceField(std::string_view id, std::string_view column, const port::FieldValue& v) override {
    // std::get throws for a value that is not a string, so a column written with another type
    // fails the test. The time arrives as text as well.
    writes.push_back(std::string(id) + " " + std::string(column) + "=" + std::get<std::string>(v));
    return Error("database is locked");
  }
  std::vector<std::string> writes;
};

class DeviceSightingTest : public FamiliesTest {
 protected:
  void extra_deps(Deps& d) override { d.records = &records_; }
  FieldRecorder records_;
};

TEST_F(DeviceSightingTest, StoresWhatChangedAndAlwaysTheTime) {
  AddDevice("dev-s", PeerKey::Ed25519(30));
  // Moves the clock away from the moment the device was added, so that LastSeen has something to
  // change to.
  clock_.Advance(Duration::Seconds(42));
  const std::string when = clock_.Now().RFC3339();
  Request req = MakeRequest("POST", "/v1/cert/request");
  req.headers.Set("X-ZOR-Client", "ZOR-Client/2.0 (linux)");
  api_->client().NoteDeviceClient(req, "dev-s");
  EXPECT_EQ(records_.writes, (std::vector<std::string>{"dev-s client_version=2.0linux", "dev-s client_name=ZOR-Client",
                                                       "dev-s last_seen=" + when}));
  // The registry in memory has the new values although every write to the store failed.
  auto d = devices_.Get("dev-s");
  EXPECT_EQ(d->ClientName, "ZOR-Client");
  EXPECT_EQ(d->ClientVersion, "2.0linux");
  EXPECT_TRUE(d->LastSeen.Equal(clock_.Now()));

  // The same client again: only the time. No header: "unreported".
  records_.writes.clear();
  // The comparison has to rest on the registry in memory: the store refused the first writes, and
  // still name and version are not written again.
  api_->client().NoteDeviceClient(req, "dev-s");
  EXPECT_EQ(records_.writes, (std::vector<std::string>{"dev-s last_seen=" + when}));
  records_.writes.clear();
  Request bare = MakeRequest("POST", "/v1/cert/request");
  api_->client().NoteDeviceClient(bare, "dev-s");
  // The missing header counts as a change: the stored name is emptied and not kept from the last
  // request.
  EXPECT_EQ(records_.writes, (std::vector<std::string>{"dev-s client_version=unreported", "dev-s client_name=",
                                                       "dev-s last_seen=" + when}));
}

}  // namespace
}  // namespace kovrin::api::testing_families
