// Units over the record stores and the ledger, on both databases: every
// kind of record write commits with its entry or not at all, whatever fails.
#include "adapter/repo/units.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "support/break_connection.h"
#include "support/db_backend.h"
#include "support/small_tmpfs.h"
#include "support/test_units.h"

namespace kovrin::adapter::repo {
namespace {

using core::ledger::LedgerEntry;
using core::ledger::NewEntryParams;
using kovrin::testing::TestUnits;

// The fake clock starts at this time and the sample records carry it, so a value stored by a unit
// can be compared exactly with one built afresh by the helpers below.
const Time kT0 = Time::FromUnix(1767225600);

core::signer::SignerRecord Signer(std::string id) {
  core::signer::SignerRecord s;
  s.SignerID = std::move(id);
  s.Name = "phone";
  s.PublicKey = Bytes(32, 1);
  s.KeyType = "ed25519";
  s.Platform = "ios";
  s.Role = "user";
  s.RegisteredAt = kT0;
  s.LastSeen = kT0;
  return s;
}

core::device::EnrolledDevice Device(std::string id) {
  core::device::EnrolledDevice d;
  d.DeviceID = std::move(id);
  d.Name = "laptop";
  d.PublicKey = Bytes(32, 2);
  d.KeyType = "ed25519";
  d.Approved = true;
  d.EnrolledAt = kT0;
  d.LastSeen = kT0;
  return d;
}

core::server::ServerGroup Group(std::string id) { return {std::move(id), "group", kT0, "admin"}; }

// The host name is a parameter because it decides a conflict: srv2 on h2 is accepted while srv3 on
// h1 is refused, though both ids are new. The group defaults to g1, which Seed stores before it
// inserts srv1.
core::server::Server Server(std::string id, std::string hostname) {
  core::server::Server s;
  s.ID = std::move(id);
  s.Name = "srv";
  s.Hostname = std::move(hostname);
  s.Port = 22;
  s.Ports = {22};
  s.GroupID = "g1";
  s.CreatedAt = kT0;
  s.CreatedBy = "admin";
  return s;
}

// Two rules from here differ only in their id, yet r2 is accepted beside the seeded r1. The
// conflict in the "rule" case therefore comes from the repeated id, not from equal contents.
core::access::ConditionAccessRule Rule(std::string id) {
  core::access::ConditionAccessRule r;
  r.ID = std::move(id);
  r.Name = "rule";
  r.DeviceIDs = {"d1"};
  r.SourceNetwork = "*";
  r.ServerID = "srv1";
  r.Principal = "root";
  r.TTLSeconds = 600;
  r.CreatedAt = kT0;
  r.UpdatedAt = kT0;
  return r;
}

core::notify::Channel Channel(std::string id) {
  core::notify::Channel c;
  c.ID = std::move(id);
  c.Kind = "webhook";
  c.Name = "team";
  c.Enabled = true;
  c.Config = {{"url", "https://hooks.example/x"}};
  c.Health = std::string(core::notify::kHealthUnknown);
  c.CreatedAt = kT0;
  c.UpdatedAt = kT0;
  return c;
}

core::device::ClientPolicy Policy(std::string component) {
  return {std::move(component), "2.0.0", kT0.Add(Duration::Hours(24)), "update", "s1", kT0};
}

NewEntryParams Entry(std::string type, std::string id) {
  NewEntryParams p;
  p.Action = "UPDATE";
  p.ResourceType = std::move(type);
  p.ResourceID = std::move(id);
  p.Payload = R"({"change":"test"})";
  p.ActorKeyID = "s1";
  p.ActorRole = "root";
  return p;
}

// One kind of change: a unit that the store takes, one it refuses, the
// events its success leaves after the ledger's hook and `applied`.
struct Case {
  // Names the case in failure traces and is also the resource id of the ledger entry that CommitOk
  // writes.
  std::string what;
  port::UnitWrites ok;
  port::UnitWrites refused;
  // Tells a missing record (kNotFound) from one that collides with a seeded row (kConflict), so a
  // unit that fails for another reason does not count as the expected refusal.
  base::ErrorKind refused_kind;
  std::vector<std::string> events;  // the hooks after `applied`, in order
};

// The cases lean on the ids that Seed stores (s1, d1, g1, srv1, r1), and "nobody" is an id it
// never stores. ALostAnswerOfACommittedUnitIsACommit picks a case by index, so a case added before
// "rule" moves that index.
std::vector<Case> Cases() {
  using W = port::RecordWrites;
  return {
      {"signer role", [](W& w) { return w.SetSignerRole("s1", "admin", "g1"); },
       [](W& w) { return w.SetSignerName("nobody", "x"); }, base::ErrorKind::kNotFound, {"signer upsert s1"}},
      {"signer put and delete", [](W& w) -> Status {
         // Each step hands a failed status straight back, which makes the whole unit fail. Later
         // writes are not tried, and earlier ones must be undone by the rollback.
         if (auto st = w.PutSigner(Signer("s2")); !st) return st;
         return w.DeleteSigner("s1");
       },
       [](W& w) { return w.SaveSigner(Signer("nobody")); }, base::ErrorKind::kNotFound,
       {"signer upsert s2", "signer delete s1"}},
      {"device revoke and owner", [](W& w) -> Status {
         // Both writes touch the same row, and the expected events list "device upsert d1" twice:
         // the hooks run once for each write, not once for each changed record.
         if (auto st = w.RevokeDevice("d1"); !st) return st;
         return w.SetDeviceOwner("d1", "s1");
       },
       [](W& w) { return w.DeleteDevice("nobody"); }, base::ErrorKind::kNotFound,
       {"device upsert d1", "device upsert d1"}},
      {"group", [](W& w) { return w.PutGroup(Group("g2")); }, [](W& w) { return w.DeleteGroup("nobody"); },
       base::ErrorKind::kNotFound, {"group upsert g2"}},
      {"server create", [](W& w) { return w.InsertServer(Server("srv2", "h2")); },
       [](W& w) { return w.InsertServer(Server("srv3", "h1")); }, base::ErrorKind::kConflict, {"server upsert srv2"}},
      {"server move and group delete", [](W& w) -> Status {
         // Starts from the same values as the seeded srv1, so the update changes nothing but the
         // group. The order matters: g0 is stored before srv1 moves into it, and g1 no longer
         // holds srv1 when it is deleted.
         auto s = Server("srv1", "h1");
         s.GroupID = "g0";
         if (auto st = w.PutGroup(Group("g0")); !st) return st;
         if (auto st = w.UpdateServer(s); !st) return st;
         return w.DeleteGroup("g1");
       },
       [](W& w) { return w.UpdateServer(Server("nobody", "h9")); }, base::ErrorKind::kNotFound,
       {"group upsert g0", "server upsert srv1", "group delete g1"}},
      {"rule", [](W& w) { return w.InsertRule(Rule("r2")); }, [](W& w) { return w.InsertRule(Rule("r1")); },
       base::ErrorKind::kConflict, {"rule upsert r2"}},
      {"rule update and delete", [](W& w) -> Status {
         // The lifetime drops from 600 to 60 seconds and then the rule is deleted in the same
         // unit. No r1 row remains, yet the update is still announced before the delete.
         auto r = Rule("r1");
         r.TTLSeconds = 60;
         if (auto st = w.UpdateRule(r); !st) return st;
         return w.DeleteRule("r1");
       },
       [](W& w) { return w.UpdateRule(Rule("nobody")); }, base::ErrorKind::kNotFound,
       {"rule upsert r1", "rule delete r1"}},
      {"channel", [](W& w) { return w.PutNotifyChannel(Channel("c2")); },
       [](W& w) { return w.DeleteNotifyChannel("nobody"); }, base::ErrorKind::kNotFound, {"notify_channels"}},
      {"policy", [](W& w) { return w.PutClientPolicy(Policy("zor-cli")); },
       [](W& w) { return w.DeleteClientPolicy("nobody"); }, base::ErrorKind::kNotFound, {"client_policy"}},
  };
}

class UnitsTest : public kovrin::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a database is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    OpenOn(OpenDB("units.db"));
  }

