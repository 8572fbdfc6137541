// Rules, server groups and role changes in process, with the real engine
// holding the rule list.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/common/engine_fixture.h"
#include "base/strings.h"
#include "support/fake_units.h"

namespace kovrin::api::testing_families {
namespace {

// Sends signed requests to the rule, server group, server and role routes and compares the answer
// with three things: the status and body, the engine's and stores' state in memory, and the ledger
// entries. The first tests cover the rules of access and content. The two derived fixtures put
// fake units under the API, make a write, an entry or a commit fail, and require that memory and
// ledger stay as they were. Both reuse the signers, groups and servers set up here, and the fake
// units write to the same audit_ that the tests count.
class RulesTest : public EngineAPITest {
 protected:
  // The signers share one key and differ in ID, role and group, so a test picks its caller by name
  // alone. Server s1 lies in g1 and s2 in g2, which makes s2 foreign ground for admin-g1.
  void SetUp() override {
    EngineAPITest::SetUp();
    AddSigner("root-1", k_, "root");
    AddSigner("super-1", k_, "super_admin");
    AddSigner("admin-1", k_, "admin");
    AddSigner("admin-g1", k_, "admin", true, "g1");
    AddSigner("user-1", k_, "user");
    AddGroup("g1");
    AddGroup("g2");
    AddServer("s1", "one.example", "g1");
    AddServer("s2", "two.example", "g2");
  }

  // An empty actor sends the request unsigned, and an empty scope leaves the group header out.
  // Headers are set before signing, and each signed call takes a fresh nonce so that repeated
  // requests are not taken for replays.
  Response Call(const std::string& actor, const std::string& method, const std::string& path,
                const std::string& body = "", const std::string& scope = "") {
    Request req = MakeRequest(method, path, body);
    if (!scope.empty()) req.headers.Set("X-Scope-Group", scope);
    if (!actor.empty()) SignRequest(req, actor, k_, Now(), NextNonce());
    return Serve(req);
  }
  static std::string RuleBody(const std::string& id, const std::string& server, const std::string& approver = "admin-1",
                              int64_t ttl = 600) {
    json::Value b = json::Value::object();
    // With an empty id the field is left out altogether, which a create answers with an ID of its
    // own and an update does not need, since its path names the rule.
    if (!id.empty()) b["rule_id"] = id;
    b["name"] = "rule";
    b["device_ids"] = {"*"};
    b["server_id"] = server;
    b["principal"] = "deploy";
    b["approval_chain"] = json::Value::array({{{"step", 1}, {"signer_id", approver}, {"signer_name", approver}}});
    b["ttl_seconds"] = ttl;
    // A false author on purpose: a create must replace it with the caller's ID.
    b["created_by"] = "someone-else";
    return b.dump();
  }
  // Keeps the engine's order, so comparisons against this also check each rule's place in the
  // list.
  std::vector<std::string> RuleIDs() {
    std::vector<std::string> out;
    for (const auto& r : engine_->Rules()) out.push_back(r->ID);
    return out;
  }
  static std::vector<std::string> ListedIDs(const Response& r) {
    std::vector<std::string> out;
    // The parsed body is held in a local because the loop walks a part of it; a temporary here
    // could be gone before the first step.
    const json::Value body = Body(r);
    for (const auto& v : body["rules"]) out.push_back(v["rule_id"]);
    return out;
  }

