// The system's admin changes (admin::System) over real units on both
// databases: each change made, and made again with its writes refused, its
// entry refused and its commit failing. A change that fails leaves the rows,
// the ledger (count and head) and memory (the freeze state, the client-policy
// copy, the channels the console reads, the events and the change-feed
// topics) exactly as they were; one that succeeds leaves them agreeing. The
// firewall and relay changes reach outside the database first, and their
// answers say what stands when the entry after it is not written.
#include "admin/system.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter/notify/dispatcher.h"
#include "adapter/repo/client_policy_store.h"
#include "admin/lane.h"
#include "base/local_writes.h"
#include "base/strings.h"
#include "core/admin/system_trail.h"
#include "freeze/freeze.h"
#include "logging/logging.h"
#include "port/admin.h"
#include "port/network_granter.h"
#include "port/units.h"
#include "support/capture_sink.h"
#include "support/db_backend.h"
#include "support/fake_notifier.h"
#include "support/fake_notify_console.h"
#include "support/fake_relay_enroller.h"
#include "support/test_env.h"
#include "support/test_units.h"

namespace kovrin::admin {
namespace {

using base::ErrorKind;
using core::device::ClientPolicy;
using kovrin::testing::FakeClock;

// The freeze state the gateway hands the system, over a freeze manager.
class ManagerState final : public port::FreezeState {
 public:
  // The manager is held by reference, so it must outlive this adapter. The fixture declares
  // freeze_ before freeze_state_ for that reason.
  explicit ManagerState(freeze::Manager& m) : m_(m) {}
  bool IsFrozen() const override { return m_.IsFrozen(); }
  bool IsHardFrozen() const override { return m_.IsHardFrozen(); }
  freeze::State State() const override { return m_.State(); }
  Status TriggerSoftFreeze(std::string_view reason, std::string_view details) override {
    return m_.TriggerSoftFreeze(reason, details);
  }
  Status Unfreeze(std::string_view actor, std::string_view details) override { return m_.Unfreeze(actor, details); }

 private:
  freeze::Manager& m_;
};

// A hard freeze; nothing changes it.
class HardFrozen final : public port::FreezeState {
 public:
  bool IsFrozen() const override { return true; }
  bool IsHardFrozen() const override { return true; }
  freeze::State State() const override { return freeze::State::kHardFreeze; }
  // Answering Ok keeps the caller on its success path, while ADD_FAILURE fails the test without
  // ending it. A change that slips past the hard-freeze refusals is therefore reported even if its
  // caller ignores the status.
  Status TriggerSoftFreeze(std::string_view, std::string_view) override {
    ADD_FAILURE() << "the state was changed";
    return Ok();
  }
  Status Unfreeze(std::string_view, std::string_view) override {
    ADD_FAILURE() << "the state was changed";
    return Ok();
  }
};

// A firewall hook that records its runs ("allow|<grant>|<prefix>|<actor>",
// "revoke|...") and fails when told to, its output kept.
class FakeGranter final : public port::NetworkGranter {
 public:
  port::HookOutcome Allow(std::stop_token, std::string_view grant_id, std::string_view prefix, std::string_view actor,
                          Time) override {
    return Run(StrCat("allow|", grant_id, "|", prefix, "|", actor));
  }
  // One address is known and comes back as a /32 prefix; any other text is an error that names it.
  // The check adds nothing to runs_, so a refused address still leaves Runs() empty, which the
  // Refusals test counts on.
  Result<std::string> CheckAddress(std::string_view text) const override {
    if (text != "203.0.113.7") return Error(StrCat("not an address: ", text));
    return std::string("203.0.113.7/32");
  }
  port::HookOutcome Revoke(std::stop_token, std::string_view grant_id, std::string_view prefix,
                           std::string_view actor) override {
    return Run(StrCat("revoke|", grant_id, "|", prefix, "|", actor));
  }
  // A zero or negative request becomes one hour and a longer one is capped at 24 hours: 48 hours
  // gives 24, while 2 hours stays 2. The outside-change test asks for 2 hours, so its expected end
  // time is not altered here.
  Duration Window(Duration requested) const override {
    return requested <= Duration() ? Duration::Hours(1) : std::min(requested, Duration::Hours(24));
  }
  // The list is copied under the lock, so the caller can keep it while later runs are added.
  std::vector<std::string> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // The error stays in force for every later run until it is replaced or cleared with nullopt.
  // AFailedHookIsRecordedAndNamed sets it once and has two calls fail by it.
  void Fail(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }

 private:
  // The run is noted before the failure is decided, so a failed hook still counts as a call made.
  // The outcome carries its output in both cases: "half done" beside the error, "ok" beside
  // success.
  port::HookOutcome Run(std::string what) {
    std::lock_guard lock(mu_);
    runs_.push_back(std::move(what));
    if (fail_) return {"half done", Error(*fail_)};
    return {"ok", Ok()};
  }
  // Mutable so that the const Runs() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> runs_;
  std::optional<std::string> fail_;
};

// The units the lane commits on: the test's units, or, once asked, a unit
// lost on its way to the database: nothing written, its outcome not known.
class LosableUnits final : public port::Units {
 public:
  // Sits between the lane and the test's units, so a lost unit never reaches the inner ones and a
  // failure armed there is not used up by it.
  explicit LosableUnits(port::Units& inner) : inner_(inner) {}
  Result<std::vector<core::ledger::LedgerEntry>> Commit(const port::UnitWrites& write,
                                                        const std::vector<core::ledger::NewEntryParams>& entries,
                                                        const port::UnitApplied& applied = {}) override {
    // The exchange reads the flag and clears it in one step, so exactly one commit is lost and the
    // next goes through. Returning here also skips the applied callback, so memory is not updated
    // for a unit whose outcome is unknown.
    if (std::exchange(lose_next_, false)) return port::ErrOutcomeUnknown();
    return inner_.Commit(write, entries, applied);
  }
  void LoseNext() { lose_next_ = true; }

