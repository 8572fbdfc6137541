// The inventory's changes on real units, on SQLite and PostgreSQL: each one
// made, and each one failed at its writes, at its entry and at its commit;
// rows, ledger and memory (the registry and the engine's rule list) agree
// afterwards, or are exactly as they were.
#include "admin/inventory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/state/state_store.h"
#include "admin/lane.h"
#include "base/local_writes.h"
#include "base/strings.h"
#include "core/ledger/hash.h"
#include "freeze/freeze.h"
#include "json/writer.h"
#include "orchestrator/orchestrator.h"
#include "support/db_backend.h"
#include "support/fake_ca_signer.h"
#include "support/test_env.h"
#include "support/test_units.h"

namespace kovrin::admin {
namespace {

using base::ErrorKind;
using core::access::ConditionAccessRule;
using core::server::Server;
using core::server::ServerGroup;
using port::AdminActor;
using port::AdminSurface;

// Public members: the table of changes below works on them.
class InventoryTest : public kovrin::testing::BackendTest {
 public:
  void SetUp() override {
    BackendTest::SetUp();
    // The base class may have skipped the test or failed, and that ends only its own SetUp.
    // TearDown still runs then and finds the pointers below null.
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = OpenDB("inventory.db");
    ASSERT_NE(db_, nullptr);
    auto units = kovrin::testing::TestUnits::Open(*db_, clock_);
    ASSERT_TRUE(units) << units.error().message();
    units_ = std::move(*units);
    lane_ = std::make_unique<Lane>(*units_, writes_);
    state_ = adapter::state::NewMemStore();
    // The engine is given plain pointers to the units' ledger and to the fixture's clock. It keeps
    // neither alive, so it has to be gone before the units are, which TearDown sees to.
    engine_ = std::make_unique<orchestrator::Orchestrator>(
        orchestrator::Deps{
            .ca = ca_, .freeze = freeze_, .store = *state_, .leader = leader_, .ledger = &units_->ledger()},
        300, orchestrator::Options{.clock = &clock_});
    // The registry goes in as both .servers and .installs, so the test sees in servers_ what the
    // inventory works on. Ids are counted, not random: the first is id-1. A test can therefore
    // work out the next one in advance, or show that none was drawn.
    inventory_ = std::make_unique<Inventory>(Inventory::Deps{.lane = *lane_,
                                                             .servers = servers_,
                                                             .installs = servers_,
                                                             .engine = *engine_,
                                                             .signers = signers_,
                                                             .clock = clock_,
                                                             .new_id = [this] { return StrCat("id-", ++ids_); }});
    Seed();
  }
  // The engine is null when SetUp stopped early, hence the check. It is stopped while all it
  // points to is still there. Then the inventory goes before the engine and the lane, the lane
  // before the units, and the units before the database.
  void TearDown() override {
    if (engine_) engine_->Stop();
    inventory_.reset();
    engine_.reset();
    lane_.reset();
    units_.reset();
    db_.reset();
  }

  // Writes the row and then memory, as the other helpers do, so a test starts with the two in
  // agreement. These writes bypass the inventory and leave no ledger entry: the race at the end
  // counts exactly 2 entries, both its own. With a group given, the admin is bound to the servers
  // of that group; an empty one leaves it unbound.
  void AddSigner(const std::string& id, const std::string& role, const std::string& group = "") {
    core::signer::SignerRecord s;
    s.SignerID = id;
    s.Name = "name of " + id;
    s.PublicKey = Bytes(32, 7);
    s.KeyType = "ed25519";
    s.Role = role;
    s.ServerGroup = group;
    s.Approved = true;
    s.RegisteredAt = clock_.Now();
    s.LastSeen = s.RegisteredAt;
    ASSERT_TRUE(units_->writes().PutSigner(s));
    signers_.Replace(s);
  }
  void AddGroup(const std::string& id) {
    ServerGroup g{id, "group " + id, clock_.Now(), "root-1"};
    ASSERT_TRUE(units_->writes().PutGroup(g));
    servers_.ReplaceGroup(g);
  }
  void AddServer(const std::string& id, const std::string& host, const std::string& group) {
    Server s;
    s.ID = id;
    s.Hostname = host;
    s.GroupID = group;
    s.CreatedAt = clock_.Now();
    s.CreatedBy = "root-1";
    ASSERT_TRUE(units_->writes().InsertServer(s));
    servers_.ReplaceServer(s);
  }
  void AddRule(const std::string& id, const std::string& server) {
    ConditionAccessRule r = RuleOn(server);
    r.ID = id;
    r.CreatedAt = clock_.Now();
    r.UpdatedAt = r.CreatedAt;
    // Checked by hand because the writer and the engine are called directly here, so the
    // inventory's own checks do not run.
    ASSERT_TRUE(r.Validate());
    ASSERT_TRUE(units_->writes().InsertRule(r));
    // For rules the engine's list is the memory side, as servers_ is for servers and groups. It
    // gets a constant copy of its own.
    engine_->AddRule(std::make_shared<const ConditionAccessRule>(r));
  }
  // Both tables of cases rest on this layout. Rule r1 names s1, so s1 cannot be deleted, while s3
  // is named by no rule and can be. The groups g1 and g2 hold servers; g3 is empty and can go. The
  // signer admin-g1 is bound to g1, admin-1 to no group.
  void Seed() {
    AddSigner("root-1", "root");
    AddSigner("super-1", "super_admin");
    AddSigner("admin-1", "admin");
    AddSigner("admin-g1", "admin", "g1");
    AddSigner("user-1", "user");
    AddGroup("g1");
    AddGroup("g2");
    AddGroup("g3");
    AddServer("s1", "one.example", "g1");
    AddServer("s2", "two.example", "g2");
    AddServer("s3", "three.example", "g2");
    AddRule("r1", "s1");
  }

