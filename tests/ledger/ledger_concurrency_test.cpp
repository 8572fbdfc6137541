#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "ledger/ledger_fixture.h"

namespace kovrin::ledger {
namespace {

using testing::Backend;
using testing::LedgerFixture;

class LedgerConcurrency : public LedgerFixture {
 protected:
  // Appends whose resource id starts with "refused-" are refused by the
  // database, as the append-only triggers refuse what they must.
  void RefuseMarked() {
    ASSERT_TRUE(db_->ExecScript(
        IsSQLite()
            ? "CREATE TRIGGER refuse_marked BEFORE INSERT ON ledger WHEN NEW.resource_id LIKE 'refused-%' "
              "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
            : "CREATE FUNCTION refuse_marked() RETURNS trigger AS $$ BEGIN "
              "IF NEW.resource_id LIKE 'refused-%' THEN RAISE EXCEPTION 'refused by test'; END IF; "
              "RETURN NEW; END; $$ LANGUAGE plpgsql; "
              "CREATE TRIGGER refuse_marked BEFORE INSERT ON ledger FOR EACH ROW EXECUTE FUNCTION refuse_marked();"));
  }

  // One call of the change hook: the resource type, and how many entries
  // were stored at that moment.
  struct Hooked {
    std::string type;
    int64_t stored;
    bool operator==(const Hooked&) const = default;
    friend void PrintTo(const Hooked& h, std::ostream* os) { *os << h.type << "@" << h.stored; }
  };