 private:
  port::Units& inner_;
  bool lose_next_ = false;
};

// Drops the value and keeps the error, so that calls returning different results fit the one
// Status signature that the case tables store.
template <class T>
Status Outcome(const Result<T>& r) {
  if (r.ok()) return Ok();
  return r.error();
}
inline Status Outcome(const Status& s) { return s; }

// The separator goes before each part but the first: "a" and "b" with ";" give "a;b", and an empty
// list gives "".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += StrCat(i == 0 ? "" : sep, parts[i]);
  return out;
}

// Where a commit is made to fail. The writes, entry and commit faults are armed in the test's
// units; kLost is armed in LosableUnits in front of them, and its answer is that the outcome is
// not known rather than that the change failed.
enum class Fault { kNone, kWrites, kEntry, kCommit, kLost };

std::string FaultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kWrites:
      return "writes refused";
    case Fault::kEntry:
      return "entry refused";
    case Fault::kCommit:
      return "commit fails";
    case Fault::kLost:
      return "outcome unknown";
  }
  // The switch names each fault and has no default; this line is reached only by a value outside
  // the enum.
  return "?";
}

// Every part of the policy is in the line, so comparing two lines compares the stored value with
// the copy in full. Both times are put in UTC first, so the same instant reads the same from
// either source.
std::string Text(const ClientPolicy& p) {
  return StrCat(p.Component, "|", p.MinVersion, "|", p.Deadline.UTC().RFC3339(), "|", p.Reason, "|", p.SetBy, "|",
                p.SetAt.UTC().RFC3339());
}