  PeerKey k_ = PeerKey::Ed25519(21);
};

TEST_F(RulesTest, CreateFillsIdLifetimeAndAuthorAndRefusesADuplicate) {
  // The empty id and the lifetime of 0 ask the server to fill both in: a 36-character ID and 3600
  // seconds.
  Response r = Call("admin-1", "POST", "/v1/rules", RuleBody("", "s1", "admin-1", 0));
  ASSERT_EQ(r.status, 201) << r.body;
  json::Value b = Body(r);
  const std::string id = b["rule_id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(b["ttl_seconds"], 3600);
  EXPECT_EQ(b["created_by"], "admin-1");
  auto entries = audit_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "CREATE");
  EXPECT_EQ(entries[0].ResourceType, "rule");
  EXPECT_EQ(entries[0].ResourceID, id);
  // The entry's payload is the response body without its closing newline, so the ledger records
  // the rule as filled in and not as sent.
  EXPECT_EQ(entries[0].Payload + "\n", r.body);
  EXPECT_EQ(entries[0].ActorRole, "admin");
  ASSERT_EQ(entries[0].Signatures.size(), 1u);
  EXPECT_EQ(entries[0].Signatures[0].CertFingerprint, "admin-1");
  EXPECT_TRUE(entries[0].Signatures[0].Sig.empty());

  // The duplicate names another server, s2, so an overwrite would show: the stored rule must still
  // point to s1, and the ledger must still hold one entry.
  Response dup = Call("super-1", "POST", "/v1/rules", RuleBody(id, "s2"));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, "{\"error\":\"rule_id already exists\"}\n");
  EXPECT_EQ(RuleIDs(), std::vector<std::string>{id});
  EXPECT_EQ(engine_->GetRule(id)->ServerID, "s1");
  EXPECT_EQ(audit_.Entries().size(), 1u);
}

// Checks that testing for an ID and adding the rule happen as one step. If they could interleave,
// two callers might both find the ID free and both get 201.
TEST_F(RulesTest, RacingCreatesOfOneIdLeaveOneRule) {
  constexpr int kCallers = 8;
  // Written from several threads, hence atomic. The threads hold references to these locals, so
  // they must be joined before the counts are read and before the test returns.
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      Response r = Call("admin-1", "POST", "/v1/rules", RuleBody("r-race", "s1", "admin-1", 0));
      if (r.status == 201) ++created;
      if (r.status == 409) ++refused;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(created.load(), 1);
  // With 8 callers, 1 is answered 201 and 7 are answered 409. Any other status is counted in
  // neither number and so fails here.
  EXPECT_EQ(refused.load(), kCallers - 1);
  EXPECT_EQ(RuleIDs(), std::vector<std::string>{"r-race"});
  EXPECT_EQ(audit_.Entries().size(), 1u);
}

TEST_F(RulesTest, ApproversMustHoldAnAdminRole) {
  Response user = Call("admin-1", "POST", "/v1/rules", RuleBody("r-user", "s1", "user-1"));
  EXPECT_EQ(user.status, 400);
  EXPECT_EQ(Body(user)["error"],
            "approval chain step 1: signer user-1 holds the user role and cannot be an approver \u2014 assign it "
            "admin or above first");
  // A signer ID with no record is accepted as approver; the refusal above is for a known signer
  // whose role is too low.
  EXPECT_EQ(Call("admin-1", "POST", "/v1/rules", RuleBody("r-ghost", "s1", "nobody-yet")).status, 201);
  EXPECT_EQ(Call("user-1", "POST", "/v1/rules", RuleBody("r-by-user", "s1")).status, 403);
  EXPECT_EQ(RuleIDs(), std::vector<std::string>{"r-ghost"});
}

TEST_F(RulesTest, GroupScope) {
  // One rule in each group, made by an unscoped caller, so the cases below have an own rule and a
  // foreign one for admin-g1.
  ASSERT_EQ(Call("super-1", "POST", "/v1/rules", RuleBody("r1", "s1")).status, 201);
  ASSERT_EQ(Call("super-1", "POST", "/v1/rules", RuleBody("r2", "s2")).status, 201);
  struct Case {
    const char* name;
    std::string actor, method, path, body, scope;
    int status;
    std::string error;
  };
  // For a group admin the group check comes before the check that the server exists: an unknown
  // server has an empty group, which differs from g1, so the answer is 403 with a blank group
  // name. An unscoped admin gets past that and receives the 400. A move is checked at both ends,
  // the rule's present server and the new one.
  const Case cases[] = {
      {"group admin creates outside its group", "admin-g1", "POST", "/v1/rules", RuleBody("r3", "s2"), "", 403,
       "admin scoped to group g1 cannot create rules for server in group g2"},
      {"group admin names an unknown server", "admin-g1", "POST", "/v1/rules", RuleBody("r3", "nope"), "", 403,
       "admin scoped to group g1 cannot create rules for server in group "},
      {"admin names an unknown server", "admin-1", "POST", "/v1/rules", RuleBody("r3", "nope"), "", 400,
       "server_id does not reference an existing server"},
      {"group admin moves a rule out", "admin-g1", "PUT", "/v1/rules/r1", RuleBody("", "s2"), "", 403,
       "not authorized for this server group"},
      {"group admin changes another group's rule", "admin-g1", "PUT", "/v1/rules/r2", RuleBody("", "s1"), "", 403,
       "not authorized for this server group"},
      {"group admin deletes another group's rule", "admin-g1", "DELETE", "/v1/rules/r2", "", "", 403,
       "not authorized for this server group"},
      {"user lists", "user-1", "GET", "/v1/rules", "", "", 403, "admin role required"},
      {"update of a missing rule", "admin-1", "PUT", "/v1/rules/none", RuleBody("", "s1"), "", 404,
       "rule not found"},
      {"bad body", "admin-1", "POST", "/v1/rules", "{\"ttl_seconds\":\"x\"}", "", 400, "invalid rule"},
  };
  for (const auto& c : cases) {
    Response r = Call(c.actor, c.method, c.path, c.body, c.scope);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.name;
  }
  // No refused case may have changed anything: both rules are there, r1 still points to s1, and
  // the ledger holds the two creates.
  EXPECT_EQ(RuleIDs(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(engine_->GetRule("r1")->ServerID, "s1");
  EXPECT_EQ(audit_.Entries().size(), 2u);

  // The request asks for g2, but the caller's own group g1 is what counts, so r1 is listed and r2
  // is not.
  EXPECT_EQ(ListedIDs(Call("admin-g1", "GET", "/v1/rules", "", "g2")), std::vector<std::string>{"r1"});
  EXPECT_EQ(ListedIDs(Call("admin-1", "GET", "/v1/rules")), (std::vector<std::string>{"r1", "r2"}));
  // Only a group admin's header is replaced; another caller's narrows its own view.
  EXPECT_EQ(ListedIDs(Call("super-1", "GET", "/v1/rules", "", "g2")), std::vector<std::string>{"r2"});
  // The same caller may delete inside its own group, which shows that the refusals above came from
  // the scope and not from the role.
  EXPECT_EQ(Call("admin-g1", "DELETE", "/v1/rules/r1").status, 200);
  EXPECT_EQ(RuleIDs(), std::vector<std::string>{"r2"});
}

TEST_F(RulesTest, UpdateKeepsPlaceAndCreationTime) {
  ASSERT_EQ(Call("admin-1", "POST", "/v1/rules", RuleBody("r1", "s1")).status, 201);
  const Time created = engine_->GetRule("r1")->CreatedAt;
  // The second rule makes r1's place visible: an update done by removing and appending would give
  // r2, r1.
  ASSERT_EQ(Call("admin-1", "POST", "/v1/rules", RuleBody("r2", "s1")).status, 201);
  // Moves the clock so that a kept creation time and a new update time cannot be equal by chance.
  clock_.Advance(Duration::Seconds(60));
  // The ID in the body must lose to the one in the path: the rule stays r1 and no rule named
  // "ignored" appears.
  json::Value b = json::Parse(RuleBody("ignored", "s2")).value();
  b.erase("created_by");
  Response r = Call("admin-1", "PUT", "/v1/rules/r1", b.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(RuleIDs(), (std::vector<std::string>{"r1", "r2"}));
  auto rule = engine_->GetRule("r1");
  EXPECT_EQ(rule->ServerID, "s2");
  EXPECT_TRUE(rule->CreatedAt.Equal(created));
  EXPECT_TRUE(rule->UpdatedAt.Equal(clock_.Now()));
  // The author is not carried over from the old rule as the creation time is. The body had no
  // created_by, so the field ends up empty.
  EXPECT_EQ(rule->CreatedBy, "");
  EXPECT_EQ(audit_.Entries().back().Action, "UPDATE");
  EXPECT_EQ(audit_.Entries().back().Payload + "\n", r.body);

  Response del = Call("admin-1", "DELETE", "/v1/rules/r1");
  EXPECT_EQ(del.body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(audit_.Entries().back().Action, "DELETE");
  // A rule's deletion is recorded by its resource ID and action, with an empty payload.
  EXPECT_EQ(audit_.Entries().back().Payload, "");
  EXPECT_EQ(Call("admin-1", "DELETE", "/v1/rules/r2").status, 200);
  // With the last rule gone the answer must hold an empty array, not null or a missing field.
  EXPECT_EQ(Call("admin-1", "GET", "/v1/rules").body, "{\"rules\":[]}\n");
}

TEST_F(RulesTest, Groups) {
  // As with rules, the author sent in the body is replaced by the caller.
  Response made = Call("super-1", "POST", "/v1/admin/servergroups", R"j({"name":"Ops","created_by":"x"})j");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = Body(made)["id"];
  EXPECT_EQ(Body(made)["created_by"], "super-1");
  EXPECT_EQ(audit_.Entries().back().Payload + "\n", made.body);
  EXPECT_EQ(Body(Call("admin-1", "POST", "/v1/admin/servergroups", R"j({"name":"x"})j"))["error"],
            "only super_admin can create server groups");
  // Sending an ID does not make up for a missing name.
  EXPECT_EQ(Body(Call("super-1", "POST", "/v1/admin/servergroups", R"j({"id":"g9"})j"))["error"], "name is required");

  // g1 still holds s1, so it cannot go. The group made above has no servers and can be deleted
  // below.
  Response busy = Call("super-1", "DELETE", "/v1/admin/servergroups/g1");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Body(busy)["error"], "group g1 still has servers, remove them first");
  EXPECT_EQ(Call("super-1", "DELETE", "/v1/admin/servergroups/nope").status, 404);
  // The admin's refusal comes first, while the group still exists; the super_admin's 200 on the
  // next call proves it was left alone.
  EXPECT_EQ(Call("admin-1", "DELETE", "/v1/admin/servergroups/" + id).status, 403);
  ASSERT_EQ(Call("super-1", "DELETE", "/v1/admin/servergroups/" + id).status, 200);
  // Unlike a rule's deletion, a group's deletion keeps the name in the payload.
  EXPECT_EQ(audit_.Entries().back().Payload, "{\"name\":\"Ops\"}");

  // A device sees the groups of the servers its rules reach.
  const PeerKey d = PeerKey::Ed25519(22);
  AddDevice("dev-1", d);
  // The rule for dev-1 leads to s2, and s2 lies in g2, so g2 is the one group the device may see;
  // g1 must not appear.
  AddRule("rd", "s2", "dev-1", {"admin-1"});
  Request dev = MakeRequest("GET", "/v1/admin/servergroups");
  dev.headers.Set("X-Device-Key-ID", "dev-1");
  Response seen = Serve(dev);
  ASSERT_EQ(seen.status, 200);
  ASSERT_EQ(Body(seen)["server_groups"].size(), 1u);
  EXPECT_EQ(Body(seen)["server_groups"][0]["id"], "g2");
  // The false marks a signer that is not yet approved. Its signature is made with its own key, yet
  // the answer is 401 in spite of the admin role.
  AddSigner("pending-1", d, "admin", false);
  Request pend = MakeRequest("GET", "/v1/admin/servergroups");
  SignRequest(pend, "pending-1", d, Now(), NextNonce());
  EXPECT_EQ(Serve(pend).status, 401);
}

// Who may change whose role: a role is given only by one who outranks the
// holder's current role, so a super_admin can neither demote root nor move
// it into a group.
TEST_F(RulesTest, PromoteAndAssignMatrix) {
  // One row is one request: who acts, on whom, by which route, and what must come back. The error
  // text is compared in the refused rows only.
  struct Case {
    const char* actor;
    const char* target_role;  // of a fresh target; "" for the actor itself, "-" for none
    const char* route;  // "promote" or "assign"
    const char* given;  // promote: the role sent
    int status;
    std::string error;
  };
  // The rows pair both routes where the same rule guards them, such as outranking the target or
  // changing oneself. Some answers differ by route: a missing target is "target signer not found"
  // for a promotion and "device not found" for an assignment. "superadmin" without the underscore
  // is an unknown role and gives 400, not 403. In the last row a plain user's roles are both
  // printed as "unknown".
  const Case cases[] = {
      {"super-1", "root", "promote", "admin", 403, "super_admin cannot change the role of a root signer"},
      {"super-1", "root", "assign", "", 403, "super_admin cannot change the role of a root signer"},
      {"super-1", "super_admin", "promote", "admin", 403,
       "super_admin cannot change the role of a super_admin signer"},
      {"super-1", "super_admin", "assign", "", 403, "super_admin cannot change the role of a super_admin signer"},
      {"super-1", "user", "promote", "root", 403, "super_admin cannot promote to root"},
      {"super-1", "user", "promote", "admin", 200, ""},
      {"super-1", "admin", "promote", "user", 200, ""},
      {"super-1", "admin", "assign", "", 200, ""},
      {"super-1", "", "promote", "admin", 403, "cannot change your own role"},
      {"super-1", "", "assign", "", 403, "cannot change your own role"},
      {"super-1", "-", "promote", "admin", 404, "target signer not found"},
      {"super-1", "-", "assign", "", 404, "device not found"},
      {"super-1", "user", "promote", "superadmin", 400, "unknown role: superadmin"},
      {"root-1", "root", "promote", "admin", 200, ""},
      {"root-1", "super_admin", "assign", "", 200, ""},
      {"root-1", "user", "promote", "root", 200, ""},
      {"admin-1", "user", "promote", "admin", 403, "admin cannot promote to admin"},
      {"admin-1", "user", "assign", "", 403, "only super_admin can assign admins to groups"},
      {"user-1", "user", "promote", "user", 403, "unknown cannot promote to unknown"},
  };
  // Numbers the targets so that a row which needs one gets a signer of its own; a role changed by
  // one row cannot affect the next.
  int n = 0;
  for (const auto& c : cases) {
    // Stays the actor itself when target_role is empty, which gives the rows about changing one's
    // own role.
    std::string target = c.actor;
    const std::string role = c.target_role;
    if (role == "-") {
      target = "missing";
    } else if (!role.empty()) {
      target = "target-" + std::to_string(++n);
      AddSigner(target, k_, role);
    }
    // The missing target has no record to read a role from, so it gets an empty text instead.
    const std::string before = target == "missing" ? "" : signers_.Get(target)->Role;
    const size_t entries = audit_.Entries().size();
    Response r = std::string(c.route) == "promote"
                     ? Call(c.actor, "POST", "/v1/admin/promote",
                            StrCat("{\"target_key_id\":\"", target, "\",\"target_role\":\"", c.given, "\"}"))
                     : Call(c.actor, "POST", "/v1/admin/servergroups/g1/admins",
                            StrCat("{\"device_id\":\"", target, "\"}"));
    const std::string label = StrCat(c.actor, " ", c.route, " ", role);
    EXPECT_EQ(r.status, c.status) << label << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Body(r)["error"], c.error) << label;
      if (target != "missing") {
        EXPECT_EQ(signers_.Get(target)->Role, before) << label;
      }
      // A refusal leaves neither a changed role nor an entry.
      EXPECT_EQ(audit_.Entries().size(), entries) << label;
      continue;
    }
    const auto e = audit_.Entries().back();
    if (std::string(c.route) == "promote") {
      EXPECT_EQ(signers_.Get(target)->Role, c.given) << label;
      // The payload keeps the role held before the change, which the signer's record no longer
      // shows. For the row where super-1 promotes a user to admin, the sixth fresh target, it
      // reads name "", previous_role "user", target_key_id "target-6", target_role "admin".
      EXPECT_EQ(e.Payload, StrCat("{\"name\":\"\",\"previous_role\":\"", before, "\",\"target_key_id\":\"", target,
                                  "\",\"target_role\":\"", c.given, "\"}"))
          << label;
      EXPECT_EQ(Body(r)["new_role"], c.given);
    } else {
      // Assigning sets the role as well as the group. When root-1 assigns a super_admin, that
      // signer comes out as an admin of g1, which is a step down.
      EXPECT_EQ(signers_.Get(target)->Role, "admin") << label;
      EXPECT_EQ(signers_.Get(target)->ServerGroup, "g1") << label;
      EXPECT_EQ(e.Payload, StrCat("{\"name\":\"\",\"previous_role\":\"", before,
                                  "\",\"role\":\"admin\",\"server_group\":\"g1\"}"))
          << label;
    }
    EXPECT_EQ(e.ActorKeyID, c.actor);
  }
  // No actor means no signature, and the request is turned away before any question of role.
  Response anon = Call("", "POST", "/v1/admin/promote", R"j({"target_key_id":"user-1","target_role":"admin"})j");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(Body(anon)["error"], "authentication required");
}

}  // namespace
}  // namespace kovrin::api::testing_families

