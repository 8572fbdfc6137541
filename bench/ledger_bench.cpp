// Ledger appends against plain single-row INSERTs into a table of the same
// shape, and chain validation against a plain full scan, on the same database
// and settings in one run. PostgreSQL figures need KOVRIN_TEST_PG.
//
// Targets: appends >= 50% of the plain insert rate with one writer; validation
// >= 50% of the full-scan rate. Also reported, without a target: three
// gateways appending at once against three plain INSERT writers (appends are
// serialised by the database, plain inserts are not).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/strings.h"
#include "dbx/db.h"
#include "ledger/ledger.h"

namespace kovrin {
namespace {

constexpr int kChainLength = 20000;

// The ledger table's shape without its triggers.
constexpr std::string_view kPlainTable = R"sql(
CREATE TABLE plain (
  entry_id TEXT PRIMARY KEY, sequence BIGINT NOT NULL UNIQUE, prev_hash BYTEA NOT NULL, entry_hash BYTEA NOT NULL,
  action TEXT NOT NULL, resource_type TEXT NOT NULL, resource_id TEXT NOT NULL, payload TEXT,
  actor_key_id TEXT NOT NULL, actor_role TEXT NOT NULL, signatures TEXT NOT NULL, ca_timestamp TEXT NOT NULL,
  ca_sig BYTEA, created_at TEXT NOT NULL);
CREATE UNIQUE INDEX plain_sequence ON plain (sequence);
CREATE INDEX plain_resource ON plain (resource_type, resource_id);
CREATE INDEX plain_action ON plain (action);
CREATE INDEX plain_actor ON plain (actor_key_id);
CREATE INDEX plain_timestamp ON plain (ca_timestamp);
)sql";

struct Target {
  std::unique_ptr<dbx::DB> db;
  std::unique_ptr<ledger::Ledger> ledger;
  std::string pg_admin;  // server conninfo, to drop the database afterwards
  std::string pg_name;
  std::string conn;  // for more handles on the same database
  std::filesystem::path dir;
  std::atomic<int64_t> plain_seq{0};
  // Other gateways on the same database: a handle and a ledger each.
  std::vector<std::unique_ptr<dbx::DB>> other_dbs;
  std::vector<std::unique_ptr<ledger::Ledger>> other_ledgers;
};

std::map<std::string, std::unique_ptr<Target>>& Targets() {
  static std::map<std::string, std::unique_ptr<Target>> t;
  return t;
}

Target* Get(const std::string& backend) {
  auto& all = Targets();
  if (auto it = all.find(backend); it != all.end()) return it->second.get();
  auto t = std::make_unique<Target>();
  if (backend.rfind("sqlite", 0) == 0) {  // "sqlite", "sqlite-chain", ...
    t->dir = std::filesystem::temp_directory_path() / ("kovrin-ledger-bench-" + base::HexEncode(*base::RandomBytes(4)));
    std::filesystem::create_directories(t->dir);
    t->conn = dbx::SQLiteDSN((t->dir / "bench.db").string());
    t->db = std::move(*dbx::Open("sqlite", t->conn));
  } else {
    const char* pg = std::getenv("KOVRIN_TEST_PG");
    if (pg == nullptr || *pg == '\0') return nullptr;
    t->pg_admin = pg;
    t->pg_name = "kovrin_bench_" + base::HexEncode(*base::RandomBytes(4));
    auto admin = std::move(*dbx::Open("postgres", t->pg_admin, {.MaxOpenConns = 1}));
    if (!admin->Exec(StrCat("CREATE DATABASE ", t->pg_name))) return nullptr;
    t->conn = StrCat(t->pg_admin, " dbname=", t->pg_name);
    t->db = std::move(*dbx::Open("postgres", t->conn));
  }
  if (!t->db->Ping() || !t->db->ExecScript(kPlainTable)) return nullptr;
  auto l = ledger::Ledger::OpenWithDB(*t->db);
  if (!l) return nullptr;
  t->ledger = std::move(*l);
  Target* raw = t.get();
  all[backend] = std::move(t);
  return raw;
}

void Cleanup() {
  for (auto& [name, t] : Targets()) {
    t->other_ledgers.clear();
    t->other_dbs.clear();
    t->ledger.reset();
    t->db.reset();
    if (!t->dir.empty()) std::filesystem::remove_all(t->dir);
    if (!t->pg_name.empty()) {
      auto admin = dbx::Open("postgres", t->pg_admin, {.MaxOpenConns = 1});
      if (admin) (void)(*admin)->Exec(StrCat("DROP DATABASE IF EXISTS ", t->pg_name, " WITH (FORCE)"));
    }
  }
  Targets().clear();
}

core::ledger::NewEntryParams Params(int64_t i) {
  core::ledger::NewEntryParams p;
  p.Action = "UPDATE";
  p.ResourceType = "approval";
  p.ResourceID = StrCat("req-", i);
  p.Payload = R"({"decision":"approve","step":1})";
  p.ActorKeyID = "3f1c9a7e5b2d4c6e8f0a1b3c5d7e9f1a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d3e";
  p.ActorRole = "admin";
  return p;
}

using Steady = std::chrono::steady_clock;

Status InsertPlain(Target& t, dbx::DB& db, const Bytes& hash, const std::string& ts) {
  const int64_t seq = ++t.plain_seq;
  const core::ledger::NewEntryParams p = Params(seq);
  auto r = db.Exec(
      "INSERT INTO plain (entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, "
      "actor_key_id, actor_role, signatures, ca_timestamp, ca_sig, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, NULL, $13)",
      {*base::NewUUID(), seq, hash, hash, p.Action, p.ResourceType, p.ResourceID, p.Payload, p.ActorKeyID,
       p.ActorRole, "null", ts, ts});
  if (!r) return r.error();
  return Ok();
}

// The machine may be shared, so the two sides alternate in short rounds and
// each is timed on its own: a change of load hits both alike.
void AppendVsInsert(benchmark::State& state, const std::string& backend) {
  Target* t = Get(backend);
  if (t == nullptr) {
    state.SkipWithError("database not available");
    return;
  }
  constexpr int kRound = 25;
  const Bytes hash(32, 0xab);
  const std::string ts = Time::Now().UTC().RFC3339Nano();
  Steady::duration plain{}, appends{};
  int64_t n = 0, i = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    for (int k = 0; k < kRound; ++k) {
      if (auto st = InsertPlain(*t, *t->db, hash, ts); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    const auto t1 = Steady::now();
    for (int k = 0; k < kRound; ++k) {
      if (auto r = t->ledger->Append(Params(++i)); !r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
    }
    const auto t2 = Steady::now();
    plain += t1 - t0;
    appends += t2 - t1;
    n += kRound;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double plain_rate = n / std::chrono::duration<double>(plain).count();
  const double append_rate = n / std::chrono::duration<double>(appends).count();
  state.counters["plain_per_s"] = plain_rate;
  state.counters["ledger_per_s"] = append_rate;
  state.counters["ratio"] = append_rate / plain_rate;
}

// Three gateways, each with its own handle and ledger, append at once; three
// writers with their own handles insert plain rows at once. The sides
// alternate in rounds, as above.
void ThreeWriters(benchmark::State& state, const std::string& backend) {
  constexpr int kWriters = 3, kRound = 25;
  Target* t = Get(backend + "-three");
  if (t == nullptr) {
    state.SkipWithError("database not available");
    return;
  }
  if (t->other_dbs.empty()) {
    for (int w = 0; w < kWriters; ++w) {
      auto db = dbx::Open(backend, t->conn);
      if (!db || !(*db)->Ping()) {
        state.SkipWithError("another handle not available");
        return;
      }
      auto l = ledger::Ledger::OpenWithDB(**db);
      if (!l) {
        state.SkipWithError(l.error().message().c_str());
        return;
      }
      t->other_dbs.push_back(std::move(*db));
      t->other_ledgers.push_back(std::move(*l));
    }
  }
  const Bytes hash(32, 0xab);
  const std::string ts = Time::Now().UTC().RFC3339Nano();
  std::atomic<int64_t> next{0};
  std::mutex mu;
  std::optional<std::string> failure;  // guarded by mu: the first failure
  auto fail = [&](const Error& e) {
    std::lock_guard lock(mu);
    if (!failure) failure = e.message();
  };
  auto failed = [&] {
    std::lock_guard lock(mu);
    return failure.has_value();
  };
  // Runs `each(w)` kRound times on each of kWriters threads at once; returns
  // how long that took.
  auto together = [&](auto each) {
    const auto t0 = Steady::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int k = 0; k < kRound; ++k) each(static_cast<size_t>(w));
      });
    }
    for (auto& th : threads) th.join();
    return Steady::now() - t0;
  };
  Steady::duration plain{}, appends{};
  int64_t n = 0;
  for (auto _ : state) {
    const auto p = together([&](size_t w) {
      if (auto st = InsertPlain(*t, *t->other_dbs[w], hash, ts); !st) fail(st.error());
    });
    const auto a = together([&](size_t w) {
      if (auto r = t->other_ledgers[w]->Append(Params(++next)); !r) fail(r.error());
    });
    if (failed()) {
      state.SkipWithError(failure->c_str());
      return;
    }
    plain += p;
    appends += a;
    n += kWriters * kRound;
    state.SetIterationTime(std::chrono::duration<double>(p + a).count());
  }
  const double plain_rate = n / std::chrono::duration<double>(plain).count();
  const double append_rate = n / std::chrono::duration<double>(appends).count();
  state.counters["plain_per_s"] = plain_rate;
  state.counters["ledger_per_s"] = append_rate;
  state.counters["ratio"] = append_rate / plain_rate;
}

