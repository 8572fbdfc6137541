#include <gtest/gtest.h>

#include <atomic>
#include <set>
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