namespace kovrin::api::testing_families {
namespace {

// The role changes on units whose typed writes the test fails (the
// inventory's changes have their own, below).
class RulesStoreFaultTest : public RulesTest {
 protected:
  // The base fills in its part first, then the units are replaced by the fake ones. units_ is a
  // member, so it already exists when the fixture's SetUp runs.
  void extra_deps(Deps& d) override {
    RulesTest::extra_deps(d);
    d.units = &units_;
  }
  // What a reader sees of rules, groups and roles.
  std::string Memory() {
    // Flattens the state into one text, so a single comparison covers rules, groups, servers and
    // signers. A field that is not written here can change without the tests noticing, so a new
    // kind of change may need its field added.
    std::string out;
    for (const auto& r : engine_->Rules()) out += StrCat("rule ", r->ID, " ", r->ServerID, ";");
    for (const auto& g : servers_.ListGroups()) out += StrCat("group ", g->ID, " ", g->Name, ";");
    for (const auto& v : servers_.ListServers()) out += StrCat("server ", v->ID, " ", v->Name, " ", v->GroupID, ";");
    for (const auto& s : signers_.List()) out += StrCat("signer ", s->SignerID, " ", s->Role, " ", s->ServerGroup, ";");
    return out;
  }
  // A change made as one unit (its rows and entry together).
  struct Change {
    const char* name;
    const char* actor;
    const char* method;
    const char* path;
    std::string body;
    const char* write;  // the unit's typed write that fails
  };
  // The answer must be the same whether a row or the ledger entry failed, so both tests share this
  // text.
  static constexpr const char* kNotMade = "the change was not made: it could not be recorded";

