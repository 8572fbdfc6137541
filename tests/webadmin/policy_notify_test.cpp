// Minimum client versions, notification channels and the push relay.
#include <gtest/gtest.h>

#include "adapter/notify/dispatcher.h"
#include "adapter/repo/notify_store.h"
#include "webadmin/fixture.h"

namespace kovrin::webadmin::testing {
namespace {

using core::device::ClientPolicy;

// Runs administrator actions through the fixture world w_ and checks each in two stages. Propose
// yields a plan with title, resource and detail lines, or a refusal; Approve carries the change
// out, after which the tests look at the stored state, the recorded unit entries and the notifier
// events. Refused and merely proposed changes must leave no entry behind. Tests that need other
// dependencies copy SystemDeps, change one field and call RebuildSystem, and everything after that
// runs against the rebuilt system.
class PolicyTest : public ActionsFixture {};
KOVRIN_BOTH_BACKENDS(PolicyTest);
// Covers notification channels and the push relay. Channel tests mostly script failures on the
// fixture's console and relay, while one swaps in the real dispatcher, so expectations about
// targets differ between them.
class NotifyTest : public ActionsFixture {};
KOVRIN_BOTH_BACKENDS(NotifyTest);

// Counts from the fixed start of the world and not from the current clock, so a value does not
// move after clock_.Advance. The start is 2026-03-01 10:00 UTC, so At(Duration::Hours(30)) is
// 2026-03-02T16:00:00Z.
std::string At(Duration d) { return WorldStart().Add(d).RFC3339Nano(); }

// The version is padded with blanks on purpose: expectations further down want "2.0.0" in the
// plan, the store and the entry, which proves that the input is trimmed.
ActionParams SetParams(std::string deadline, std::string reason = "") {
  return {{"component", "zor-cli"}, {"min_version", " 2.0.0 "}, {"deadline", std::move(deadline)},
          {"reason", std::move(reason)}};
}

TEST_P(PolicyTest, DeadlinesAndReasons) {
  // One character in two UTF-8 bytes. r200 is therefore 200 characters but 400 bytes, and its
  // acceptance shows that the reason limit counts characters; a limit on bytes would refuse it.
  const std::string e_acute = "\xC3\xA9";
  std::string r200, r201;
  for (int i = 0; i < 200; ++i) r200 += e_acute;
  // One plain letter more makes 201 characters, the first length that is refused.
  r201 = r200 + "x";
  struct Case {
    ActionParams params;
    // The HTTP-like code and message of the refusal; {0, ""} stands for a proposal that is
    // accepted.
    Status2 want;
  } cases[] = {
      {SetParams(At(Duration::Hours(24))), {0, ""}},
      {SetParams(At(Duration::Hours(24) - Duration::Minutes(1))),
       {400, "deadline must be at least 24 hours from now, so machines have time to update"}},
      {SetParams(At(-Duration::Hours(1))),
       {400, "deadline must be at least 24 hours from now, so machines have time to update"}},
      {SetParams(At(Duration::Hours(24 * 366))), {0, ""}},
      {SetParams(At(Duration::Hours(24 * 366) + Duration::Seconds(1))), {400, "deadline must be within a year"}},
      {SetParams("2026-03-02T10:00:00.25Z"), {0, ""}},
      {SetParams("2026-03-02"), {400, "deadline must be an RFC 3339 time, such as 2026-10-20T00:00:00Z"}},
      {SetParams(At(Duration::Hours(30)), "  " + r200 + " \n"), {0, ""}},
      {SetParams(At(Duration::Hours(30)), r201), {400, "reason must be 200 characters or fewer"}},
      {{{"component", "zor-cli"}, {"min_version", "v2"}, {"deadline", At(Duration::Hours(30))}},
       {400, "min_version must be dotted numbers, such as 1.4.0"}},
      {{{"component", "ZOR-CLI"}}, {400, "component must be zor-client or zor-cli"}},
  };
  // Both ends of the deadline window are inclusive: exactly 24 hours and exactly 366 days pass,
  // one minute less or one second more does not. The padded r200 passes because blanks are cut
  // before the length is measured. The last case gives nothing but a component in the wrong case
  // and is refused for that, so the component is checked before the absent version and deadline.
  for (const Case& c : cases) {
    // The last case has no deadline, and at() would throw on the absent key, hence the count()
    // test first.
    SCOPED_TRACE(json::Encode(c.params.count("deadline") ? c.params.at("deadline").get<std::string>() : "") + " " +
                 c.want.second);
    EXPECT_EQ(Refusal(w_->Propose("client_policy_set", "root-1", c.params)), c.want);
  }
  // The parameters are valid ones that root-1 could propose, so the role alone causes the 403.
  EXPECT_EQ(Refusal(w_->Propose("client_policy_set", "super-1", SetParams(At(Duration::Hours(30))))),
            Status2(403, "only root can set a minimum client version"));
  EXPECT_EQ(Refusal(w_->Propose("client_policy_clear", "super-1", {{"component", "zor-cli"}})),
            Status2(403, "only root can remove a minimum client version"));

  // Proposed in time, approved after the deadline: 409, nothing stored.
  const ActionParams late = SetParams("2026-03-02T12:30:00+02:00");
  // 12:30 at +02:00 is 10:30 UTC, 24.5 hours after the start, so the proposal clears the 24 hour
  // minimum. The plan shows the deadline converted to UTC.
  auto d = w_->Propose("client_policy_set", "root-1", late);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Details[1], "Enforced from: 2026-03-02 10:30 UTC");
  // The clock now reads 11:00 UTC on 2 March, half an hour past the deadline. Approval has to
  // compare with the time of approval; relying on the check made at the proposal would let this
  // through.
  w_->clock_.Advance(Duration::Hours(25));
  EXPECT_EQ(Refusal(w_->Approve("client_policy_set", "root-1", late)),
            Status2(409, "the deadline has passed; propose the change again with a later one"));
  EXPECT_EQ(w_->fleet_->ClientPolicy("zor-cli"), std::nullopt);
  EXPECT_EQ(UnitEntries(), 0u);
  EXPECT_TRUE(w_->notifier_.Events().empty());
}

TEST_P(PolicyTest, SetShowsTheMachinesBelowAndStores) {
  const ActionParams p = SetParams(At(Duration::Hours(48)), "  cve-1 ");
  // Without further machines the fixture has one approved machine on this component, ws-2 at
  // 1.0.0, which is below 2.0.0.
  auto d = w_->Propose("client_policy_set", "root-1", p);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ResourceID, "client_policy/zor-cli");
  EXPECT_EQ(d->Title, "Require a minimum version of the ZOR CLI");
  EXPECT_EQ(d->Details, (std::vector<std::string>{
                            "Minimum version: 2.0.0", "Enforced from: 2026-03-03 10:00 UTC",
                            "1 of 1 approved machines running the ZOR CLI last reported an older version",
                            "Older: ws-2 (1.0.0)",
                            "Effect: from that time an older build cannot get a certificate or enroll until it is updated",
                            "Until then older builds keep working and are told to update", "Reason: cve-1"}));