  // Appends a first entry of type "gate" whose hook holds the writing
  // thread, lines up the appends of `ids` behind it, one thread each, in
  // that order (each id is also the entry's resource type), then lets the
  // gate go: the lined-up appends are written together, as one batch.
  // Returns the gate's entry and each one's outcome; hooked_ records every
  // hook call from then on. `while_held` runs once the gate's entry is in and
  // before the others line up.
  std::pair<core::ledger::LedgerEntry, std::vector<Result<core::ledger::LedgerEntry>>> AppendLinedUp(
      const std::vector<std::string>& ids, const std::function<void()>& while_held = nullptr) {
    {
      std::lock_guard lock(hook_mu_);
      hooked_.clear();
      gate_entered_ = gate_open_ = false;
    }
    ledger_->SetOnChange([&](std::string_view type) {
      auto stored = ledger_->Count();
      std::unique_lock lock(hook_mu_);
      hooked_.push_back({std::string(type), stored ? *stored : -1});
      if (type != "gate") return;
      gate_entered_ = true;
      hook_cv_.notify_all();
      hook_cv_.wait(lock, [&] { return gate_open_; });
    });
    core::ledger::LedgerEntry gate;
    std::thread gate_thread([&] { gate = MustAppend(Params("CREATE", "gate", "gate")); });
    {
      std::unique_lock lock(hook_mu_);
      hook_cv_.wait(lock, [&] { return gate_entered_; });
    }
    if (while_held) while_held();
    std::vector<Result<core::ledger::LedgerEntry>> got(ids.size(), Error("not appended"));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = ledger_->Append(Params("CREATE", ids[i], ids[i])); });
      EXPECT_TRUE(Eventually([&] { return ledger_->Waiting() == i + 1; })) << "append " << i << " never lined up";
    }
    {
      std::lock_guard lock(hook_mu_);
      gate_open_ = true;
    }
    hook_cv_.notify_all();
    gate_thread.join();
    for (auto& th : threads) th.join();
    return {gate, std::move(got)};
  }

  // Waits for `done` to hold, within a bound far above any machine's pace.
  template <class F>
  static bool Eventually(F done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // After a failed batch behind `gate`: only the gate is stored and hooked;
  // once `drop_fault` has run, the next append links to the gate and the
  // chain validates.
  void ExpectOnlyTheGateThenTheChainGoesOn(const core::ledger::LedgerEntry& gate, const char* drop_fault) {
    {
      std::lock_guard lock(hook_mu_);
      EXPECT_EQ(hooked_, (std::vector<Hooked>{{"gate", gate.Sequence}}));
    }
    EXPECT_EQ(ledger_->Count().value(), gate.Sequence);
    ASSERT_TRUE(db_->ExecScript(drop_fault));
    auto next = ledger_->Append(Params("CREATE", "after", "after"));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->Sequence, gate.Sequence + 1);
    EXPECT_EQ(next->PrevHash, gate.EntryHash);
    const Status st = ledger_->ValidateAll();
    EXPECT_TRUE(st) << st.error().message();
  }

  // How the next batch is linked: by the database on a fresh ledger, by this
  // ledger once two of its batches followed one another (it trusts its head
  // then), and by the database again once another gateway appended after
  // this ledger's statement was linked (the database refuses that one).
  enum class Linked { kFresh, kTrusting, kOvertaken };
  static const char* Name(Linked l) {
    return l == Linked::kFresh ? "fresh ledger" : l == Linked::kTrusting ? "trusting its head" : "overtaken";
  }
  // Brings this ledger (fresh) into the state `l` before its gate, and
  // returns what AppendLinedUp should run while the gate is held.
  // Brings this ledger into the state `l` before its gate (kFresh: a ledger
  // opened anew on the same database), and returns what AppendLinedUp should
  // run while the gate is held; overtaking_ is then the other gateway's entry.
  std::function<void()> Prepare(Linked l) {
    overtaking_.reset();
    if (l == Linked::kFresh) {
      ledger_.reset();
      auto fresh = Ledger::OpenWithDB(*db_, clock_);
      EXPECT_TRUE(fresh) << fresh.error().message();
      ledger_ = std::move(*fresh);
      return nullptr;
    }
    for (int i = 0; i < 2; ++i) MustAppend(Params("CREATE", "warm", StrCat("warm-", i)));
    if (l == Linked::kTrusting) return nullptr;
    return [this] {
      if (!other_db_) other_db_ = Connect();
      auto other = Ledger::OpenWithDB(*other_db_, clock_);
      ASSERT_TRUE(other) << other.error().message();
      auto e = (*other)->Append(Params("CREATE", "other", "other"));
      ASSERT_TRUE(e) << e.error().message();
      overtaking_ = *e;
    };
  }

  std::unique_ptr<dbx::DB> other_db_;  // another gateway's handle, when one appended
  std::optional<core::ledger::LedgerEntry> overtaking_;
  std::mutex hook_mu_;
  std::condition_variable hook_cv_;
  bool gate_entered_ = false;  // guarded by hook_mu_
  bool gate_open_ = false;  // guarded by hook_mu_
  std::vector<Hooked> hooked_;  // guarded by hook_mu_
};

// Two gateways on one database, each appending from several threads: every
// append lands, once, with no gap in the sequence.
TEST_P(LedgerConcurrency, TwoGatewaysAppendWithoutLossOrGap) {
  auto other_db = Connect();
  ASSERT_TRUE(other_db);
  auto other = Ledger::OpenWithDB(*other_db, clock_);
  ASSERT_TRUE(other) << other.error().message();
  Ledger* gateways[] = {ledger_.get(), other->get()};

  constexpr int kThreadsPerGateway = 3, kEach = 30;
  std::mutex mu;
  std::set<int64_t> sequences;  // guarded by mu
  std::set<std::string> ids;  // guarded by mu
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int g = 0; g < 2; ++g) {
    for (int t = 0; t < kThreadsPerGateway; ++t) {
      threads.emplace_back([&, g, t] {
        for (int i = 0; i < kEach; ++i) {
          auto e = gateways[g]->Append(Params("CREATE", "session", StrCat(g, "-", t, "-", i)));
          if (!e) {
            ++failures;
            ADD_FAILURE() << e.error().message();
            continue;
          }
          std::lock_guard lock(mu);
          sequences.insert(e->Sequence);
          ids.insert(e->ResourceID);
        }
      });
    }
  }
  for (auto& th : threads) th.join();

  constexpr int64_t kTotal = 2 * kThreadsPerGateway * kEach;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(static_cast<int64_t>(sequences.size()), kTotal);
  EXPECT_EQ(*sequences.begin(), 1);
  EXPECT_EQ(*sequences.rbegin(), kTotal);
  EXPECT_EQ(static_cast<int64_t>(ids.size()), kTotal);
  EXPECT_EQ(ledger_->Count().value(), kTotal);
  const Status st = ledger_->ValidateAll();
  EXPECT_TRUE(st) << st.error().message();
}