// Everything a change may touch, as it stands.
struct Snapshot {
  // Read through a store built for each snapshot, so a stale copy in memory cannot stand in for
  // the table.
  std::vector<std::string> policy_rows;   // the table, read afresh
  std::vector<std::string> channel_rows;  // the table
  int64_t entries = 0;
  // Stays all zero while the ledger is empty. Together with the count it shows an entry that was
  // replaced as well as one that was added.
  core::ledger::Hash head{};
  freeze::State freeze = freeze::State::kNormal;
  std::vector<std::string> policy_copy;    // what this gateway's lookups answer
  std::vector<std::string> channel_views;  // what the console shows
  size_t events = 0;
  // The whole feed since the fixture was set up, in order of arrival. A topic announced for a
  // change that then failed makes the snapshots differ.
  std::vector<std::string> topics;
  bool operator==(const Snapshot&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of snapshots
// fails. The head hash takes part in the comparison but is not printed.
void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{rows " << Join(s.policy_rows, ";") << " / " << Join(s.channel_rows, ";") << ", entries " << s.entries
      << ", freeze " << freeze::String(s.freeze) << ", copy " << Join(s.policy_copy, ";") << ", views "
      << Join(s.channel_views, ";") << ", events " << s.events << ", topics " << Join(s.topics, ",") << "}";
}

// The snapshot's row and view of one channel; "" when it has none.
std::string Find(const std::vector<std::string>& lines, const std::string& id) {
  for (const std::string& l : lines) {
    // The bar is part of the prefix, so looking for "ch-1" does not match a line that begins
    // "ch-10|". This needs the id to be the first field of both rows and views.
    if (l.starts_with(id + "|")) return l;
  }
  return "";
}
std::string RowOf(const Snapshot& s, const std::string& id) { return Find(s.channel_rows, id); }
std::string ViewOf(const Snapshot& s, const std::string& id) { return Find(s.channel_views, id); }

// Declared ahead because the functions in Change take the fixture, whose own Changes() in turn
// returns a list of Change.
class SystemTest;

// One change: what is put in place first, the call, and, once it succeeded,
// how the world must look against the snapshot taken before it.
struct Change {
  std::string name;
  // May be null. It runs before the snapshot is taken, so what it writes, ledger entries and
  // topics included, belongs to the starting state and not to the change.
  std::function<void(SystemTest&)> prepare;
  std::function<Status(SystemTest&)> call;
  // Run only in the round without a fault. It compares with the snapshot rather than with fixed
  // totals, because the database still holds what earlier cases left.
  std::function<void(SystemTest&, const Snapshot& before)> made;
};

// The real stores, ledger, lane, console and freeze manager are wired together here, with fakes
// only where the system reaches outside or announces something. A test takes a snapshot, may arm a
// fault, makes a call through system_ and takes another snapshot.
class SystemTest : public kovrin::testing::BackendTest {
 protected:
  // The clock starts at a fixed time, 1 March 2026 at 10:00, so deadlines and expected payloads
  // can be worked out from it.
  SystemTest() : clock_(Time::FromCivil(2026, 3, 1, 10, 0, 0)), freeze_(clock_), freeze_state_(freeze_) {}

  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure inside the base SetUp only returns from that function, so it has
    // to be checked here before a database is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = OpenDB("system.db");
    ASSERT_NE(db_, nullptr);
    auto units = kovrin::testing::TestUnits::Open(*db_, clock_);
    ASSERT_TRUE(units.ok()) << units.error().message();
    units_ = std::move(*units);
    // The chain is lane, then losable units, then the test's units. The lane has to be built on
    // the wrapper, or LoseNext() would have no effect on the system's commits.
    losable_ = std::make_unique<LosableUnits>(*units_);
    lane_ = std::make_unique<Lane>(*losable_, writes_);
    // The console is built over the same channel store that the units write to, so its views can
    // be held against the rows after each change.
    console_ = adapter::notify::Dispatcher::New(units_->channels(), {}, log_);
    // Both stores report into one topic list, which keeps the order of announcements across them.
    units_->channels().SetOnChange([this](std::string_view t) { Topic(t); });
    units_->policies().SetOnChange([this](std::string_view t) { Topic(t); });
    // Built last, because Deps() dereferences lane_ and takes the console's raw pointer; both must
    // exist by now.
    system_ = std::make_unique<System>(Deps());
  }

  // The system's collaborators; `freeze` none: the freeze manager's state.
  System::Deps Deps(port::FreezeState* freeze = nullptr) {
    // The id source returns the same text each time, which makes grant ids predictable: the tests
    // expect gr_01234567, built on its first eight characters. Tests that need a feature off or
    // another collaborator alter the returned value and build their own System from it.
    return {.lane = *lane_,
            .freeze = freeze != nullptr ? *freeze : freeze_state_,
            .clock = clock_,
            .new_id = [] { return std::string("0123456789abcdef"); },
            .channels = console_.get(),
            .net = &granter_,
            .relay = &relay_,
            .client_policies = true,
            .announce = &notifier_};
  }

  // The signature is 64 repeated bytes, a recognisable filler and not a real signature. The freeze
  // case looks for exactly these bytes on the ledger entry to show that the actor's signatures are
  // carried over.
  port::AdminActor Actor(const std::string& id, const std::string& role) {
    core::signer::SignerRecord s;
    s.SignerID = id;
    s.Name = "phone " + id;
    s.Role = role;
    s.Approved = true;
    return {.Signer = s,
            .Signatures = {core::ledger::Signature{id, role, Bytes(64, 0x5a), clock_.Now()}},
            .Surface = port::AdminSurface::kAction,
            .Log = log_};
  }
  port::AdminActor Root() { return Actor("root-1", "root"); }
  port::AdminActor Super() { return Actor("super-1", "super_admin"); }

  // Must be called after the preparation and the snapshot, directly before the change. Armed
  // earlier, the failure would be spent on the unit that the preparation itself commits.
  void Arm(Fault f) {
    switch (f) {
      case Fault::kNone:
        return;
      case Fault::kWrites:
        units_->FailNextWrites();
        return;
      case Fault::kEntry:
        units_->FailNextEntry();
        return;
      case Fault::kCommit:
        units_->FailNextCommit();
        return;
      case Fault::kLost:
        losable_->LoseNext();
        return;
    }
  }

  // Failures here go through KOVRIN_CHECK because the ASSERT macros can only be used in functions
  // that return void, and this one returns the snapshot.
  Snapshot Take() {
    Snapshot s;
    // A new store over the same database reads the policy table again; the store in units_ answers
    // from the copy it holds in memory.
    auto fresh = adapter::repo::NewClientPolicyStore(*db_, clock_);
    KOVRIN_CHECK(fresh.ok());
    // Rows and copy are gathered in the same component order, so the two lists can be compared
    // directly. A component with no minimum adds no line, which makes the list's size the number
    // of minimums set.
    for (std::string_view c : core::device::kComponents) {
      if (auto p = (*fresh)->ClientPolicy(c)) s.policy_rows.push_back(Text(*p));
      if (auto p = units_->policies().ClientPolicy(c)) s.policy_copy.push_back(Text(*p));
    }
    auto rows = units_->channels().ListNotifyChannels();
    KOVRIN_CHECK(rows.ok());
    for (const core::notify::Channel& c : *rows) {
      std::string config;
      for (const auto& [k, v] : c.Config) config += StrCat(k, "=", v, ",");
      s.channel_rows.push_back(StrCat(c.ID, "|", c.Kind, "|", c.Name, "|", c.Enabled ? "1" : "0", "|", config));
    }
    auto n = units_->ledger().Count();
    KOVRIN_CHECK(n.ok());
    s.entries = *n;
    // The count doubles as the sequence number of the last entry. An empty ledger has no such
    // entry, so the head keeps its initial zero value.
    if (*n > 0) s.head = Entry(*n).EntryHash;
    s.freeze = freeze_.State();
    auto views = console_->Channels();
    KOVRIN_CHECK(views.ok());
    for (const port::ChannelView& v : *views) {
      s.channel_views.push_back(StrCat(v.ID, "|", v.Name, "|", v.Target, "|", v.Enabled ? "1" : "0"));
    }
    s.events = notifier_.Events().size();
    // Topic() appends under this same mutex, which is not recursive, so it is taken only once the
    // reads from the stores are done.
    std::lock_guard lock(mu_);
    s.topics = topics_;
    return s;
  }

  core::ledger::LedgerEntry Entry(int64_t seq) {
    // The result holds an optional, so a failed read and a missing entry are two different cases.
    // Both are ruled out by the check before the double dereference.
    auto e = units_->ledger().GetBySequence(seq);
    KOVRIN_CHECK(e.ok() && e->has_value());
    return **e;
  }
  // Needs a ledger with at least one entry, since an empty one would ask for sequence number 0.
  core::ledger::LedgerEntry Last() { return Entry(*units_->ledger().Count()); }

  // A webhook channel in place, through the system itself; its id.
  std::string AddChannel(const std::string& name) {
    // Adding the channel is a recorded change of its own: it writes an entry and announces a
    // topic. Callers do it in the preparation so that both are already in the snapshot.
    auto saved =
        system_->SaveChannel(Root(), {.Kind = "webhook",
                                      .Name = name,
                                      .Config = core::notify::ChannelConfig{{"url", "https://hooks.example.com/a"}}});
    KOVRIN_CHECK(saved.ok());
    return saved->ChannelID;
  }
  // The deadline is 48 hours after the test clock's present, so it is still ahead when the system
  // checks it.
  port::ClientPolicyAsk Ask(std::string component, std::string version) {
    return {std::move(component), std::move(version), clock_.Now().Add(Duration::Hours(48)), "security fix"};
  }

  // Each change on both databases, made and failed.
  std::vector<Change> Changes() {
    // The report is captured by value in the cases below, because they run after this function has
    // returned. The expected entry is built from it and from the test clock's present time, not
    // from the report's own date alone.
    const core::admin::TestReport report{"ios 3.1", "all green", std::map<std::string, int64_t>{{"passed", 3}},
                                         Time::FromCivil(2026, 1, 1, 0, 0, 0)};
    return {
        {"freeze", nullptr, [](SystemTest& t) { return t.system_->Freeze(t.Super(), "drill"); },
         [](SystemTest& t, const Snapshot& before) {
           EXPECT_EQ(t.freeze_.State(), freeze::State::kSoftFreeze);
           ASSERT_EQ(*t.units_->ledger().Count(), before.entries + 1);
           const auto e = t.Last();
           const auto want = core::admin::FreezeEntry({"drill"});
           // The expected entry comes from the same core function that defines its format, so this
           // checks that the system recorded the right change, not how the payload is spelled.
           EXPECT_EQ(std::tie(e.Action, e.ResourceType, e.ResourceID, e.Payload),
                     std::tie(want.Action, want.ResourceType, want.ResourceID, want.Payload));
           EXPECT_EQ(e.ActorKeyID, "super-1");
           // Fatal, because the next line indexes the first signature.
           ASSERT_EQ(e.Signatures.size(), 1u);
           EXPECT_EQ(e.Signatures[0].Sig, Bytes(64, 0x5a));
         }},
        {"unfreeze", [](SystemTest& t) { ASSERT_TRUE(t.freeze_.TriggerSoftFreeze("manual", "test").ok()); },
         [](SystemTest& t) { return t.system_->Unfreeze(t.Super(), "done"); },
         [](SystemTest& t, const Snapshot& before) {
           EXPECT_EQ(t.freeze_.State(), freeze::State::kNormal);
           ASSERT_EQ(*t.units_->ledger().Count(), before.entries + 1);
           EXPECT_EQ(t.Last().Action, "UNFREEZE");
           // Written out literally, so a change in the stored form of this payload is noticed
           // here.
           EXPECT_EQ(t.Last().Payload, R"({"reason":"done"})");
         }},
        {"test report", nullptr,
         [report](SystemTest& t) { return t.system_->StoreTestReport(t.Actor("user-1", "user"), report); },
         [report](SystemTest& t, const Snapshot& before) {
           ASSERT_EQ(*t.units_->ledger().Count(), before.entries + 1);
           const auto e = t.Last();
           const auto want = core::admin::TestReportEntry(report, t.clock_.Now());
           EXPECT_EQ(std::tie(e.Action, e.ResourceType, e.ResourceID, e.Payload),
                     std::tie(want.Action, want.ResourceType, want.ResourceID, want.Payload));
           EXPECT_TRUE(e.Signatures.empty());  // the reporter's word, not a signed change
         }},
        {"client policy set", nullptr,
         [](SystemTest& t) { return Outcome(t.system_->SetClientPolicy(t.Root(), t.Ask("zor-client", "1.4.0"))); },
         [](SystemTest& t, const Snapshot& before) {
           const Snapshot now = t.Take();
           // Shows that the store's memory was brought up to date with the table after the commit
           // and holds the same minimum.
           EXPECT_EQ(now.policy_copy, now.policy_rows);
           auto p = t.units_->policies().ClientPolicy("zor-client");
           ASSERT_TRUE(p);
           EXPECT_EQ(p->MinVersion, "1.4.0");
           EXPECT_EQ(p->SetBy, "root-1");
           ASSERT_EQ(now.entries, before.entries + 1);
           // The payload is rebuilt from the policy as stored, so the entry has to describe the
           // row in full, its setter and times included.
           EXPECT_EQ(t.Last().Payload, core::admin::ClientPolicySetEntry(*p).Payload);
           EXPECT_EQ(now.events, before.events + 1);
           EXPECT_EQ(t.notifier_.Events().back().Topic, "client_policy_set");
           EXPECT_EQ(now.topics.size(), before.topics.size() + 1);
           EXPECT_EQ(now.topics.back(), "client_policy");
         }},
        {"client policy require (both)", nullptr,
         [](SystemTest& t) {
           // Two minimums in one call: 2.0.0 ends up on zor-client and 2.1.0 on zor-cli, as the
           // checks below expect.
           return Outcome(t.system_->RequireClientPolicies(
               t.Root(), {"2.0.0", "2.1.0", t.clock_.Now().Add(Duration::Hours(48)), "both"}));
         },
         [](SystemTest& t, const Snapshot& before) {
           const Snapshot now = t.Take();
           // A fixed count works here although earlier cases leave minimums behind: the change
           // sets both components, so an existing one is replaced and not added to.
           ASSERT_EQ(now.policy_rows.size(), 2u);
           EXPECT_EQ(now.policy_copy, now.policy_rows);
           EXPECT_NE(now.policy_rows[0].find("zor-client|2.0.0|"), std::string::npos);
           EXPECT_NE(now.policy_rows[1].find("zor-cli|2.1.0|"), std::string::npos);
           ASSERT_EQ(now.entries, before.entries + 2);
           // The two entries follow the order of the components. With 10 entries before the
           // change, number 11 is for zor-client and number 12 for zor-cli.
           EXPECT_EQ(t.Entry(now.entries - 1).ResourceID, "client_policy/zor-client");
           EXPECT_EQ(t.Entry(now.entries).ResourceID, "client_policy/zor-cli");
           EXPECT_EQ(t.Entry(now.entries).Payload,
                     core::admin::ClientPolicySetEntry(*t.units_->policies().ClientPolicy("zor-cli")).Payload);
           EXPECT_EQ(now.events, before.events + 1);  // one event for both
           EXPECT_EQ(t.notifier_.Events().back().ID, "client_policy");
         }},
        {"client policy clear",
         [](SystemTest& t) { ASSERT_TRUE(t.system_->SetClientPolicy(t.Root(), t.Ask("zor-cli", "1.0.0")).ok()); },
         [](SystemTest& t) { return Outcome(t.system_->ClearClientPolicy(t.Root(), "zor-cli")); },
         [](SystemTest& t, const Snapshot& before) {
           const Snapshot now = t.Take();
           EXPECT_FALSE(t.units_->policies().ClientPolicy("zor-cli"));
           // The preparation set this minimum, so the earlier snapshot holds its row. Adding one
           // on the left avoids subtracting from an unsigned size.
           EXPECT_EQ(now.policy_rows.size() + 1, before.policy_rows.size());
           EXPECT_EQ(now.policy_copy, now.policy_rows);
           ASSERT_EQ(now.entries, before.entries + 1);
           EXPECT_EQ(t.Last().Payload, R"({"component":"zor-cli"})");
           EXPECT_EQ(t.notifier_.Events().back().Topic, "client_policy_cleared");
         }},
        {"channel added", nullptr,
         [](SystemTest& t) {
           // No channel id is given, which makes this a new channel; the rename case passes one
           // and gets an update.
           return Outcome(t.system_->SaveChannel(
               t.Root(), {.Kind = "webhook",
                          .Name = "Ops",
                          .Config = core::notify::ChannelConfig{{"url", "https://hooks.example.com/x"}}}));
         },
         [](SystemTest& t, const Snapshot& before) {
           const Snapshot now = t.Take();
           EXPECT_EQ(now.channel_rows.size(), before.channel_rows.size() + 1);
           EXPECT_EQ(now.channel_views.size(), now.channel_rows.size());
           // The call was reduced to a status, so the new channel's id is learned from the ledger
           // entry.
           const auto e = t.Last();
           EXPECT_EQ(e.Action, "CREATE");
           // The view shows the host but hides the end of the path: ".../x" becomes ".../…". The
           // final 1 says the channel is on, although the request did not mention it.
           EXPECT_EQ(ViewOf(now, e.ResourceID), StrCat(e.ResourceID, "|Ops|https://hooks.example.com/…|1"));
           // The ledger holds the shortened target as well, so the full webhook address does not
           // appear in the entry.
           EXPECT_EQ(e.Payload, StrCat(R"({"channel_id":")", e.ResourceID,
                                       R"(","created":true,"enabled":true,"kind":"webhook","name":"Ops",)"
                                       R"("target":"https://hooks.example.com/…"})"));
           EXPECT_EQ(now.entries, before.entries + 1);
           // Only growth and the last topic are checked, not how many times the channel feed was
           // announced.
           EXPECT_GT(now.topics.size(), before.topics.size());
           EXPECT_EQ(now.topics.back(), "notify_channels");
         }},
        {"channel renamed", [](SystemTest& t) { t.channel_ = t.AddChannel("Ops"); },
         [](SystemTest& t) {
           // Just the id and the new name are sent. The checks below show that what was left out,
           // the destination and the enabled state, stays as it was.
           return Outcome(t.system_->SaveChannel(t.Root(), {.ChannelID = t.channel_, .Name = "Ops 2"}));
         },
         [](SystemTest& t, const Snapshot& before) {
           const Snapshot now = t.Take();
           EXPECT_EQ(now.channel_rows.size(), before.channel_rows.size());
           EXPECT_EQ(ViewOf(now, t.channel_), StrCat(t.channel_, "|Ops 2|https://hooks.example.com/…|1"));
           // The row must still hold the full address. If an edit wrote the shortened target from
           // the console's view back to the table, the view check above would pass and this one
           // would fail.
           EXPECT_NE(RowOf(now, t.channel_).find("|Ops 2|1|url=https://hooks.example.com/a,"), std::string::npos)
               << RowOf(now, t.channel_);
           EXPECT_EQ(t.Last().Action, "UPDATE");
           EXPECT_EQ(now.entries, before.entries + 1);
         }},
        {"channel deleted", [](SystemTest& t) { t.channel_ = t.AddChannel("Ops"); },
         [](SystemTest& t) { return t.system_->DeleteChannel(t.Root(), t.channel_); },
         [](SystemTest& t, const Snapshot& before) {
           const Snapshot now = t.Take();
           EXPECT_EQ(now.channel_rows.size() + 1, before.channel_rows.size());
           EXPECT_EQ(RowOf(now, t.channel_), "");
           EXPECT_EQ(ViewOf(now, t.channel_), "");
           // The entry still names the channel and its shortened target, though the row is gone by
           // now, so the ledger alone tells what was deleted.
           EXPECT_EQ(t.Last().Payload,
                     StrCat(R"({"channel_id":")", t.channel_,
                            R"(","kind":"webhook","name":"Ops","target":"https://hooks.example.com/…"})"));
           EXPECT_EQ(now.entries, before.entries + 1);
         }},
    };
  }