  // Returned by value; a range loop over the call keeps the vector alive until the loop ends.
  static std::vector<Change> Changes() {
    return {
        {"promote", "super-1", "POST", "/v1/admin/promote", R"({"target_key_id":"user-1","target_role":"admin"})",
         "SetSignerRole"},
        // The role and the group in one write.
        {"assign", "super-1", "POST", "/v1/admin/servergroups/g1/admins", R"({"device_id":"user-1"})",
         "SetSignerRole"},
    };
  }

  // Built on the fixture's audit_, so entries written through these units are the ones the tests
  // count, and a failure armed on audit_ hits them.
  kovrin::testing::FakeUnits units_{audit_};
};

TEST_F(RulesStoreFaultTest, AFailedStoreWriteAnswers500AndLeavesMemoryAsItWas) {
  AddGroup("g3");
  // A copy and not a pointer, because it is put back after each case and must not follow later
  // changes.
  const core::server::Server s2 = *servers_.GetServer("s2");
  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.name);
    // Clears the fake units before the setup calls below, which have to succeed.
    units_.Clear();
    ASSERT_EQ(Call("admin-1", "POST", "/v1/rules", RuleBody("r1", "s1")).status, 201);
    ASSERT_EQ(Call("admin-1", "POST", "/v1/rules", RuleBody("r2", "s1")).status, 201);
    const std::string before = Memory();
    const size_t entries = audit_.Entries().size();
    // Taken after the setup calls, so that a higher number later can come from the tested change
    // alone.
    const int writes = units_.Calls(c.write);
    units_.FailWrite(c.write);
    Response r = Call(c.actor, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, StrCat("{\"error\":\"", kNotMade, "\"}\n"));
    // Without this a request refused early, before reaching the units, would pass the checks on
    // memory and ledger just as well.
    EXPECT_GT(units_.Calls(c.write), writes) << "the write was tried";
    EXPECT_EQ(Memory(), before);
    EXPECT_EQ(audit_.Entries().size(), entries) << "no entry for a change that did not happen";
    // With the store back the same change goes through.
    units_.Clear();
    Response again = Call(c.actor, c.method, c.path, c.body);
    EXPECT_LT(again.status, 300) << again.body;
    // Exactly one entry more than before the failure: the failed try left nothing behind, and the
    // second is not recorded twice.
    EXPECT_EQ(audit_.Entries().size(), entries + 1);
    // Back to the start for the next case.
    units_.Clear();
    // r1 and r2 have to go, or the next round's creates would be answered 409. They are removed in
    // the engine directly, without requests.
    for (const auto& rule : engine_->Rules()) engine_->DeleteRule(rule->ID);
    AddGroup("g1");
    AddGroup("g3");
    servers_.ReplaceServer(s2);
    // The first case leaves user-1 an admin and the second puts it in g1 as well. Both fields are
    // reset so that each case starts from a plain user without a group.
    signers_.UpdateIfPresent("user-1", nullptr, [](core::signer::SignerRecord& s) {
      s.Role = "user";
      s.ServerGroup.clear();
    });
  }
}

