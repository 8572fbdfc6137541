// The record store beside plain statements on the same rows: saving and
// loading 10,000 signers and 10,000 rules, and the start-up load of a
// database holding 10,000 records of every kind. SQLite runs on a file in
// /dev/shm when there is one (so the disk's flush time does not drown the
// difference); PostgreSQL runs when KOVRIN_TEST_PG names a server.
//
// The baselines get their arguments encoded before the clock starts, so the
// ratio charges the store with its encoding, its upsert clause, its decoding
// and sorting, and its hooks.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adapter/repo/store.h"
#include "base/strings.h"
#include "support/pg_test_db.h"

namespace kovrin::adapter::repo {
namespace {

// Rows per table and per iteration. The load benchmarks also compare their result sizes with it.
constexpr int kRecords = 10000;

using core::access::ConditionAccessRule;
using core::signer::SignerRecord;

// Depends on i alone, so the store benchmarks and the hand-encoded rows work on identical data.
// The offset gives every id six digits (phone-100000 to phone-109999), so text order equals
// numeric order.
SignerRecord Signer(int i) {
  SignerRecord s;
  s.SignerID = StrCat("phone-", 100000 + i);
  s.Name = StrCat("Approver ", i);
  // The cast keeps the low eight bits, so keys repeat every 256 records: 300 is filled with 44.
  s.PublicKey = Bytes(32, static_cast<uint8_t>(i));
  s.KeyType = "ed25519";
  s.Platform = "ios";
  s.Model = "iPhone15,2";
  s.OSVersion = "17.4.1";
  s.Role = i % 10 == 0 ? "admin" : "user";
  s.ServerGroup = "";
  s.RegisteredAt = Time::FromUnix(1767225600 + i);
  s.Approved = true;
  s.ApprovedAt = s.RegisteredAt.Add(Duration::Minutes(2));
  s.ApprovedBy = "phone-100000";
  s.LastSeen = s.RegisteredAt.Add(Duration::Hours(1));
  s.IdentityCert = Bytes(600, 0x30);
  s.IdentityCertVerified = true;
  s.PushToken = StrCat("token-", i);
  s.PushPubKey = Bytes(65, 0x04);
  s.RequestKey = Bytes(65, 0x04);
  s.VerificationCode = "0421";
  return s;
}

// Like Signer, a pure function of i. Neighbouring rules share a device: rule 7 names dev-7 and
// dev-8.
ConditionAccessRule Rule(int i) {
  ConditionAccessRule r;
  r.ID = StrCat("rule-", 100000 + i);
  r.Name = StrCat("Rule ", i);
  r.DeviceIDs = {StrCat("dev-", i), StrCat("dev-", i + 1)};
  r.SourceNetwork = "10.0.0.0/8";
  // Spreads the rules over 500 servers, 20 rules each.
  r.ServerID = StrCat("srv-", i % 500);
  r.Principal = "deploy";
  r.ApprovalChain = {{1, "phone-100001", "First approver"}, {2, "phone-100002", "Second approver"}};
  r.TTLSeconds = 3600;
  r.CreatedBy = "phone-100000";
  // Integer division gives three neighbours the same creation time (rules 0, 1 and 2, then 3, 4
  // and 5), so the data holds ties in that column.
  r.CreatedAt = Time::FromUnix(1767225600 + i / 3);
  r.UpdatedAt = r.CreatedAt;
  return r;
}

// The same rows as the store writes them, encoded by hand.
std::vector<std::vector<dbx::Arg>> PlainSignerRows() {
  std::vector<std::vector<dbx::Arg>> rows;
  for (int i = 0; i < kRecords; ++i) {
    const SignerRecord s = Signer(i);
    // Arguments bind by position, so these 23 values must stay in the order of kSignerColumns; a
    // swap of two strings would still compile. ApprovedAt can be dereferenced because Signer sets
    // it for each record. The closing empty string fills pending_identity_cert_at.
    rows.push_back({s.SignerID, s.Name, s.PublicKey, s.KeyType, s.Platform, s.Model, s.OSVersion, s.Role,
                    s.ServerGroup, s.RegisteredAt.RFC3339(), s.Approved, s.LastSeen.RFC3339(), s.PushToken,
                    s.IdentityCert, s.VerificationCode, s.PushSandbox, s.ApprovedAt->RFC3339(), s.ApprovedBy,
                    s.PushPubKey, s.RequestKey, s.IdentityCertVerified, s.PendingIdentityCert, std::string()});
  }
  return rows;
}

std::vector<std::vector<dbx::Arg>> PlainRuleRows() {
  std::vector<std::vector<dbx::Arg>> rows;
  for (int i = 0; i < kRecords; ++i) {
    const ConditionAccessRule r = Rule(i);
    // Twelve values in the order of kRuleColumns. The first device is stored twice, alone and in
    // the JSON list: rule 7 gives dev-7 and ["dev-7","dev-8"]. The approval chain is literal text,
    // so a change to the chain in Rule has to be repeated here.
    rows.push_back({r.ID, r.Name, r.DeviceIDs[0],
                    StrCat("[\"", r.DeviceIDs[0], "\",\"", r.DeviceIDs[1], "\"]"), r.SourceNetwork, r.ServerID,
                    r.Principal,
                    "[{\"step\":1,\"signer_id\":\"phone-100001\",\"signer_name\":\"First approver\"},"
                    "{\"step\":2,\"signer_id\":\"phone-100002\",\"signer_name\":\"Second approver\"}]",
                    r.TTLSeconds, r.CreatedBy, r.CreatedAt.RFC3339(), r.UpdatedAt.RFC3339()});
  }
  return rows;
}

// Used by both the plain INSERT and the plain SELECT. A column added here also needs a value in
// PlainSignerRows and a higher count in the Placeholders call.
constexpr std::string_view kSignerColumns =
    "signer_id, name, public_key, key_type, platform, model, os_version, role, server_group, registered_at, "
    "approved, last_seen, push_token, identity_cert, verification_code, push_sandbox, approved_at, approved_by, "
    "push_pubkey, request_key, identity_cert_verified, pending_identity_cert, pending_identity_cert_at";
constexpr std::string_view kRuleColumns =
    "rule_id, name, device_id, device_ids, source_network, server_id, principal, approval_chain, ttl_seconds, "
    "created_by, created_at, updated_at";

// Builds the numbered parameter list used for both databases: 3 gives "$1, $2, $3", and 0 gives an
// empty string.
std::string Placeholders(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += StrCat(i > 1 ? ", $" : "$", i);
  return out;
}

// A database without record tables, on each call.
class Databases {
 public:
  static Databases& Get() {
    static Databases d;
    return d;
  }

