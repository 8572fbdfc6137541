// Servers, groups and rules.
#include <gtest/gtest.h>

#include "webadmin/fixture.h"

namespace kovrin::webadmin::testing {
namespace {

// Creates servers, groups and rules by propose and approve on each backend, and checks that the
// proposal's text, the live records, the stored rows and the ledger entry agree. A proposal only
// checks and describes; the approval checks again and makes the change, so the refusal tables run
// their cases through both. The later tests make a write, an entry or a commit fail and compare
// memory before and after, in a new world for each action so that counts start afresh.
class InventoryTest : public ActionsFixture {};
KOVRIN_BOTH_BACKENDS(InventoryTest);

// The least that an accepted create_rule needs. The principal is fixed, so a rule without a name
// is called rule-deploy. Approvers keep their order, and repeats or an empty list go through as
// given, which RuleChecks relies on.
ActionParams RuleParams(std::string server, std::vector<std::string> approvers) {
  json::Value list = json::Value::array();
  for (auto& a : approvers) list.push_back(a);
  return {{"server_id", std::move(server)}, {"principal", "deploy"}, {"approver_ids", std::move(list)}};
}

// The first request leaves out name, device and ttl to bring out the defaults. The second is only
// proposed, so the rule checked here stays the only one in the world.
TEST_P(InventoryTest, RuleDefaultsAndTheLiveRule) {
  const ActionParams p = RuleParams("srv-a", {"super-1", "ghost-approver"});
  auto d = w_->Propose("create_rule", "admin-0123456789abcdef", p);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ResourceType, "rule");
  EXPECT_EQ(d->ResourceID, "rule-deploy");
  EXPECT_EQ(d->Details, (std::vector<std::string>{"Server: web-1.example.com", "Principal: deploy", "Device: *",
                                                  "TTL: 3600s", "Approvers: 2"}));
  auto r = w_->Approve("create_rule", "admin-0123456789abcdef", p);
  ASSERT_TRUE(r) << r.error().message();
  const auto rules = w_->engine_->Rules();
  ASSERT_EQ(rules.size(), 1u);
  const auto& rule = *rules[0];
  EXPECT_EQ(rule.ID, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ((*r)["id"], rule.ID);
  EXPECT_EQ((*r)["name"], "rule-deploy");
  EXPECT_EQ(rule.DeviceIDs, std::vector<std::string>{"*"});
  EXPECT_EQ(rule.SourceNetwork, "*");
  EXPECT_EQ(rule.TTLSeconds, 3600);
  EXPECT_EQ(rule.CreatedBy, "admin-0123456789abcdef");
  EXPECT_EQ(rule.CreatedAt, WorldStart());
  ASSERT_EQ(rule.ApprovalChain.size(), 2u);
  EXPECT_EQ(rule.ApprovalChain[0].SignerName, "Sam <Super>");
  EXPECT_EQ(rule.ApprovalChain[1].SignerName, "ghost-approver");  // unknown: its id, and it passes
  auto loaded = w_->store_->LoadRules();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].ID, rule.ID);
  ASSERT_EQ(Entries(), 1u);
  EXPECT_EQ(LastUnitEntry().Action, "CREATE");
  EXPECT_EQ(LastUnitEntry().ResourceType, "rule");
  EXPECT_EQ(LastUnitEntry().Payload, json::Encode(rule));

  // A single device_id stands in when the list gives none; ttl and name kept.
  ActionParams q = RuleParams("srv-a", {"root-1"});
  q["device_id"] = "dev-1";
  // Neither an empty string nor a number is taken as a device id, so nothing is left of the list
  // and dev-1 from device_id is used.
  q["device_ids"] = json::Value::array({"", 5});
  // A fraction is cut off, not rounded: 600.7 gives 600, where rounding would give 601.
  q["ttl_seconds"] = 600.7;
  q["name"] = "ops";
  d = w_->Propose("create_rule", "root-1", q);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ResourceID, "ops");
  EXPECT_EQ(d->Details[2], "Device: dev-1");
  EXPECT_EQ(d->Details[3], "TTL: 600s");
}