  void Topic(std::string_view t) {
    // The feed hands over a view, which may not outlive the callback, so the text is copied into
    // the list while the lock is held.
    std::lock_guard lock(mu_);
    topics_.emplace_back(t);
  }

  // Declaration order matters: members are built in this order and destroyed in reverse. Whatever
  // holds a reference comes after its target: freeze_ after the clock, losable_ after units_,
  // lane_ after losable_ and writes_, and system_ after its collaborators.
  FakeClock clock_;
  std::shared_ptr<kovrin::testing::CaptureSink> sink_ = std::make_shared<kovrin::testing::CaptureSink>();
  logging::Logger log_ = logging::New("debug", "json", sink_);
  freeze::Manager freeze_;
  ManagerState freeze_state_;
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<kovrin::testing::TestUnits> units_;
  std::unique_ptr<LosableUnits> losable_;
  base::LocalWrites writes_;
  std::unique_ptr<Lane> lane_;
  std::unique_ptr<adapter::notify::Dispatcher> console_;
  FakeGranter granter_;
  kovrin::testing::FakeRelayEnroller relay_;
  kovrin::testing::FakeNotifier notifier_;
  std::unique_ptr<System> system_;
  std::string channel_;  // the channel a case put in place
  std::mutex mu_;
  std::vector<std::string> topics_;  // guarded by mu_
};

