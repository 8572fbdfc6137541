/*
 * Checks how the server registry accepts, refuses, moves and lists servers and groups. The fixture
 * gives each test the same two groups and two servers, and the tests act on them through the
 * registry and compare exact error texts, error kinds, whole records or ordered ids. Groups have
 * to be added before their servers, because the checked calls refuse an unknown group. Records
 * come back as snapshots, so a pointer taken before a call shows afterwards whether anything was
 * installed. The last test covers the calls that skip these checks.
 */
#include "adapter/repo/server_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.h"

namespace kovrin::adapter::repo {
namespace {

using core::server::AffectedRuleCheck;
using core::server::RuleRef;
using core::server::Server;
using core::server::ServerEdit;
using core::server::ServerGroup;

// The default creation time of all helpers. With equal times, the order of a listing rests on the
// ids alone.
const Time kT0 = Time::FromUnix(1700000000);

ServerGroup Group(std::string id, Time at = kT0) { return {id, "group " + id, at, "root1"}; }

Server Host(std::string id, std::string hostname, std::string group, Time at = kT0) {
  Server s;
  s.ID = std::move(id);
  // Reads the id from the record because the parameter has been moved from on the line above.
  s.Name = "name of " + s.ID;
  s.Hostname = std::move(hostname);
  s.IP = "10.0.0.1";
  s.Port = 22;
  s.Ports = {22};
  s.GroupID = std::move(group);
  s.Principals = {"root"};
  s.Tags = {"prod"};
  s.CreatedAt = at;
  s.CreatedBy = "root1";
  return s;
}

// Keeps the order in which the registry returned the servers, so comparing the result checks the
// order as well as the contents.
std::vector<std::string> Ids(const std::vector<ServerPtr>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s->ID);
  return out;
}

class ServerRegistryTest : public ::testing::Test {
 protected:
  // Groups go in first, as AddServer needs them. Both servers are put in g1 and g2 stays empty,
  // which gives the move and delete tests a free target and a group in use.
  void SetUp() override {
    reg_.AddGroup(Group("g1"));
    reg_.AddGroup(Group("g2"));
    ASSERT_TRUE(reg_.AddServer(Host("s1", "db1.example.com", "g1")).ok());
    ASSERT_TRUE(reg_.AddServer(Host("s2", "web1.example.com", "g1")).ok());
  }
  ServerRegistry reg_;
};

TEST_F(ServerRegistryTest, AddServerChecks) {
  // All rows offer the id s9, and the one accepted row comes last. An accepted row placed earlier
  // would raise the count of two servers that the refused rows check, and would leave s9 taken.
  struct Case {
    const char* name;
    Server server;
    std::string error;  // empty: accepted
  } cases[] = {
      {"missing group, checked before the hostname", Host("s9", "db1.example.com", "nope"),
       "group nope does not exist"},
      {"hostname in other letter case", Host("s9", "DB1.Example.COM", "g2"),
       "server with hostname DB1.Example.COM already exists (id=s1)"},
      {"exact hostname", Host("s9", "web1.example.com", "g2"),
       "server with hostname web1.example.com already exists (id=s2)"},
      {"empty group id", Host("s9", "new.example.com", ""), "group  does not exist"},
      {"new hostname", Host("s9", "db2.example.com", "g2"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = reg_.AddServer(c.server);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      // Compares the whole record, so a field lost or altered on the way in fails the test.
      EXPECT_EQ(*reg_.GetServer(c.server.ID), c.server);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(reg_.ListServers().size(), 2u) << "a refused add changes nothing";
    }
  }

  // Simple case folding: U+212A KELVIN SIGN folds to "k".
  ASSERT_TRUE(reg_.AddServer(Host("k1", "k.example", "g2")).ok());
  // The escaped bytes are the UTF-8 form of the Kelvin sign: three bytes against one for "k". A
  // comparison that handled ASCII only, or looked at byte lengths first, would miss this
  // duplicate.
  EXPECT_FALSE(reg_.AddServer(Host("k2", "\xe2\x84\xaa.example", "g2")).ok());
  EXPECT_EQ(reg_.FindServerByHostname("\xe2\x84\xaa.EXAMPLE")->ID, "k1");
}

TEST_F(ServerRegistryTest, UpdateServer) {
  // This one edit is built up and used again further down, so later updates repeat these values
  // and differ only in the field set just before them.
  ServerEdit edit;
  edit.Name = "Database";
  edit.Hostname = "DB1.example.com";  // only the case of its own hostname changes
  edit.IP = "10.0.0.9";
  edit.Port = 2222;
  edit.Ports = {2222, 22};
  edit.Tags = {};
  ASSERT_TRUE(reg_.UpdateServer("s1", edit).ok());
  ServerPtr s1 = reg_.GetServer("s1");
  EXPECT_EQ(s1->Name, "Database");
  EXPECT_EQ(s1->Hostname, "DB1.example.com");
  EXPECT_EQ(s1->IP, "10.0.0.9");
  EXPECT_EQ(s1->Port, 2222);
  EXPECT_EQ(s1->Ports, (std::vector<int>{2222, 22}));
  EXPECT_EQ(s1->Principals, (std::vector<std::string>{"root"})) << "no principals list keeps them";
  EXPECT_TRUE(s1->Tags.empty()) << "tags always follow the edit";
  EXPECT_EQ(s1->GroupID, "g1");
  EXPECT_TRUE(s1->CreatedAt.Equal(kT0));
  EXPECT_EQ(s1->CreatedBy, "root1");

  // An unset list and an empty list mean different things for principals: unset keeps the stored
  // ones, empty removes them.
  edit.Principals = std::vector<std::string>{};
  ASSERT_TRUE(reg_.UpdateServer("s1", edit).ok());
  EXPECT_TRUE(reg_.GetServer("s1")->Principals.empty()) << "an empty list clears them";

  const ServerPtr before = reg_.GetServer("s1");
  struct Case {
    const char* id;
    const char* hostname;
    std::string error;
  } cases[] = {
      {"s1", "WEB1.example.com", "hostname WEB1.example.com already in use"},
      {"ghost", "x.example.com", "server ghost not found"},
  };
  for (const auto& c : cases) {
    // Starts from an edit that was accepted above, so the hostname or the server id is the only
    // possible ground for refusal.
    ServerEdit e = edit;
    e.Hostname = c.hostname;
    Status st = reg_.UpdateServer(c.id, e);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Compares pointers, not values: a refused update must leave the very same snapshot in place and
  // not install an equal copy.
  EXPECT_EQ(reg_.GetServer("s1"), before) << "a refused update changes nothing";
}

TEST_F(ServerRegistryTest, DeleteServerAndGroup) {
  Status st = reg_.DeleteServer("ghost", {});
  EXPECT_EQ(st.error().message(), "server ghost not found");

  // r1 names only another server, while r2 and r3 both name s1. The message must give r2, the
  // first match in list order, even though s1 is the second target of that rule.
  const std::vector<RuleRef> refs = {{"r1", {"s2"}}, {"r2", {"s9", "s1"}}, {"r3", {"s1"}}};
  st = reg_.DeleteServer("s1", refs);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "server s1 is referenced by rule r2, remove rule first");
  EXPECT_NE(reg_.GetServer("s1"), nullptr);
  // Rule targets compare exactly.
  ASSERT_TRUE(reg_.DeleteServer("s1", {{"r4", {"S1", "db1.example.com"}}}).ok());
  EXPECT_EQ(reg_.GetServer("s1"), nullptr);

  // s1 is gone by now but s2 is still in g1, so one remaining server is enough to refuse. The
  // delete passes once s2 is removed too.
  st = reg_.DeleteGroup("g1");
  EXPECT_EQ(st.error().message(), "group g1 still has servers, remove them first");
  EXPECT_NE(reg_.GetGroup("g1"), nullptr);
  ASSERT_TRUE(reg_.DeleteServer("s2", {}).ok());
  ASSERT_TRUE(reg_.DeleteGroup("g1").ok());
  EXPECT_EQ(reg_.GetGroup("g1"), nullptr);
  // Deleting an unknown group succeeds, whereas deleting an unknown server is an error.
  EXPECT_TRUE(reg_.DeleteGroup("never-there").ok());
}

TEST_F(ServerRegistryTest, MoveServerRefusals) {
  // The first row has both names wrong and expects the complaint about the server, which fixes the
  // order of checks: the server, then the target group, then whether the server is already there.
  struct Case {
    const char* server;
    const char* target;
    std::string error;
  } cases[] = {
      {"ghost", "nope", "server ghost not found"},
      {"s1", "nope", "target group nope does not exist"},
      {"s1", "g1", "server already in group g1"},
  };
  for (const auto& c : cases) {
    auto r = reg_.MoveServer(c.server, c.target, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(reg_.GetServer("s1")->GroupID, "g1");
}

// What the registry refuses is either a name nobody holds (not found) or a
// state that forbids the change now (conflict), whatever the route adds.
TEST_F(ServerRegistryTest, RefusalsCarryTheirKind) {
  using base::ErrorKind;
  ServerEdit taken;
  taken.Hostname = "web1.example.com";
  // The calls run from top to bottom while the table is being built, before the loop starts. As
  // each is refused and changes nothing, no row affects the ones after it.
  struct Case {
    const char* what;
    Status st;
    ErrorKind kind;
  } cases[] = {
      {"add to a missing group", reg_.AddServer(Host("s9", "new.example.com", "nope")), ErrorKind::kNotFound},
      {"add a taken hostname", reg_.AddServer(Host("s9", "db1.example.com", "g2")), ErrorKind::kConflict},
      {"update a missing server", reg_.UpdateServer("ghost", taken), ErrorKind::kNotFound},
      {"update to a taken hostname", reg_.UpdateServer("s1", taken), ErrorKind::kConflict},
      {"delete a missing server", reg_.DeleteServer("ghost", {}), ErrorKind::kNotFound},
      {"delete a server a rule names", reg_.DeleteServer("s1", {{"r1", {"s1"}}}), ErrorKind::kConflict},
      {"delete a group with servers", reg_.DeleteGroup("g1"), ErrorKind::kConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.st.ok());
    // Wraps the error as a caller would, since the kind has to survive the added context.
    EXPECT_EQ(c.st.error().Wrap("store").Kind(), c.kind) << c.st.error().message();
  }
  // A separate table, because MoveServer returns a result with a value and not a plain Status.
  struct MoveCase {
    const char* server;
    const char* target;
    ErrorKind kind;
  } moves[] = {
      {"ghost", "g2", ErrorKind::kNotFound},
      {"s1", "nope", ErrorKind::kNotFound},
      {"s1", "g1", ErrorKind::kConflict},
  };
  for (const MoveCase& c : moves) {
    auto r = reg_.MoveServer(c.server, c.target, {});
    ASSERT_FALSE(r.ok()) << c.server << " -> " << c.target;
    EXPECT_EQ(r.error().Kind(), c.kind) << r.error().message();
  }
}

TEST_F(ServerRegistryTest, MoveServerReportsRulesLeftInTheOldGroup) {
  // A rule is reported when its group is the one being left and a target equals the server's id or
  // hostname exactly. This keeps r1, r4 and r0, and drops r2 for its letter case, r3 and r6 for
  // their group and r5 for its target.
  const std::vector<AffectedRuleCheck> checks = {
      {"r1", "by id", "g1", {"s1"}},
      {"r2", "by hostname in other case", "g1", {"DB1.example.com"}},
      {"r3", "other group", "g2", {"s1"}},
      {"r4", "both targets match", "g1", {"db1.example.com", "s1"}},
      {"r5", "another server", "g1", {"s2"}},
      {"r6", "unregistered target server", "", {"s1"}},
      {"r0", "by exact hostname", "g1", {"x", "db1.example.com"}},
  };
  const ServerPtr before = reg_.GetServer("s1");
  auto r = reg_.MoveServer("s1", "g2", checks);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->FromGroup, "g1");
  EXPECT_EQ(r->ToGroup, "g2");
  EXPECT_EQ(r->Server.GroupID, "g2");
  EXPECT_EQ(r->Server, *reg_.GetServer("s1"));
  EXPECT_EQ(before->GroupID, "g1") << "the earlier snapshot is unchanged";
  // Keeps the order of the input, so r0 stays last. r4 appears once although two of its targets
  // match.
  const std::vector<core::server::AffectedRuleRef> want = {
      {"r1", "by id", "orphaned_reference"},
      {"r4", "both targets match", "orphaned_reference"},
      {"r0", "by exact hostname", "orphaned_reference"},
  };
  EXPECT_EQ(r->AffectedRules, want);
  EXPECT_EQ(Ids(reg_.ServersInGroup("g2")), std::vector<std::string>{"s1"});

  auto back = reg_.MoveServer("s1", "g1", {});
  ASSERT_TRUE(back.ok());
  // Moving back with no rules to check must encode the empty list as [] and not as null. Comparing
  // the whole text also fixes the names and order of the fields.
  EXPECT_EQ(json::Encode(*back),
            "{\"server\":" + json::Encode(*reg_.GetServer("s1")) +
                ",\"from_group\":\"g2\",\"to_group\":\"g1\",\"affected_rules\":[]}");
  EXPECT_EQ(json::Encode(want[0]), R"({"rule_id":"r1","name":"by id","status":"orphaned_reference"})");
}

TEST_F(ServerRegistryTest, ListsAndLookups) {
  // Created at the same instant as s1 and s2; one earlier, one later.
  reg_.AddGroup(Group("g0", kT0.Add(-Duration::Seconds(1))));
  // Added after s1 and s2 but with the same time, so it must be listed before them by id and not
  // by insertion.
  ASSERT_TRUE(reg_.AddServer(Host("s0", "a.example.com", "g1")).ok());
  // One second older than the rest, so it has to come first in spite of having the highest id.
  ASSERT_TRUE(reg_.AddServer(Host("s9", "b.example.com", "g2", kT0.Add(-Duration::Seconds(1)))).ok());
  ASSERT_TRUE(reg_.AddServer(Host("s5", "c.example.com", "g1", kT0.Add(Duration::Seconds(1)))).ok());

  EXPECT_EQ(Ids(reg_.ListServers()), (std::vector<std::string>{"s9", "s0", "s1", "s2", "s5"}));
  EXPECT_EQ(Ids(reg_.ServersInGroup("g1")), (std::vector<std::string>{"s0", "s1", "s2", "s5"}));
  std::vector<std::string> groups;
  for (const auto& g : reg_.ListGroups()) groups.push_back(g->ID);
  EXPECT_EQ(groups, (std::vector<std::string>{"g0", "g1", "g2"}));

  // s0, s1, s2 and s5 are in g1, while s9 went to g2.
  EXPECT_EQ(reg_.ServerCount("g1"), 4);
  EXPECT_EQ(reg_.ServerCount("G1"), 0) << "group ids compare exactly";
  EXPECT_EQ(reg_.ServerCount("nope"), 0);
  EXPECT_TRUE(reg_.ServersInGroup("nope").empty());
  EXPECT_TRUE(reg_.ServersInGroup("g0").empty());

  EXPECT_EQ(reg_.FindServerByHostname("WEB1.EXAMPLE.COM")->ID, "s2");
  // One letter short of a stored hostname: a lookup needs the full name, not a prefix.
  EXPECT_EQ(reg_.FindServerByHostname("web1.example.co"), nullptr);
  EXPECT_EQ(reg_.FindGroupForHost("B.example.com"), "g2");
  // An unknown host gives an empty group id and not an error.
  EXPECT_EQ(reg_.FindGroupForHost("nowhere"), "");
  EXPECT_EQ(reg_.GetServer("ghost"), nullptr);
  EXPECT_EQ(reg_.GetGroup("ghost"), nullptr);

  // AddGroup replaces a group with the same id.
  ServerGroup renamed = Group("g1");
  renamed.Name = "renamed";
  reg_.AddGroup(renamed);
  EXPECT_EQ(reg_.GetGroup("g1")->Name, "renamed");
}

TEST_F(ServerRegistryTest, LocalOperationsSkipChecks) {
  // AddServer would refuse this record twice over: the hostname equals that of s1 apart from case,
  // and the group does not exist.
  reg_.ReplaceServer(Host("s7", "DB1.example.com", "no-such-group"));
  EXPECT_EQ(reg_.GetServer("s7")->GroupID, "no-such-group");
  reg_.ReplaceGroup(Group("g3"));
  EXPECT_NE(reg_.GetGroup("g3"), nullptr);
  reg_.RemoveGroupLocal("g1");  // still has servers
  EXPECT_EQ(reg_.GetGroup("g1"), nullptr);
  reg_.RemoveServerLocal("s1");
  EXPECT_EQ(reg_.GetServer("s1"), nullptr);
  // Removing something that is absent is allowed and leaves the other entries alone.
  reg_.RemoveServerLocal("ghost");
  reg_.RemoveGroupLocal("ghost");
  // s2 is still listed although its group g1 was removed, so removing a group this way does not
  // take its servers along.
  EXPECT_EQ(Ids(reg_.ListServers()), (std::vector<std::string>{"s2", "s7"}));
}

}  // namespace
}  // namespace kovrin::adapter::repo
