// The firewall: opening and closing SSH access for one address through the
// operator's hook, and what the answer says when the hook ran but its entry
// could not be written.
#include <gtest/gtest.h>

#include "webadmin/fixture.h"

namespace kovrin::webadmin::testing {
namespace {

// Opens and closes the firewall through a hook that the tests can make fail, and checks the answer
// against the ledger entry. The hook prints back the values it was given, so the output kept in
// the entry shows what reached it. Hook and entry can fail separately, and the second test
// combines the two. The exit status set with SetHookExit stays until it is set again, and the
// clock stands at WorldStart, which makes expiry times exact.
class NetworkTest : public ActionsFixture {};
KOVRIN_BOTH_BACKENDS(NetworkTest);

TEST_P(NetworkTest, FirewallGrantsRunTheHook) {
  // ttl is raw JSON so that text and huge numbers can be sent. Zero, negative values and the text
  // "3600" give 8 hours. The longest window is a day: 90000 seconds, which is 25 hours, is cut to
  // 24, and so is 1e20, which would not fit a 64-bit integer.
  struct Window {
    json::Value ttl;
    std::string shown;
  } windows[] = {{0, "8h0m0s"},     {-5, "8h0m0s"},     {2700, "45m0s"},   {1e20, "24h0m0s"},
                 {-1e20, "8h0m0s"}, {"3600", "8h0m0s"}, {90000, "24h0m0s"}};
  for (const Window& c : windows) {
    auto d = w_->Propose("allow_ip", "super-1", {{"address", "203.0.113.7"}, {"ttl_seconds", c.ttl}});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Details[1], "For: " + c.shown) << c.ttl.dump();
  }
  const ActionParams p{{"address", " 203.0.113.7 "}, {"ttl_seconds", 2700}, {"reason", "vendor"}};
  auto d = w_->Propose("allow_ip", "super-1", p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ResourceID, "203.0.113.7/32");
  EXPECT_EQ(d->Details, (std::vector<std::string>{"Address: 203.0.113.7/32", "For: 45m0s", "Reason: vendor"}));
  auto r = w_->Approve("allow_ip", "super-1", p);
  ASSERT_TRUE(r) << r.error().message();
  const Time expiry = WorldStart().Add(Duration::Minutes(45));
  EXPECT_EQ((*r)["grant_id"], "gr_00000000");
  EXPECT_EQ((*r)["expires_at"], "2026-03-01T10:45:00Z");
  // Action, address, grant id, expiry in Unix seconds and approver, as the hook reports them. The
  // text is pasted into the expected JSON below, so it must hold nothing that needs escaping.
  const std::string out = StrCat("allow|203.0.113.7/32|gr_00000000|", expiry.Unix(), "|super-1|");
  EXPECT_EQ(LastUnitEntry().Payload,
            StrCat(R"({"address":"203.0.113.7/32","expires_at":"2026-03-01T10:45:00Z",)",
                   R"("grant_id":"gr_00000000","hook_output":")", out, R"(","reason":"vendor"})"));

  // No grant id is given: it reaches the hook as an empty field and is recorded as "", not left
  // out. The time field is then the moment of the revoke, not an expiry.
  r = w_->Approve("revoke_ip", "root-1", {{"address", "203.0.113.7"}});
  ASSERT_TRUE(r) << r.error().message();
  const std::string rev = StrCat("revoke|203.0.113.7/32||", WorldStart().Unix(), "|root-1|");
  EXPECT_EQ((*r)["hook_output"], rev);
  EXPECT_EQ((*r)["grant_id"], "");
  EXPECT_EQ(LastUnitEntry().Action, "DELETE");
  EXPECT_EQ(LastUnitEntry().Payload,
            StrCat(R"({"address":"203.0.113.7/32","grant_id":"","hook_output":")", rev, R"(","reason":""})"));