// Appends that wait while another thread writes are written by that thread:
// each caller still gets its own entry as stored, or its own failure, and the
// others are unaffected by it.
TEST_P(LedgerConcurrency, EachCallerGetsItsOwnEntryOrFailure) {
  RefuseMarked();
  // The hook runs on the writing thread once per stored entry, in sequence
  // order; being slow, it lets the other threads line up behind that one.
  std::mutex mu;
  std::vector<std::thread::id> writer_of;  // guarded by mu: by sequence - 1
  ledger_->SetOnChange([&](std::string_view) {
    {
      std::lock_guard lock(mu);
      writer_of.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  });

  constexpr int kThreads = 8, kEach = 25;
  struct Outcome {
    std::string id;
    std::thread::id caller;
    Result<core::ledger::LedgerEntry> got;
  };
  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = StrCat(i % 5 == 2 ? "refused-" : "ok-", t, "-", i);
        outcomes[t].push_back({id, std::this_thread::get_id(), ledger_->Append(Params("CREATE", "session", id))});
      }
    });
  }
  for (auto& th : threads) th.join();

  int64_t stored = 0, written_by_another = 0;
  for (const auto& mine : outcomes) {
    for (const Outcome& o : mine) {
      if (o.id.starts_with("refused-")) {
        ASSERT_FALSE(o.got) << o.id;
        EXPECT_NE(o.got.error().message().find("refused by test"), std::string::npos) << o.got.error().message();
        continue;
      }
      ASSERT_TRUE(o.got) << o.id << ": " << o.got.error().message();
      EXPECT_EQ(o.got->ResourceID, o.id);
      auto back = ledger_->GetBySequence(o.got->Sequence);
      ASSERT_TRUE(back && back->has_value()) << o.id;
      EXPECT_EQ((*back)->ResourceID, o.id);
      EXPECT_EQ((*back)->EntryHash, o.got->EntryHash) << o.id;
      EXPECT_EQ((*back)->CreatedAt, o.got->CreatedAt) << o.id;
      ASSERT_LE(o.got->Sequence, static_cast<int64_t>(writer_of.size()));
      if (writer_of[o.got->Sequence - 1] != o.caller) ++written_by_another;
      ++stored;
    }
  }
  EXPECT_EQ(stored, kThreads * kEach * 4 / 5);
  EXPECT_GT(written_by_another, 0) << "no append waited behind another: the test did not test";
  EXPECT_EQ(ledger_->Count().value(), stored);
  const Status st = ledger_->ValidateAll();
  EXPECT_TRUE(st) << st.error().message();
}

