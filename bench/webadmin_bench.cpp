// Describe plus Execute of two admin actions through the catalogue, beside the
// same port calls made directly, in one run on the same SQLite file:
//   create_server: the inventory's CreateServer (its checks, one unit of the
//   server's row and its "CREATE" entry, then the server into the registry);
//   freeze: the ledger Append of {"reason": ...} and TriggerSoftFreeze.
// Real registries, record store and ledger. Both sides take turns in every
// iteration (the order swapped every other time), so the database's state is
// the same for both. ratio is the
// catalogue's rate over the direct rate; the target is 80%.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "adapter/repo/device_registry.h"
#include "adapter/repo/record_writer.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/repo/store.h"
#include "adapter/repo/units.h"
#include "admin/devices.h"
#include "admin/inventory.h"
#include "admin/lane.h"
#include "admin/signers.h"
#include "admin/system.h"
#include "base/local_writes.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "dbx/db.h"
#include "freeze/freeze.h"
#include "gateway/freeze_state.h"
#include "gatewaykey/gatewaykey.h"
#include "json/writer.h"
#include "ledger/ledger.h"
#include "support/empty_approvals.h"
#include "webadmin/webadmin.h"

namespace kovrin {
namespace {

using Steady = std::chrono::steady_clock;

// Fills the `ca` reference that Signers and Devices take at construction. It answers each request
// with an error and leaves the request as it was.
class NoCA final : public port::CertValidator {
 public:
  Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(protocol::IdentityCertValidateRequest&) override {
    return Error("no CA");
  }
};

// One installation shared by both benchmarks. It hands out references and raw pointers to its own
// members, so it must stay at one address for as long as the service is in use.
struct Bench {
  std::filesystem::path dir;
  std::unique_ptr<dbx::DB> db;
  std::unique_ptr<adapter::repo::Store> store;
  std::unique_ptr<ledger::Ledger> ledger;
  adapter::repo::SignerRegistry signers;
  adapter::repo::EnrolledDeviceRegistry devices;
  adapter::repo::ServerRegistry servers;
  freeze::Manager freeze;
  // Built from `freeze`, so it must stay declared after it. The catalogue's System gets this
  // wrapper while the direct side triggers `freeze` itself, so both act on the same manager.
  gateway::ManagerFreezeState freeze_state{freeze};
  testing::EmptyApprovals rules;
  std::unique_ptr<adapter::repo::Units> units;
  std::unique_ptr<adapter::repo::RecordWriter> direct;
  base::LocalWrites writes;
  std::unique_ptr<admin::Lane> lane;
  std::unique_ptr<admin::System> system;
  std::unique_ptr<admin::Inventory> inventory;
  // The signers' and the devices' changes the catalogue is built with
  // (neither action here uses them).
  NoCA no_ca;
  std::unique_ptr<port::PayloadSigner> key;
  std::unique_ptr<admin::Signers> signer_changes;
  std::unique_ptr<admin::Devices> device_changes;
  std::unique_ptr<webadmin::Service> service;
  core::signer::SignerRecord admin;
  // Kept here and not in CreateServer because the library may call that function several times to
  // settle the iteration count, while the database stays. Counting from 0 again would repeat
  // hostnames such as cat-0.example.com.
  int64_t next = 0;