  bool HasPostgres() const { return pg_ != nullptr; }

  // SQLite gets a new numbered file on each call, while PostgreSQL reuses one database and drops
  // the record tables. A PostgreSQL call therefore also removes the rows that Loaded keeps there,
  // which is why the insert benchmarks must run before the load ones. With postgres true,
  // HasPostgres must hold. Set-up errors end the process.
  std::unique_ptr<dbx::DB> Fresh(bool postgres) {
    auto db = postgres ? dbx::Open("postgres", pg_->conninfo())
                       : dbx::Open("sqlite", dbx::SQLiteDSN(StrCat(dir_, "/bench-", ++counter_, ".db")));
    if (!db || !(*db)->Ping()) std::abort();
    if (postgres &&
        !(*db)->ExecScript("DROP TABLE IF EXISTS signers, enrolled_devices, server_groups_store, servers_store, "
                           "rules_store")) {
      std::abort();
    }
    return std::move(*db);
  }

 private:
  Databases() {
    dir_ = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    // The process id keeps the files of simultaneous runs apart.
    dir_ += StrCat("/kovrin-repo-bench-", ::getpid());
    std::filesystem::create_directories(dir_);
    if (const char* pg = std::getenv("KOVRIN_TEST_PG"); pg != nullptr && *pg != '\0') {
      auto db = kovrin::testing::TestPostgresDatabase::Create(pg);
      // When creation fails, pg_ stays null and the PostgreSQL cases are skipped.
      if (db) pg_ = std::move(*db);
    }
  }
  ~Databases() { std::filesystem::remove_all(dir_); }