// Appends lined up behind another go in as one transaction: an entry the
// database refuses fails alone, the others are committed together, each
// linked to the one before it that went in, and the hook runs for each of
// them after their commit, in sequence order, and not for the refused one;
// however the batch is linked, also when another gateway appended just before.
TEST_P(LedgerConcurrency, ABatchWithARefusedEntryCommitsTheOthersLinked) {
  RefuseMarked();
  auto ids_of = [](size_t n, std::initializer_list<size_t> refused) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) {
      const bool r = std::find(refused.begin(), refused.end(), i) != refused.end();
      ids.push_back(StrCat(r ? "refused-" : "ok-", i));
    }
    return ids;
  };
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"none", ids_of(3, {})},
      {"one in the middle", ids_of(5, {2})},
      {"the first and the last", ids_of(4, {0, 3})},
      {"two in a row", ids_of(5, {1, 2})},
      // More than one slice of the batch's transaction.
      {"in a later slice", ids_of(40, {3, 17, 39})},
  };
  for (Linked linked : {Linked::kFresh, Linked::kTrusting, Linked::kOvertaken}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(StrCat(c.name, ", ", Name(linked)));
      const auto while_held = Prepare(linked);
      const int64_t stored_before = ledger_->Count().value();
      const auto& ids = c.ids;
      auto [gate, got] = AppendLinedUp(ids, while_held);
      ASSERT_EQ(gate.Sequence, stored_before + 1);
      ASSERT_EQ(overtaking_.has_value(), linked == Linked::kOvertaken);
      std::vector<Hooked> want = {{"gate", stored_before + 1}};
      const core::ledger::LedgerEntry* before = overtaking_ ? &*overtaking_ : &gate;
      int64_t seq = before->Sequence + 1;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i].starts_with("refused-")) {
          ASSERT_FALSE(got[i]) << ids[i];
          EXPECT_TRUE(got[i].error().message().starts_with("insert ledger entry: ")) << got[i].error().message();
          EXPECT_NE(got[i].error().message().find("refused by test"), std::string::npos) << got[i].error().message();
          continue;
        }
        ASSERT_TRUE(got[i]) << ids[i] << ": " << got[i].error().message();
        EXPECT_EQ(got[i]->ResourceID, ids[i]);
        EXPECT_EQ(got[i]->Sequence, seq++) << ids[i];
        EXPECT_EQ(got[i]->PrevHash, before->EntryHash) << ids[i];
        auto back = ledger_->GetBySequence(got[i]->Sequence);
        ASSERT_TRUE(back && back->has_value()) << ids[i];
        EXPECT_EQ((*back)->ResourceID, ids[i]);
        EXPECT_EQ((*back)->EntryHash, got[i]->EntryHash) << ids[i];
        before = &*got[i];
        want.push_back({ids[i], 0});
      }
      // Every hook of the batch saw the whole batch stored: one commit, then
      // the hooks. A batch that outlasts its time leaves the rest to the next
      // one, so a long line may be written in more than one.
      {
        std::lock_guard lock(hook_mu_);
        ASSERT_EQ(hooked_.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(hooked_[i].type, want[i].type);
          if (i == 0) continue;
          if (ids.size() <= 16) {
            EXPECT_EQ(hooked_[i].stored, seq - 1) << want[i].type;
          } else {
            EXPECT_GE(hooked_[i].stored, gate.Sequence + static_cast<int64_t>(i)) << want[i].type;
          }
        }
      }
      EXPECT_EQ(ledger_->Count().value(), seq - 1);
      const Status st = ledger_->ValidateAll();
      EXPECT_TRUE(st) << st.error().message();
    }
  }
}