// The ledger's refusal of a change's entry answers 500 "the change was not
// made: ..." and leaves the records and memory as they were: the rows stand
// only with their entry.
TEST_F(RulesStoreFaultTest, AFailedLedgerAppendAnswers500AndNothingOfTheUnitStands) {
  AddGroup("g3");
  const core::server::Server s2 = *servers_.GetServer("s2");
  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.name);
    // Nothing disarms the ledger failure of the round before, so this create relies on that
    // failure having been used up by a single append.
    ASSERT_EQ(Call("admin-1", "POST", "/v1/rules", RuleBody("r1", "s1")).status, 201);
    const std::string before = Memory();
    const size_t entries = audit_.Entries().size();
    const int writes = units_.Calls(c.write);
    // Read after the create above, so the tested change is the only one that could raise it.
    const int committed = units_.Committed();
    // Here the typed write itself goes through and the entry is what fails, the reverse of the
    // test above.
    audit_.FailAppends(Error("ledger: injected failure"));
    Response r = Call(c.actor, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(audit_.Entries().size(), entries);
    auto logged = sink_->Records("ledger_append_failed");
    // Must stop the test when the list is empty, since back() is called on it below.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(r.body, StrCat("{\"error\":\"", kNotMade, "\"}\n"));
    EXPECT_GT(units_.Calls(c.write), writes) << "the write was tried";
    // Together with the check before it: the row was written inside the unit, but the unit was
    // never committed.
    EXPECT_EQ(units_.Committed(), committed);
    EXPECT_EQ(Memory(), before) << "nothing of the unit stands";
    EXPECT_EQ(logged.back()["change"], "not made");
    // The tested change was not made, but the setup's r1 was, and it would make the next round's
    // create a duplicate.
    for (const auto& rule : engine_->Rules()) engine_->DeleteRule(rule->ID);
    AddGroup("g3");
    servers_.ReplaceServer(s2);
    signers_.UpdateIfPresent("user-1", nullptr, [](core::signer::SignerRecord& s) {
      s.Role = "user";
      s.ServerGroup.clear();
    });
  }
}

}  // namespace
}  // namespace kovrin::api::testing_families