  void OpenOn(std::unique_ptr<dbx::DB> db) {
    // The units were opened over *db_, so they must be gone before the assignment below destroys
    // the old database.
    units_.reset();
    db_ = std::move(db);
    ASSERT_TRUE(db_);
    auto u = TestUnits::Open(*db_, clock_);
    ASSERT_TRUE(u) << u.error().message();
    units_ = std::move(*u);
    // Seeding comes before the hooks are installed, so its writes leave no events for the tests to
    // filter out.
    Seed();
    // Record events carry kind, operation and id, such as "signer upsert s1". The channel and
    // policy hooks receive just a topic, which is why those cases expect a bare "notify_channels"
    // or "client_policy".
    units_->store().SetOnChange([this](std::string_view kind, std::string_view op, std::string_view id) {
      Note(StrCat(kind, " ", op, " ", id));
    });
    units_->channels().SetOnChange([this](std::string_view topic) { Note(std::string(topic)); });
    units_->policies().SetOnChange([this](std::string_view topic) { Note(std::string(topic)); });
    units_->ledger().SetOnChange([this](std::string_view type) { Note(StrCat("ledger ", type)); });
  }

  // A new database (the next SQLite file, or a new PostgreSQL database),
  // seeded.
  void Fresh(size_t n) {
    // Teardown runs from the user to the used: the units, then the connection, then the PostgreSQL
    // database itself.
    units_.reset();
    db_.reset();
    if (!IsSQLite()) {
      pg_.reset();
      auto pg = kovrin::testing::TestPostgresDatabase::Create(*kovrin::testing::ServerEnv("KOVRIN_TEST_PG"));
      ASSERT_TRUE(pg) << pg.error().message();
      pg_ = std::move(*pg);
    }
    // The number keeps the SQLite names apart: Fresh(1) opens units-1.db, while SetUp used
    // units.db.
    OpenOn(OpenDB(StrCat("units-", n, ".db")));
  }

