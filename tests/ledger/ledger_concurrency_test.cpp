#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "ledger/ledger_fixture.h"

namespace kovrin::ledger {
namespace {

using testing::Backend;
using testing::LedgerFixture;

class LedgerConcurrency : public LedgerFixture {};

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
  ASSERT_TRUE(db_->ExecScript(
      IsSQLite() ? "CREATE TRIGGER refuse_marked BEFORE INSERT ON ledger WHEN NEW.resource_id LIKE 'refused-%' "
                   "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
                 : "CREATE FUNCTION refuse_marked() RETURNS trigger AS $$ BEGIN "
                   "IF NEW.resource_id LIKE 'refused-%' THEN RAISE EXCEPTION 'refused by test'; END IF; "
                   "RETURN NEW; END; $$ LANGUAGE plpgsql; "
                   "CREATE TRIGGER refuse_marked BEFORE INSERT ON ledger FOR EACH ROW EXECUTE FUNCTION refuse_marked();"));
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