namespace kovrin::api::testing_families {
namespace {

// The inventory's changes on units the test fails: the writes refused, the
// entry refused, the outcome lost. None of them is made.
class InventoryUnitFaultTest : public RulesTest {
 protected:
  // Same replacement as in the fixture above; that one is a sibling, not a base, so it is repeated
  // here.
  void extra_deps(Deps& d) override {
    RulesTest::extra_deps(d);
    d.units = &units_;
  }
  // Leaves out signers, which these changes do not touch, and adds the rule's principal and the
  // server's hostname, which they could.
  std::string Memory() {
    std::string out;
    for (const auto& r : engine_->Rules()) out += StrCat("rule ", r->ID, " ", r->ServerID, " ", r->Principal, ";");
    for (const auto& g : servers_.ListGroups()) out += StrCat("group ", g->ID, " ", g->Name, ";");
    for (const auto& v : servers_.ListServers()) {
      out += StrCat("server ", v->ID, " ", v->Name, " ", v->Hostname, " ", v->GroupID, ";");
    }
    return out;
  }
  kovrin::testing::FakeUnits units_{audit_};
};

TEST_F(InventoryUnitFaultTest, AChangeThatCannotBeRecordedIsNotMadeAndAnsweredSo) {
  // g3 has no servers, so it can be deleted; deleting g1 or g2 would be answered 409 and never
  // reach the armed fault.
  AddGroup("g3");
  // The rule that the update and delete rows work on.
  ASSERT_EQ(Call("admin-1", "POST", "/v1/rules", RuleBody("r1", "s1")).status, 201);
  struct Change {
    const char* name;
    const char* actor;
    const char* method;
    const char* path;
    std::string body;
  };
  // The order matters, because each change is made for good after its faults and the next row
  // starts from the result. r1 goes from s1 to s2, s2 is renamed and then moved from g2 to g1, and
  // the deletions of r1 and s2 come last, after the rows that need them.
  const Change changes[] = {
      {"create rule", "admin-1", "POST", "/v1/rules", RuleBody("r-new", "s1")},
      {"update rule", "admin-1", "PUT", "/v1/rules/r1", RuleBody("", "s2")},
      {"create group", "super-1", "POST", "/v1/admin/servergroups", R"({"name":"Ops"})"},
      {"replace group", "super-1", "POST", "/v1/admin/servergroups", R"({"id":"g1","name":"Renamed"})"},
      {"delete group", "super-1", "DELETE", "/v1/admin/servergroups/g3", ""},
      {"create server", "super-1", "POST", "/v1/servers", R"({"hostname":"new.example","group_id":"g2"})"},
      {"update server", "super-1", "PUT", "/v1/servers/s2", R"({"name":"renamed"})"},
      {"move server", "super-1", "POST", "/v1/servers/s2/move", R"({"target_group":"g1"})"},
      {"delete rule", "admin-1", "DELETE", "/v1/rules/r1", ""},
      {"delete server", "super-1", "DELETE", "/v1/servers/s2", ""},
  };
  struct Fault {
    const char* name;
    // Called right before the request. The lambdas capture by reference and use the fixture's
    // members, so they are valid while the test runs.
    std::function<void()> arm;
    int status;
    std::string error;
  };
  // The first two faults are known failures and give 500. In the third the commit's result is
  // lost, so the answer is 503 and says that the outcome is unknown instead of claiming that
  // nothing was made. Memory must stay as it was in all three.
  const Fault faults[] = {
      {"writes refused",
       [&] { units_.FailNext(Error::Of(base::ErrorKind::kInternal, "test: the unit's writes failed")); }, 500,
       "the change was not made: it could not be recorded"},
      {"entry refused", [&] { audit_.FailAppends(Error("ledger: injected failure")); }, 500,
       "the change was not made: it could not be recorded"},
      {"outcome lost", [&] { units_.FailNext(port::ErrOutcomeUnknown()); }, 503,
       "the outcome of the change is not known: the database was lost while it committed"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // Nothing disarms a fault between rounds, so each one has to be used up by its own request.
    // For 10 changes and 3 faults this makes 30 failed requests, with one successful request after
    // each group of three.
    for (const Fault& f : faults) {
      SCOPED_TRACE(f.name);
      // Read again for each fault, so a fault that did leave a change behind is reported under its
      // own name.
      const std::string before = Memory();
      const size_t entries = audit_.Entries().size();
      f.arm();
      Response r = Call(c.actor, c.method, c.path, c.body);
      EXPECT_EQ(r.status, f.status) << r.body;
      EXPECT_EQ(Body(r)["error"], f.error);
      EXPECT_EQ(Memory(), before);
      EXPECT_EQ(audit_.Entries().size(), entries) << "no entry for a change that was not made";
    }
    auto logged = sink_->Records("ledger_append_failed");
    // Guards the back() calls below. The records add up over the whole test, so the last one is
    // what belongs to the latest failure.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back()["change"], "not made");
    EXPECT_EQ(logged.back()["component"], "rules");
    // Nothing armed: the change is made, in memory and in the ledger.
    const std::string before = Memory();
    const size_t entries = audit_.Entries().size();
    Response again = Call(c.actor, c.method, c.path, c.body);
    EXPECT_LT(again.status, 300) << again.body;
    // Also tests Memory itself: if a change touched only fields that Memory leaves out, the equal
    // texts above would prove nothing, and this check would fail.
    EXPECT_NE(Memory(), before);
    // One entry for four tries of the same change, the three failed ones having added none.
    EXPECT_EQ(audit_.Entries().size(), entries + 1);
  }
}

}  // namespace
}  // namespace kovrin::api::testing_families