  void TearDown() override {
    units_.reset();
    db_.reset();
  }

  void Seed() {
    // These writes go directly to the record writer without a ledger entry, so a seeded database
    // starts with an empty ledger. The concurrency test counts on that.
    port::RecordWrites& w = units_->writes();
    ASSERT_TRUE(w.PutSigner(Signer("s1")));
    ASSERT_TRUE(w.PutDevice(Device("d1")));
    ASSERT_TRUE(w.PutGroup(Group("g1")));
    ASSERT_TRUE(w.InsertServer(Server("srv1", "h1")));
    ASSERT_TRUE(w.InsertRule(Rule("r1")));
    ASSERT_TRUE(w.PutNotifyChannel(Channel("c1")));
    ASSERT_TRUE(w.PutClientPolicy(Policy("zor-client")));
  }

  void Note(std::string event) {
    // Hooks and `applied` may run on several threads at once when units commit concurrently.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Reading also clears the list. Tests call it once to drop earlier events and again after the
  // commit to see what that commit alone produced.
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

  // Every stored row of every table the units write, and the ledger.
  std::string Dump() {
    std::string out;
    // Sorting by the first column makes two dumps comparable as plain text. A table that a new
    // kind of write touches must be added here, or its leftovers go unnoticed.
    for (const char* table : {"signers", "enrolled_devices", "server_groups_store", "servers_store", "rules_store",
                              "notify_channels", "client_policy", "ledger"}) {
      auto rows = db_->Query(StrCat("SELECT * FROM ", table, " ORDER BY 1"));
      // A non-fatal check, since gtest's fatal assertions can't be used in a function that returns
      // a value.
      EXPECT_TRUE(rows) << rows.error().message();
      if (!rows) continue;
      out += StrCat(table, ":\n");
      for (const dbx::Row& r : *rows) {
        for (size_t i = 0; i < r.size(); ++i) {
          std::string v;
          if (!r.IsNull(i)) {
            // Binary columns such as public keys are written as hex; the other values are read as
            // text.
            if (const auto* b = std::get_if<Bytes>(&r[i])) {
              v = base::HexEncode(*b);
            } else {
              (void)r.Get(i, v);
            }
          }
          out += StrCat(v, "|");
        }
        out += "\n";
      }
    }
    return out;
  }

  // A failing unit leaves rows, ledger, hooks and the policy copy as they
  // were, and `applied` does not run.
  void ExpectNothing(const Case& c, const std::string& how, const std::function<Result<std::vector<LedgerEntry>>()>& run,
                     const std::string& error, std::optional<base::ErrorKind> kind = std::nullopt) {
    SCOPED_TRACE(StrCat(c.what, ": ", how));
    const std::string before = Dump();
    // The policy copy lives in memory and Dump sees only rows, so it is compared separately. The
    // "policy" case writes this component.
    const auto policy = units_->policies().ClientPolicy("zor-cli");
    TakeEvents();
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(error), std::string::npos) << got.error().message();
    // Callers leave out the kind for a broken connection and for a full disk; there the message
    // text alone is checked.
    if (kind) {
      EXPECT_EQ(got.error().Kind(), *kind) << got.error().message();
    }
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{});
    EXPECT_EQ(units_->policies().ClientPolicy("zor-cli"), policy);
  }

  // The entry's type is "change", which is what makes the ledger hook report "ledger change". The
  // callback notes "applied", so the event list shows where it ran relative to the hooks.
  Result<std::vector<LedgerEntry>> CommitOk(const Case& c, port::Units& u) {
    return u.Commit(c.ok, {Entry("change", c.what)}, [this](const std::vector<LedgerEntry>&) { Note("applied"); });
  }

  kovrin::testing::FakeClock clock_{kT0};
  // Declared before units_, so that default destruction also removes the units first.
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<TestUnits> units_;
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