  // The order of the steps matters: each one dereferences pointers that the steps before it have
  // filled.
  Bench() {
    // Four random bytes give eight hex digits, which keeps runs at the same time out of each
    // other's directory.
    dir = std::filesystem::temp_directory_path() / ("kovrin-webadmin-bench-" + base::HexEncode(*crypto::RandomBytes(4)));
    std::filesystem::create_directories(dir);
    db = std::move(*dbx::Open("sqlite", dbx::SQLiteDSN((dir / "bench.db").string()), {}));
    store = std::move(*adapter::repo::New(*db));
    ledger = std::move(*ledger::Ledger::OpenWithDB(*db));
    admin.SignerID = std::string(64, 'a');
    admin.Name = "Bench admin";
    admin.Role = "super_admin";
    admin.Approved = true;
    signers.Replace(admin);
    core::server::ServerGroup g{"grp-1", "Bench", Time::Now(), admin.SignerID};
    // Both sides create their servers in grp-1, so the group goes into the registry and the store
    // before the first iteration.
    servers.ReplaceGroup(g);
    KOVRIN_CHECK(store->SaveGroup(g).ok());
    units = std::make_unique<adapter::repo::Units>(*store, nullptr, nullptr, *ledger);
    direct = std::make_unique<adapter::repo::RecordWriter>(*store, nullptr, nullptr);
    // System and Inventory share this lane, and its units cover the same store and ledger that the
    // direct calls reach.
    lane = std::make_unique<admin::Lane>(*units, writes);
    system = std::make_unique<admin::System>(
        admin::System::Deps{.lane = *lane, .freeze = freeze_state, .new_id = [] { return *crypto::NewUUID(); }});
    inventory = std::make_unique<admin::Inventory>(admin::Inventory::Deps{
        .lane = *lane, .servers = servers, .installs = servers, .engine = rules, .signers = signers});
    // The key file lies in the bench directory and so goes with it in the destructor.
    key = std::move(*gatewaykey::LoadOrCreateFileKey((dir / "gateway.key").string()));
    signer_changes = std::make_unique<admin::Signers>(admin::Signers::Deps{
        .signers = signers, .installs = signers, .lane = *lane, .direct = *direct, .ca = no_ca, .key = *key});
    device_changes = std::make_unique<admin::Devices>(admin::Devices::Deps{.lane = *lane,
                                                                           .devices = devices,
                                                                           .installs = devices,
                                                                           .signers = signers,
                                                                           .records = *direct,
                                                                           .ca = no_ca,
                                                                           .identity = *key});
    // These are plain pointers to objects that Bench owns, which is why the destructor drops the
    // service first.
    webadmin::Deps d;
    d.Signers = &signers;
    d.SignerChanges = signer_changes.get();
    d.DeviceChanges = device_changes.get();
    d.Servers = &servers;
    d.Inventory = inventory.get();
    d.System = system.get();
    service = std::make_unique<webadmin::Service>(d);
  }
  // The resets are written out because the directory is removed in this body, before members would
  // be destroyed by themselves. The service goes before what it points to, and the database handle
  // goes last, ahead of its files.
  ~Bench() {
    service.reset();
    device_changes.reset();
    signer_changes.reset();
    inventory.reset();
    system.reset();
    lane.reset();
    units.reset();
    ledger.reset();
    store.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // The 64 bytes of 0x11 only fill the signature's place; no key has signed anything. Both sides
  // pass the same content, apart from the time, which is taken anew on each call.
  webadmin::Signatures Sigs() const {
    return {core::ledger::Signature{admin.SignerID, admin.Role, Bytes(64, 0x11), Time::Now()}};
  }
};

Bench* g_bench = nullptr;  // made on first use, removed with its files by Cleanup

// Called ahead of the timed loops, so the setup is not part of any iteration's time. The pointer
// has no lock, which suits benchmarks registered without threads.
Bench& B() {
  if (g_bench == nullptr) g_bench = new Bench();
  return *g_bench;
}

// A raw pointer is not destroyed at exit, so without this call the directory would stay behind.
// When no benchmark ran, deleting null does nothing.
void Cleanup() {
  delete g_bench;
  g_bench = nullptr;
}

// The description is only checked for success. What Execute receives is built below from the same
// action and parameters, so a refusal at either step ends in a check and is not counted as a fast
// run.
void RunCatalogue(Bench& b, const std::string& action, const webadmin::ActionParams& params) {
  auto d = b.service->Describe(action, b.admin, params);
  KOVRIN_CHECK(d.ok());
  webadmin::PendingAction p;
  p.Action = action;
  p.Params = params;
  auto r = b.service->Execute(action, b.admin, p, b.Sigs());
  KOVRIN_CHECK(r.ok());
}

// Runs `a` and `b` one after the other, the order swapped every other time
// (a database checkpoint or a cache warmed by the first must not favour one
// side), and adds their times to `ta` and `tb`.
template <class A, class B>
double Pair(int64_t i, A&& a, B&& b, Steady::duration& ta, Steady::duration& tb) {
  auto timed = [](auto&& f) {
    const Steady::time_point t0 = Steady::now();
    f();
    return Steady::now() - t0;
  };
  // `da` belongs to `a` whichever side ran first: i = 0 runs a then b, i = 1 runs b then a.
  Steady::duration da{}, db{};
  if (i % 2 == 0) {
    da = timed(a);
    db = timed(b);
  } else {
    db = timed(b);
    da = timed(a);
  }
  ta += da;
  tb += db;
  // The sum of both sides is the iteration's time, so a minimum of 3 s is about 1.5 s for each
  // when they are equally fast.
  return std::chrono::duration<double>(da + db).count();
}

// Both sides ran n times, so the ratio comes down to direct time over catalogue time. With n =
// 100, 0.5 s through the catalogue and 0.45 s direct give 200/s and about 222/s, a ratio of 0.9.
void Report(benchmark::State& state, int64_t n, Steady::duration catalogue, Steady::duration direct) {
  const double cat_rate = n / std::chrono::duration<double>(catalogue).count();
  const double dir_rate = n / std::chrono::duration<double>(direct).count();
  state.counters["rate"] = cat_rate;
  state.counters["baseline"] = dir_rate;
  state.counters["ratio"] = cat_rate / dir_rate;
}

void CreateServer(benchmark::State& state) {
  Bench& b = B();
  Steady::duration catalogue{}, direct{};
  int64_t n = 0;
  for (auto _ : state) {
    // One number serves twice: it makes the hostnames unique, with cat- and dir- keeping the two
    // sides apart, and its parity picks which side runs first.
    const int64_t i = b.next++;
    auto through_catalogue = [&] {
      RunCatalogue(b, "create_server",
                   {{"hostname", StrCat("cat-", i, ".example.com")}, {"group_id", "grp-1"}, {"name", "web"},
                    {"port", 22}});
    };
    auto direct_calls = [&] {
      port::ServerDraft draft;
      draft.Name = "web";
      draft.Hostname = StrCat("dir-", i, ".example.com");
      draft.Port = 22;
      draft.GroupID = "grp-1";
      // This is the inventory object the service also points to, so the difference in time is what
      // the catalogue adds.
      auto made = b.inventory->CreateServer({b.admin, b.Sigs(), port::AdminSurface::kAction}, draft);
      KOVRIN_CHECK(made.ok());
    };
    state.SetIterationTime(Pair(i, through_catalogue, direct_calls, catalogue, direct));
    ++n;
  }
  Report(state, n, catalogue, direct);
}

void Freeze(benchmark::State& state) {
  Bench& b = B();
  Steady::duration catalogue{}, direct{};
  int64_t n = 0;
  // Nothing lifts the freeze between iterations, so from the second trigger on, both sides must
  // succeed on a manager that is already frozen.
  for (auto _ : state) {
    auto through_catalogue = [&] { RunCatalogue(b, "freeze", {{"reason", "bench"}}); };
    auto direct_calls = [&] {
      std::map<std::string, std::string> payload{{"reason", "bench"}};
      core::ledger::NewEntryParams e{"FREEZE", "system", "system", json::Encode(payload), b.admin.SignerID,
                                     b.admin.Role, b.Sigs()};
      // The entry is appended before the trigger, so a failed append stops the run with this
      // side's freeze not yet triggered.
      KOVRIN_CHECK(b.ledger->Append(e).ok());
      KOVRIN_CHECK(b.freeze.TriggerSoftFreeze("manual", "bench").ok());
    };
    state.SetIterationTime(Pair(n, through_catalogue, direct_calls, catalogue, direct));
    ++n;
  }
  Report(state, n, catalogue, direct);
}

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  // The base class still prints its usual table; the counters are copied as plain doubles for the
  // summary after the runs.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      std::map<std::string, double> c;
      for (const auto& [k, v] : r.counters) c[k] = v.value;
      results_.emplace_back(r.benchmark_name(), c);
    }
  }
  // Looks counters up with at(), which throws on a missing name, so each benchmark run with this
  // reporter must end in Report. One miss makes the result false, but the remaining rows are still
  // printed.
  bool PrintRatios() const {
    bool ok = true;
    std::printf("\n%-28s %14s %14s %8s\n", "catalogue / direct", "rate/s", "baseline/s", "ratio");
    for (const auto& [name, c] : results_) {
      const double ratio = c.at("ratio");
      const bool below = ratio < 0.8;
      ok = ok && !below;
      std::printf("%-28s %14.0f %14.0f %7.1f%%%s\n", name.c_str(), c.at("rate"), c.at("baseline"), ratio * 100,
                  below ? "  below the 80% target" : "");
    }
    return ok;
  }

 private:
  // A list and not a map by name, so repetitions of one benchmark keep a row each, in the order
  // they ran.
  std::vector<std::pair<std::string, std::map<std::string, double>>> results_;
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  // CreateServer is registered first and so runs before Freeze leaves the shared manager frozen.
  // Manual time makes the library count what Pair returns instead of its own clock.
  benchmark::RegisterBenchmark("CreateServer", CreateServer)->MinTime(3.0)->UseManualTime();
  benchmark::RegisterBenchmark("Freeze", Freeze)->MinTime(3.0)->UseManualTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The verdict is kept in a variable because Cleanup and Shutdown must still run before it
  // becomes the exit code.
  const bool ok = reporter.PrintRatios();
  Cleanup();
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