// A text the database cannot store (a NUL byte, invalid UTF-8) fails its own
// append at once, even while the line is held, and never reaches the batch
// the others go in with.
TEST_P(LedgerConcurrency, AnUnstorableTextFailsAloneWithoutWaitingInLine) {
  struct Case {
    const char* name;
    core::ledger::NewEntryParams p;
  };
  auto with = [](auto change) {
    auto p = Params("CREATE", "session", "bad");
    change(p);
    return p;
  };
  const Case cases[] = {
      {"NUL in the resource id", with([](auto& p) { p.ResourceID = std::string("a\0b", 3); })},
      {"a cut sequence in the action", with([](auto& p) { p.Action = "CREATE\xc3"; })},
      {"a surrogate in the actor key", with([](auto& p) { p.ActorKeyID = "key-\xed\xa0\x80"; })},
      {"NUL in the role", with([](auto& p) { p.ActorRole = std::string("admin\0", 6); })},
      {"a stray byte in the resource type", with([](auto& p) { p.ResourceType = "sess\xffion"; })},
  };
  ledger_->SetOnChange([&](std::string_view type) {
    if (type != "gate") return;
    std::unique_lock lock(hook_mu_);
    gate_entered_ = true;
    hook_cv_.notify_all();
    hook_cv_.wait(lock, [&] { return gate_open_; });
  });
  core::ledger::LedgerEntry gate;
  std::thread gate_thread([&] { gate = MustAppend(Params("CREATE", "gate", "gate")); });
  {
    std::unique_lock lock(hook_mu_);
    hook_cv_.wait(lock, [&] { return gate_entered_; });
  }
  Result<core::ledger::LedgerEntry> before = Error("not appended"), after = Error("not appended");
  std::thread before_thread([&] { before = ledger_->Append(Params("CREATE", "session", "ok-before")); });
  EXPECT_TRUE(Eventually([&] { return ledger_->Waiting() == 1; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    Result<core::ledger::LedgerEntry> got = Error("not appended");
    std::thread bad([&] {
      got = ledger_->Append(c.p);
      done = true;
    });
    EXPECT_TRUE(Eventually([&] { return done.load(); })) << "it waited in the line";
    if (!done) {
      {
        std::lock_guard lock(hook_mu_);
        gate_open_ = true;
      }
      hook_cv_.notify_all();
    }
    bad.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "insert ledger entry: text holds a NUL byte or invalid UTF-8");
    EXPECT_EQ(ledger_->Waiting(), 1u);
  }
  std::thread after_thread([&] { after = ledger_->Append(Params("CREATE", "session", "ok-after")); });
  EXPECT_TRUE(Eventually([&] { return ledger_->Waiting() == 2; }));
  {
    std::lock_guard lock(hook_mu_);
    gate_open_ = true;
  }
  hook_cv_.notify_all();
  gate_thread.join();
  before_thread.join();
  after_thread.join();
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(before->Sequence, gate.Sequence + 1);
  EXPECT_EQ(before->PrevHash, gate.EntryHash);
  EXPECT_EQ(after->Sequence, gate.Sequence + 2);
  EXPECT_EQ(after->PrevHash, before->EntryHash);
  EXPECT_EQ(ledger_->Count().value(), 3);
  const Status st = ledger_->ValidateAll();
  EXPECT_TRUE(st) << st.error().message();
}

// On PostgreSQL the appends lined up behind another go in as one insert, in
// the order they lined up (the sequence trigger refuses any other order),
// linked by the database, also after another gateway appended. When the
// database refuses one entry of them, it inserts the batch entry by entry,
// linked again past the refused one, and only that entry fails.
TEST_P(LedgerConcurrency, ALinedUpBatchIsOneInsertOnPostgres) {
  if (IsSQLite()) GTEST_SKIP() << "SQLite inserts entry by entry";
  RefuseMarked();
  // Each insert statement into the ledger, by the statement the client sent.
  ASSERT_TRUE(db_->ExecScript(
      "CREATE TABLE inserts (n SERIAL PRIMARY KEY, sent TEXT NOT NULL); "
      "CREATE FUNCTION count_insert() RETURNS trigger AS $$ BEGIN "
      "INSERT INTO inserts (sent) VALUES (CASE WHEN current_query() LIKE '%append_ledger_entries%' "
      "THEN 'database' ELSE 'ledger' END); RETURN NULL; END; $$ LANGUAGE plpgsql; "
      "CREATE TRIGGER count_insert AFTER INSERT ON ledger FOR EACH STATEMENT EXECUTE FUNCTION count_insert();"));
  const std::vector<std::string> plain = {"a", "b", "c", "d", "e", "f"};
  const std::vector<std::string> one_refused = {"a", "b", "refused-c", "d", "e", "f"};
  struct Case {
    Linked linked;
    std::vector<std::string> ids;
    std::vector<std::string> inserts;  // by whom each insert since the gate's was linked
  };
  const Case cases[] = {
      {Linked::kFresh, plain, {"database"}},
      {Linked::kTrusting, plain, {"database"}},
      {Linked::kTrusting, one_refused, {"database", "database", "database", "database", "database"}},
      {Linked::kOvertaken, plain, {"database"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StrCat(Name(c.linked), c.ids == one_refused ? ", one refused" : ""));
    const auto while_held = Prepare(c.linked);
    auto [gate, got] = AppendLinedUp(c.ids, [&] {
      if (while_held) while_held();
      ASSERT_TRUE(db_->Exec("DELETE FROM inserts"));
    });
    const core::ledger::LedgerEntry* before = overtaking_ ? &*overtaking_ : &gate;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      if (c.ids[i].starts_with("refused-")) {
        ASSERT_FALSE(got[i]) << c.ids[i];
        EXPECT_NE(got[i].error().message().find("refused by test"), std::string::npos) << got[i].error().message();
        continue;
      }
      ASSERT_TRUE(got[i]) << got[i].error().message();
      EXPECT_EQ(got[i]->Sequence, before->Sequence + 1) << c.ids[i];
      EXPECT_EQ(got[i]->PrevHash, before->EntryHash) << c.ids[i];
      before = &*got[i];
    }
    auto rows = db_->Query("SELECT sent FROM inserts ORDER BY n");
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> inserts;
    for (const dbx::Row& r : *rows) inserts.push_back(r.As<std::string>(0).value());
    EXPECT_EQ(inserts, c.inserts);
    EXPECT_EQ(ledger_->Count().value(), before->Sequence);
    const Status st = ledger_->ValidateAll();
    EXPECT_TRUE(st) << st.error().message();
  }
}

// A batch whose commit fails fails every one of its appends: each caller gets
// the failure, none is stored, no hook runs for them, and the next append
// links to the last entry that is in; however the batch was linked.
TEST_P(LedgerConcurrency, AFailedCommitFailsTheWholeBatch) {
  for (Linked linked : {Linked::kFresh, Linked::kTrusting}) {
    SCOPED_TRACE(Name(linked));
    (void)Prepare(linked);
    // The database refuses "doom-" entries only when their transaction commits.
    ASSERT_TRUE(db_->ExecScript(
        IsSQLite() ? "CREATE TABLE IF NOT EXISTS doom_parent (id TEXT PRIMARY KEY); "
                     "CREATE TABLE IF NOT EXISTS doom_child (id TEXT REFERENCES doom_parent (id) "
                     "DEFERRABLE INITIALLY DEFERRED); "
                     "CREATE TRIGGER doom_at_commit AFTER INSERT ON ledger WHEN NEW.resource_id LIKE 'doom-%' "
                     "BEGIN INSERT INTO doom_child (id) VALUES (NEW.resource_id); END;"
                   : "CREATE OR REPLACE FUNCTION doom_at_commit() RETURNS trigger AS $$ BEGIN "
                     "IF NEW.resource_id LIKE 'doom-%' THEN RAISE EXCEPTION 'doomed by test'; END IF; "
                     "RETURN NULL; END; $$ LANGUAGE plpgsql; "
                     "CREATE CONSTRAINT TRIGGER doom_at_commit AFTER INSERT ON ledger DEFERRABLE INITIALLY DEFERRED "
                     "FOR EACH ROW EXECUTE FUNCTION doom_at_commit();"));
    const int64_t stored_before = ledger_->Count().value();
    const std::vector<std::string> ids = {"ok-0", "doom-1", "ok-2"};
    auto [gate, got] = AppendLinedUp(ids);
    ASSERT_EQ(gate.Sequence, stored_before + 1);
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_FALSE(got[i]) << ids[i];
      EXPECT_TRUE(got[i].error().message().starts_with("insert ledger entry: dbx: commit: "))
          << got[i].error().message();
    }
    ExpectOnlyTheGateThenTheChainGoesOn(gate, IsSQLite() ? "DROP TRIGGER doom_at_commit;"
                                                         : "DROP TRIGGER doom_at_commit ON ledger;");
  }
}