  std::string dir_;
  int counter_ = 0;
  std::unique_ptr<kovrin::testing::TestPostgresDatabase> pg_;
};

// Opening a store also creates the record tables, which the plain INSERT benchmarks rely on. The
// store works on the caller's handle without owning it, so db must outlive the result.
std::unique_ptr<Store> MustNew(dbx::DB& db) {
  auto s = New(db);
  if (!s) std::abort();
  return std::move(*s);
}

// Calls fill with every index from 0 to kRecords - 1 and aborts at the first false, so no
// benchmark runs on partly filled tables.
template <class Fill>
void Fill10k(Store& store, Fill fill) {
  for (int i = 0; i < kRecords; ++i) {
    if (!fill(store, i)) std::abort();
  }
}

// True means that the run is already marked as skipped and the caller must return before touching
// a database. SQLite is never skipped.
bool Skip(benchmark::State& state, bool postgres) {
  if (postgres && !Databases::Get().HasPostgres()) {
    state.SkipWithError("KOVRIN_TEST_PG is not set");
    return true;
  }
  return false;
}

void SaveSigners(benchmark::State& state, bool postgres) {
  if (Skip(state, postgres)) return;
  std::vector<SignerRecord> records;
  for (int i = 0; i < kRecords; ++i) records.push_back(Signer(i));
  for (auto _ : state) {
    // The new database, its tables and the hook are set up off the clock, so each iteration
    // inserts into empty tables.
    state.PauseTiming();
    auto db = Databases::Get().Fresh(postgres);
    auto store = MustNew(*db);
    int hooks = 0;
    // The counting hook keeps the cost of change notification inside the measured time.
    store->SetOnChange([&](std::string_view, std::string_view, std::string_view) { ++hooks; });
    state.ResumeTiming();
    for (const auto& r : records) {
      // One call per record, with no surrounding transaction opened here; the plain variant issues
      // its statements the same way.
      if (!store->InsertSigner(r)) std::abort();
    }
    benchmark::DoNotOptimize(hooks);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void PlainInsertSigners(benchmark::State& state, bool postgres) {
  if (Skip(state, postgres)) return;
  const auto rows = PlainSignerRows();
  const std::string sql = StrCat("INSERT INTO signers (", kSignerColumns, ") VALUES (", Placeholders(23), ")");
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Databases::Get().Fresh(postgres);
    // Opened only for the tables it creates; the store itself is dropped before the clock resumes.
    MustNew(*db);
    state.ResumeTiming();
    for (const auto& args : rows) {
      if (!db->Exec(sql, args)) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Unlike SaveSigners, this sets no change hook.
void SaveRules(benchmark::State& state, bool postgres) {
  if (Skip(state, postgres)) return;
  std::vector<ConditionAccessRule> records;
  for (int i = 0; i < kRecords; ++i) records.push_back(Rule(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Databases::Get().Fresh(postgres);
    auto store = MustNew(*db);
    state.ResumeTiming();
    for (const auto& r : records) {
      if (!store->SaveRule(r)) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void PlainInsertRules(benchmark::State& state, bool postgres) {
  if (Skip(state, postgres)) return;
  const auto rows = PlainRuleRows();
  // The count must equal the number of names in kRuleColumns and of values in each row.
  const std::string sql = StrCat("INSERT INTO rules_store (", kRuleColumns, ") VALUES (", Placeholders(12), ")");
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Databases::Get().Fresh(postgres);
    MustNew(*db);
    state.ResumeTiming();
    for (const auto& args : rows) {
      if (!db->Exec(sql, args)) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// One database with 10,000 signers and rules, kept for the load benchmarks.
dbx::DB& Loaded(bool postgres) {
  // Slot 0 is SQLite and slot 1 PostgreSQL. Each is filled at its first use and then reused, so
  // callers should only read. They call this before their timing loop, which keeps the fill out of
  // the figures.
  static std::unique_ptr<dbx::DB> dbs[2];
  auto& db = dbs[postgres ? 1 : 0];
  if (!db) {
    db = Databases::Get().Fresh(postgres);
    auto store = MustNew(*db);
    Fill10k(*store, [](Store& s, int i) { return s.InsertSigner(Signer(i)).ok(); });
    Fill10k(*store, [](Store& s, int i) { return s.SaveRule(Rule(i)).ok(); });
    Fill10k(*store, [](Store& s, int i) {
      core::device::EnrolledDevice d;
      d.DeviceID = StrCat("dev-", i);
      d.Name = StrCat("Laptop ", i);
      d.PublicKey = Bytes(32, 1);
      d.KeyType = "ed25519";
      d.EnrolledAt = d.LastSeen = Time::FromUnix(1767225600 + i);
      d.Approved = true;
      d.ClientVersion = "1.4.2";
      return s.InsertDevice(d).ok();
    });
    Fill10k(*store, [](Store& s, int i) {
      return s.SaveGroup({StrCat("grp-", i), StrCat("Group ", i), Time::FromUnix(1767225600 + i), "phone-1"}).ok();
    });
    Fill10k(*store, [](Store& s, int i) {
      core::server::Server srv;
      srv.ID = StrCat("srv-", i);
      srv.Name = StrCat("Server ", i);
      srv.Hostname = StrCat("host-", i, ".example.internal");
      srv.Port = 22;
      srv.Ports = {22};
      // Servers refer to grp-0 to grp-99, 100 servers each, and the preceding pass has saved those
      // groups.
      srv.GroupID = StrCat("grp-", i % 100);
      srv.Principals = {"deploy", "root"};
      srv.Tags = {"prod"};
      srv.CreatedAt = Time::FromUnix(1767225600 + i);
      return s.SaveServer(srv).ok();
    });
  }
  return *db;
}

void LoadSigners(benchmark::State& state, bool postgres) {
  if (Skip(state, postgres)) return;
  auto store = MustNew(Loaded(postgres));
  for (auto _ : state) {
    auto list = store->LoadSigners();
    // A short result would look like a fast load, so a wrong count ends the process instead of
    // being reported.
    if (!list || list->size() != kRecords) std::abort();
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Fetches the same columns without asking for an order and without building SignerRecord objects,
// so the gap to LoadSigners shows what the store adds.
void PlainSelectSigners(benchmark::State& state, bool postgres) {
  if (Skip(state, postgres)) return;
  dbx::DB& db = Loaded(postgres);
  const std::string sql = StrCat("SELECT ", kSignerColumns, " FROM signers");
  for (auto _ : state) {
    auto rows = db.Query(sql);
    if (!rows || rows->size() != kRecords) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void LoadRules(benchmark::State& state, bool postgres) {
  if (Skip(state, postgres)) return;
  auto store = MustNew(Loaded(postgres));
  for (auto _ : state) {
    auto list = store->LoadRules();
    if (!list || list->size() != kRecords) std::abort();
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The counterpart of LoadRules: raw rows, with the JSON columns left as text.
void PlainSelectRules(benchmark::State& state, bool postgres) {
  if (Skip(state, postgres)) return;
  dbx::DB& db = Loaded(postgres);
  const std::string sql = StrCat("SELECT ", kRuleColumns, " FROM rules_store");
  for (auto _ : state) {
    auto rows = db.Query(sql);
    if (!rows || rows->size() != kRecords) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// What the gateway does at start: open the store (schema and migrations),
// then load every signer, device, group, server and rule.
void StartupLoad(benchmark::State& state, bool postgres) {
  if (Skip(state, postgres)) return;
  dbx::DB& db = Loaded(postgres);
  for (auto _ : state) {
    // Opened inside the loop on purpose, so every iteration pays for opening. The tables exist and
    // are full by then, so this measures a restart, not a first start.
    auto store = MustNew(db);
    auto signers = store->LoadSigners();
    auto devices = store->LoadDevices();
    auto groups = store->LoadGroups();
    auto servers = store->LoadServers();
    auto rules = store->LoadRules();
    if (!signers || !devices || !groups || !servers || !rules || rules->size() != kRecords) std::abort();
    benchmark::DoNotOptimize(servers);
  }
  // Five kinds of 10,000 records make 50,000 items per iteration.
  state.SetItemsProcessed(state.iterations() * kRecords * 5);
}

// Registers every benchmark once per database, under names such as SaveSigners/SQLite. Iteration
// counts are fixed because one iteration already handles at least 10,000 rows. The order matters
// on PostgreSQL: the first four call Fresh, which would drop the tables that the later ones read
// through Loaded.
void Register() {
  for (bool pg : {false, true}) {
    const std::string db = pg ? "/Postgres" : "/SQLite";
    auto reg = [&](const char* name, void (*fn)(benchmark::State&, bool), int iterations) {
      benchmark::RegisterBenchmark((name + db).c_str(), fn, pg)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations)
          ->UseRealTime();
    };
    reg("SaveSigners", SaveSigners, 2);
    reg("PlainInsertSigners", PlainInsertSigners, 2);
    reg("SaveRules", SaveRules, 2);
    reg("PlainInsertRules", PlainInsertRules, 2);
    reg("LoadSigners", LoadSigners, 10);
    reg("PlainSelectSigners", PlainSelectSigners, 10);
    reg("LoadRules", LoadRules, 10);
    reg("PlainSelectRules", PlainSelectRules, 10);
    reg("StartupLoad", StartupLoad, 5);
  }
}

// Initialising this constant runs the registration before main, so the benchmarks are known when
// the library starts them. The comma expression only supplies a value to store.
const bool kRegistered = (Register(), true);

}  // namespace
}  // namespace kovrin::adapter::repo
