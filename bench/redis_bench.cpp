// UpdateRequest with 8 concurrent writers, on distinct requests and on one hot
// request, for the Redis store (KOVRIN_TEST_REDIS) and the in-memory store;
// plain SETs through the same client as the baseline of this run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/state/state_store.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"

namespace kovrin {
namespace {

using adapter::state::NewMemStore;
using adapter::state::NewRedisStore;
using core::access::ApprovalRequest;

// Thread count of each benchmark below. The client's pool size is derived from it, so a change
// here moves both.
constexpr int kWriters = 8;

// The static is initialised once, even when several threads arrive together, so callers share one
// client. A null result is kept as well: an unset or empty variable means null for the rest of the
// process, and callers must test for it.
std::shared_ptr<redis::Client> SharedClient() {
  static std::shared_ptr<redis::Client> client = [] () -> std::shared_ptr<redis::Client> {
    const char* addr = std::getenv("KOVRIN_TEST_REDIS");
    if (addr == nullptr || *addr == '\0') return nullptr;
    redis::Options o;
    o.Addr = addr;
    o.PoolSize = kWriters + 2;
    return std::make_shared<redis::Client>(o);
  }();
  return client;
}

ApprovalRequest NewRequest(const std::string& id) {
  auto rule = std::make_shared<core::access::ConditionAccessRule>();
  rule->ID = "rule-1";
  rule->Name = "production databases";
  rule->DeviceIDs = {"*"};
  rule->ServerID = "srv-1";
  rule->Principal = "root";
  rule->ApprovalChain = {{1, "signer-a", "Alice"}, {2, "signer-b", "Bob"}};
  ApprovalRequest req = core::access::NewApprovalRequest(id, "device-1", "db.example.com", "root", rule);
  req.SourceIP = "10.1.2.3";
  return req;
}

// One store per benchmark run, filled by thread 0 before any thread starts
// timing (Google Benchmark starts all threads' loops together).
struct Shared {
  std::mutex mu;
  std::unique_ptr<port::StateStore> store;
  std::string prefix;
};

// The static is shared by all four update benchmarks, which works because they run one after
// another. The library may call this several times with growing iteration counts, and thread 0
// replaces the store on each call.
void RunUpdates(benchmark::State& state, bool redis_backed, bool hot) {
  static Shared shared;
  if (state.thread_index() == 0) {
    std::lock_guard lock(shared.mu);
    if (redis_backed) {
      auto client = SharedClient();
      // A new prefix per call keeps this run's keys apart from those of earlier runs on the same
      // server.
      shared.prefix = StrCat("kovrin:bench:", *crypto::NewUUID());
      shared.store = client ? NewRedisStore(client, shared.prefix) : nullptr;
    } else {
      shared.store = NewMemStore();
    }
    if (shared.store) {
      // Thread t later updates "req-t", so the ids made here must match the ones computed below
      // the set-up block. With hot, every pass uses the one id.
      for (int t = 0; t < state.threads(); ++t) {
        const std::string id = hot ? "hot" : StrCat("req-", t);
        (void)shared.store->PutRequest(id, NewRequest(id));
      }
    }
  }
  // Every thread waits at the first iteration until thread 0 is done above.
  port::StateStore* store = nullptr;
  const std::string id = hot ? "hot" : StrCat("req-", state.thread_index());
  int64_t runs = 0, ok = 0, failed = 0;
  for (auto _ : state) {
    // Read before the loop, the pointer could still be null or belong to the previous run. The
    // local copy means that the lock is taken only in the first iteration.
    if (store == nullptr) {
      std::lock_guard lock(shared.mu);
      store = shared.store.get();
      if (store == nullptr) {
        state.SkipWithError("KOVRIN_TEST_REDIS is not set");
        break;
      }
    }
    auto r = store->UpdateRequest(id, [&](ApprovalRequest& req) {
      // Counts callback calls, not updates: 10 successes that took 25 calls give 2.5 runs per
      // update.
      ++runs;
      req.DeniedReason = StrCat("w", state.thread_index(), "-", ok);  // same size every time
      return Ok();
    });
    if (r) {
      ++ok;
    } else {
      ++failed;
    }
  }
  // Failed updates are left out of the rate and show up in gave_up instead.
  state.SetItemsProcessed(ok);
  // Each thread's ratio is averaged over the threads. A thread without a success reports 0, which
  // avoids dividing by zero.
  state.counters["runs_per_update"] =
      benchmark::Counter(ok > 0 ? static_cast<double>(runs) / static_cast<double>(ok) : 0, benchmark::Counter::kAvgThreads);
  state.counters["gave_up"] = benchmark::Counter(static_cast<double>(failed));
}

void BM_RedisSet(benchmark::State& state) {
  auto client = SharedClient();
  if (client == nullptr) {
    state.SkipWithError("KOVRIN_TEST_REDIS is not set");
    return;
  }
  const std::string key = StrCat("kovrin:bench:set:", state.thread_index());
  const std::string value(3, 'x');  // redis-benchmark's default payload
  for (auto _ : state) {
    auto r = client->Do({"SET", key, value});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RedisUpdateDistinct(benchmark::State& state) { RunUpdates(state, true, false); }
void BM_RedisUpdateHot(benchmark::State& state) { RunUpdates(state, true, true); }
void BM_MemUpdateDistinct(benchmark::State& state) { RunUpdates(state, false, false); }
void BM_MemUpdateHot(benchmark::State& state) { RunUpdates(state, false, true); }

// Rates use wall time because a thread waiting for the server or a lock uses hardly any CPU time.
BENCHMARK(BM_RedisSet)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_RedisUpdateDistinct)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_RedisUpdateHot)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_MemUpdateDistinct)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_MemUpdateHot)->Threads(kWriters)->UseRealTime();

}  // namespace
}  // namespace kovrin
