// Ledger appends against plain single-row INSERTs into a table of the same
// shape (each its own commit, from as many threads as append), and chain
// validation against a plain full scan, on the same database and settings in
// one run. PostgreSQL figures need KOVRIN_TEST_PG.
//
// Targets: appends >= 90% of the plain insert rate from the same number of
// threads; three gateways (processes of their own, 8 appending threads each)
// appending at once >= 1.5x one gateway alone; validation >= 50% of the
// full-scan rate. Also reported, without a target: units (a record row and
// an entry committed together) against plain two-row transactions, and the
// three gateways against
// three plain INSERT writers of 8 threads each (appends are serialised by the
// database, plain inserts are not).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "crypto/digest.h"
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
  // More handles on the same database, for the plain writers beside the
  // gateway processes.
  std::vector<std::unique_ptr<dbx::DB>> other_dbs;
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
    t->dir = std::filesystem::temp_directory_path() / ("kovrin-ledger-bench-" + base::HexEncode(*crypto::RandomBytes(4)));
    std::filesystem::create_directories(t->dir);
    t->conn = dbx::SQLiteDSN((t->dir / "bench.db").string());
    t->db = std::move(*dbx::Open("sqlite", t->conn));
  } else {
    const char* pg = std::getenv("KOVRIN_TEST_PG");
    if (pg == nullptr || *pg == '\0') return nullptr;
    t->pg_admin = pg;
    t->pg_name = "kovrin_bench_" + base::HexEncode(*crypto::RandomBytes(4));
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
      {*crypto::NewUUID(), seq, hash, hash, p.Action, p.ResourceType, p.ResourceID, p.Payload, p.ActorKeyID,
       p.ActorRole, "null", ts, ts});
  if (!r) return r.error();
  return Ok();
}

// Runs `each(thread)` kRound times on each of `threads` threads at once;
// returns how long that took.
template <class F>
Steady::duration Together(int threads, int rounds, F each) {
  const auto t0 = Steady::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back([&, w] {
      for (int k = 0; k < rounds; ++k) each(w);
    });
  }
  for (auto& th : pool) th.join();
  return Steady::now() - t0;
}

// The first failure of a round, kept for the report.
class FirstFailure {
 public:
  void Note(const Error& e) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = e.message();
  }
  void Note(const std::string& e) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = e;
  }
  std::optional<std::string> Get() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> failure_;  // guarded by mu_
};

// `threads` threads append to one ledger, as a gateway's workers do, and as
// many threads insert plain rows, each its own commit. The machine may be
// shared, so the two sides alternate in short rounds and each is timed on its
// own: a change of load hits both alike.
void AppendVsInsert(benchmark::State& state, const std::string& backend, int threads) {
  Target* t = Get(backend);
  if (t == nullptr) {
    state.SkipWithError("database not available");
    return;
  }
  constexpr int kRound = 25;
  const Bytes hash(32, 0xab);
  const std::string ts = Time::Now().UTC().RFC3339Nano();
  std::atomic<int64_t> next{0};
  FirstFailure failure;
  Steady::duration plain{}, appends{};
  int64_t n = 0;
  for (auto _ : state) {
    const auto p = Together(threads, kRound, [&](int) {
      if (auto st = InsertPlain(*t, *t->db, hash, ts); !st) failure.Note(st.error());
    });
    const auto a = Together(threads, kRound, [&](int) {
      if (auto r = t->ledger->Append(Params(++next)); !r) failure.Note(r.error());
    });
    if (auto f = failure.Get()) {
      state.SkipWithError(f->c_str());
      return;
    }
    plain += p;
    appends += a;
    n += int64_t{threads} * kRound;
    state.SetIterationTime(std::chrono::duration<double>(p + a).count());
  }
  const double plain_rate = n / std::chrono::duration<double>(plain).count();
  const double append_rate = n / std::chrono::duration<double>(appends).count();
  state.counters["plain_per_s"] = plain_rate;
  state.counters["ledger_per_s"] = append_rate;
  state.counters["ratio"] = append_rate / plain_rate;
}