TEST_P(SystemTest, EachChangeStandsWholeOrNotAtAll) {
  // The failing rounds come first and the successful one last. With nine changes and five rounds
  // this makes 45 runs on each backend, all on one database.
  for (const Fault fault : {Fault::kWrites, Fault::kEntry, Fault::kCommit, Fault::kLost, Fault::kNone}) {
    for (const Change& c : Changes()) {
      SCOPED_TRACE(StrCat(c.name, ", ", FaultName(fault)));
      // Each case from the normal state, on what the cases before left.
      if (freeze_.IsFrozen()) {
        // The state can be left frozen in two ways: the freeze case succeeded, or the unfreeze
        // case was made to fail after its preparation froze the system.
        ASSERT_TRUE(freeze_.Unfreeze("test", "reset").ok());
      }
      if (c.prepare) c.prepare(*this);
      // An ASSERT inside the preparation only leaves the lambda, so the test itself has to stop
      // here or the change would run from the wrong state.
      if (HasFatalFailure()) return;
      // Taken after the preparation and before the fault is armed, so the comparison covers the
      // change alone.
      const Snapshot before = Take();
      Arm(fault);
      const Status st = c.call(*this);
      if (fault == Fault::kNone) {
        ASSERT_TRUE(st.ok()) << st.error().message();
        c.made(*this, before);
        continue;
      }
      ASSERT_FALSE(st.ok());
      if (fault == Fault::kLost) {
        // An unknown outcome must stay recognisable as such. Reporting it as a change not made
        // would invite a repeat of something that may have been committed.
        EXPECT_TRUE(st.error().Is(port::ErrOutcomeUnknown())) << st.error().message();
        EXPECT_EQ(st.error().Kind(), ErrorKind::kUnavailable);
      } else {
        // The three other faults share one answer, so the caller learns that nothing was made but
        // not which part was refused.
        EXPECT_EQ(st.error().message(), "the change was not made: it could not be recorded");
        EXPECT_EQ(st.error().Kind(), ErrorKind::kInternal);
      }
      // The second snapshot reads the tables again and compares the ledger head too, so a partial
      // write is caught even where memory looks right.
      EXPECT_EQ(Take(), before);
    }
  }
}