  // The rule has no id, so creating it draws one unless the caller sets it first. Its single
  // approval step names admin-1, whose role may approve. The name contains the server's id, which
  // is how "deploy on s1" gets into the entry of the move.
  static ConditionAccessRule RuleOn(const std::string& server) {
    ConditionAccessRule r;
    r.Name = "deploy on " + server;
    r.DeviceIDs = {"*"};
    r.ServerID = server;
    r.Principal = "deploy";
    r.ApprovalChain = {{1, "admin-1", "name of admin-1"}};
    r.TTLSeconds = 600;
    return r;
  }

  // The surface is more than a label: for the same bad rule or draft, a route and an action can
  // get different texts, or have their checks made in a different order. The refusals below have
  // cases for both.
  AdminActor Actor(const std::string& id, AdminSurface surface = AdminSurface::kRoute) {
    port::SignerPtr s = signers_.Get(id);
    KOVRIN_CHECK(s != nullptr);
    AdminActor a{.Signer = *s, .Surface = surface};
    // An action brings its signature along, here two fixed bytes, while a route's is made on the
    // spot. Either way the entry must end up with exactly one signature, in the name of the actor.
    a.Signatures = surface == AdminSurface::kRoute
                       ? port::RouteSignature(*s, clock_.Now())
                       : std::vector<core::ledger::Signature>{{s->SignerID, s->Role, Bytes{0x01, 0x02}, clock_.Now()}};
    return a;
  }

  // Everything a reader could see: the rows, the ledger's length and head,
  // the registry and the engine's rules.
  std::string Everything() {
    adapter::repo::Store& st = units_->store();
    auto groups = st.LoadGroups();
    auto servers = st.LoadServers();
    auto rules = st.LoadRules();
    auto count = units_->ledger().Count();
    auto head = units_->ledger().Head();
    EXPECT_TRUE(groups && servers && rules && count && head);
    // Two unreadable states would compare equal, but the EXPECT above has failed the test by then.
    // An ASSERT cannot be used in a function that returns a string.
    if (!(groups && servers && rules && count && head)) return "<unreadable>";
    std::string out = StrCat("rows ", json::Encode(*groups), json::Encode(*servers), json::Encode(*rules), "\n");
    // The hash of the newest entry is in the text besides the count, so a replaced last entry
    // shows even when the length is the same. An empty ledger gives a dash.
    out += StrCat("ledger ", *count, " ", *head ? base::HexEncode((*head)->EntryHash) : std::string("-"), "\n");
    return out + Memory();
  }
  // The lists hold pointers; the records are copied out so that they are encoded as the same types
  // the store loads.
  std::string Memory() {
    std::vector<ServerGroup> groups;
    for (const auto& g : servers_.ListGroups()) groups.push_back(*g);
    std::vector<Server> servers;
    for (const auto& s : servers_.ListServers()) servers.push_back(*s);
    std::vector<ConditionAccessRule> rules;
    for (const auto& r : engine_->Rules()) rules.push_back(*r);
    return StrCat("memory ", json::Encode(groups), json::Encode(servers), json::Encode(rules), "\n");
  }
  // Rows and memory hold the same records (the store keeps no issuer
  // members of a rule, nor does any change here give one).
  void ExpectRowsAreMemory() {
    // Whole lists are compared as JSON text, so their order counts too: the store has to list its
    // records in the order that the registry and the engine do.
    adapter::repo::Store& st = units_->store();
    auto groups = st.LoadGroups();
    auto servers = st.LoadServers();
    auto rules = st.LoadRules();
    ASSERT_TRUE(groups && servers && rules);
    std::vector<ServerGroup> mg;
    for (const auto& g : servers_.ListGroups()) mg.push_back(*g);
    std::vector<Server> ms;
    for (const auto& s : servers_.ListServers()) ms.push_back(*s);
    std::vector<ConditionAccessRule> mr;
    for (const auto& r : engine_->Rules()) mr.push_back(*r);
    EXPECT_EQ(json::Encode(*groups), json::Encode(mg));
    EXPECT_EQ(json::Encode(*servers), json::Encode(ms));
    EXPECT_EQ(json::Encode(*rules), json::Encode(mr));
  }
  // Meant for use right after a change that leaves an entry; on an empty ledger it stops at
  // KOVRIN_CHECK.
  core::ledger::LedgerEntry Head() {
    auto head = units_->ledger().Head();
    KOVRIN_CHECK(head.ok() && head->has_value());
    return **head;
  }