// Both read the same chain of kChainLength entries, alternating.
void ValidateVsScan(benchmark::State& state, const std::string& backend) {
  Target* t = Get(backend + "-chain");
  if (t == nullptr) {
    state.SkipWithError("database not available");
    return;
  }
  auto count = t->ledger->Count();
  for (int64_t i = count ? *count : 0; i < kChainLength; ++i) (void)t->ledger->Append(Params(i));
  Steady::duration scan{}, validate{};
  int64_t rounds = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    auto rows = t->db->Query("SELECT * FROM ledger ORDER BY sequence");
    if (!rows || rows->size() != static_cast<size_t>(kChainLength)) {
      state.SkipWithError("scan failed");
      return;
    }
    int64_t sum = 0;
    for (const dbx::Row& row : *rows) sum += row.As<int64_t>(1).value();
    benchmark::DoNotOptimize(sum);
    const auto t1 = Steady::now();
    if (auto st = t->ledger->ValidateAll(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    const auto t2 = Steady::now();
    scan += t1 - t0;
    validate += t2 - t1;
    ++rounds;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double scan_rate = rounds * kChainLength / std::chrono::duration<double>(scan).count();
  const double validate_rate = rounds * kChainLength / std::chrono::duration<double>(validate).count();
  state.counters["scan_per_s"] = scan_rate;
  state.counters["validate_per_s"] = validate_rate;
  state.counters["ratio"] = validate_rate / scan_rate;
}

// Collects the ratio of every run to print them with their targets.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      Result res;
      for (const auto& [k, c] : r.counters) res[k] = c.value;
      results_[r.benchmark_name()] = res;
    }
  }
  // Returns false when a measured ratio misses its target.
  bool PrintRatios() const {
    bool ok = true;
    std::printf("\n%-36s %14s %14s %8s\n", "measured / baseline", "rate/s", "baseline/s", "ratio");
    for (const auto& [name, res] : results_) {
      const bool validate = name.rfind("ValidateVsScan", 0) == 0;
      const bool has_target = name.rfind("ThreeWriters", 0) != 0;
      const double rate = res.at(validate ? "validate_per_s" : "ledger_per_s");
      const double base = res.at(validate ? "scan_per_s" : "plain_per_s");
      const double ratio = res.at("ratio");
      const bool below = has_target && ratio < 0.5;
      std::printf("%-36s %14.0f %14.0f %7.0f%%%s\n", name.substr(0, name.find("/min_time")).c_str(), rate, base,
                  ratio * 100, below ? "  below the 50% target" : (has_target ? "" : "  (no target)"));
      ok = ok && !below;
    }
    return ok;
  }

 private:
  using Result = std::map<std::string, double>;
  std::map<std::string, Result> results_;
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  for (const std::string backend : {"sqlite", "postgres"}) {
    benchmark::RegisterBenchmark(("AppendVsInsert/" + backend).c_str(), AppendVsInsert, backend)
        ->MinTime(3.0)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("ThreeWriters/" + backend).c_str(), ThreeWriters, backend)
        ->MinTime(3.0)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("ValidateVsScan/" + backend).c_str(), ValidateVsScan, backend)
        ->MinTime(3.0)
        ->UseManualTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool ok = reporter.PrintRatios();
  Cleanup();
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