  // 0, 11 and 12 machines below.
  ActionParams zero = p;
  // ws-2 reports 1.0.0, which must compare equal to 1.0: missing trailing parts count as zero.
  // Otherwise the count below would be 1.
  zero["min_version"] = "1.0";
  d = w_->Propose("client_policy_set", "root-1", zero);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Details[2], "0 of 1 approved machines running the ZOR CLI last reported an older version");
  // rfind with position 0 is a prefix test. With no machine below the minimum the "Older:" line is
  // left out, so the effect moves up to index 3.
  EXPECT_EQ(d->Details[3].rfind("Effect: ", 0), 0u);
  // Adds machines at 0.9 one at a time, all below 1.0, and looks at the plan from the tenth on.
  // ws-2 stays out of the list because it is not older than 1.0.
  for (int i = 1; i <= 12; ++i) {
    core::device::EnrolledDevice m;
    // The leading zero makes text order and number order agree, so the expected list can be built
    // by counting from 1 to 10.
    m.DeviceID = StrCat("m", i < 10 ? "0" : "", i);
    m.Name = StrCat("box-", i < 10 ? "0" : "", i);
    m.Approved = true;
    m.ClientName = "zor-cli";
    m.ClientVersion = "0.9";
    w_->devices_.Replace(m);
    if (i < 10) continue;
    d = w_->Propose("client_policy_set", "root-1", zero);
    ASSERT_TRUE(d);
    std::string want = "Older: ";
    // The plan names at most ten machines. With i = 10 the list ends at box-10 without a suffix;
    // 11 gives ", and 1 more" and 12 gives ", and 2 more".
    for (int k = 1; k <= 10; ++k) want += StrCat(k > 1 ? ", " : "", "box-", k < 10 ? "0" : "", k, " (0.9)");
    if (i > 10) want += StrCat(", and ", i - 10, " more");
    EXPECT_EQ(d->Details[3], want) << i;
  }

  // Approves the 2.0.0 request p, not the last proposal made with 1.0: what is carried out follows
  // from the parameters passed here.
  auto r = w_->Approve("client_policy_set", "root-1", p);
  ASSERT_TRUE(r) << r.error().message();
  auto stored = w_->fleet_->ClientPolicy("zor-cli");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->MinVersion, "2.0.0");
  EXPECT_EQ(stored->Reason, "cve-1");
  EXPECT_EQ(stored->SetBy, "root-1");
  // Exactly one entry, although several proposals came before it: proposing records nothing.
  ASSERT_EQ(UnitEntries(), 1u);
  EXPECT_EQ(LastUnitEntry().Action, "UPDATE");
  EXPECT_EQ(LastUnitEntry().ResourceID, "client_policy/zor-cli");
  // Compared as text, so key order and time format count too. The entry carries the trimmed
  // version and reason, and set_at equals the start of the world because the clock was not
  // advanced.
  EXPECT_EQ(LastUnitEntry().Payload, R"({"component":"zor-cli","min_version":"2.0.0","deadline":"2026-03-03T10:00:00Z",)"
                            R"("reason":"cve-1","set_by":"root-1","set_at":"2026-03-01T10:00:00Z"})");
  EXPECT_EQ((*r)["policy"]["set_by"], "root-1");
  auto events = w_->notifier_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "admin_notify");
  EXPECT_EQ(events[0].ID, "zor-cli");
  EXPECT_EQ(events[0].Topic, "client_policy_set");
}