  kovrin::testing::FakeClock clock_{Time::FromCivil(2026, 3, 1, 10, 0, 0)};
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<kovrin::testing::TestUnits> units_;
  base::LocalWrites writes_;
  std::unique_ptr<Lane> lane_;
  adapter::repo::SignerRegistry signers_{clock_};
  adapter::repo::ServerRegistry servers_;
  kovrin::testing::FakeCASigner ca_;
  freeze::Manager freeze_{clock_};
  orchestrator::LocalLeader leader_;
  // Declared ahead of the engine that is built on it, so it is destroyed later. TearDown does not
  // reset it.
  std::unique_ptr<port::StateStore> state_;
  std::unique_ptr<orchestrator::Orchestrator> engine_;
  std::unique_ptr<Inventory> inventory_;
  // Atomic because several threads may create records at once in the racing test.
  std::atomic<int> ids_{0};
};
KOVRIN_BOTH_BACKENDS(InventoryTest);

// One change: what it does, and the entry it must leave, worked out from the
// records as they stand after it (so rows, entry and memory must agree).
struct Change {
  const char* name;
  // Makes the change; its resource id, or the error.
  std::function<Result<std::string>(InventoryTest&)> make;
  // This is the action as recorded, which need not match the name of the case: replacing a group
  // is recorded as CREATE.
  const char* action;
  const char* resource_type;
  // The payload the entry must hold, given the resource id.
  std::function<std::string(InventoryTest&, const std::string&)> payload;
};

// For changes that answer with the record. The id of a new record is drawn inside the change, so
// it can only be taken from the answer.
template <class T>
Result<std::string> IDOf(const Result<T>& r) {
  if (!r) return r.error();
  return r->ID;
}
// For deletions, which answer with a status and no record: the caller supplies the id, and it is
// passed on only if the deletion succeeded.
Result<std::string> Named(const Status& st, std::string id) {
  if (!st) return st.error();
  return id;
}
template <class T>
Status StatusOf(const Result<T>& r) {
  if (!r) return r.error();
  return Ok();
}

// Reads memory at the time of the call, so it belongs after the change. An unknown id gives a text
// that equals no payload, and the failed comparison then shows what was missing instead of a null
// being dereferenced.
std::string ServerJSON(InventoryTest& t, const std::string& id) {
  auto s = t.servers_.GetServer(id);
  return s ? json::Encode(*s) : "<no server>";
}
std::string GroupJSON(InventoryTest& t, const std::string& id) {
  auto g = t.servers_.GetGroup(id);
  return g ? json::Encode(*g) : "<no group>";
}
// Rules are kept in the engine and not in the registry, so the engine is asked.
std::string RuleJSON(InventoryTest& t, const std::string& id) {
  auto r = t.engine_->GetRule(id);
  return r ? json::Encode(*r) : "<no rule>";
}
// For payloads that cannot be read back from a record: a deleted one is gone, and a move records
// the groups and rules it touched. The text is captured by value because the returned function
// outlives the argument.
std::function<std::string(InventoryTest&, const std::string&)> Fixed(std::string payload) {
  return [payload](InventoryTest&, const std::string&) { return payload; };
}

// Each builds on the ones before it.
std::vector<Change> Changes() {
  using port::GroupDraft;
  using port::ServerDraft;
  using port::ServerEditDraft;
  const AdminSurface kAction = AdminSurface::kAction;
  return {
      {"create server (route)",
       [](InventoryTest& t) {
         // An untidy draft: loose spaces and a tab in the name, spaces around the hostname, and
         // port 22 given both alone and in a list that also holds a 0. The tidied form is not
         // spelled out here; entry, row and memory have to agree on it.
         return IDOf(t.inventory_->CreateServer(t.Actor("super-1"), ServerDraft{.Name = " Web\t9 ",
                                                                                .Hostname = " web-9.example ",
                                                                                .Port = 22,
                                                                                .Ports = {2222, 22, 0},
                                                                                .GroupID = "g1",
                                                                                .Tags = {"prod"}}));
       },
       "CREATE", "server", ServerJSON},
      {"create server (action)",
       [=](InventoryTest& t) {
         return IDOf(t.inventory_->CreateServer(
             t.Actor("root-1", kAction), ServerDraft{.Hostname = "10.9.9.9", .IP = "10.9.9.9", .GroupID = "g2"}));
       },
       "CREATE", "server", ServerJSON},
      {"update server",
       [](InventoryTest& t) {
         // The signer admin-g1 may edit s1 only while it is in g1, so this comes before the move.
         // ONE.example is the server's own hostname in another case. Hostnames are compared
         // without regard to case, so the server must not count as a clash with itself.
         return IDOf(t.inventory_->UpdateServer(
             t.Actor("admin-g1"), "s1",
             ServerEditDraft{.Name = "One", .Hostname = "ONE.example", .Principals = std::vector<std::string>{"ops"}}));
       },
       "UPDATE", "server", ServerJSON},
      {"move server",
       [](InventoryTest& t) -> Result<std::string> {
         // Rule r1 names s1, so the entry of the move lists it as affected. The rule itself stays
         // in place and is updated and deleted further down.
         auto m = t.inventory_->MoveServer(t.Actor("super-1"), "s1", "g2");
         if (!m) return m.error();
         return m->Server.ID;
       },
       "MOVE", "server",
       Fixed(R"({"affected_rules":[{"rule_id":"r1","name":"deploy on s1","status":"orphaned_reference"}],)"
             R"("from_group":"g1","to_group":"g2"})")},
      {"delete server",
       [](InventoryTest& t) { return Named(t.inventory_->DeleteServer(t.Actor("super-1"), "s3"), "s3"); }, "DELETE",
       "server", Fixed(R"({"hostname":"three.example","group_id":"g2"})")},
      {"create group (route)",
       [](InventoryTest& t) {
         // The payload is compared byte for byte, so the angle brackets must stand in the entry
         // just as json::Encode writes them.
         return IDOf(t.inventory_->CreateGroup(t.Actor("super-1"), GroupDraft{.Name = "Ops <eu>"}));
       },
       "CREATE", "server_group", GroupJSON},
      {"replace group",
       [](InventoryTest& t) {
         // A group id that exists replaces the group, unlike a rule id that exists, which is
         // refused as a conflict.
         return IDOf(t.inventory_->CreateGroup(t.Actor("root-1"), GroupDraft{.ID = "g1", .Name = "Renamed"}));
       },
       "CREATE", "server_group", GroupJSON},
      {"create group (action)",
       [=](InventoryTest& t) {
         return IDOf(t.inventory_->CreateGroup(t.Actor("super-1", kAction), GroupDraft{.Name = "Lab"}));
       },
       "CREATE", "server_group", GroupJSON},
      {"delete group",
       [](InventoryTest& t) { return Named(t.inventory_->DeleteGroup(t.Actor("super-1"), "g3"), "g3"); }, "DELETE",
       "server_group", Fixed(R"({"name":"group g3"})")},
      {"create rule (route)",
       [](InventoryTest& t) { return IDOf(t.inventory_->CreateRule(t.Actor("admin-1"), InventoryTest::RuleOn("s2"))); },
       "CREATE", "rule", RuleJSON},
      {"create rule (action)",
       [=](InventoryTest& t) {
         // By now s1 has moved to g2; admin-1 may still make rules for it, being bound to no
         // group.
         return IDOf(t.inventory_->CreateRule(t.Actor("admin-1", kAction), InventoryTest::RuleOn("s1")));
       },
       "CREATE", "rule", RuleJSON},
      {"update rule",
       [](InventoryTest& t) {
         // The id is passed beside the rule, whose own ID is empty. Besides the principal, the
         // rule's server changes from s1 to s2.
         ConditionAccessRule r = InventoryTest::RuleOn("s2");
         r.Principal = "ops";
         return IDOf(t.inventory_->UpdateRule(t.Actor("super-1"), "r1", r));
       },
       "UPDATE", "rule", RuleJSON},
      {"delete rule", [](InventoryTest& t) { return Named(t.inventory_->DeleteRule(t.Actor("admin-1"), "r1"), "r1"); },
       "DELETE", "rule", Fixed("")},
  };
}

// The number of the fault is what a failing run prints, so 3 is the unknown outcome. That one is
// kept apart because its answer differs from that of the other three.
enum class Fault { kWrites, kEntry, kCommit, kOutcomeUnknown };

TEST_P(InventoryTest, EachChangeStandsWholeOrNotAtAll) {
  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.name);
    // Taken once for each change, since all of them share one database and each starts from what
    // the last one committed. It is not taken again between the faults, so all four failures are
    // held against the same state and small traces cannot build up unseen.
    const std::string before = Everything();
    for (Fault f : {Fault::kWrites, Fault::kEntry, Fault::kCommit, Fault::kOutcomeUnknown}) {
      SCOPED_TRACE(static_cast<int>(f));
      switch (f) {
        case Fault::kWrites:
          units_->FailNextWrites();
          break;
        case Fault::kEntry:
          units_->FailNextEntry();
          break;
        case Fault::kCommit:
          units_->FailNextCommit();
          break;
        case Fault::kOutcomeUnknown:
          // The writes fail with the error that stands for an unknown outcome. It must reach the
          // caller as it is: turned into ErrChangeNotMade, it would claim something that is not
          // known.
          units_->FailNextWrites(port::ErrOutcomeUnknown());
          break;
      }
      auto made = c.make(*this);
      ASSERT_FALSE(made) << "made " << *made;
      if (f == Fault::kOutcomeUnknown) {
        EXPECT_TRUE(made.error().Is(port::ErrOutcomeUnknown())) << made.error().message();
      } else {
        EXPECT_TRUE(made.error().Is(port::ErrChangeNotMade())) << made.error().message();
        EXPECT_EQ(made.error().Kind(), ErrorKind::kInternal);
        EXPECT_EQ(made.error().message(), "the change was not made: it could not be recorded");
      }
      EXPECT_EQ(Everything(), before);
    }