using kovrin::testing::BreakOnce;

// Each kind of change, failed every way a unit can fail, then made: a
// failure leaves everything as it was; the success stores the rows and the
// entry together, runs the ledger's hook, then `applied`, then the record
// hooks, and the policy copy answers at once.
TEST_P(UnitsTest, EveryChangeCommitsWholeOrNotAtAll) {
  const std::vector<Case> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The first case uses the database that SetUp has already opened and seeded.
    if (i > 0) Fresh(i);  // each case on a freshly seeded database
    // A failed ASSERT inside Fresh leaves only Fresh, so the test has to stop here itself.
    if (HasFatalFailure()) return;
    const Case& cc = c;
    // The faults strike at ever later points: a store write, the end of the writes, the ledger
    // insert, then the commit. All run on the same database, so a leftover from one would also
    // disturb the next.
    ExpectNothing(c, "the store refuses a write",
                  [&] { return units_->Commit(cc.refused, {Entry("change", cc.what)}, [&](auto&) { Note("applied"); }); },
                  "", c.refused_kind);
    ExpectNothing(c, "the writer refuses after its writes", [&] {
      // Each fault is armed inside the callback, after ExpectNothing has taken its snapshot and
      // cleared the events.
      units_->FailNextWrites(port::ErrRecordNotFound());
      return CommitOk(cc, *units_);
    }, "record not found", base::ErrorKind::kNotFound);
    ExpectNothing(c, "the ledger refuses the entry", [&] {
      units_->FailNextEntry();
      return CommitOk(cc, *units_);
    }, "insert ledger entry: ", base::ErrorKind::kInternal);
    ExpectNothing(c, "the commit fails", [&] {
      units_->FailNextCommit();
      return CommitOk(cc, *units_);
    }, "dbx: commit: ", base::ErrorKind::kInternal);
    if (!IsSQLite()) {
      ExpectNothing(c, "the connection breaks before the COMMIT goes out", [&] {
        // COMMIT never reaches the server, so the transaction cannot have been committed and
        // failure is the right report.
        BreakOnce brk("COMMIT", dbx::SendPoint::kBefore);
        return CommitOk(cc, *units_);
      }, "dbx: commit: ");
    }
    SCOPED_TRACE(c.what);
    const int64_t count = units_->ledger().Count().value();
    TakeEvents();
    auto got = CommitOk(c, *units_);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    // Failed units must not use up a sequence number. On a fresh database the count is still 0
    // after all the failures, so this entry gets 1.
    EXPECT_EQ(got->front().Sequence, count + 1);
    std::vector<std::string> want = {"ledger change", "applied"};
    want.insert(want.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(TakeEvents(), want);
    EXPECT_TRUE(units_->ledger().ValidateAll());
  }
}