// A connection that breaks in the middle of a batch fails every entry of it
// and stores none, and the batch is not sent again (it might have been
// applied); the next append goes on from the last entry that is in.
TEST_P(LedgerConcurrency, ABrokenConnectionFailsTheWholeBatch) {
  if (IsSQLite()) GTEST_SKIP() << "needs a connection that can break";
  // The server ends the connection that inserts a "kill-" entry, and counts
  // how often that happened (a sequence is not undone with the statement).
  ASSERT_TRUE(db_->ExecScript(
      "CREATE SEQUENCE kills; "
      "CREATE FUNCTION kill_marked() RETURNS trigger AS $$ BEGIN "
      "IF NEW.resource_id LIKE 'kill-%' THEN PERFORM nextval('kills'); "
      "PERFORM pg_terminate_backend(pg_backend_pid()); END IF; "
      "RETURN NEW; END; $$ LANGUAGE plpgsql;"));
  for (Linked linked : {Linked::kFresh, Linked::kTrusting}) {
    SCOPED_TRACE(Name(linked));
    (void)Prepare(linked);
    ASSERT_TRUE(db_->ExecScript(
        "SELECT setval('kills', 1, false); "
        "CREATE TRIGGER kill_marked BEFORE INSERT ON ledger FOR EACH ROW EXECUTE FUNCTION kill_marked();"));
    const std::vector<std::string> ids = {"ok-0", "kill-1", "ok-2"};
    auto [gate, got] = AppendLinedUp(ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_FALSE(got[i]) << ids[i];
      EXPECT_EQ(dbx::KindOf(got[i].error()), dbx::ErrorKind::kConnection) << got[i].error().message();
    }
    EXPECT_EQ(db_->QueryRow("SELECT last_value FROM kills").value()->As<int64_t>(0).value(), 1) << "sent once";
    ExpectOnlyTheGateThenTheChainGoesOn(gate, "DROP TRIGGER kill_marked ON ledger;");
  }
}