    auto made = c.make(*this);
    ASSERT_TRUE(made) << made.error().message();
    // The failed runs left no entry, so the newest one belongs to the change just made.
    const core::ledger::LedgerEntry e = Head();
    EXPECT_EQ(e.Action, c.action);
    EXPECT_EQ(e.ResourceType, c.resource_type);
    // The id is taken from the answer and not foretold, because the failed runs before it may have
    // drawn ids as well.
    EXPECT_EQ(e.ResourceID, *made);
    // Worked out only now, from memory after the change: for a created server the entry must hold
    // exactly the JSON of the record in the registry.
    EXPECT_EQ(e.Payload, c.payload(*this, *made));
    EXPECT_FALSE(e.ActorKeyID.empty());
    ASSERT_EQ(e.Signatures.size(), 1u);
    EXPECT_EQ(e.Signatures[0].CertFingerprint, e.ActorKeyID);
    ExpectRowsAreMemory();
    // Rows and memory would also agree if nothing had happened, so the state must differ from the
    // one before.
    EXPECT_NE(Everything(), before);
    // Gives the next change a time of its own, so no two changes in the table share a timestamp.
    clock_.Advance(Duration::Seconds(1));
  }
  // By now 13 changes have committed, with 52 failed tries in between. A failed one that left a
  // gap or a stray link in the chain would be found here.
  EXPECT_TRUE(units_->ledger().ValidateAll()) << "the chain holds";
}