TEST_P(PolicyTest, RequireStoresBothOrNeither) {
  // The command line minimum is left out at first: one version alone is refused, since this action
  // sets both or none.
  ActionParams p{{"desktop_min_version", "3.0"}, {"deadline", At(Duration::Hours(30))}};
  EXPECT_EQ(Refusal(w_->Propose("client_policy_require", "root-1", p)),
            Status2(400, "min_version must be dotted numbers, such as 1.4.0"));
  p["cli_min_version"] = "2.0";
  auto d = w_->Propose("client_policy_require", "root-1", p);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ResourceID, "client_policy");
  // Each machine is measured against the minimum of its own client: Laptop at 2.3.0 is below the
  // desktop's 3.0 but would satisfy 2.0. A machine that reported no version counts as older and is
  // shown as "unreported".
  EXPECT_EQ(d->Details,
            (std::vector<std::string>{
                "ZOR Client Desktop: 3.0 or newer", "ZOR CLI: 2.0 or newer", "Enforced from: 2026-03-02 16:00 UTC",
                "3 of 3 approved machines last reported an older version",
                "Older: Laptop (2.3.0), device-3-abcdefghij (unreported), ws-2 (1.0.0)",
                "Effect: from that time an older build cannot get a certificate or enroll until it is updated",
                "Until then older builds keep working and are told to update", "Reason: (none)"}));

  // Whatever fails after both writes ran, neither minimum stands, nothing
  // is recorded and nobody is told.
  const Status2 not_made{500, "the change was not made: it could not be recorded"};
  // Each FailNext call is armed again before its approval and used up by it, so the three attempts
  // break at different points of the unit and the approval after them succeeds. The caller gets
  // the same 500 each time.
  w_->units_->FailNextWrites();
  EXPECT_EQ(Refusal(w_->Approve("client_policy_require", "root-1", p)), not_made);
  w_->units_->FailNextEntry();
  EXPECT_EQ(Refusal(w_->Approve("client_policy_require", "root-1", p)), not_made);
  w_->units_->FailNextCommit();
  EXPECT_EQ(Refusal(w_->Approve("client_policy_require", "root-1", p)), not_made);
  for (const char* c : {"zor-client", "zor-cli"}) {
    EXPECT_FALSE(w_->fleet_->ClientPolicy(c)) << c;
    EXPECT_EQ(StoredText("SELECT min_version FROM client_policy WHERE component = $1", c), "<none>") << c;
  }
  EXPECT_EQ(UnitEntries(), 0u);
  EXPECT_TRUE(w_->notifier_.Events().empty());

  auto r = w_->Approve("client_policy_require", "root-1", p);
  ASSERT_TRUE(r) << r.error().message();
  // One entry for each component, desktop first, but a single event for the pair, whose ID is
  // "client_policy" and not a component.
  auto entries = w_->Recorded();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ResourceID, "client_policy/zor-client");
  EXPECT_EQ(entries[1].ResourceID, "client_policy/zor-cli");
  EXPECT_EQ(w_->fleet_->ClientPolicy("zor-client")->MinVersion, "3.0");
  EXPECT_EQ(w_->fleet_->ClientPolicy("zor-cli")->MinVersion, "2.0");
  EXPECT_EQ((*r)["policies"].size(), 2u);
  EXPECT_EQ((*r)["policies"][0]["component"], "zor-client");
  auto events = w_->notifier_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, "client_policy");
  EXPECT_EQ(events[0].Topic, "client_policy_set");
}

