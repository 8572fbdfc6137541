// What the assembly's change hooks cost a writer: record-store writes and
// ledger appends through the assembled gateway (store hooks: the tracker's
// bump, and with Redis the registry sync's publish; ledger hook: the bump)
// beside the same writes through a store and a ledger on the same database
// without hooks, interleaved in one run. SQLite (a file in /dev/shm when there
// is one) alone; PostgreSQL (a database of its own on KOVRIN_TEST_PG) with
// Redis (KOVRIN_TEST_REDIS, a fresh key prefix). Prints the ratios; exits 1
// when one misses its target (90% on SQLite, 75% on PostgreSQL with Redis).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/repo/store.h"
#include "base/strings.h"
#include "counters_reporter.h"
#include "dbx/db.h"
#include "gateway/server.h"
#include "ledger/ledger.h"
#include "support/pg_test_db.h"

namespace kovrin {
namespace {

using Steady = std::chrono::steady_clock;
// Get inserts this many signers up front and StoreWrites takes its index modulo the same number,
// so each timed save hits an id that already has a row.
constexpr int kSigners = 200;

// One backend's gateway with the plain store and ledger opened on the gateway's own database.
// Members are destroyed in reverse order, so the plain store and ledger go before the gateway
// whose database they use, and the PostgreSQL test database goes last. Keep the declaration order.
struct Target {
  std::string dir;
  std::unique_ptr<kovrin::testing::TestPostgresDatabase> pg;
  std::unique_ptr<gateway::GatewayServer> gw;
  std::unique_ptr<adapter::repo::Store> plain_store;  // no hooks
  std::unique_ptr<ledger::Ledger> plain_ledger;       // no hook
};

// Kept across calls because the library may run a benchmark function several times while it
// settles the iteration count, and because main must still reach each gateway to shut it down
// after the run.
std::map<std::string, std::unique_ptr<Target>>& Targets() {
  static std::map<std::string, std::unique_ptr<Target>> t;
  return t;
}

// `round` goes into Name alone, so two saves of the same signer with different rounds differ in
// that field and nothing else. The key is one byte repeated, which stays distinct per signer as
// long as i is below 256.
core::signer::SignerRecord Signer(int i, int round) {
  core::signer::SignerRecord s;
  s.SignerID = StrCat("phone-", i);
  s.Name = StrCat("Approver ", i, " ", round);
  s.PublicKey = Bytes(32, static_cast<uint8_t>(i));
  s.KeyType = "ed25519";
  s.Platform = "ios";
  s.Role = "admin";
  s.RegisteredAt = Time::FromUnix(1767225600 + i);
  s.Approved = true;
  s.LastSeen = s.RegisteredAt;
  s.PushToken = StrCat("token-", i);
  return s;
}

core::ledger::NewEntryParams Entry(int64_t i) {
  core::ledger::NewEntryParams p;
  p.Action = "UPDATE";
  p.ResourceType = "server";
  p.ResourceID = StrCat("srv-", i);
  p.Payload = R"({"name":"db"})";
  p.ActorKeyID = "phone-1";
  p.ActorRole = "admin";
  return p;
}

// Errors only: the gateway's records would drown the figures.
logging::Logger Quiet() { return logging::Logger(logging::Level::kError, logging::Format::kJSON, logging::StderrSink()); }

// Returns the backend's target, building it on first use. A target enters the map only when
// complete: after a failure the result is nullptr, nothing is remembered, and the next call tries
// again.
Target* Get(const std::string& backend) {
  auto& all = Targets();
  if (auto it = all.find(backend); it != all.end()) return it->second.get();
  auto t = std::make_unique<Target>();
  const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  // The process id and backend in the name keep parallel runs, and the two targets of one run, out
  // of each other's files.
  t->dir = StrCat(base, "/kovrin-assembly-bench-", ::getpid(), "-", backend);
  std::filesystem::create_directories(t->dir);
  gateway::Config cfg = gateway::DefaultConfig();
  cfg.GatewayKey.KeyPath = t->dir + "/gateway_key.pem";
  cfg.GatewayKey.TPMDisabled = true;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.UpdateCheckEnabled = false;
  cfg.Logger = Quiet();
  if (backend == "sqlite") {
    cfg.DBDriver = "sqlite";
    cfg.DBPath = t->dir + "/gateway.db";
  } else {
    const char* pg = std::getenv("KOVRIN_TEST_PG");
    const char* redis = std::getenv("KOVRIN_TEST_REDIS");
    // This backend needs both services; an unset or empty variable gives nullptr, which the
    // callers report as a skipped benchmark.
    if (pg == nullptr || *pg == '\0' || redis == nullptr || *redis == '\0') return nullptr;
    auto db = kovrin::testing::TestPostgresDatabase::Create(pg);
    if (!db) return nullptr;
    t->pg = std::move(*db);
    cfg.DBDriver = "postgres";
    cfg.DatabaseConnStr = t->pg->conninfo();
    cfg.RedisAddr = redis;
    cfg.RedisKeyPrefix = StrCat("kovrin-bench-", ::getpid());
  }
  // Set before the gateway is built, so that records going through the default logger instead of
  // cfg.Logger are held to errors too.
  logging::SetDefault(Quiet());
  auto gw = gateway::NewServer(cfg);
  if (!gw) {
    std::fprintf(stderr, "%s: %s\n", backend.c_str(), gw.error().message().c_str());
    return nullptr;
  }
  t->gw = std::move(*gw);
  // Both sides share the gateway's database handle, so a difference in rate comes from the hooks
  // and not from another file, server or connection setup.
  auto store = adapter::repo::New(t->gw->db(), Quiet());
  auto led = ledger::Ledger::OpenWithDB(t->gw->db());
  if (!store || !led) return nullptr;
  t->plain_store = std::move(*store);
  t->plain_ledger = std::move(*led);
  // Seeding goes through the plain store, so no hook runs for these rows.
  for (int i = 0; i < kSigners; ++i) {
    if (!t->plain_store->InsertSigner(Signer(i, 0))) return nullptr;
  }
  all[backend] = std::move(t);
  return all[backend].get();
}

// Rounds of writes without hooks, then the same with them, alternating; the
// rate of each side over the whole run.
template <class Plain, class Hooked>
void Interleaved(benchmark::State& state, Plain plain, Hooked hooked) {
  // StoreWrites multiplies the round by a literal 20 to find its signers; change the two together,
  // or rounds will overlap or leave gaps.
  constexpr int kRound = 20;
  Steady::duration plain_time{}, hooked_time{};
  int64_t n = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const auto t0 = Steady::now();
    for (int k = 0; k < kRound; ++k) {
      // A failed write ends the benchmark before any counter is set.
      if (auto st = plain(round, k); !st) return state.SkipWithError(st.error().message().c_str());
    }
    const auto t1 = Steady::now();
    for (int k = 0; k < kRound; ++k) {
      if (auto st = hooked(round, k); !st) return state.SkipWithError(st.error().message().c_str());
    }
    const auto t2 = Steady::now();
    plain_time += t1 - t0;
    hooked_time += t2 - t1;
    n += kRound;
    // The reported time covers both halves, so the minimum time set in main is shared between
    // plain and hooked writes.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  // n counts the writes of one side. If 20 plain writes take 10 ms and 20 hooked ones 12.5 ms, the
  // rates are 2000/s and 1600/s and the ratio is 0.8.
  const double plain_rate = n / std::chrono::duration<double>(plain_time).count();
  const double hooked_rate = n / std::chrono::duration<double>(hooked_time).count();
  state.counters["plain_per_s"] = plain_rate;
  state.counters["hooked_per_s"] = hooked_rate;
  state.counters["ratio"] = hooked_rate / plain_rate;
}

// Both sides save the same signers, but with names that differ, so the hooked save never just
// rewrites what the plain one stored. In round 3 with k = 5 the signer is 65: the plain side
// writes "Approver 65 6", the hooked side "Approver 65 7".
void StoreWrites(benchmark::State& state, const std::string& backend) {
  Target* t = Get(backend);
  if (t == nullptr) return state.SkipWithError("database or Redis not available");
  Interleaved(
      state, [&](int round, int k) { return t->plain_store->SaveSigner(Signer((round * 20 + k) % kSigners, 2 * round)); },
      [&](int round, int k) { return t->gw->store().SaveSigner(Signer((round * 20 + k) % kSigners, 2 * round + 1)); });
}

// Both lambdas advance the same counter, so within one call no resource id repeats: round 1
// appends srv-1 to srv-20 plain and srv-21 to srv-40 hooked.
void LedgerAppends(benchmark::State& state, const std::string& backend) {
  Target* t = Get(backend);
  if (t == nullptr) return state.SkipWithError("database or Redis not available");
  int64_t i = 0;
  Interleaved(
      state,
      [&](int, int) -> Status {
        auto r = t->plain_ledger->Append(Entry(++i));
        if (!r) return r.error();
        return Ok();
      },
      [&](int, int) -> Status {
        auto r = t->gw->ledger().Append(Entry(++i));
        if (!r) return r.error();
        return Ok();
      });
}

class RatioReporter final : public bench::CountersReporter {
 public:
  bool PrintRatios() const {
    bool ok = true;
    std::printf("\n%-34s %12s %12s %8s %8s\n", "with hooks / without", "hooked/s", "plain/s", "ratio", "target");
    for (const auto& [name, res] : results_) {
      // The target is picked by the backend part of the benchmark name, so the names registered in
      // main must keep "/postgres" in them.
      const double target = name.find("/postgres") != std::string::npos ? 0.75 : 0.90;
      const double ratio = res.at("ratio");
      const bool below = ratio < target;
      // Cuts the settings the library appends to the name:
      // "StoreWrites/sqlite/min_time:3.000/manual_time" prints as "StoreWrites/sqlite". Without
      // that suffix, find returns npos and the whole name is kept.
      std::printf("%-34s %12.0f %12.0f %7.0f%% %7.0f%%%s\n", name.substr(0, name.find("/min_time")).c_str(),
                  res.at("hooked_per_s"), res.at("plain_per_s"), ratio * 100, target * 100,
                  below ? "  below the target" : "");
      ok = ok && !below;
    }
    return ok;
  }
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  for (const std::string backend : {"sqlite", "postgres"}) {
    // Manual time makes the library count what Interleaved passes to SetIterationTime.
    benchmark::RegisterBenchmark(("StoreWrites/" + backend).c_str(), StoreWrites, backend)
        ->MinTime(3.0)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("LedgerAppends/" + backend).c_str(), LedgerAppends, backend)
        ->MinTime(3.0)
        ->UseManualTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool ok = reporter.PrintRatios();
  for (auto& [name, t] : Targets()) {
    if (t->gw) (void)t->gw->Shutdown(Duration());
    // Copied because the reset destroys the target that holds it. The order matters: stop the
    // gateway, release its databases, then delete the files under them.
    const std::string dir = t->dir;
    t.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