// Covers who may create a rule on which server, then what a rule must contain. The content cases
// are all proposed by root-1, so the role check cannot be what refuses them.
TEST_P(InventoryTest, RuleChecks) {
  struct Case {
    std::string proposer;
    ActionParams params;
    // Status and message; {0, ""} stands for accepted.
    Status2 want;
  } cases[] = {
      {"admin-scoped", RuleParams("srv-a", {"root-1"}), {0, ""}},
      {"admin-scoped", RuleParams("srv-b", {"root-1"}), {403, "admin scoped to another group cannot create this rule"}},
      {"admin-0123456789abcdef", RuleParams("srv-b", {"root-1"}), {0, ""}},
      {"super-1", RuleParams("srv-b", {"root-1"}), {0, ""}},
      {"root-1", RuleParams("srv-a", {"root-1"}), {0, ""}},
      {"user-1", RuleParams("srv-a", {"root-1"}), {403, "insufficient role to create rules"}},
      {"root-1", {{"server_id", "srv-a"}}, {400, "server_id and principal are required"}},
      {"root-1", RuleParams("srv-zzz", {"root-1"}), {400, "server not found"}},
      {"root-1", RuleParams("srv-a", {}), {400, "approval_chain must have at least one step"}},
      {"root-1", RuleParams("srv-a", {"root-1", "root-1"}),
       {400, "approval chain: signer \"root-1\" is named at step 1 and step 2 \xE2\x80\x94 each step must name a "
             "different signer"}},
      {"root-1", RuleParams("srv-a", {"user-1"}),
       {400, "approval chain step 1: signer user-1 holds the user role and cannot be an approver \xE2\x80\x94 assign "
             "it admin or above first"}},
      {"root-1", RuleParams("srv-a", {"odd-1"}),
       {400, "approval chain step 1: signer odd-1 has unknown role \"operator\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proposer + ": " + c.want.second);
    EXPECT_EQ(Refusal(w_->Propose("create_rule", c.proposer, c.params)), c.want);
    const size_t before = Entries();
    // Approval has to give the same answer as the proposal by its own checks, and not lean on a
    // proposal having passed.
    EXPECT_EQ(Refusal(w_->Approve("create_rule", c.proposer, c.params)), c.want);
    EXPECT_EQ(Entries(), before + (c.want.first == 0 ? 1 : 0));
  }
  // Four of the cases are accepted. Their rules share the default name rule-deploy, and two also
  // share server and approver, yet each is kept; the proposals added none.
  EXPECT_EQ(w_->engine_->Rules().size(), 4u);
}

TEST_P(InventoryTest, ServersAndGroups) {
  // Several fields carry something to clean up. The hostname loses its outer spaces but keeps its
  // capital; the name becomes "My box", its tab turned into a space. port 22 comes first, then
  // ports adds 2222, while the repeated 22, the text and 0 are dropped. Of the tags only prod is
  // left.
  const ActionParams p{{"hostname", " Web-9.example.com "}, {"group_id", "grp-b"}, {"name", "  My\tbox "},
                       {"ip", "10.0.0.5"},                  {"port", 22},          {"ports", json::Value::array({2222, 22, "x", 0})},
                       {"tags", json::Value::array({"prod", "", 3})}};
  auto d = w_->Propose("create_server", "super-1", p);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ResourceID, "Web-9.example.com");
  EXPECT_EQ(d->Details, (std::vector<std::string>{"Host: Web-9.example.com", "Name: My box", "Group: grp-b",
                                                  "Address: 10.0.0.5 (ports 22, 2222)"}));
  // Without an address the ports get a line of their own, and without a name the Name line is left
  // out rather than shown empty.
  ActionParams no_ip = p;
  no_ip.erase("ip");
  no_ip["group_id"] = "grp-a";
  no_ip.erase("name");
  d = w_->Propose("create_server", "root-1", no_ip);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Details, (std::vector<std::string>{"Host: Web-9.example.com", "Group: Alpha", "Ports: 22, 2222"}));

  struct Case {
    std::string proposer;
    ActionParams params;
    Status2 want;
  } refusals[] = {
      {"super-1", {{"hostname", "a.example.com"}}, {400, "group_id is required"}},
      {"super-1", {{"hostname", " "}, {"group_id", "grp-a"}}, {400, "hostname is required"}},
      {"super-1", {{"hostname", "bad host"}, {"group_id", "grp-a"}},
       {400, "hostname \"bad host\" must be an IP or DNS name (use the name field for a display name)"}},
      {"super-1", {{"hostname", "a.example.com"}, {"group_id", "grp-a"}, {"port", 70000}},
       {400, "port must be between 1 and 65535 (got 70000)"}},
      {"admin-0123456789abcdef", {{"hostname", "a.example.com"}, {"group_id", "grp-a"}},
       {403, "insufficient role to create servers"}},
      {"super-1", {{"hostname", "a.example.com"}, {"group_id", "grp-z"}}, {400, "group not found"}},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.want.second);
    EXPECT_EQ(Refusal(w_->Propose("create_server", c.proposer, c.params)), c.want);
    EXPECT_EQ(Refusal(w_->Approve("create_server", c.proposer, c.params)), c.want);
  }
  EXPECT_EQ(Entries(), 0u);

  auto r = w_->Approve("create_server", "super-1", p);
  ASSERT_TRUE(r) << r.error().message();
  // The id still ends in 1, as in the rule test, although twelve refused calls came first: a
  // refusal uses up no id.
  auto s = w_->servers_.GetServer("00000000-0000-4000-8000-000000000001");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Name, "My box");
  EXPECT_EQ(s->Port, 22);
  EXPECT_EQ(s->Ports, (std::vector<int>{22, 2222}));
  EXPECT_EQ(s->Tags, std::vector<std::string>{"prod"});
  EXPECT_EQ(s->CreatedBy, "super-1");
  EXPECT_EQ(StoredText("SELECT hostname FROM servers_store WHERE id = $1", s->ID), "Web-9.example.com");
  EXPECT_EQ(LastUnitEntry().Payload, json::Encode(*s));
  EXPECT_EQ((*r)["hostname"], "Web-9.example.com");
  EXPECT_EQ((*r)["group_id"], "grp-b");

  EXPECT_EQ(Refusal(w_->Propose("create_server_group", "super-1", {})), Status2(400, "name is required"));
  EXPECT_EQ(Refusal(w_->Propose("create_server_group", "admin-0123456789abcdef", {{"name", "G"}})),
            Status2(403, "only super_admin can create server groups"));
  r = w_->Approve("create_server_group", "super-1", {{"name", " Gamma "}});
  ASSERT_TRUE(r);
  auto g = w_->servers_.GetGroup((*r)["id"].get<std::string>());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Name, " Gamma ");  // names are taken as given and need not be unique
  EXPECT_EQ(StoredText("SELECT name FROM server_groups_store WHERE id = $1", g->ID), " Gamma ");
  EXPECT_EQ(LastUnitEntry().ResourceType, "server_group");
  EXPECT_EQ(LastUnitEntry().Payload, json::Encode(*g));
}

}  // namespace
}  // namespace kovrin::webadmin::testing

