// The operator views of the client and phone API on a 100,000-entry SQLite
// ledger (10,000 certificate-request entries, as many approvals, the rest
// other records), each against the bare ledger reads it makes, in one run:
//
//   16 concurrent chain checks (GET /v1/ledger/validate) finish within 1.5x
//   one bare ValidateAll: callers arriving during a walk share it;
//   the admin log at limit 500 reaches >= 50% of the rate of its 500 reads
//   by sequence and the count;
//   the analytics summary over the 10,000 request entries reaches >= 50% of
//   the rate of its two time-range queries and the count.
//
// The sides alternate in short rounds and each is timed on its own, so a
// change of load on a shared machine hits both alike. Prints the figures;
// exits 1 when one misses its target.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "counters_reporter.h"
#include "crypto/digest.h"
#include "dbx/db.h"
#include "freeze/freeze.h"
#include "gateway/freeze_state.h"
#include "ledger/ledger.h"
#include "support/api_families.h"
#include "support/empty_approvals.h"

namespace kovrin {
namespace {

namespace http = adapter::httpapi;
using Steady = std::chrono::steady_clock;

constexpr int kEntries = 100000;
constexpr int kSessions = 10000;
constexpr int kDevices = 50;
constexpr int kCallers = 16;

// The engine as the views read it, holding no request (every request of the
// ledger has finished): one map lookup per request id.
class IdleEngine final : public kovrin::testing::EmptyApprovals {
 public:
  bool AddRuleIfAbsent(core::access::RulePtr) override { return true; }
  Result<port::RequestPtr> SubmitRequest(const port::Approvals::Submission&) override { return Error("not served"); }
  Status ProcessApproval(std::string_view, const core::access::ApprovalSignature&) override { return Ok(); }
  Result<port::RequestPtr> GetRequest(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = held_.find(std::string(id));
    return it == held_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, port::RequestPtr> held_;
};

struct World {
  std::filesystem::path dir;
  std::unique_ptr<dbx::DB> db;
  std::unique_ptr<ledger::Ledger> ledger;
  adapter::repo::SignerRegistry signers;
  adapter::repo::EnrolledDeviceRegistry devices;
  adapter::repo::ServerRegistry servers;
  freeze::Manager freeze;
  std::unique_ptr<gateway::ManagerFreezeState> freeze_state;
  IdleEngine engine;
  std::unique_ptr<kovrin::testing::Families> api;
};

World* TheWorld() {
  static World* world = [] {
    auto* w = new World();
    w->dir = std::filesystem::temp_directory_path() / ("kovrin-opviews-bench-" + base::HexEncode(*crypto::RandomBytes(4)));
    std::filesystem::create_directories(w->dir);
    w->db = std::move(*dbx::Open("sqlite", dbx::SQLiteDSN((w->dir / "bench.db").string())));
    w->ledger = std::move(*ledger::Ledger::OpenWithDB(*w->db));
    for (int d = 0; d < kDevices; ++d) {
      core::device::EnrolledDevice dev;
      dev.DeviceID = StrCat("dev-", d);
      dev.Name = StrCat("laptop ", d);
      dev.PublicKey = Bytes(32, static_cast<uint8_t>(d));
      dev.KeyType = "ed25519";
      KOVRIN_CHECK(w->devices.Enroll(dev).ok());
    }
    core::signer::SignerRecord admin;
    admin.SignerID = "bench-admin";
    admin.Name = "Bench Admin";
    admin.PublicKey = Bytes(32, 0xaa);
    admin.KeyType = "ed25519";
    admin.Role = "admin";
    KOVRIN_CHECK(w->signers.Register(admin).ok());
    KOVRIN_CHECK(w->signers.Approve("bench-admin").ok());
    // One request in ten entries, its approval after it, the rest records of
    // other kinds.
    int sessions = 0;
    for (int i = 0; i < kEntries; ++i) {
      core::ledger::NewEntryParams p;
      const int slot = i % 10;
      if (slot == 0 && sessions < kSessions) {
        p.Action = "CREATE";
        p.ResourceType = "session";
        p.ResourceID = StrCat("req-", sessions);
        p.Payload = StrCat(R"({"target_host":"db)", sessions % 40, R"(.example.test","principal":"deploy"})");
        p.ActorKeyID = StrCat("dev-", sessions % kDevices);
        p.ActorRole = "device";
      } else if (slot == 1 && sessions <= kSessions) {
        p.Action = "UPDATE";
        p.ResourceType = "approval";
        p.ResourceID = StrCat("req-", sessions);
        p.Payload = sessions % 7 == 0 ? R"({"decision":"deny","signer_name":"Bench Admin","step":1})"
                                      : R"({"decision":"approve","signer_name":"Bench Admin","step":1})";
        p.ActorKeyID = "bench-admin";
        p.ActorRole = "admin";
        ++sessions;
      } else {
        p.Action = "UPDATE";
        p.ResourceType = "device";
        p.ResourceID = StrCat("dev-", i % kDevices);
        p.Payload = R"({"last_seen":"2026-01-01T00:00:00Z"})";
        p.ActorKeyID = "bench-admin";
        p.ActorRole = "admin";
      }
      KOVRIN_CHECK(w->ledger->Append(p).ok());
    }
    w->freeze_state = std::make_unique<gateway::ManagerFreezeState>(w->freeze);
    kovrin::testing::FamilyParts d;
    d.signers = &w->signers;
    d.devices = &w->devices;
    d.servers = &w->servers;
    d.approvals = &w->engine;
    d.rules = &w->engine;
    d.freeze = w->freeze_state.get();
    d.audit = w->ledger.get();
    d.logger = logging::New("warn", "json");
    w->api = std::make_unique<kovrin::testing::Families>(kovrin::testing::FamilyConfig{}, d);
    return w;
  }();
  return world;
}

http::Request AdminRequest(const std::string& target) {
  http::Request r;
  r.method = "GET";
  r.target = target;
  const size_t q = target.find('?');
  r.path = r.raw_path = target.substr(0, q);
  if (q != std::string::npos) {
    r.raw_query = target.substr(q + 1);
    r.query = http::ParseQuery(r.raw_query);
  }
  r.headers.Set("X-Device-Key-ID", "bench-admin");
  return r;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// One bare ValidateAll against 16 callers of the chain check at once.
void ValidateConcurrent(benchmark::State& state) {
  World& w = *TheWorld();
  Steady::duration bare{}, shared{};
  int64_t rounds = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    if (auto st = w.ledger->ValidateAll(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    const auto t1 = Steady::now();
    std::vector<std::thread> callers;
    std::vector<int> statuses(kCallers, 0);
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        http::Request r = AdminRequest("/v1/ledger/validate");
        statuses[c] = w.api->views().ValidateLedger(r).status;
      });
    }
    for (auto& t : callers) t.join();
    const auto t2 = Steady::now();
    for (int s : statuses) {
      if (s != 200) {
        state.SkipWithError("a chain check failed");
        return;
      }
    }
    bare += t1 - t0;
    shared += t2 - t1;
    ++rounds;
    state.SetIterationTime(Seconds(t2 - t0));
  }
  state.counters["bare_ms"] = Seconds(bare) * 1000 / rounds;
  state.counters["concurrent_ms"] = Seconds(shared) * 1000 / rounds;
  state.counters["ratio"] = Seconds(shared) / Seconds(bare);
  state.counters["walks_per_round"] = static_cast<double>(w.api->views().ledger_check().Walks()) / rounds;
}

// The admin log at limit 500 against its bare reads: the count and 500 reads
// by sequence from the head.
void AdminLogs500(benchmark::State& state) {
  World& w = *TheWorld();
  constexpr int kRound = 5;
  Steady::duration bare{}, view{};
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    for (int k = 0; k < kRound; ++k) {
      auto total = w.ledger->Count();
      for (int64_t seq = *total; seq > *total - 500; --seq) benchmark::DoNotOptimize(w.ledger->GetBySequence(seq));
    }
    const auto t1 = Steady::now();
    for (int k = 0; k < kRound; ++k) {
      http::Request r = AdminRequest("/v1/admin/logs?limit=500");
      http::Response res = w.api->views().AdminLogs(r);
      if (res.status != 200) {
        state.SkipWithError("admin log failed");
        return;
      }
      benchmark::DoNotOptimize(res.body);
    }
    const auto t2 = Steady::now();
    bare += t1 - t0;
    view += t2 - t1;
    n += kRound;
    state.SetIterationTime(Seconds(t2 - t0));
  }
  state.counters["bare_per_s"] = n / Seconds(bare);
  state.counters["view_per_s"] = n / Seconds(view);
  state.counters["ratio"] = Seconds(bare) / Seconds(view);
}

// The analytics summary over the 10,000 request entries against its bare
// reads: the window's request entries, its decisions and the count.
void Summary(benchmark::State& state) {
  World& w = *TheWorld();
  Steady::duration bare{}, view{};
  int64_t n = 0;
  size_t sessions = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    const Time now = Time::Now().UTC();
    const Time from = now.Add(Duration::Hours(-24));
    auto s = w.ledger->QueryByResourceTypeAndTimeRange("session", from, now);
    auto a = w.ledger->QueryByResourceTypeAndTimeRange("approval", from, now);
    auto c = w.ledger->Count();
    sessions = s->size();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(c);
    const auto t1 = Steady::now();
    http::Request r = AdminRequest("/v1/analytics/summary");
    http::Response res = w.api->views().AnalyticsSummary(r);
    const auto t2 = Steady::now();
    if (res.status != 200 || res.body.find(StrCat("\"total\":", kSessions)) == std::string::npos) {
      state.SkipWithError("summary failed or counted wrong");
      return;
    }
    bare += t1 - t0;
    view += t2 - t1;
    ++n;
    state.SetIterationTime(Seconds(t2 - t0));
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["bare_per_s"] = n / Seconds(bare);
  state.counters["view_per_s"] = n / Seconds(view);
  state.counters["ratio"] = Seconds(bare) / Seconds(view);
}

class Reporter final : public bench::CountersReporter {
 public:
  bool Print() const {
    bool ok = true;
    std::printf("\n%-28s %s\n", "measured", "figures");
    for (const auto& [name, c] : results_) {
      const std::string short_name = name.substr(0, name.find("/min_time"));
      if (short_name.rfind("ValidateConcurrent", 0) == 0) {
        const bool miss = c.at("ratio") > 1.5;
        std::printf("%-28s 16 callers %.0f ms, one bare walk %.0f ms: %.2fx (target <= 1.5x), %.2f walks per round%s\n",
                    short_name.c_str(), c.at("concurrent_ms"), c.at("bare_ms"), c.at("ratio"),
                    c.at("walks_per_round"), miss ? "  MISSED" : "");
        ok = ok && !miss;
      } else {
        const bool miss = c.at("ratio") < 0.5;
        std::printf("%-28s view %.1f/s, bare reads %.1f/s: %.0f%% (target >= 50%%)%s\n", short_name.c_str(),
                    c.at("view_per_s"), c.at("bare_per_s"), c.at("ratio") * 100, miss ? "  MISSED" : "");
        ok = ok && !miss;
      }
    }
    return ok;
  }
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  benchmark::RegisterBenchmark("ValidateConcurrent", ValidateConcurrent)->MinTime(3.0)->UseManualTime();
  benchmark::RegisterBenchmark("AdminLogs500", AdminLogs500)->MinTime(3.0)->UseManualTime();
  benchmark::RegisterBenchmark("AnalyticsSummary", Summary)->MinTime(3.0)->UseManualTime();
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr, "building a %d-entry ledger...\n", kEntries);
  TheWorld();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool ok = reporter.Print();
  std::filesystem::remove_all(TheWorld()->dir);
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