  // A failing hook: 502, and the entry is written all the same.
  w_->SetHookExit(3);
  r = w_->Approve("allow_ip", "super-1", p);
  EXPECT_EQ(Refusal(r), Status2(502, "firewall hook failed: network access hook failed: exit status 3"));
  auto e = LastUnitEntry();
  EXPECT_EQ(e.Action, "CREATE");
  // The error and what the hook printed before it failed are both kept in the entry.
  EXPECT_NE(e.Payload.find(R"("error":"network access hook failed: exit status 3")"), std::string::npos) << e.Payload;
  EXPECT_NE(e.Payload.find(R"("hook_output":"allow|203.0.113.7/32|gr_00000000|)"), std::string::npos) << e.Payload;
  r = w_->Approve("revoke_ip", "super-1", {{"address", "203.0.113.7"}, {"grant_id", "gr_1"}});
  EXPECT_EQ(Refusal(r).first, 502);
  EXPECT_NE(LastUnitEntry().Payload.find(R"("error":)"), std::string::npos);
  EXPECT_EQ(UnitEntries(), 4u);

  EXPECT_EQ(Refusal(w_->Propose("allow_ip", "admin-0123456789abcdef", p)),
            Status2(403, "only super_admin and root can open the firewall"));
  EXPECT_EQ(Refusal(w_->Propose("revoke_ip", "admin-0123456789abcdef", p)),
            Status2(403, "only super_admin and root can change the firewall"));
  EXPECT_EQ(Refusal(w_->Propose("allow_ip", "root-1", {{"address", "10.0.0.0/8"}})),
            Status2(400, "give a single address, not a range"));
  EXPECT_EQ(Refusal(w_->Approve("revoke_ip", "root-1", {{"address", "127.0.0.1"}})),
            Status2(400, "127.0.0.1 is not an address anyone reaches us from"));

  // Done last, as the world is not put back afterwards. The request is valid and comes from root,
  // so only the missing hook can explain the 501.
  admin::System::Deps no_hook = w_->SystemDeps();
  no_hook.net = nullptr;
  w_->RebuildSystem(no_hook);
  const Status2 none{501, "this gateway has no firewall hook configured ([netaccess] hook in gateway.toml)"};
  EXPECT_EQ(Refusal(w_->Propose("allow_ip", "root-1", p)), none);
  EXPECT_EQ(Refusal(w_->Propose("revoke_ip", "root-1", p)), none);
  EXPECT_EQ(UnitEntries(), 4u);
}

// The hook runs before its entry can be written, outside any transaction:
// when the entry then fails, the firewall has been changed all the same, and
// the answer says so instead of reading as if nothing had happened.
TEST_P(NetworkTest, AHookThatRanIsNamedWhenItsEntryFails) {
  const ActionParams grant{{"address", "203.0.113.7"}, {"ttl_seconds", 2700}};
  const ActionParams revoke{{"address", "203.0.113.7"}, {"grant_id", "gr_1"}};
  // fault names the method that arms one failure, called just before the approval. With a working
  // hook the answer is 500; with a failing one it stays 502 and the lost entry is added to the
  // message.
  struct Case {
    const char* action;
    const ActionParams* params;
    bool hook_fails;
    void (kovrin::testing::TestUnits::*fault)();
    Status2 want;
  } cases[] = {
      {"allow_ip",
       &grant,
       false,
       &kovrin::testing::TestUnits::FailNextEntry,
       {500,
        "the firewall was opened for 203.0.113.7/32 until 2026-03-01T10:45:00Z (grant gr_00000000), but its "
        "ledger entry could not be written"}},
      {"allow_ip",
       &grant,
       false,
       &kovrin::testing::TestUnits::FailNextCommit,
       {500,
        "the firewall was opened for 203.0.113.7/32 until 2026-03-01T10:45:00Z (grant gr_00000000), but its "
        "ledger entry could not be written"}},
      {"revoke_ip",
       &revoke,
       false,
       &kovrin::testing::TestUnits::FailNextEntry,
       {500, "the firewall was closed for 203.0.113.7/32, but its ledger entry could not be written"}},
      {"allow_ip",
       &grant,
       true,
       &kovrin::testing::TestUnits::FailNextEntry,
       {502,
        "firewall hook failed: network access hook failed: exit status 3, but its ledger entry could not be "
        "written"}},
      {"revoke_ip",
       &revoke,
       true,
       &kovrin::testing::TestUnits::FailNextCommit,
       {502,
        "firewall hook failed: network access hook failed: exit status 3, but its ledger entry could not be "
        "written"}},
  };
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.second);
    w_->SetHookExit(c.hook_fails ? 3 : 0);
    ((*w_->units_).*c.fault)();
    EXPECT_EQ(Refusal(w_->Approve(c.action, "super-1", *c.params)), c.want);
    // One run for each approval, counted over all the cases: a failed entry must not make the hook
    // run a second time.
    EXPECT_EQ(w_->HookRuns().size(), ++runs);
    EXPECT_EQ(UnitEntries(), 0u);
  }
  // The next change is recorded as usual.
  w_->SetHookExit(0);
  // Each fault was used up by its own approval, so this change is written and is the first entry
  // in this world.
  ASSERT_TRUE(w_->Approve("revoke_ip", "super-1", revoke));
  EXPECT_EQ(UnitEntries(), 1u);
}

}  // namespace
}  // namespace kovrin::webadmin::testing