// The registry's and the engine's invariants, and the ranks, refuse before
// anything is written; so do the database's own constraints, which stand for
// what another gateway did meanwhile.
TEST_P(InventoryTest, RefusalsChangeNothing) {
  using port::GroupDraft;
  using port::ServerDraft;
  using port::ServerEditDraft;
  struct Case {
    const char* name;
    std::function<Status()> make;
    ErrorKind kind;
    std::string text;
  };
  InventoryTest& t = *this;
  // Several cases fix the order of the checks. For an edit, a missing server comes first (user-1
  // on s9 gets "server not found"), then the role (user-1 with an unreadable edit gets "admin role
  // required"), then the edit itself (admin-1 gets "invalid request"). For an unnamed group, a
  // route looks at the role first and an action at the name.
  const Case cases[] = {
      {"hostname taken, other case",
       [&] {
         // The clash is with one.example of s1. The message repeats the hostname as it was typed
         // and adds the id of the server that holds it.
         return StatusOf(
             t.inventory_->CreateServer(t.Actor("super-1"), ServerDraft{.Hostname = "ONE.Example", .GroupID = "g2"}));
       },
       ErrorKind::kConflict, "server with hostname ONE.Example already exists (id=s1)"},
      {"unknown group",
       [&] {
         return StatusOf(
             t.inventory_->CreateServer(t.Actor("super-1"), ServerDraft{.Hostname = "x.example", .GroupID = "g9"}));
       },
       ErrorKind::kInvalid, "group not found"},
      {"admin creates a server",
       [&] {
         return StatusOf(
             t.inventory_->CreateServer(t.Actor("admin-1"), ServerDraft{.Hostname = "x.example", .GroupID = "g1"}));
       },
       ErrorKind::kForbidden, "insufficient role to create servers"},
      {"a port beyond an int",
       [&] {
         // The number is 2^32 + 22. Cut down to 32 bits it would become 22, a valid port, so the
         // range has to be checked on the full value.
         return StatusOf(t.inventory_->CreateServer(
             t.Actor("super-1"), ServerDraft{.Hostname = "x.example", .Ports = {4294967318}, .GroupID = "g1"}));
       },
       ErrorKind::kInvalid, "port must be between 1 and 65535 (got 4294967318)"},
      {"hostname in use",
       [&] {
         // This hostname belongs to s2. The same kind of edit with the server's own name in
         // another case succeeds in the table of changes.
         return StatusOf(
             t.inventory_->UpdateServer(t.Actor("admin-1"), "s1", ServerEditDraft{.Hostname = "TWO.example"}));
       },
       ErrorKind::kConflict, "hostname TWO.example already in use"},
      {"group admin edits elsewhere",
       [&] { return StatusOf(t.inventory_->UpdateServer(t.Actor("admin-g1"), "s2", ServerEditDraft{})); },
       ErrorKind::kForbidden, "not authorized for this server's group"},
      {"unreadable edit after the access checks",
       [&] { return StatusOf(t.inventory_->UpdateServer(t.Actor("user-1"), "s1", std::nullopt)); },
       ErrorKind::kForbidden, "admin role required"},
      {"unreadable edit", [&] { return StatusOf(t.inventory_->UpdateServer(t.Actor("admin-1"), "s1", std::nullopt)); },
       ErrorKind::kInvalid, "invalid request"},
      {"missing server",
       [&] { return StatusOf(t.inventory_->UpdateServer(t.Actor("user-1"), "s9", ServerEditDraft{})); },
       ErrorKind::kNotFound, "server not found"},
      {"server named by a rule", [&] { return t.inventory_->DeleteServer(t.Actor("super-1"), "s1"); },
       ErrorKind::kConflict, "server s1 is referenced by rule r1, remove rule first"},
      {"delete by an admin", [&] { return t.inventory_->DeleteServer(t.Actor("admin-1"), "s3"); },
       ErrorKind::kForbidden, "insufficient role"},
      {"move into its own group", [&] { return StatusOf(t.inventory_->MoveServer(t.Actor("super-1"), "s2", "g2")); },
       ErrorKind::kInvalid, "server already in group g2"},
      {"move into no group", [&] { return StatusOf(t.inventory_->MoveServer(t.Actor("super-1"), "s2", "g9")); },
       ErrorKind::kInvalid, "target group g9 does not exist"},
      {"move of no server", [&] { return StatusOf(t.inventory_->MoveServer(t.Actor("super-1"), "s9", "g1")); },
       ErrorKind::kInvalid, "server s9 not found"},
      {"move by an admin", [&] { return StatusOf(t.inventory_->MoveServer(t.Actor("admin-1"), "s2", "")); },
       ErrorKind::kForbidden, "only super_admin can move servers between groups"},
      {"group with servers", [&] { return t.inventory_->DeleteGroup(t.Actor("super-1"), "g1"); }, ErrorKind::kConflict,
       "group g1 still has servers, remove them first"},
      {"missing group", [&] { return t.inventory_->DeleteGroup(t.Actor("admin-1"), "g9"); }, ErrorKind::kNotFound,
       "group not found"},
      {"unnamed group, route: role first",
       [&] { return StatusOf(t.inventory_->CreateGroup(t.Actor("admin-1"), GroupDraft{})); }, ErrorKind::kForbidden,
       "only super_admin can create server groups"},
      {"unnamed group, action: name first",
       [&] { return StatusOf(t.inventory_->CreateGroup(t.Actor("admin-1", AdminSurface::kAction), GroupDraft{})); },
       ErrorKind::kInvalid, "name is required"},
      {"rule id taken",
       [&] {
         // The caller chooses the id here, and r1 is already in the engine's list, so the clash is
         // seen in memory.
         ConditionAccessRule r = RuleOn("s2");
         r.ID = "r1";
         return StatusOf(t.inventory_->CreateRule(t.Actor("admin-1"), r));
       },
       ErrorKind::kConflict, "rule_id already exists"},
      {"rule on no server (route)",
       [&] { return StatusOf(t.inventory_->CreateRule(t.Actor("admin-1"), RuleOn("s9"))); }, ErrorKind::kInvalid,
       "server_id does not reference an existing server"},
      {"rule on no server (action)",
       [&] { return StatusOf(t.inventory_->CreateRule(t.Actor("admin-1", AdminSurface::kAction), RuleOn("s9"))); },
       ErrorKind::kInvalid, "server not found"},
      {"group admin's rule elsewhere (route)",
       [&] { return StatusOf(t.inventory_->CreateRule(t.Actor("admin-g1"), RuleOn("s2"))); }, ErrorKind::kForbidden,
       "admin scoped to group g1 cannot create rules for server in group g2"},
      {"group admin's rule elsewhere (action)",
       [&] { return StatusOf(t.inventory_->CreateRule(t.Actor("admin-g1", AdminSurface::kAction), RuleOn("s2"))); },
       ErrorKind::kForbidden, "admin scoped to another group cannot create this rule"},
      {"a user approves",
       [&] {
         // The creator has the rank to make the rule; only its approver does not. The rule's
         // approval chain is thus checked against the roles of the signers it names.
         ConditionAccessRule r = RuleOn("s1");
         r.ApprovalChain = {{1, "user-1", "u"}};
         return StatusOf(t.inventory_->CreateRule(t.Actor("admin-1"), r));
       },
       ErrorKind::kInvalid,
       "approval chain step 1: signer user-1 holds the user role and cannot be an approver \xE2\x80\x94 assign it "
       "admin "
       "or above first"},
      {"a user creates a rule", [&] { return StatusOf(t.inventory_->CreateRule(t.Actor("user-1"), RuleOn("s1"))); },
       ErrorKind::kForbidden, "insufficient role to create rules"},
      {"group admin moves a rule out",
       [&] { return StatusOf(t.inventory_->UpdateRule(t.Actor("admin-g1"), "r1", RuleOn("s2"))); },
       ErrorKind::kForbidden, "not authorized for this server group"},
      {"update of no rule", [&] { return StatusOf(t.inventory_->UpdateRule(t.Actor("admin-1"), "r9", RuleOn("s1"))); },
       ErrorKind::kNotFound, "rule not found"},
      {"delete of no rule", [&] { return t.inventory_->DeleteRule(t.Actor("admin-1"), "r9"); }, ErrorKind::kNotFound,
       "rule not found"},
  };
  // One snapshot serves the whole loop, because no case may change anything for the next.
  const std::string before = Everything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.make();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Kind(), c.kind);
    EXPECT_EQ(st.error().message(), c.text);
    EXPECT_EQ(Everything(), before);
  }

  // What another gateway did meanwhile, which this one's memory has not
  // seen yet: a hostname and a rule id taken, a server and a rule deleted.
  Server other;
  // Written with the units' writer and not followed by ReplaceServer, so the row exists and memory
  // does not know it. The rule after it is stored in the same way.
  other.ID = "s-other";
  other.Hostname = "taken.example";
  other.GroupID = "g1";
  other.CreatedAt = clock_.Now();
  ASSERT_TRUE(units_->writes().InsertServer(other));
  ConditionAccessRule taken = RuleOn("s2");
  // The counter is read here, after the first table has run, because its cases may have drawn ids.
  // If it stands at 4, for example, the next id is id-5, and that is the one stored.
  taken.ID = StrCat("id-", ids_.load() + 1);  // the id the next rule here is given
  taken.CreatedAt = clock_.Now();
  taken.UpdatedAt = clock_.Now();
  ASSERT_TRUE(units_->writes().InsertRule(taken));
  // The opposite case: the rows go while memory keeps both records. The inventory still finds s3
  // and r1 by its own look-up, and it is left to the database to refuse.
  ASSERT_TRUE(units_->writes().DeleteServer("s3"));
  ASSERT_TRUE(units_->writes().DeleteRule("r1"));
  // Rows and memory disagree from here on, so the refusals are held against this state and not
  // against agreement. As memory has to stay as it is too, s3 is still found there in each of its
  // three cases.
  const std::string elsewhere = Everything();
  const Case behind[] = {
      // First: the next id drawn is the one taken.
      {"rule id taken in the database",
       [&] { return StatusOf(t.inventory_->CreateRule(t.Actor("admin-1"), RuleOn("s2"))); }, ErrorKind::kConflict,
       "rule_id already exists"},
      {"hostname taken in the database",
       [&] {
         // The text has no id of the other server, unlike the clash that is found in memory, which
         // names s1.
         return StatusOf(
             t.inventory_->CreateServer(t.Actor("super-1"), ServerDraft{.Hostname = "taken.example", .GroupID = "g2"}));
       },
       ErrorKind::kConflict, "server with hostname taken.example already exists"},
      {"server gone from the database",
       [&] { return StatusOf(t.inventory_->UpdateServer(t.Actor("admin-1"), "s3", ServerEditDraft{.Name = "x"})); },
       ErrorKind::kConflict, "server s3 not found"},
      {"server moved after it went", [&] { return StatusOf(t.inventory_->MoveServer(t.Actor("super-1"), "s3", "g1")); },
       ErrorKind::kInvalid, "server s3 not found"},
      {"server deleted twice", [&] { return t.inventory_->DeleteServer(t.Actor("super-1"), "s3"); },
       ErrorKind::kNotFound, "server not found"},
      {"rule deleted twice", [&] { return t.inventory_->DeleteRule(t.Actor("admin-1"), "r1"); }, ErrorKind::kNotFound,
       "rule not found"},
  };
  for (const Case& c : behind) {
    SCOPED_TRACE(c.name);
    Status st = c.make();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Kind(), c.kind);
    EXPECT_EQ(st.error().message(), c.text);
    EXPECT_EQ(Everything(), elsewhere);
  }
}