// Both minimums go in one unit: the second's refusal takes the first with it.
TEST_P(SystemTest, RequireStoresBothMinimumsOrNeither) {
  const Snapshot before = Take();
  // The unit's own writes run, then the unit fails after the second one.
  units_->FailNextWrites();
  auto r = system_->RequireClientPolicies(Root(), {"2.0.0", "2.1.0", clock_.Now().Add(Duration::Hours(48)), ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Take(), before);
  // The success line must not be logged either. The fixture is new for each test, so a record by
  // this name could only come from the call above.
  EXPECT_TRUE(sink_->Records("client_policy_set").empty());
}

TEST_P(SystemTest, Refusals) {
  const Snapshot before = Take();
  struct Case {
    std::string name;
    std::function<Status()> call;
    ErrorKind kind;
    std::string text;
  };
  // Kept in a local variable because the cases capture it by reference; they all run before this
  // function ends.
  const port::AdminActor admin = Actor("admin-1", "admin");
  // Each case expects both the kind and the exact text. The size case sits just over its limit:
  // 65537 bytes against the 65536 allowed.
  const std::vector<Case> cases = {
      {"freeze below super_admin", [&] { return system_->Freeze(admin, "x"); }, ErrorKind::kForbidden,
       "only super_admin can freeze the system"},
      {"unfreeze when not frozen", [&] { return system_->Unfreeze(Super(), ""); }, ErrorKind::kInvalid,
       "system is not frozen"},
      {"empty report", [&] { return system_->StoreTestReport(admin, {}); }, ErrorKind::kInvalid, "report is required"},
      {"report too large", [&] { return system_->StoreTestReport(admin, {.Report = std::string(65537, 'r')}); },
       ErrorKind::kInvalid, "report too large (at most 65536 bytes)"},
      {"policy below root", [&] { return Outcome(system_->SetClientPolicy(Super(), Ask("zor-client", "1.0"))); },
       ErrorKind::kForbidden, "only root can set a minimum client version"},
      {"policy deadline passed",
       [&] {
         // One second before the test clock's present is enough to be refused. The answer is a
         // conflict and not invalid input, and it asks for a later deadline.
         return Outcome(
             system_->SetClientPolicy(Root(), {"zor-client", "1.0", clock_.Now().Add(Duration::Seconds(-1)), ""}));
       },
       ErrorKind::kConflict, "the deadline has passed; propose the change again with a later one"},
      {"require with a bad second version",
       [&] {
         // The first version is good and the second is not. The snapshot after the loop shows that
         // the good one was not stored by itself.
         return Outcome(
             system_->RequireClientPolicies(Root(), {"2.0.0", "two", clock_.Now().Add(Duration::Hours(48)), ""}));
       },
       ErrorKind::kInvalid, "min_version must be dotted numbers, such as 1.4.0"},
      {"clear below root", [&] { return Outcome(system_->ClearClientPolicy(Super(), "zor-cli")); },
       ErrorKind::kForbidden, "only root can remove a minimum client version"},
      {"channel below root", [&] { return system_->DeleteChannel(Super(), "ch-1"); }, ErrorKind::kForbidden,
       "only root can manage notification channels"},
      {"channel not there", [&] { return system_->DeleteChannel(Root(), "ch-none"); }, ErrorKind::kNotFound,
       "notification channel not found"},
      {"channel edit not there",
       [&] { return Outcome(system_->SaveChannel(Root(), {.ChannelID = "ch-none", .Name = "x"})); },
       ErrorKind::kNotFound, "notification channel not found"},
      {"new channel without destination", [&] { return Outcome(system_->SaveChannel(Root(), {.Kind = "webhook"})); },
       ErrorKind::kInvalid, "a destination is required: url, or bot_token and chat_id"},
      {"grant below super_admin",
       [&] {
         return Outcome(system_->AllowAddress(admin, {"203.0.113.7", Duration::Hours(1), ""}));
       },
       ErrorKind::kForbidden, "only super_admin and root can open the firewall"},
      {"grant of no address",
       [&] {
         // The error text is the one FakeGranter::CheckAddress produces, passed on unchanged.
         return Outcome(system_->AllowAddress(Super(), {"nowhere", Duration::Hours(1), ""}));
       },
       ErrorKind::kInvalid, "not an address: nowhere"},
      {"relay below root", [&] { return system_->EnrollRelay(Super(), "acme"); }, ErrorKind::kForbidden,
       "only root can turn on the push relay"},
      {"leave when not registered", [&] { return Outcome(system_->LeaveRelay(Root())); }, ErrorKind::kInvalid,
       "this gateway does not use the push relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = c.call();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Kind(), c.kind);
    EXPECT_EQ(st.error().message(), c.text);
  }
  // One comparison covers every case above, since none of them may leave a trace.
  EXPECT_EQ(Take(), before);
  // The firewall and relay cases must be turned away before the outside call, because undoing that
  // call is not part of a refusal.
  EXPECT_TRUE(granter_.Runs().empty());
  EXPECT_TRUE(relay_.Calls().empty());
}

// A hard freeze is the stronger state: a soft freeze is refused and only
// root lifts it; nothing is recorded.
TEST_P(SystemTest, HardFreezeRefusesTheSoftSwitchAndAllButRoot) {
  HardFrozen hard;
  // Shares the lane, stores and fakes with system_ and differs only in the freeze state, so Take()
  // still sees whatever it might write.
  System sys(Deps(&hard));
  const Snapshot before = Take();
  Status st = sys.Freeze(Super(), "again");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Kind(), ErrorKind::kConflict);
  EXPECT_EQ(st.error().message(), "cannot soft freeze: already in hard freeze");
  st = sys.Unfreeze(Super(), "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Kind(), ErrorKind::kForbidden);
  EXPECT_EQ(st.error().message(), "super_admin cannot unfreeze hard freeze");
  // Root is only asked about, not used to unfreeze: HardFrozen reports a test failure if its state
  // is changed. The answer names the state that would be lifted.
  EXPECT_EQ(*sys.CheckUnfreeze(Root()), "hard");
  EXPECT_EQ(Take(), before);
}

// Switches off: the feature's refusal, nothing touched.
TEST_P(SystemTest, FeaturesSwitchedOffRefuse) {
  // A null collaborator or a false flag is how a feature is switched off.
  System::Deps d = Deps();
  d.channels = nullptr;
  d.net = nullptr;
  d.relay = nullptr;
  d.client_policies = false;
  System sys(d);
  // Each call is made by a role that may make it, so the refusal comes from the switch and not
  // from the role check.
  EXPECT_EQ(sys.SetClientPolicy(Root(), Ask("zor-client", "1.0")).error().Kind(), ErrorKind::kNotConfigured);
  EXPECT_EQ(sys.DeleteChannel(Root(), "ch-1").error().message(),
            "notification channels are not available on this gateway");
  EXPECT_EQ(sys.RevokeAddress(Super(), {"203.0.113.7", "", ""}).error().Kind(), ErrorKind::kNotConfigured);
  EXPECT_EQ(sys.EnrollRelay(Root(), "acme").error().Kind(), ErrorKind::kNotConfigured);
}

// Removing a minimum that is not set changes no row and is recorded.
TEST_P(SystemTest, ClearingAMinimumNotSetIsRecorded) {
  const Snapshot before = Take();
  auto r = system_->ClearClientPolicy(Root(), "zor-client");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Snapshot now = Take();
  // The rows stay the same while the entry count grows by one, and the payload has the same form
  // as when a minimum was really removed.
  EXPECT_EQ(now.policy_rows, before.policy_rows);
  EXPECT_EQ(now.entries, before.entries + 1);
  EXPECT_EQ(Last().Payload, R"({"component":"zor-client"})");
}

// A channel the console still shows whose row another gateway removed: the
// unit finds no row, the answer is that it is not there, nothing recorded.
TEST_P(SystemTest, AChannelGoneBeforeItsUnitIsNotFound) {
  // The console and the table disagree here on purpose. An id unknown to the console is covered in
  // Refusals; this one passes the console's lookup, so it is the unit that has to notice the
  // missing row, and the answer is the same.
  kovrin::testing::FakeNotifyConsole stale;
  stale.Put({.ID = "ch-gone", .Kind = "slack", .Name = "Old", .Target = "slack:https://x.example.com/…"});
  System::Deps d = Deps();
  d.channels = &stale;
  System sys(d);
  const Snapshot before = Take();
  Status st = sys.DeleteChannel(Root(), "ch-gone");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Kind(), ErrorKind::kNotFound);
  EXPECT_EQ(st.error().message(), "notification channel not found");
  EXPECT_EQ(Take(), before);
}

// The outside changes: the call is made first, then its entry as a unit of
// its own. Each answer says what stands.
TEST_P(SystemTest, OutsideChangesSayWhatStandsWithoutTheirEntry) {
  // Worked out from the same clock the system uses: 10:00 plus two hours is 12:00 on 1 March 2026.
  const std::string until = clock_.Now().Add(Duration::Hours(2)).UTC().RFC3339();
  struct Case {
    std::string name;
    std::function<Status()> call;
    // The start of each failure answer and the logged "done" value, so both are checked against
    // the same text.
    std::string done;  // what the answer says happened
  };
  const std::vector<Case> cases = {
      {"allow_ip",
       [&] {
         return Outcome(system_->AllowAddress(Super(), {"203.0.113.7", Duration::Hours(2), "db"}));
       },
       StrCat("the firewall was opened for 203.0.113.7/32 until ", until, " (grant gr_01234567)")},
      {"revoke_ip",
       [&] {
         return Outcome(system_->RevokeAddress(Super(), {"203.0.113.7", "gr_1", "done"}));
       },
       "the firewall was closed for 203.0.113.7/32"},
      {"push_relay_enroll", [&] { return system_->EnrollRelay(Root(), "acme"); },
       "the gateway was registered with the push relay as acme"},
      {"push_relay_leave", [&] { return Outcome(system_->LeaveRelay(Root())); },
       "the gateway left the push relay, where it was registered as acme"},
  };
  for (const Fault fault : {Fault::kEntry, Fault::kCommit, Fault::kWrites, Fault::kLost, Fault::kNone}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(StrCat(c.name, ", ", FaultName(fault)));
      // Each case needs its own starting point: leaving requires a registration, and enrolling
      // starts without one. Setting it every time also clears what an earlier enrolment left
      // behind.
      relay_.SetRegistered(c.name == "push_relay_leave" ? "acme" : "");
      // Firewall and relay calls are added together because each case makes just one of either
      // kind, so the sum must rise by one whichever it is.
      const size_t runs = granter_.Runs().size() + relay_.Calls().size();
      const Snapshot before = Take();
      Arm(fault);
      const Status st = c.call();
      // The outside call was made whatever became of the entry.
      EXPECT_EQ(granter_.Runs().size() + relay_.Calls().size(), runs + 1);
      const Snapshot now = Take();
      if (fault == Fault::kNone) {
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(now.entries, before.entries + 1);
        continue;
      }
      ASSERT_FALSE(st.ok());
      // The snapshot covers the database and the gateway's memory but not the firewall or the
      // relay, so it stays equal although the outside change stands.
      EXPECT_EQ(now, before);
      if (fault == Fault::kLost) {
        EXPECT_EQ(st.error().Kind(), ErrorKind::kUnavailable);
        // A lost unit is reported as not known and as unavailable, whereas the other faults say
        // plainly that the entry could not be written and count as internal.
        EXPECT_EQ(st.error().message(), StrCat(c.done, ", but whether its ledger entry was written is not known: ",
                                               port::ErrOutcomeUnknown().message()));
      } else {
        EXPECT_EQ(st.error().Kind(), ErrorKind::kInternal);
        EXPECT_EQ(st.error().message(), StrCat(c.done, ", but its ledger entry could not be written"));
      }
      auto logged = sink_->Records("admin_change_unrecorded");
      // The sink keeps records from all the rounds, so the newest one is compared. This log line
      // still tells what was done outside when the ledger does not.
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged.back()["done"], c.done);
    }
  }
  // What the successes wrote.
  auto grant = units_->ledger().QueryRecentByResourceType("network", 10);
  ASSERT_TRUE(grant.ok());
  // Of the five rounds only the last wrote entries, so there is one for the opening and one for
  // the closing, although the hook ran ten times.
  ASSERT_EQ(grant->size(), 2u);
  // Picks the opening by its action, so the test does not depend on the order in which the query
  // returns the two entries.
  const auto& opened = grant->at(0).Action == "CREATE" ? grant->at(0) : grant->at(1);
  EXPECT_EQ(opened.Payload,
            core::admin::NetworkGrantEntry({"gr_01234567", "203.0.113.7/32", until, "db", "ok", std::nullopt}).Payload);
  auto relay = units_->ledger().QueryRecentByResourceType("system", 10);
  ASSERT_TRUE(relay.ok());
  // One entry for the enrolment and one for leaving, both from the round without a fault.
  ASSERT_EQ(relay->size(), 2u);
}