// Units from `threads` threads, each one row of a record table and one
// entry in the ledger's batch transaction, against as many threads each
// committing a transaction of the same two rows without the ledger (one row
// into the record table, one into the plain table). Reported without a
// target: an admin change is far rarer than an append.
void UnitVsTx(benchmark::State& state, const std::string& backend, int threads) {
  Target* t = Get(backend);
  if (t == nullptr) {
    state.SkipWithError("database not available");
    return;
  }
  if (auto st = t->db->ExecScript("CREATE TABLE IF NOT EXISTS unit_rows (k TEXT PRIMARY KEY, v TEXT NOT NULL)");
      !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  constexpr int kRound = 25;
  const Bytes hash(32, 0xab);
  const std::string ts = Time::Now().UTC().RFC3339Nano();
  std::atomic<int64_t> next{0};
  FirstFailure failure;
  Steady::duration plain{}, units{};
  int64_t n = 0;
  const std::string insert_row = "INSERT INTO unit_rows (k, v) VALUES ($1, $2)";
  for (auto _ : state) {
    const auto p = Together(threads, kRound, [&](int) {
      Status st = t->db->WithTx([&](dbx::Tx& tx) -> Status {
        if (auto r = tx.Exec(insert_row, {*crypto::NewUUID(), "plain"}); !r) return r.error();
        const int64_t seq = ++t->plain_seq;
        const core::ledger::NewEntryParams e = Params(seq);
        auto r = tx.Exec(
            "INSERT INTO plain (entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, "
            "payload, actor_key_id, actor_role, signatures, ca_timestamp, ca_sig, created_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, NULL, $13)",
            {*crypto::NewUUID(), seq, hash, hash, e.Action, e.ResourceType, e.ResourceID, e.Payload, e.ActorKeyID,
             e.ActorRole, "null", ts, ts});
        return r ? Ok() : Status(r.error());
      });
      if (!st) failure.Note(st.error());
    });
    const auto u = Together(threads, kRound, [&](int) {
      const std::string key = *crypto::NewUUID();
      auto r = t->ledger->AppendUnit({Params(++next)}, [&](dbx::Executor& x) -> Status {
        auto ins = x.Exec(insert_row, {key, "unit"});
        return ins ? Ok() : Status(ins.error());
      });
      if (!r) failure.Note(r.error());
    });
    if (auto f = failure.Get()) {
      state.SkipWithError(f->c_str());
      return;
    }
    plain += p;
    units += u;
    n += int64_t{threads} * kRound;
    state.SetIterationTime(std::chrono::duration<double>(p + u).count());
  }
  const double plain_rate = n / std::chrono::duration<double>(plain).count();
  const double unit_rate = n / std::chrono::duration<double>(units).count();
  state.counters["plain_per_s"] = plain_rate;
  state.counters["ledger_per_s"] = unit_rate;
  state.counters["ratio"] = unit_rate / plain_rate;
}

// A gateway in a process of its own: this program started again with
// "--gateway", holding its own database handle and ledger, appending from
// kGatewayThreads threads when told. One line in, "N": each thread appends N
// entries; one line out when all are in, "ok" or "fail <error>".
constexpr int kGatewayThreads = 8;

int RunGateway(const std::string& driver, const std::string& conn) {
  auto db = dbx::Open(driver, conn);
  if (!db || !(*db)->Ping()) {
    std::printf("fail open\n");
    return 1;
  }
  auto l = ledger::Ledger::OpenWithDB(**db);
  if (!l) {
    std::printf("fail %s\n", l.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::atomic<int64_t> next{0};
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const int rounds = std::atoi(line);
    FirstFailure failure;
    Together(kGatewayThreads, rounds, [&](int) {
      if (auto r = (*l)->Append(Params(++next)); !r) failure.Note(r.error());
    });
    const auto f = failure.Get();
    std::printf("%s\n", f ? ("fail " + *f).c_str() : "ok");
    std::fflush(stdout);
  }
  return 0;
}

class GatewayProcess {
 public:
  // Starts the process and waits for it to be ready.
  static std::unique_ptr<GatewayProcess> Start(const std::string& driver, const std::string& conn,
                                               std::string& error) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string self = "/proc/self/exe", flag = "--gateway", d = driver, c = conn;
    char* argv[] = {self.data(), flag.data(), d.data(), c.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      error = "posix_spawn failed";
      return nullptr;
    }
    auto g = std::unique_ptr<GatewayProcess>(new GatewayProcess(pid, fdopen(in[1], "w"), fdopen(out[0], "r")));
    const std::string ready = g->ReadLine();
    if (ready != "ready") {
      error = "gateway process: " + ready;
      return nullptr;
    }
    return g;
  }
  ~GatewayProcess() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void Go(int rounds) {
    std::fprintf(to_, "%d\n", rounds);
    std::fflush(to_);
  }
  // "ok", or what went wrong.
  std::string ReadLine() {
    char line[4096];
    if (std::fgets(line, sizeof line, from_) == nullptr) return "gateway process ended";
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  GatewayProcess(pid_t pid, FILE* to, FILE* from) : pid_(pid), to_(to), from_(from) {}
  pid_t pid_;
  FILE* to_;
  FILE* from_;
};

// Three gateways, each a process with its own handle, ledger and 8
// appending threads, append at once; one of them appends alone; three plain
// writers with their own handles and 8 threads each insert plain rows at once.
// The three alternate in rounds, as above.
void ThreeWriters(benchmark::State& state, const std::string& backend) {
  constexpr int kGateways = 3, kRound = 25;
  Target* t = Get(backend + "-three");
  if (t == nullptr) {
    state.SkipWithError("database not available");
    return;
  }
  std::vector<std::unique_ptr<GatewayProcess>> gateways;
  for (int g = 0; g < kGateways; ++g) {
    std::string error;
    auto p = GatewayProcess::Start(backend, t->conn, error);
    if (!p) {
      state.SkipWithError(error.c_str());
      return;
    }
    gateways.push_back(std::move(p));
  }
  if (t->other_dbs.empty()) {
    for (int w = 0; w < kGateways; ++w) {
      auto db = dbx::Open(backend, t->conn);
      if (!db || !(*db)->Ping()) {
        state.SkipWithError("another handle not available");
        return;
      }
      t->other_dbs.push_back(std::move(*db));
    }
  }
  const Bytes hash(32, 0xab);
  const std::string ts = Time::Now().UTC().RFC3339Nano();
  FirstFailure failure;
  // Starts `count` gateways at once; returns how long until all were done.
  auto run = [&](int count) {
    const auto t0 = Steady::now();
    for (int g = 0; g < count; ++g) gateways[g]->Go(kRound);
    for (int g = 0; g < count; ++g) {
      if (std::string r = gateways[g]->ReadLine(); r != "ok") failure.Note(r);
    }
    return Steady::now() - t0;
  };
  Steady::duration one{}, three{}, plain{};
  int64_t rounds = 0;
  for (auto _ : state) {
    const auto o = run(1);
    const auto a = run(kGateways);
    const auto p = Together(kGateways * kGatewayThreads, kRound, [&](int w) {
      if (auto st = InsertPlain(*t, *t->other_dbs[static_cast<size_t>(w % kGateways)], hash, ts); !st) {
        failure.Note(st.error());
      }
    });
    if (auto f = failure.Get()) {
      state.SkipWithError(f->c_str());
      return;
    }
    one += o;
    three += a;
    plain += p;
    ++rounds;
    state.SetIterationTime(std::chrono::duration<double>(o + a + p).count());
  }
  const double per_gateway = double(kGatewayThreads) * kRound * rounds;
  const double one_rate = per_gateway / std::chrono::duration<double>(one).count();
  const double three_rate = kGateways * per_gateway / std::chrono::duration<double>(three).count();
  const double plain_rate = kGateways * per_gateway / std::chrono::duration<double>(plain).count();
  state.counters["one_gateway_per_s"] = one_rate;
  state.counters["ledger_per_s"] = three_rate;
  state.counters["plain_per_s"] = plain_rate;
  state.counters["ratio"] = three_rate / one_rate;
  state.counters["ratio_plain"] = three_rate / plain_rate;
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
    auto line = [&](const std::string& name, double rate, double base, double ratio, double target, bool percent) {
      const bool below = target > 0 && ratio < target;
      std::printf("%-36s %14.0f %14.0f %7.*f%s", name.c_str(), rate, base, percent ? 0 : 2,
                  percent ? ratio * 100 : ratio, percent ? "%" : "x");
      if (target <= 0) std::printf("  (no target)");
      if (below) std::printf(percent ? "  below the %.0f%% target" : "  below the %.1fx target",
                             percent ? target * 100 : target);
      std::printf("\n");
      ok = ok && !below;
    };
    for (const auto& [full, res] : results_) {
      const std::string name = full.substr(0, full.find("/min_time"));
      if (name.rfind("ValidateVsScan", 0) == 0) {
        line(name, res.at("validate_per_s"), res.at("scan_per_s"), res.at("ratio"), 0.5, true);
      } else if (name.rfind("ThreeWriters", 0) == 0) {
        line(name + " vs one", res.at("ledger_per_s"), res.at("one_gateway_per_s"), res.at("ratio"), 1.5, false);
        line(name + " vs plain", res.at("ledger_per_s"), res.at("plain_per_s"), res.at("ratio_plain"), 0, true);
      } else if (name.rfind("UnitVsTx", 0) == 0) {
        line(name, res.at("ledger_per_s"), res.at("plain_per_s"), res.at("ratio"), 0, true);
      } else {
        line(name, res.at("ledger_per_s"), res.at("plain_per_s"), res.at("ratio"), 0.9, true);
      }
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
  if (argc == 4 && std::string_view(argv[1]) == "--gateway") return RunGateway(argv[2], argv[3]);
  for (const std::string backend : {"sqlite", "postgres"}) {
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark(StrCat("AppendVsInsert/", backend, "/threads:", threads).c_str(), AppendVsInsert,
                                   backend, threads)
          ->MinTime(3.0)
          ->UseManualTime();
    }
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark(StrCat("UnitVsTx/", backend, "/threads:", threads).c_str(), UnitVsTx, backend,
                                   threads)
          ->MinTime(3.0)
          ->UseManualTime();
    }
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