// The checks of a proposal see what the change would see and change nothing.
TEST_P(InventoryTest, ChecksOfAProposalChangeNothing) {
  const std::string before = Everything();
  auto plan =
      inventory_->CheckCreateServer(Actor("super-1", AdminSurface::kAction),
                                    port::ServerDraft{.Name = " a  b ", .Hostname = " h.example ", .GroupID = "g2"});
  ASSERT_TRUE(plan) << plan.error().message();
  // The draft is tidied as far as the real change would do it: the spaces around the hostname go,
  // and the run of two spaces inside the name becomes one.
  EXPECT_EQ(plan->Server.Hostname, "h.example");
  EXPECT_EQ(plan->Server.Name, "a b");
  EXPECT_EQ(plan->Group.ID, "g2");
  // The planned server has no id at all, while the planned rule below carries "preview" in place
  // of one.
  EXPECT_TRUE(plan->Server.ID.empty());
  auto rule = inventory_->CheckCreateRule(Actor("admin-1", AdminSurface::kAction), RuleOn("s2"));
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->ID, "preview");
  EXPECT_EQ(rule->CreatedBy, "admin-1");
  EXPECT_TRUE(inventory_->CheckCreateGroup(Actor("super-1", AdminSurface::kAction), {.Name = "G"}));
  // The error is read without asking first whether there is one, so this line counts on the
  // refusal of an admin.
  EXPECT_EQ(inventory_->CheckCreateGroup(Actor("admin-1", AdminSurface::kAction), {.Name = "G"}).error().message(),
            "only super_admin can create server groups");
  EXPECT_EQ(Everything(), before);
  // The counter is not part of Everything, so it needs a check of its own.
  EXPECT_EQ(ids_.load(), 0) << "no id is drawn for a check";
}

