/*
 * Runs admin actions through their two steps, proposal and approval, and checks what each step
 * refuses, changes and records. Approve is given the action, the proposer and the parameters
 * again, so tests can call it after a refused proposal, or after changing the world, to show that
 * it makes its own checks. Expected outcomes are pairs of HTTP status and message, with {0, ""}
 * for success. Successes are checked across the in-memory objects, the database rows and the
 * ledger entries; refused approvals must leave these alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "webadmin/fixture.h"

namespace kovrin::webadmin::testing {
namespace {

class ActionsTest : public ActionsFixture {};
KOVRIN_BOTH_BACKENDS(ActionsTest);

TEST_P(ActionsTest, UnknownActionIs400FromBothSteps) {
  EXPECT_EQ(Refusal(w_->Propose("drop_tables", "root-1", {})), Status2(400, "unknown action: drop_tables"));
  EXPECT_EQ(Refusal(w_->Approve("drop_tables", "root-1", {})), Status2(400, "unknown action: drop_tables"));
  // Pins the number of actions in the catalogue, so adding or removing one means updating this
  // count.
  EXPECT_EQ(Catalogue().size(), 18u);
  // An error nobody classified is ours: 500; the firewall hook failing is
  // the action's upstream: 502; a feature left out: 501.
  EXPECT_EQ(api::common::StatusOf(Error("disk on fire"), api::common::ErrorRoute::kAction), 500);
  EXPECT_EQ(api::common::StatusOf(Error::Of(base::ErrorKind::kUnavailable, "x"), api::common::ErrorRoute::kAction),
            502);
  EXPECT_EQ(api::common::StatusOf(Error::Of(base::ErrorKind::kNotConfigured, "x"), api::common::ErrorRoute::kAction),
            501);
}

// Both steps refuse an integer that the signed hash would hold as another
// value, before the action looks at anything.
TEST_P(ActionsTest, IntegerBeyondADoublesPrecisionIs400FromBothSteps) {
  // 2^53 + 1 is the first positive integer a double cannot hold: it would round to
  // 9007199254740992, the value accepted below, and the hash would cover a different ttl_seconds
  // from the one given.
  const ActionParams p{{"address", "203.0.113.7"}, {"ttl_seconds", int64_t{9007199254740993}}};
  EXPECT_EQ(Refusal(w_->Propose("allow_ip", "root-1", p)), Status2(400, "invalid params"));
  EXPECT_EQ(Refusal(w_->Approve("allow_ip", "root-1", p)), Status2(400, "invalid params"));
  EXPECT_EQ(Entries(), 0u);
  ActionParams exact = p;
  exact["ttl_seconds"] = int64_t{9007199254740992};
  EXPECT_TRUE(w_->Propose("allow_ip", "root-1", exact).ok());
}

// proposer x target's role x new role, at proposal and again at approval.
TEST_P(ActionsTest, PromoteRoleMatrix) {
  // The outcome of Propose is in build and that of Approve in exec. They differ in two kinds of
  // row: a role the proposer may not grant has a detailed message at proposal but "not permitted"
  // at approval, and an empty target is a 400 for missing fields at proposal but a 404 at
  // approval.
  struct Case {
    std::string proposer, target, role;
    Status2 build;
    Status2 exec;  // after an unchanged world
  } cases[] = {
      {"root-1", "super-1", "root", {0, ""}, {0, ""}},
      {"root-1", "user-1", "super_admin", {0, ""}, {0, ""}},
      {"super-1", "user-1", "admin", {0, ""}, {0, ""}},
      {"super-1", "admin-0123456789abcdef", "user", {0, ""}, {0, ""}},
      {"super-1", "odd-1", "admin", {0, ""}, {0, ""}},  // an unknown stored role counts as below admin
      {"super-1", "user-1", "root", {403, "super_admin cannot promote to root"}, {403, "not permitted"}},
      {"super-1", "user-1", "super_admin", {403, "super_admin cannot promote to super_admin"}, {403, "not permitted"}},
      {"admin-0123456789abcdef", "user-1", "admin", {403, "admin cannot promote to admin"}, {403, "not permitted"}},
      {"root-1", "user-1", "king", {400, "unknown role: king"}, {400, "unknown role: king"}},
      {"root-1", "root-1", "admin", {403, "cannot change your own role"}, {403, "cannot change your own role"}},
      {"super-1", "super-1", "admin", {403, "cannot change your own role"}, {403, "cannot change your own role"}},
      {"root-1", "ghost", "admin", {404, "target signer not found"}, {404, "target signer not found"}},
      // No takeover: a super_admin demotes neither root nor its peers.
      {"super-1", "root-1", "user",
       {403, "super_admin cannot change the role of a root signer"},
       {403, "super_admin cannot change the role of a root signer"}},
      {"super-1", "super-2", "admin",
       {403, "super_admin cannot change the role of a super_admin signer"},
       {403, "super_admin cannot change the role of a super_admin signer"}},
      {"root-1", "", "admin", {400, "target_key_id and target_role are required"}, {404, "target signer not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proposer + " -> " + c.target + " as " + c.role);
    // Each row needs the starting signers and no entries. Otherwise the second row would leave
    // user-1 a super_admin, and the third, where super-1 makes user-1 an admin, would be refused.
    Fresh();
    const ActionParams p{{"target_key_id", c.target}, {"target_role", c.role}};
    EXPECT_EQ(Refusal(w_->Propose("promote", c.proposer, p)), c.build);
    const std::string before = c.target.empty() || c.target == "ghost" ? "" : w_->Signer(c.target).Role;
    // Runs even when the proposal was refused, so the approval's own checks are exercised in every
    // row.
    auto r = w_->Approve("promote", c.proposer, p);
    EXPECT_EQ(Refusal(r), c.exec);
    if (!r) {
      EXPECT_EQ(Entries(), 0u);
      if (!before.empty()) {
        EXPECT_EQ(w_->Signer(c.target).Role, before);
      }
      continue;
    }
    EXPECT_EQ((*r)["status"], "promoted");
    EXPECT_EQ((*r)["new_role"], c.role);
    EXPECT_EQ(w_->Signer(c.target).Role, c.role);
    EXPECT_EQ(StoredText("SELECT role FROM signers WHERE signer_id = $1", c.target), c.role);
    ASSERT_EQ(Entries(), 1u);
    EXPECT_EQ(Last().Action, "PROMOTE");
    EXPECT_EQ(Last().ResourceID, c.target);
    EXPECT_EQ(Last().ActorKeyID, c.proposer);
    // For root-1 promoting super-1 to root, the payload must contain
    // "previous_role":"super_admin", the role read before the approval.
    EXPECT_NE(Last().Payload.find(StrCat("\"previous_role\":\"", before, "\"")), std::string::npos) << Last().Payload;
  }
}

TEST_P(ActionsTest, RevokeSignerMatrix) {
  // One expected outcome serves both steps, apart from the 400 row. The order of checks shows in
  // the rows: root-1 revoking itself gets the root refusal, not the one about revoking yourself,
  // so the target's root role is tested first.
  struct Case {
    std::string proposer, target;
    Status2 want;
  } cases[] = {
      {"root-1", "super-1", {0, ""}},
      {"super-1", "admin-0123456789abcdef", {0, ""}},
      {"admin-0123456789abcdef", "user-1", {0, ""}},
      {"root-1", "", {400, "signer_id is required"}},
      {"root-1", "ghost", {404, "signer not found"}},
      {"super-1", "root-1", {403, "cannot revoke root signer"}},
      {"root-1", "root-1", {403, "cannot revoke root signer"}},
      {"super-1", "super-1", {403, "cannot revoke yourself"}},
      {"admin-0123456789abcdef", "super-1", {403, "admin cannot revoke a super_admin signer"}},
      {"super-1", "super-2", {403, "super_admin cannot revoke a super_admin signer"}},
      {"admin-0123456789abcdef", "admin-scoped", {403, "admin cannot revoke a admin signer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proposer + " -> " + c.target);
    Fresh();
    const ActionParams p{{"signer_id", c.target}};
    auto d = w_->Propose("revoke_signer", c.proposer, p);
    EXPECT_EQ(Refusal(d), c.want);
    auto r = w_->Approve("revoke_signer", c.proposer, p);
    // Only the proposal reports the missing signer_id; the approval treats the empty id as a
    // signer that does not exist.
    if (c.want.first == 400) {
      EXPECT_EQ(Refusal(r), Status2(404, "signer not found"));
    } else {
      EXPECT_EQ(Refusal(r), c.want);
    }
    if (!r) {
      EXPECT_EQ(Entries(), 0u);
      continue;
    }
    // The details proposed for each target whose revocation succeeds. A signer is listed by name
    // or by the first 12 characters of the id, so admin-0123456789abcdef becomes admin-012345. The
    // map is read with at(), which throws for an unlisted target, so a new successful row needs an
    // entry here.
    const std::map<std::string, std::vector<std::string>> details{
        {"super-1", {"Signer: Sam <Super>", "Role: super_admin"}},
        {"admin-0123456789abcdef", {"Signer: admin-012345", "Role: admin"}},
        {"user-1", {"Signer: Ulla User", "Role: user"}}};
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Details, details.at(c.target));
    EXPECT_EQ(w_->signers_.Get(c.target), nullptr);
    // Revoking a signer removes its row, unlike a device, whose row stays with approved set to 0.
    EXPECT_EQ(StoredText("SELECT signer_id FROM signers WHERE signer_id = $1", c.target), "<none>");
    ASSERT_EQ(Entries(), 1u);
    EXPECT_EQ(Last().Action, "REVOKE");
    EXPECT_EQ((*r)["status"], "revoked");
  }
}

TEST_P(ActionsTest, FreezeAndUnfreeze) {
  EXPECT_EQ(Refusal(w_->Propose("freeze", "admin-0123456789abcdef", {})),
            Status2(403, "only super_admin can freeze the system"));
  auto d = w_->Propose("freeze", "super-1", {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Details, std::vector<std::string>{"Reason: (none)"});
  // Nothing frozen: described as a soft freeze, refused at approval.
  auto u = w_->Propose("unfreeze", "super-1", {});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Details, std::vector<std::string>{"Freeze type: soft"});
  EXPECT_EQ(Refusal(w_->Approve("unfreeze", "super-1", {{"reason", "x"}})), Status2(400, "system is not frozen"));
  EXPECT_EQ(UnitEntries(), 0u);

  for (int i = 0; i < 2; ++i) {  // a second freeze succeeds and is recorded again
    auto r = w_->Approve("freeze", "super-1", {{"reason", "incident <7>"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["status"], "frozen");
  }
  EXPECT_EQ(w_->freeze_.State(), freeze::State::kSoftFreeze);
  ASSERT_EQ(UnitEntries(), 2u);
  EXPECT_EQ(LastUnitEntry().Payload, R"({"reason":"incident \u003c7\u003e"})");
  EXPECT_EQ(w_->freeze_.Events().back().Details, "incident <7>");

  EXPECT_EQ(Refusal(w_->Propose("unfreeze", "admin-0123456789abcdef", {})),
            Status2(403, "admin cannot unfreeze soft freeze"));
  auto r = w_->Approve("unfreeze", "super-2", {{"reason", "over"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["status"], "unfrozen");
  EXPECT_FALSE(w_->freeze_.IsFrozen());
  EXPECT_EQ(LastUnitEntry().Action, "UNFREEZE");
  EXPECT_EQ(w_->freeze_.Events().back().ActorID, "super-2");
}

// What was allowed at proposal is refused at approval when the world moved;
// nothing changes and nothing is recorded.
TEST_P(ActionsTest, ExecChecksAgainstTheStateOfApproval) {
  ASSERT_TRUE(w_->Propose("freeze", "super-1", {}));
  // Demotes the proposer between the two steps, so the approval must go by the current role, not
  // the one held at proposal.
  w_->SetRole("super-1", "admin");
  EXPECT_EQ(Refusal(w_->Approve("freeze", "super-1", {})), Status2(403, "only super_admin can freeze the system"));
  EXPECT_FALSE(w_->freeze_.IsFrozen());

  ASSERT_TRUE(w_->freeze_.TriggerSoftFreeze("manual", "t").ok());
  ASSERT_TRUE(w_->Propose("unfreeze", "super-2", {}));
  w_->SetRole("super-2", "admin");
  EXPECT_EQ(Refusal(w_->Approve("unfreeze", "super-2", {})), Status2(403, "admin cannot unfreeze soft freeze"));
  EXPECT_TRUE(w_->freeze_.IsFrozen());

  const ActionParams owner{{"device_id", "dev-1"}, {"owner_signer_id", "user-1"}};
  ASSERT_TRUE(w_->Propose("set_device_owner", "root-1", owner));
  // The owner was valid at proposal and is gone before approval, hence "no longer" in the message.
  w_->signers_.Revoke("user-1");
  EXPECT_EQ(Refusal(w_->Approve("set_device_owner", "root-1", owner)),
            Status2(400, "owner_signer_id is no longer an approved signer"));
  EXPECT_EQ(w_->devices_.Get("dev-1")->OwnerSignerID, "");

  // Both hostnames name the same server once spaces are trimmed and case is ignored. Neither
  // exists while the proposals are checked, so both pass; the first approval creates it and the
  // second meets the conflict.
  const ActionParams s1{{"hostname", "new.example.com"}, {"group_id", "grp-a"}};
  const ActionParams s2{{"hostname", " NEW.Example.com "}, {"group_id", "grp-b"}};
  ASSERT_TRUE(w_->Propose("create_server", "root-1", s1));
  ASSERT_TRUE(w_->Propose("create_server", "root-1", s2));
  ASSERT_TRUE(w_->Approve("create_server", "root-1", s1));
  const size_t after_first = Entries();
  auto dup = w_->Approve("create_server", "root-1", s2);
  EXPECT_EQ(Refusal(dup).first, 409);
  // rfind with position 0 tests for a prefix, since the id that follows is not known here. The
  // name in the message is trimmed but keeps its capitals.
  EXPECT_EQ(Refusal(dup).second.rfind("server with hostname NEW.Example.com already exists (id=", 0), 0u)
      << Refusal(dup).second;
  EXPECT_EQ(Entries(), after_first);
  // The one entry comes from the first create_server approval, so the refused freeze, unfreeze and
  // owner change added none to this count.
  EXPECT_EQ(after_first, 1u);
}

TEST_P(ActionsTest, DeviceActions) {
  EXPECT_EQ(Refusal(w_->Propose("revoke_device", "admin-0123456789abcdef", {})),
            Status2(400, "device_id is required"));
  EXPECT_EQ(Refusal(w_->Propose("revoke_device", "admin-0123456789abcdef", {{"device_id", "nope"}})),
            Status2(404, "device not found"));
  auto d = w_->Propose("revoke_device", "admin-0123456789abcdef", {{"device_id", "device-3-abcdefghij"}});
  ASSERT_TRUE(d);
  // The id is cut to its first 12 characters for display: device-3-abcdefghij becomes
  // device-3-abc.
  EXPECT_EQ(d->Details, std::vector<std::string>{"Device: device-3-abc"});
  for (int i = 0; i < 2; ++i) {  // revoking a revoked device succeeds the same way
    auto r = w_->Approve("revoke_device", "admin-0123456789abcdef", {{"device_id", "device-3-abcdefghij"}});
    ASSERT_TRUE(r) << r.error().message();
  }
  // The device stays registered with its approval withdrawn, so the second revocation still finds
  // it.
  EXPECT_FALSE(w_->devices_.Get("device-3-abcdefghij")->Approved);
  EXPECT_EQ(StoredInt("SELECT approved FROM enrolled_devices WHERE device_id = $1", "device-3-abcdefghij"), 0);
  EXPECT_EQ(LastUnitEntry().Payload, R"({"device_id":"device-3-abcdefghij"})");

  EXPECT_EQ(Refusal(w_->Propose("set_device_owner", "user-1", {{"device_id", "dev-2"}})),
            Status2(403, "insufficient role to change device ownership"));
  // A bad owner has two separate refusals: an id that no signer has, and a signer still awaiting
  // approval.
  EXPECT_EQ(Refusal(w_->Propose("set_device_owner", "root-1", {{"device_id", "dev-2"}, {"owner_signer_id", "x"}})),
            Status2(400, "owner_signer_id is not a registered signer"));
  EXPECT_EQ(
      Refusal(w_->Propose("set_device_owner", "root-1", {{"device_id", "dev-2"}, {"owner_signer_id", "pending-1"}})),
      Status2(400, "owner_signer_id names a signer that is not approved yet"));
  d = w_->Propose("set_device_owner", "root-1", {{"device_id", "dev-2"}, {"owner_signer_id", "admin-0123456789abcdef"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Details, (std::vector<std::string>{"Device: ws-2", "Owner: admin-012345"}));
  ASSERT_TRUE(w_->Approve("set_device_owner", "root-1", {{"device_id", "dev-2"}, {"owner_signer_id", "user-1"}}));
  EXPECT_EQ(w_->devices_.Get("dev-2")->OwnerSignerID, "user-1");
  EXPECT_EQ(StoredText("SELECT owner_signer_id FROM enrolled_devices WHERE device_id = $1", "dev-2"), "user-1");
  // Leaving out owner_signer_id is a valid request that clears the owner, and the payload then
  // records it as an empty string.
  d = w_->Propose("set_device_owner", "root-1", {{"device_id", "dev-2"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Details[1], "Owner: (none \xE2\x80\x94 ownership cleared)");
  auto r = w_->Approve("set_device_owner", "root-1", {{"device_id", "dev-2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(w_->devices_.Get("dev-2")->OwnerSignerID, "");
  EXPECT_EQ(LastUnitEntry().Payload, R"({"device_id":"dev-2","owner_signer_id":""})");
}

}  // namespace
}  // namespace kovrin::webadmin::testing