namespace kovrin::webadmin::testing {
namespace {

// What readers see of the records the actions below change.
std::string Memory(World& w) {
  // Joined into one string, so that a single comparison covers all five lists. A created record
  // adds its id, and a promotion alters a role. Each list has to come back in the same order from
  // call to call, or equal states would compare as different.
  std::string out;
  for (const auto& r : w.engine_->Rules()) out += StrCat("rule ", r->ID, ";");
  for (const auto& g : w.servers_.ListGroups()) out += StrCat("group ", g->ID, ";");
  for (const auto& s : w.servers_.ListServers()) out += StrCat("server ", s->ID, " ", s->Hostname, ";");
  for (const auto& s : w.signers_.List()) out += StrCat("signer ", s->SignerID, " ", s->Role, ";");
  for (const auto& d : w.devices_.List())
    out += StrCat("device ", d->DeviceID, " ", d->Approved, " ", d->OwnerSignerID, ";");
  return out;
}

// One row for the fault tests below: root-1 carries out the action with these params while writes
// to the table fail. The inventory rows leave unit unset, as their test does not read it.
struct StoreFault {
  const char* action;
  ActionParams params;
  const char* table;  // whose writes fail
  bool unit = false;  // made as one unit: a failed entry leaves nothing of it either
};

std::vector<StoreFault> InventoryFaults() {
  return {
      {"create_server_group", {{"name", "Ops"}}, "server_groups_store"},
      {"create_server", {{"hostname", "new.example.com"}, {"group_id", "grp-a"}}, "servers_store"},
      {"create_rule", RuleParams("srv-a", {"super-1"}), "rules_store"},
  };
}

// The inventory's rows and its entry commit together or not at all: a table
// that refuses the row, a ledger that refuses the entry or a commit that
// fails all answer 500 with nothing changed, and the action then succeeds
// whole.
TEST_P(InventoryTest, AnInventoryChangeThatCannotBeRecordedIsNotMade) {
  const Status2 not_made{500, "the change was not made: it could not be recorded"};
  for (const StoreFault& f : InventoryFaults()) {
    SCOPED_TRACE(f.action);
    Fresh();
    // The proposal shows that the params are good, so the refusals below come from the faults and
    // not from a bad request.
    ASSERT_TRUE(w_->Propose(f.action, "root-1", f.params));
    const std::string before = Memory(*w_);
    // Counts rows in the database itself: a row left behind by a failed approval would not show in
    // memory.
    auto count = [&] {
      auto row = db_->QueryRow(StrCat("SELECT COUNT(*) FROM ", f.table));
      KOVRIN_CHECK(row.ok() && row->has_value());
      int64_t n = -1;
      KOVRIN_CHECK((*row)->Get(0, n));
      return n;
    };
    const int64_t rows = count();
    // Memory, table and ledger must all be as before. The table is queried by its own name, so
    // this can run only after the rename is undone.
    auto unchanged = [&] {
      EXPECT_EQ(Memory(*w_), before);
      EXPECT_EQ(count(), rows);
      EXPECT_EQ(Entries(), 0u);
    };
    ASSERT_TRUE(db_->ExecScript(StrCat("ALTER TABLE ", f.table, " RENAME TO held_away")));
    EXPECT_EQ(Refusal(w_->Approve(f.action, "root-1", f.params)), not_made);
    ASSERT_TRUE(db_->ExecScript(StrCat("ALTER TABLE held_away RENAME TO ", f.table)));
    unchanged();
    // The table is back, so the row can be written and the entry is what fails. A row without its
    // entry must not stay.
    w_->units_->FailNextEntry();
    EXPECT_EQ(Refusal(w_->Approve(f.action, "root-1", f.params)), not_made);
    unchanged();
    // Here only the commit fails, so this catches a change to memory that is made before the
    // commit has succeeded.
    w_->units_->FailNextCommit();
    EXPECT_EQ(Refusal(w_->Approve(f.action, "root-1", f.params)), not_made);
    unchanged();
    // Lost with its answer: 502 on an action, and memory waits for the
    // database to be read again.
    w_->units_->FailNextWrites(port::ErrOutcomeUnknown());
    EXPECT_EQ(Refusal(w_->Approve(f.action, "root-1", f.params)),
              Status2(502, "the outcome of the change is not known: the database was lost while it committed"));
    unchanged();

    // The same request after four failures: nothing they left behind may block it, and each fault
    // applied to one call only.
    ASSERT_TRUE(w_->Approve(f.action, "root-1", f.params));
    EXPECT_NE(Memory(*w_), before);
    EXPECT_EQ(Entries(), 1u);
    EXPECT_EQ(LastUnitEntry().ActorKeyID, "root-1");
    EXPECT_EQ(LastUnitEntry().Signatures, w_->SignaturesOf(w_->Signer("root-1")));
  }
}

// These act on a signer and a device the world already has. A row count would miss a changed role
// or owner, so the test compares memory instead.
std::vector<StoreFault> StoreFaults() {
  return {
      {"promote", {{"target_key_id", "user-1"}, {"target_role", "admin"}}, "signers", true},
      {"revoke_signer", {{"signer_id", "user-1"}}, "signers", true},
      {"revoke_device", {{"device_id", "dev-1"}}, "enrolled_devices", true},
      {"set_device_owner", {{"device_id", "dev-1"}, {"owner_signer_id", "super-1"}}, "enrolled_devices", true},
  };
}

// A write that fails (its table is gone for the moment) fails the action with
// 500, records nothing and leaves memory as it was. The ledger's failure after
// a stored change: for a change made as one unit, 500 "the change was not
// made" with nothing of it standing; otherwise 500 "ledger append failed"
// with the change standing.
TEST_P(InventoryTest, FailedWritesAndAppendsFailTheAction) {
  const Status2 not_made{500, "the change was not made: it could not be recorded"};
  for (const StoreFault& f : StoreFaults()) {
    SCOPED_TRACE(f.action);
    Fresh();
    ASSERT_TRUE(w_->Propose(f.action, "root-1", f.params));
    const std::string before = Memory(*w_);
    ASSERT_TRUE(db_->ExecScript(StrCat("ALTER TABLE ", f.table, " RENAME TO held_away")));
    EXPECT_EQ(Refusal(w_->Approve(f.action, "root-1", f.params)), f.unit ? not_made : Status2(500, "internal error"));
    ASSERT_TRUE(db_->ExecScript(StrCat("ALTER TABLE held_away RENAME TO ", f.table)));
    EXPECT_EQ(Memory(*w_), before);
    EXPECT_EQ(Entries(), 0u);

    if (f.unit) {
      w_->units_->FailNextEntry();
      EXPECT_EQ(Refusal(w_->Approve(f.action, "root-1", f.params)), not_made);
      w_->units_->FailNextCommit();
      EXPECT_EQ(Refusal(w_->Approve(f.action, "root-1", f.params)), not_made);
      EXPECT_EQ(Memory(*w_), before) << "nothing of the change stands";
      // Memory alone could hide a changed row. For promote the stored role must still be user; for
      // revoke_signer the row must still exist, as StoredText gives another text when it is gone.
      if (std::string_view(f.table) == "signers") {
        EXPECT_EQ(StoredText("SELECT role FROM signers WHERE signer_id = $1", "user-1"), "user");
      }
      EXPECT_EQ(Entries(), 0u);
      continue;
    }
    w_->audit_.FailAppends(Error("ledger: injected failure"));
    EXPECT_EQ(Refusal(w_->Approve(f.action, "root-1", f.params)), Status2(500, "ledger append failed"));
    EXPECT_NE(Memory(*w_), before) << "the stored change stands";
    EXPECT_EQ(Entries(), 0u);
  }
}

}  // namespace
}  // namespace kovrin::webadmin::testing