// Changes racing on one gateway keep the invariants: one server per
// hostname whatever the case, one rule per id.
TEST_P(InventoryTest, RacingChangesKeepTheInvariants) {
  constexpr int kCallers = 6;
  std::atomic<int> servers{0}, rules{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Even callers use one spelling and odd callers the other, three each. A check that minded
      // the case would let two servers through.
      const std::string host = i % 2 == 0 ? "race.example" : "RACE.example";
      // Five of the six callers are expected to be refused, so a refusal is not reported as a
      // failure; only successes are counted.
      if (inventory_->CreateServer(Actor("super-1"), port::ServerDraft{.Hostname = host, .GroupID = "g1"})) ++servers;
      ConditionAccessRule r = RuleOn("s2");
      // All callers give the same id, so their rules clash on it; ids drawn for them would all
      // differ.
      r.ID = "r-race";
      if (inventory_->CreateRule(Actor("admin-1"), r)) ++rules;
    });
  }
  // The threads use locals of this test by reference, and the counts are final only once all of
  // them have ended.
  for (auto& c : callers) c.join();
  EXPECT_EQ(servers.load(), 1);
  EXPECT_EQ(rules.load(), 1);
  ExpectRowsAreMemory();
  auto count = units_->ledger().Count();
  ASSERT_TRUE(count);
  // One entry for the server and one for the rule: 10 of the 12 tries were refused, and none of
  // those may leave an entry.
  EXPECT_EQ(*count, 2);
}

}  // namespace
}  // namespace kovrin::admin