TEST_P(PolicyTest, ClearAndSwitchedOff) {
  auto d = w_->Propose("client_policy_clear", "root-1", {{"component", "zor-client"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Title, "Stop requiring a minimum version of the ZOR Client Desktop");
  EXPECT_EQ(d->Details, std::vector<std::string>{"No minimum is set, so this changes nothing"});
  // Clearing a minimum that is not set is no error: it still succeeds, records a DELETE and sends
  // an event.
  auto r = w_->Approve("client_policy_clear", "root-1", {{"component", "zor-client"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(LastUnitEntry().Action, "DELETE");
  EXPECT_EQ(LastUnitEntry().Payload, R"({"component":"zor-client"})");
  EXPECT_EQ(w_->notifier_.Events().back().Topic, "client_policy_cleared");

  // Stores a real minimum so that the next plan has something to remove and can quote its version
  // and deadline.
  ASSERT_TRUE(w_->Approve("client_policy_set", "root-1", SetParams(At(Duration::Hours(30)))));
  d = w_->Propose("client_policy_clear", "root-1", {{"component", "zor-cli"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Details, (std::vector<std::string>{"Removes: minimum version 2.0.0, enforced from 2026-03-02 16:00 UTC",
                                                  "Effect: every build is served again, whatever its version"}));
  ASSERT_TRUE(w_->Approve("client_policy_clear", "root-1", {{"component", "zor-cli"}}));
  EXPECT_FALSE(w_->fleet_->ClientPolicy("zor-cli"));

  admin::System::Deps off = w_->SystemDeps();
  // The switch is tested before the parameters: the empty client_policy_require below gets 501 and
  // not a 400 for absent versions.
  off.client_policies = false;
  w_->RebuildSystem(off);
  const Status2 want{501, "minimum client versions are switched off on this gateway"};
  EXPECT_EQ(Refusal(w_->Propose("client_policy_set", "root-1", SetParams(At(Duration::Hours(30))))), want);
  EXPECT_EQ(Refusal(w_->Propose("client_policy_require", "root-1", {})), want);
  EXPECT_EQ(Refusal(w_->Propose("client_policy_clear", "root-1", {{"component", "zor-cli"}})), want);
}

// Builds a channel as the console would show it, with its destination already shortened. kind is
// copied and not moved because Target is still built from it.
port::ChannelView Stored(std::string id, std::string kind, std::string name, bool enabled) {
  port::ChannelView v;
  v.ID = std::move(id);
  v.Kind = kind;
  v.Name = std::move(name);
  v.Enabled = enabled;
  v.Target = kind + ":https://old.example.com/…";
  return v;
}

TEST_P(NotifyTest, SavePlans) {
  // Stored switched off, so a save that fell back to the default for new channels, which is on,
  // would show as "Enabled: yes".
  w_->console_->Put(Stored("ch-x", "slack", "Ops", false));
  struct Case {
    std::string who;
    ActionParams params;
    Status2 want;
    std::vector<std::string> details;  // when it passes
  } cases[] = {
      {"super-1", {{"kind", "webhook"}, {"url", "https://h.example.com/x"}},
       {403, "only root can manage notification channels"}, {}},
      {"root-1", {{"channel_id", "ch-none"}}, {404, "notification channel not found"}, {}},
      {"root-1", {{"channel_id", "ch-x"}, {"kind", "telegram"}},
       {400, "a channel's kind cannot change; create a new channel instead"}, {}},
      {"root-1", {{"kind", "webhook"}, {"url", "  "}, {"bot_token", "\t"}, {"chat_id", ""}},
       {400, "a destination is required: url, or bot_token and chat_id"}, {}},
      // A rename keeps the stored destination and the stored flag.
      {"root-1", {{"channel_id", "ch-x"}, {"name", "Ops 2"}}, {0, ""},
       {"Channel: Ops 2", "Kind: slack", "Sends to: slack:https://old.example.com/…", "Enabled: no",
        "Receives: a bell and a link only \xE2\x80\x94 no requester, host or user"}},
      {"root-1", {{"channel_id", "ch-x"}, {"enabled", true}, {"kind", ""}}, {0, ""},
       {"Channel: Ops", "Kind: slack", "Sends to: slack:https://old.example.com/…", "Enabled: yes",
        "Receives: a bell and a link only \xE2\x80\x94 no requester, host or user"}},
      {"root-1", {{"channel_id", "ch-x"}, {"url", " https://new.example.com/y "}, {"enabled", "no"}}, {0, ""},
       {"Channel: Ops", "Kind: slack", "Sends to: slack:https://new.example.com/y", "Enabled: no",
        "Receives: a bell and a link only \xE2\x80\x94 no requester, host or user"}},
      {"root-1", {{"kind", "telegram"}, {"bot_token", "1:x"}, {"chat_id", "-100"}}, {0, ""},
       {"Channel: telegram", "Kind: telegram", "Sends to: telegram:-100", "Enabled: yes",
        "Receives: a bell and a link only \xE2\x80\x94 no requester, host or user"}},
  };
  // For a stored channel, fields that are absent or unusable keep their stored value: an empty
  // kind stays slack, and "no" as text is not a boolean, so the flag stays off. A new channel
  // without a name is shown under its kind and starts enabled. Blanks alone do not count as a
  // destination.
  for (const Case& c : cases) {
    SCOPED_TRACE(json::Encode(c.params.size()) + " " + c.want.second);
    auto d = w_->Propose("notify_channel_save", c.who, c.params);
    EXPECT_EQ(Refusal(d), c.want);
    // Details are compared just for accepted proposals; a refusal has no plan to read.
    if (d) {
      EXPECT_EQ(d->Details, c.details);
    }
  }
  // A rejected destination is the caller's mistake and becomes 400, whereas a failed read of the
  // stored channel becomes 500. Each scripted failure is cleared before the next step so that it
  // cannot hide the one under test.
  w_->console_->FailCheck("unsupported channel kind");
  EXPECT_EQ(Refusal(w_->Propose("notify_channel_save", "root-1", {{"kind", "irc"}, {"url", "x"}})),
            Status2(400, "unsupported channel kind"));
  w_->console_->FailCheck(std::nullopt);
  w_->console_->FailRead("database is locked");
  EXPECT_EQ(Refusal(w_->Propose("notify_channel_save", "root-1", {{"channel_id", "ch-x"}})),
            Status2(500, "database is locked"));
  w_->console_->FailRead(std::nullopt);

  admin::System::Deps none = w_->SystemDeps();
  // A null console means the feature is absent. Both actions answer 501 even with empty
  // parameters, so this comes before the check for channel_id.
  none.channels = nullptr;
  w_->RebuildSystem(none);
  for (const char* a : {"notify_channel_save", "notify_channel_delete"}) {
    EXPECT_EQ(Refusal(w_->Propose(a, "root-1", {})),
              Status2(501, "notification channels are not available on this gateway"));
  }
  EXPECT_EQ(UnitEntries(), 0u);
}

TEST_P(NotifyTest, SaveAndDeleteRecord) {
  w_->console_->Put(Stored("ch-x", "slack", "Ops", false));
  auto r = w_->Approve("notify_channel_save", "root-1", {{"channel_id", "ch-x"}, {"name", "Ops 2"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(w_->console_->Saved().back().Enabled);  // the rename did not switch it on
  // An empty Config tells the console that no new destination was given and the stored one stays.
  EXPECT_TRUE(w_->console_->Saved().back().Config.empty());
  EXPECT_EQ(LastUnitEntry().Action, "UPDATE");
  EXPECT_EQ(LastUnitEntry().Payload, R"({"channel_id":"ch-x","created":false,"enabled":false,"kind":"slack","name":"Ops 2",)"
                            R"("target":"slack:https://old.example.com/…"})");

  const ActionParams add{{"kind", "webhook"}, {"url", "https://h.example.com/<x>"}};
  auto d = w_->Propose("notify_channel_save", "root-1", add);
  ASSERT_TRUE(d);
  // The id is assigned on saving, so the plan can say no more than "new"; the result and the entry
  // then carry the real ch-1.
  EXPECT_EQ(d->ResourceID, "new");
  EXPECT_EQ(d->Title, "Add a notification channel");
  r = w_->Approve("notify_channel_save", "root-1", add);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["channel_id"], "ch-1");
  EXPECT_EQ(LastUnitEntry().Action, "CREATE");
  EXPECT_EQ(LastUnitEntry().ResourceID, "ch-1");
  EXPECT_EQ(LastUnitEntry().Payload, R"({"channel_id":"ch-1","created":true,"enabled":true,"kind":"webhook",)"
                            R"("name":"","target":"webhook:https://h.example.com/\u003cx\u003e"})");
  // This failure comes up when the save is prepared during approval, and it still reaches the
  // caller as a 400 with its own text.
  w_->console_->FailPrepare("url must use https");
  EXPECT_EQ(Refusal(w_->Approve("notify_channel_save", "root-1", add)), Status2(400, "url must use https"));
  w_->console_->FailPrepare(std::nullopt);

  EXPECT_EQ(Refusal(w_->Propose("notify_channel_delete", "root-1", {})), Status2(400, "channel_id is required"));
  EXPECT_EQ(Refusal(w_->Propose("notify_channel_delete", "admin-0123456789abcdef", {{"channel_id", "ch-x"}})),
            Status2(403, "only root can manage notification channels"));
  d = w_->Propose("notify_channel_delete", "root-1", {{"channel_id", "ch-x"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Details, (std::vector<std::string>{"Channel: Ops 2", "Kind: slack",
                                                  "Sends to: slack:https://old.example.com/…",
                                                  "Effect: this channel stops hearing about access requests"}));
  // A unit that fails leaves the channel and records nothing.
  const size_t before = UnitEntries();
  // The count taken just before is the baseline: the failed unit must leave it unchanged, and the
  // repeated approval must raise it by exactly one.
  w_->units_->FailNextWrites();
  EXPECT_EQ(Refusal(w_->Approve("notify_channel_delete", "root-1", {{"channel_id", "ch-x"}})),
            Status2(500, "the change was not made: it could not be recorded"));
  EXPECT_TRUE(w_->console_->View("ch-x"));
  EXPECT_EQ(UnitEntries(), before);
  r = w_->Approve("notify_channel_delete", "root-1", {{"channel_id", "ch-x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(UnitEntries(), before + 1);
  EXPECT_FALSE(w_->console_->View("ch-x"));
  EXPECT_EQ(LastUnitEntry().Payload, R"({"channel_id":"ch-x","kind":"slack","name":"Ops 2",)"
                            R"("target":"slack:https://old.example.com/…"})");
  // Approval looks the channel up again, so deleting it a second time gives 404 and not a silent
  // success.
  EXPECT_EQ(Refusal(w_->Approve("notify_channel_delete", "root-1", {{"channel_id", "ch-x"}})),
            Status2(404, "notification channel not found"));
}

// The same actions on the real channel console over the channel store.
TEST_P(NotifyTest, RealChannelConsoleKeepsTheFlagOnRename) {
  // Over the store the units write.
  adapter::repo::NotifyStore& store = w_->units_->channels();
  // The console reads the same store that the units commit to; with a store of its own it would
  // not see the approved saves.
  auto console = adapter::notify::Dispatcher::New(store, {}, logging::Default());
  admin::System::Deps deps = w_->SystemDeps();
  // Hands over a plain pointer while console keeps ownership, so console has to live for as long
  // as actions run on the rebuilt system.
  deps.channels = console.get();
  w_->RebuildSystem(deps);

  auto r = w_->Approve("notify_channel_save", "root-1",
                       {{"kind", "webhook"}, {"name", "Ops"}, {"url", "https://hooks.example.com/services/T0/B0"}});
  ASSERT_TRUE(r) << r.error().message();
  const std::string id = (*r)["channel_id"].get<std::string>();
  // The recorded target stops at the host, so the path of the webhook address does not reach the
  // entry.
  EXPECT_NE(LastUnitEntry().Payload.find(R"("created":true,"enabled":true,"kind":"webhook","name":"Ops",)"
                                         R"("target":"https://hooks.example.com/…"})"),
            std::string::npos)
      << LastUnitEntry().Payload;
  // Switches the channel off first; otherwise a rename that reset the flag to its default would go
  // unnoticed.
  ASSERT_TRUE(w_->Approve("notify_channel_save", "root-1", {{"channel_id", id}, {"enabled", false}}));
  auto d = w_->Propose("notify_channel_save", "root-1", {{"channel_id", id}, {"name", "Ops renamed"}});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Details[2], "Sends to: https://hooks.example.com/…");
  EXPECT_EQ(d->Details[3], "Enabled: no");
  ASSERT_TRUE(w_->Approve("notify_channel_save", "root-1", {{"channel_id", id}, {"name", "Ops renamed"}}));
  auto v = console->Channel(id);
  // Two layers: the outer value says whether the read worked, the inner one whether the channel
  // exists.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->Name, "Ops renamed");
  EXPECT_FALSE((*v)->Enabled);
  auto ch = store.GetNotifyChannel(id);
  ASSERT_TRUE(ch && *ch);
  // The full address is still stored after two saves that carried no url, although plans and
  // entries show it shortened.
  EXPECT_EQ((*ch)->Config.at("url"), "https://hooks.example.com/services/T0/B0");
  EXPECT_EQ(Refusal(w_->Propose("notify_channel_save", "root-1", {{"kind", "irc"}, {"url", "https://x.example.com"}})).first,
            400);
}

TEST_P(NotifyTest, RelayEnrolAndLeave) {
  EXPECT_EQ(Refusal(w_->Propose("push_relay_enroll", "super-1", {{"customer_id", "acme"}})),
            Status2(403, "only root can turn on the push relay"));
  EXPECT_EQ(Refusal(w_->Propose("push_relay_leave", "super-1", {})),
            Status2(403, "only root can turn off the push relay"));
  // A check error stays set until it is cleared, so this one refuses both the proposal and the
  // approval: the check runs again at approval.
  w_->relay_.SetCheckError("this gateway sends pushes with its own Apple key");
  EXPECT_EQ(Refusal(w_->Propose("push_relay_enroll", "root-1", {{"customer_id", "acme"}})),
            Status2(400, "this gateway sends pushes with its own Apple key"));
  EXPECT_EQ(Refusal(w_->Approve("push_relay_enroll", "root-1", {{"customer_id", "acme"}})),
            Status2(400, "this gateway sends pushes with its own Apple key"));
  w_->relay_.SetCheckError(std::nullopt);
  auto d = w_->Propose("push_relay_enroll", "root-1", {{"customer_id", "acme"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Details, (std::vector<std::string>{
                            "Register as: acme", "Gateway address: https://gw.example.com",
                            "Effect: approval pushes go through Harbrane's relay, sealed to each phone's key",
                            "Harbrane must approve this gateway before any phone rings"}));
  // Unlike the check, this error arises while enrolling, so it surfaces at approval as 409, and no
  // entry is written for the failed attempt.
  w_->relay_.SetEnrollError("the push relay is already in use");
  EXPECT_EQ(Refusal(w_->Approve("push_relay_enroll", "root-1", {{"customer_id", "acme"}})),
            Status2(409, "the push relay is already in use"));
  EXPECT_EQ(UnitEntries(), 0u);
  w_->relay_.SetEnrollError(std::nullopt);
  auto r = w_->Approve("push_relay_enroll", "root-1", {{"customer_id", "acme"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "registering");
  EXPECT_EQ(LastUnitEntry().Payload, R"({"customer_id":"acme","public_url":"https://gw.example.com"})");

  d = w_->Propose("push_relay_leave", "root-1", {});
  ASSERT_TRUE(d);
  // The name comes from the enrolment above, as this request has no parameters.
  EXPECT_EQ(d->Details[0], "Registered as: acme");
  w_->relay_.SetLeaveError("relay did not answer");
  // A failed leave keeps the registration, which is why the same approval can be repeated and
  // succeeds once the error is cleared.
  EXPECT_EQ(Refusal(w_->Approve("push_relay_leave", "root-1", {})), Status2(409, "relay did not answer"));
  w_->relay_.SetLeaveError(std::nullopt);
  r = w_->Approve("push_relay_leave", "root-1", {});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "left");
  EXPECT_EQ(LastUnitEntry().Action, "DELETE");
  EXPECT_EQ(LastUnitEntry().ResourceID, "push_relay");
  EXPECT_EQ(Refusal(w_->Propose("push_relay_leave", "root-1", {})),
            Status2(400, "this gateway does not use the push relay"));
  // Lists the one enrolment and the one leave that went through; the attempts that were refused or
  // failed do not appear.
  EXPECT_EQ(w_->relay_.Calls(), (std::vector<std::string>{"enroll:acme", "leave"}));

  admin::System::Deps none = w_->SystemDeps();
  // Without a relay both actions answer 501, each with its own wording, and the empty enrolment is
  // not judged on its absent customer_id.
  none.relay = nullptr;
  w_->RebuildSystem(none);
  EXPECT_EQ(Refusal(w_->Propose("push_relay_enroll", "root-1", {})),
            Status2(501, "the push relay cannot be turned on from the app on this gateway"));
  EXPECT_EQ(Refusal(w_->Propose("push_relay_leave", "root-1", {})),
            Status2(501, "the push relay cannot be changed from the app on this gateway"));
}

}  // namespace
}  // namespace kovrin::webadmin::testing