// A hook that failed: the entry is written all the same and the answer is
// the hook's failure; when the entry fails too, the answer says both.
TEST_P(SystemTest, AFailedHookIsRecordedAndNamed) {
  // Stays set for the whole test, so the revocation further down fails by the same error.
  granter_.Fail("network access hook failed: exit status 3");
  auto r = system_->AllowAddress(Super(), {"203.0.113.7", Duration::Hours(1), ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(r.error().message(), "firewall hook failed: network access hook failed: exit status 3");
  EXPECT_NE(Last().Payload.find(R"("error":"network access hook failed: exit status 3")"), std::string::npos)
      << Last().Payload;
  // The hook's output is recorded along with its error, so what it reported before failing is not
  // lost.
  EXPECT_NE(Last().Payload.find(R"("hook_output":"half done")"), std::string::npos);

  const Snapshot before = Take();
  units_->FailNextEntry();
  auto v = system_->RevokeAddress(Super(), {"203.0.113.7", "", ""});
  ASSERT_FALSE(v.ok());
  // The hook's failure decides the kind. With a hook that worked, the same unwritten entry is
  // reported as internal.
  EXPECT_EQ(v.error().Kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(v.error().message(),
            "firewall hook failed: network access hook failed: exit status 3, but its ledger entry could not be "
            "written");
  EXPECT_EQ(Take(), before);
  // One opening and one closing: neither the hook's failure nor the unwritten entry makes the
  // system run it again.
  EXPECT_EQ(granter_.Runs().size(), 2u);
}

// A relay that refuses: nothing happened, nothing is written.
TEST_P(SystemTest, ARelayRefusalWritesNothing) {
  relay_.SetEnrollError("the push relay is already in use");
  const Snapshot before = Take();
  Status st = system_->EnrollRelay(Root(), "acme");
  ASSERT_FALSE(st.ok());
  // Here the outside call itself refused, so unlike a failed firewall hook there is no change to
  // record, and the relay's own text is the answer.
  EXPECT_EQ(st.error().Kind(), ErrorKind::kConflict);
  EXPECT_EQ(st.error().message(), "the push relay is already in use");
  EXPECT_EQ(Take(), before);
}

// The TEST_P bodies above run through this instantiation, once for each backend.
KOVRIN_BOTH_BACKENDS(SystemTest);

}  // namespace
}  // namespace kovrin::admin
