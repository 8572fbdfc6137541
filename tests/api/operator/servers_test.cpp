// The server inventory in process: the refusal orders of create, update,
// delete and move, and what each change leaves in registry and ledger.
#include <string>

#include "api/common/engine_fixture.h"
#include "base/strings.h"

namespace kovrin::api::testing_families {
namespace {

// Sends signed requests through the served API and compares three things: the answer, the server
// registry and the audit ledger. Call builds and signs each request for a chosen actor, while the
// checks read servers_ and audit_ directly, so an answer that disagrees with the stored state
// shows up. The four signers share one key, so the id alone decides role and group. State builds
// up within a test: a later step relies on the server, rule or ledger entry an earlier one left,
// so the order of calls matters.
class ServersTest : public EngineAPITest {
 protected:
  void SetUp() override {
    EngineAPITest::SetUp();
    AddSigner("super-1", k_, "super_admin");
    AddSigner("admin-1", k_, "admin");
    // The last argument ties this admin to g2. It is refused on s1 and accepted on s2, while
    // admin-1, added without a group, may update s1.
    AddSigner("admin-g2", k_, "admin", true, "g2");
    AddSigner("user-1", k_, "user");
    AddGroup("g1");
    AddGroup("g2");
    // One server in each group gives the tests a host name that is already taken and a group to
    // move into.
    AddServer("s1", "one.example", "g1");
    AddServer("s2", "two.example", "g2");
  }
  // Signs with the current clock and a fresh nonce, so the same call can be sent twice in a test
  // without being refused as a replay.
  Response Call(const std::string& actor, const std::string& method, const std::string& path,
                const std::string& body = "") {
    Request req = MakeRequest(method, path, body);
    SignRequest(req, actor, k_, Now(), NextNonce());
    return Serve(req);
  }
  PeerKey k_ = PeerKey::Ed25519(31);
};

// The rows run against one fixture in order, and the servers made by the 201 rows stay for the
// rows after them.
TEST_F(ServersTest, Create) {
  struct Case {
    const char* name;
    const char* actor;
    std::string body;
    int status;
    // For a 201 this is a piece of the body to find, and an empty string matches whatever came
    // back. For a refusal it must equal the whole error.
    std::string want;  // the error, or members the new server must show
  };
  // The first row turns ports [2222,22,0,2222] into [22,2222]: the zero and the duplicate go and
  // the rest is sorted. 4294967318 is 2^32 + 22, so cutting it to 32 bits before the range check
  // would let it pass as port 22. The host that differs in case is sent for g2 although s1 is in
  // g1, so host names are unique across groups. An admin with a bad host gets 400, not 403,
  // because validation comes before the role.
  const Case cases[] = {
      {"trimmed host, ports cleaned", "super-1",
       R"j({"hostname":" web-9.example ","name":"  Web\t9 ","port":22,"ports":[2222,22,0,2222],"group_id":"g1"})j",
       201, R"j("hostname":"web-9.example","port":22,"ports":[22,2222])j"},
      {"no ports at all", "super-1", R"j({"hostname":"web-10.example","group_id":"g1"})j", 201, ""},
      {"port beyond 65535", "super-1", R"j({"hostname":"x.example","port":70000,"group_id":"g1"})j", 400,
       "port must be between 1 and 65535 (got 70000)"},
      {"a port that would wrap to 22", "super-1", R"j({"hostname":"x.example","ports":[4294967318],"group_id":"g1"})j",
       400, "port must be between 1 and 65535 (got 4294967318)"},
      {"underscore in host", "super-1", R"j({"hostname":"bad_name","group_id":"g1"})j", 400,
       "hostname \"bad_name\" must be an IP or DNS name (use the name field for a display name)"},
      {"host differing in case only", "super-1", R"j({"hostname":"ONE.example","group_id":"g2"})j", 409,
       "server with hostname ONE.example already exists (id=s1)"},
      {"admin", "admin-1", R"j({"hostname":"y.example","group_id":"g1"})j", 403,
       "insufficient role to create servers"},
      {"admin with a bad host: validation first", "admin-1", R"j({"hostname":"bad_name","group_id":"g1"})j", 400,
       "hostname \"bad_name\" must be an IP or DNS name (use the name field for a display name)"},
      {"unknown group", "super-1", R"j({"hostname":"z.example","group_id":"nope"})j", 400, "group not found"},
      {"no group", "super-1", R"j({"hostname":"z.example"})j", 400, "group_id is required"},
      {"port of the wrong type", "super-1", R"j({"hostname":"z.example","group_id":"g1","port":"22"})j", 400,
       "invalid request"},
  };
  size_t created = 0;
  for (const auto& c : cases) {
    Response r = Call(c.actor, "POST", "/v1/servers", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 201) {
      ++created;
      EXPECT_NE(r.body.find(c.want), std::string::npos) << c.name << ": " << r.body;
      // The ledger keeps the same JSON text that the client receives, less the closing newline.
      EXPECT_EQ(audit_.Entries().back().Payload + "\n", r.body) << c.name;
      EXPECT_EQ(Body(r)["created_by"], "super-1");
    } else {
      EXPECT_EQ(Body(r)["error"], c.want) << c.name;
    }
  }
  // Two rows create a server, so two entries are expected here and four servers below. A refusal
  // that wrote to either store would break these counts.
  EXPECT_EQ(audit_.Entries().size(), created);
  EXPECT_EQ(servers_.ListServers().size(), 2 + created);
  auto bare = servers_.FindServerByHostname("web-10.example");
  ASSERT_TRUE(bare);
  const std::string shown = json::Encode(*bare);
  // The closing quote is part of the search, so a "ports" member would not count as a match.
  EXPECT_EQ(shown.find("\"port\""), std::string::npos);
  // The body sent two leading spaces, a tab inside and a trailing space: the ends are trimmed and
  // the tab becomes one space.
  EXPECT_EQ(servers_.FindServerByHostname("web-9.example")->Name, "Web 9");
}

TEST_F(ServersTest, UpdateKeepsWhatTheBodyLeavesOut) {
  Response set = Call("admin-1", "PUT", "/v1/servers/s1", R"j({"principals":["deploy"],"tags":["prod"],"ip":"10.1.1.1"})j");
  ASSERT_EQ(set.status, 200) << set.body;
  // An empty list and null mean different things: [] clears the principals, while null leaves the
  // tags as if the member were absent.
  Response cleared = Call("admin-1", "PUT", "/v1/servers/s1", R"j({"principals":[],"tags":null})j");
  ASSERT_EQ(cleared.status, 200);
  auto s = servers_.GetServer("s1");
  EXPECT_TRUE(s->Principals.empty());
  EXPECT_EQ(s->Tags, std::vector<std::string>{"prod"});
  EXPECT_EQ(s->IP, "10.1.1.1");
  EXPECT_EQ(s->Hostname, "one.example");

  // An update that changes nothing is still accepted and still written to the ledger, with the
  // full server as payload.
  const size_t before = audit_.Entries().size();
  Response nothing = Call("admin-1", "PUT", "/v1/servers/s1", "{}");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(audit_.Entries().size(), before + 1);
  EXPECT_EQ(audit_.Entries().back().Payload + "\n", nothing.body);
  // The host name clashes with s1 itself when case is ignored, yet a server does not conflict with
  // its own name. The new spelling is stored as sent.
  EXPECT_EQ(Call("admin-1", "PUT", "/v1/servers/s1", R"j({"hostname":"ONE.Example"})j").status, 200);
  EXPECT_EQ(servers_.GetServer("s1")->Hostname, "ONE.Example");

  struct Case {
    const char* name;
    const char* actor;
    const char* path;
    std::string body;
    int status;
    std::string error;
  };
  // The first row sends a plain user to a missing server and gets 404, so existence is looked up
  // before the role. The group is judged after the role, and "[]" is valid JSON that is refused
  // because it is not an object.
  const Case cases[] = {
      {"missing server first", "user-1", "/v1/servers/nope", "{}", 404, "server not found"},
      {"user", "user-1", "/v1/servers/s1", "{}", 403, "admin role required"},
      {"group admin elsewhere", "admin-g2", "/v1/servers/s1", "{}", 403, "not authorized for this server's group"},
      {"host in use", "admin-1", "/v1/servers/s1", R"j({"hostname":"TWO.example"})j", 409,
       "hostname TWO.example already in use"},
      {"port out of range", "admin-1", "/v1/servers/s1", R"j({"port":70000})j", 400,
       "port must be between 1 and 65535 (got 70000)"},
      {"bad body", "admin-1", "/v1/servers/s1", "[]", 400, "invalid request"},
  };
  const size_t entries = audit_.Entries().size();
  for (const auto& c : cases) {
    Response r = Call(c.actor, "PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.name;
  }
  EXPECT_EQ(audit_.Entries().size(), entries);
  // The admin refused on s1 in the table may update s2, so it was the group that stood in the way.
  EXPECT_EQ(Call("admin-g2", "PUT", "/v1/servers/s2", R"j({"name":"Two"})j").status, 200);
}

TEST_F(ServersTest, DeleteWaitsForTheRulesThatNameTheServer) {
  AddRule("r1", "s1", "*", {"admin-1"});
  // Rule r1 already blocks the delete here, yet the admin hears about the role, so the role is
  // checked before the rules.
  EXPECT_EQ(Body(Call("admin-1", "DELETE", "/v1/servers/s1"))["error"], "insufficient role");
  EXPECT_EQ(Body(Call("super-1", "DELETE", "/v1/servers/nope"))["error"], "server not found");
  Response held = Call("super-1", "DELETE", "/v1/servers/s1");
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(Body(held)["error"], "server s1 is referenced by rule r1, remove rule first");
  EXPECT_TRUE(servers_.GetServer("s1"));
  // Goes straight to the engine instead of the API, which frees s1 for the same delete that was
  // just refused.
  engine_->DeleteRule("r1");
  Response gone = Call("super-1", "DELETE", "/v1/servers/s1");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{\"status\":\"deleted\"}\n");
  EXPECT_FALSE(servers_.GetServer("s1"));
  const auto e = audit_.Entries().back();
  EXPECT_EQ(e.Action, "DELETE");
  EXPECT_EQ(e.ResourceType, "server");
  // The payload keeps host name and group, which can no longer be read from the registry once the
  // server is gone.
  EXPECT_EQ(e.Payload, R"j({"hostname":"one.example","group_id":"g1"})j");
}

TEST_F(ServersTest, MoveReportsTheRulesLeftBehind) {
  AddRule("r1", "s1", "*", {"admin-1"});
  AddRule("r2", "s1", "*", {"admin-1"}, "", "ops");
  // The four refusals leave s1 in g1, which the successful move below relies on when it expects
  // from_group to be g1.
  Response same = Call("super-1", "POST", "/v1/servers/s1/move", R"j({"target_group":"g1"})j");
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(Body(same)["error"], "server already in group g1");
  EXPECT_EQ(Body(Call("super-1", "POST", "/v1/servers/s1/move", "{}"))["error"], "target_group is required");
  EXPECT_EQ(Body(Call("admin-1", "POST", "/v1/servers/s1/move", R"j({"target_group":"g2"})j"))["error"],
            "only super_admin can move servers between groups");
  EXPECT_EQ(Body(Call("super-1", "POST", "/v1/servers/s1/move", R"j({"target_group":"g7"})j"))["error"],
            "target group g7 does not exist");

  Response moved = Call("super-1", "POST", "/v1/servers/s1/move", R"j({"target_group":"g2"})j");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // Compared as whole text, so member order counts too: the outer members are sorted by name,
  // while each rule keeps rule_id, name, status. Both rules are reported.
  EXPECT_EQ(moved.body,
            R"j({"action_required":"Review and recreate affected rules in the new group","affected_rules":[)j"
            R"j({"rule_id":"r1","name":"rule r1","status":"orphaned_reference"},)j"
            R"j({"rule_id":"r2","name":"rule r2","status":"orphaned_reference"}],)j"
            R"j("from_group":"g1","status":"moved","to_group":"g2"})j"
            "\n");
  // The ledger records the rules and the two groups, but not the advice or the status that the
  // client gets.
  EXPECT_EQ(audit_.Entries().back().Payload,
            R"j({"affected_rules":[{"rule_id":"r1","name":"rule r1","status":"orphaned_reference"},)j"
            R"j({"rule_id":"r2","name":"rule r2","status":"orphaned_reference"}],"from_group":"g1","to_group":"g2"})j");
  EXPECT_EQ(servers_.GetServer("s1")->GroupID, "g2");

  // No rule names s2, so action_required is left out. The answer shows an empty list where the
  // ledger shows null, and both forms are pinned here.
  Response lone = Call("super-1", "POST", "/v1/servers/s2/move", R"j({"target_group":"g1"})j");
  ASSERT_EQ(lone.status, 200);
  EXPECT_EQ(lone.body, "{\"affected_rules\":[],\"from_group\":\"g2\",\"status\":\"moved\",\"to_group\":\"g1\"}\n");
  EXPECT_EQ(audit_.Entries().back().Payload, R"j({"affected_rules":null,"from_group":"g2","to_group":"g1"})j");
}

TEST_F(ServersTest, DevicesSeeOnlyWhatTheirRulesReach) {
  const PeerKey d = PeerKey::Ed25519(32);
  AddDevice("dev-1", d);
  AddRule("r2", "s2", "dev-1", {"admin-1"});
  // Names the device by its key id and sends no signature, which is enough for a device to read
  // servers.
  auto as_device = [&](const std::string& path) {
    Request req = MakeRequest("GET", path);
    req.headers.Set("X-Device-Key-ID", "dev-1");
    return Serve(req);
  };
  Response list = as_device("/v1/servers");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(Body(list)["servers"].size(), 1u);
  EXPECT_EQ(Body(list)["servers"][0]["id"], "s2");
  EXPECT_EQ(as_device("/v1/servers/s2").status, 200);
  // The device gets 404 rather than 403, so the answer does not reveal that s1 exists.
  EXPECT_EQ(as_device("/v1/servers/s1").status, 404);
  // A list is narrowed to the admin's own group, whereas asking for a server of another group by
  // id is refused outright.
  EXPECT_EQ(Body(Call("admin-g2", "GET", "/v1/servers"))["servers"].size(), 1u);
  EXPECT_EQ(Body(Call("admin-g2", "GET", "/v1/servers/s1"))["error"], "not authorized for this server's group");
  EXPECT_EQ(Body(Call("user-1", "GET", "/v1/servers"))["error"], "admin role required");
}

}  // namespace
}  // namespace kovrin::api::testing_families