// A hook that throws for one caller's entry throws in that caller, whichever
// thread wrote it; the appends lined up behind it go on.
TEST_P(LedgerConcurrency, AThrowingHookReachesItsOwnCallerOnly) {
  ledger_->SetOnChange([](std::string_view type) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (type == "boom") throw std::runtime_error("hook failed");
  });
  constexpr int kThreads = 6, kEach = 20;
  std::atomic<int> thrown{0}, stored{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool boom = t == 0 && i % 2 == 0;
        try {
          auto e = ledger_->Append(Params("CREATE", boom ? "boom" : "session", StrCat(t, "-", i)));
          if (boom || !e) ++wrong;
          if (e) ++stored;
        } catch (const std::runtime_error& ex) {
          if (!boom || std::string_view(ex.what()) != "hook failed") ++wrong;
          ++thrown;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(thrown.load(), kEach / 2);
  EXPECT_EQ(stored.load(), kThreads * kEach - kEach / 2);
  // The hook runs once the entry is in: those that threw were stored too.
  EXPECT_EQ(ledger_->Count().value(), kThreads * kEach);
  EXPECT_TRUE(ledger_->ValidateAll());
}

// Validation beside appends checks what was there when it counted.
TEST_P(LedgerConcurrency, ValidationBesideAppends) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ledger_->Append(Params("CREATE", "rule", StrCat(i))));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(ledger_->Append(Params("UPDATE", "rule", StrCat(i))));
    done = true;
  });
  int runs = 0;
  while (!done.load() || runs == 0) {
    const Status st = ledger_->ValidateAll();
    EXPECT_TRUE(st) << st.error().message();
    ++runs;
  }
  writer.join();
  EXPECT_TRUE(ledger_->ValidateAll());
}

INSTANTIATE_TEST_SUITE_P(Both, LedgerConcurrency, ::testing::Values(Backend::kSQLite, Backend::kPostgres),
                         testing::BackendName);

}  // namespace
}  // namespace kovrin::ledger