// The rows a unit wrote are what the stores read back, and the policy copy
// holds a unit's policy at once, without a reload.
TEST_P(UnitsTest, CommittedRowsReadBackAndThePolicyCopyFollows) {
  auto got = units_->Commit(
      [](port::RecordWrites& w) -> Status {
        if (auto st = w.SetSignerRole("s1", "admin", "g1"); !st) return st;
        if (auto st = w.SetDeviceClient("d1", "zor-cli", "1.2.3"); !st) return st;
        if (auto st = w.PutClientPolicy(Policy("zor-cli")); !st) return st;
        // Removes the seeded policy in the unit that adds another, so the copy has to both gain
        // and lose a component.
        return w.DeleteClientPolicy("zor-client");
      },
      {Entry("signer", "s1"), Entry("client_policy", "zor-cli")});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // Two entries from one unit are chained to each other in the order given.
  EXPECT_EQ((*got)[1].PrevHash, (*got)[0].EntryHash);
  auto s = units_->store().LoadSigner("s1").value();
  EXPECT_EQ(s->Role, "admin");
  EXPECT_EQ(s->ServerGroup, "g1");
  auto d = units_->store().LoadDevice("d1").value();
  EXPECT_EQ(d->ClientName, "zor-cli");
  EXPECT_EQ(d->ClientVersion, "1.2.3");
  // The clock has not moved: a reload is not due, the copy was installed.
  EXPECT_EQ(units_->policies().ClientPolicy("zor-cli"), Policy("zor-cli"));
  EXPECT_FALSE(units_->policies().ClientPolicy("zor-client"));
  // The reload replaces the installed copy with what the rows say, so the same answer afterwards
  // shows that the two agree.
  ASSERT_TRUE(units_->policies().Reload());
  EXPECT_EQ(units_->policies().ClientPolicy("zor-cli"), Policy("zor-cli"));
  // A unit without entries is a transaction of its writes.
  auto rows_only = units_->Commit([](port::RecordWrites& w) { return w.TouchSigner("s1", kT0.Add(Duration::Hours(1))); },
                                  {});
  ASSERT_TRUE(rows_only) << rows_only.error().message();
  EXPECT_TRUE(rows_only->empty());
  EXPECT_TRUE(units_->store().LoadSigner("s1").value()->LastSeen.Equal(kT0.Add(Duration::Hours(1))));
}

// Concurrent units, one in three refused by the store: the others commit,
// each with its row, linked, and the chain is valid.
TEST_P(UnitsTest, ConcurrentUnitsCommitBesideARefusedOne) {
  // 48 units in all. Each thread refuses i = 2 and i = 5, so 12 fail and 36 should commit.
  constexpr int kThreads = 6, kEach = 8;
  std::atomic<int> in{0}, wrong{0};
  TakeEvents();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = StrCat("g-", t, "-", i);
        const bool refuse = i % 3 == 2;
        auto got = units_->real().Commit(
            [&](port::RecordWrites& w) -> Status {
              // The group is written before the refusal, so a refused unit has a row to roll back.
              // A leaked one would raise the group count below.
              if (auto st = w.PutGroup(Group(id)); !st) return st;
              return refuse ? w.DeleteGroup("nobody") : Ok();
            },
            {Entry("group", id)});
        // Counts both mistakes: a refused unit that committed and a good one that failed.
        if (bool(got) == refuse) ++wrong;
        if (got) ++in;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const int64_t seeded = 0;
  EXPECT_EQ(units_->ledger().Count().value(), seeded + in.load());
  auto groups = units_->store().LoadGroups().value();
  // With the 36 expected commits this is 37 groups against 36 ledger entries, since g1 was seeded
  // without an entry.
  EXPECT_EQ(static_cast<int>(groups.size()), 1 + in.load());  // g1 seeded
  for (const auto& g : groups) {
    if (g.ID == "g1") continue;
    EXPECT_EQ(units_->ledger().QueryByResource("group", g.ID).value().size(), 1u) << g.ID;
  }
  EXPECT_TRUE(units_->ledger().ValidateAll());
}

// A unit whose COMMIT went out and lost its answer, but committed, is
// reported committed, with its hooks and `applied`.
TEST_P(UnitsTest, ALostAnswerOfACommittedUnitIsACommit) {
  if (IsSQLite()) GTEST_SKIP() << "SQLite never loses an answer";
  const Case c = Cases()[6];
  // Guards the index above: if the cases are reordered, the test stops here instead of checking
  // the wrong events.
  ASSERT_EQ(c.what, "rule");
  const int64_t count = units_->ledger().Count().value();
  TakeEvents();
  // Starts as an error so that the result can outlive the inner scope, which ends the connection
  // fault before the checks query the database.
  Result<std::vector<LedgerEntry>> got = Error("not run");
  {
    BreakOnce brk("COMMIT", dbx::SendPoint::kAfter);
    got = CommitOk(c, *units_);
  }
  ASSERT_TRUE(got) << got.error().message();
  // One new entry and one set of events also show that the unit took effect once, not twice.
  EXPECT_EQ(got->front().Sequence, count + 1);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"ledger change", "applied", "rule upsert r2"}));
  EXPECT_TRUE(units_->store().LoadRule("r2").value());
  EXPECT_TRUE(units_->ledger().ValidateAll());
}

// SQLite on a full disk: each kind of change fails whole at its commit and
// leaves everything as it was; once space is back, it commits.
TEST_P(UnitsTest, AFullDiskFailsEveryChangeWhole) {
  if (!IsSQLite()) GTEST_SKIP() << "the PostgreSQL commit faults run in EveryChangeCommitsWholeOrNotAtAll";
  KOVRIN_REQUIRE_TMPFS(fs, 4 << 20);
  auto reopen = [&] {
    // The database must be closed before its files are removed and the same path is opened again.
    units_.reset();
    db_.reset();  // the write-ahead log goes into the file and away
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(fs->Sub(StrCat("units.db", suffix)));
    OpenOn(*dbx::Open("sqlite", dbx::SQLiteDSN(fs->Sub("units.db"))));
  };
  const std::vector<Case> cases = Cases();
  for (const Case& c : cases) {
    reopen();
    if (HasFatalFailure()) return;
    const Case& cc = c;
    // The disk is filled only after reopen, because creating and seeding the database needs space.
    ASSERT_TRUE(fs->Fill());
    ExpectNothing(c, "the disk is full", [&] { return CommitOk(cc, *units_); }, "full");
    fs->Free();
    SCOPED_TRACE(c.what);
    // Runs on the same open database that just failed, so the error must not leave the connection
    // stuck in a broken transaction.
    auto got = CommitOk(c, *units_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(units_->ledger().ValidateAll());
    TakeEvents();
  }
  // Closes the database while the small file system still exists; `fs` is local and is gone by the
  // time TearDown runs.
  units_.reset();
  db_.reset();
}

KOVRIN_BOTH_BACKENDS(UnitsTest);

}  // namespace
}  // namespace kovrin::adapter::repo
