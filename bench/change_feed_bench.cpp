// The client API's change feed under 8,000 held polls from 8,000 distinct
// enrolled devices, beside the same 8,000 keep-alive connections idle and
// the same 8,000 polls answered at once, all in one run of one process.
//
// The clients are a child process forked before the server starts (see
// poll_clients.h). Figures, all of the server process:
//   threads         most threads seen while the polls arrive and are parked
//   threads_steady  threads while they stay parked
//   heap_idle_MiB   the allocator's heap in use with the 8,000 connections
//                   idle, less the figure before the first connection
//   heap_held_MiB   the same with a poll parked on every connection
//   held_per_idle   heap_held / heap_idle: what a connection with a held poll
//                   holds against an idle one (target at most 2)
//   rss_idle_MiB, rss_first_MiB, rss_held_MiB   resident memory, likewise:
//                   idle, held in the first round, held in the worst round
//                   (the allocator keeps what earlier rounds freed, so the
//                   resident figure creeps up from round to round while the
//                   heap in use stays put), and rss_peak_MiB with the
//                   arrival's extra workers still alive
//   wake_all_ms     from the one change to the last answer read (median of
//                   the rounds); the settle window is 0, so this is the
//                   fan-out itself, not the 50 ms the product waits to take a
//                   burst in
//   at_once_ms      8,000 polls whose "since" is behind, sent and answered
//   wake_per_at_once  wake_all / at_once (target at most 1.5)
// The memory is read once the arrival burst's extra workers have left (2 s
// idle), with the peak beside it. Exits 1 when a target is missed or the
// polls hold threads (100 or more while held, or a tenth of the polls while
// they arrive); CHANGE_FEED_BENCH_NO_LIMITS=1 only reports.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/cluster/tracker.h"
#include "adapter/httpapi/hold_gate.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/repo/device_registry.h"
#include "base/strings.h"
#include "counters_reporter.h"
#include "logging/logging.h"
#include "poll_clients.h"
#include "support/api_families.h"

namespace {

using namespace kovrin;  // NOLINT: a benchmark
using namespace kovrin::bench;  // NOLINT: a benchmark
namespace httpapi = kovrin::adapter::httpapi;

constexpr int kPolls = 8000;
constexpr int kRounds = 3;
constexpr double kMemoryTarget = 2.0;
constexpr double kWakeTarget = 1.5;

void BM_ChangeFeed(benchmark::State& state) {
  if (const std::string e = RaiseFileLimit(kPolls); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  // Forked before the server's threads exist.
  ClientProcess clients;
  if (!ForkClients(kPolls, clients)) {
    state.SkipWithError("fork");
    return;
  }
  const int cmd = clients.cmd, report = clients.report;

  const logging::Logger quiet(logging::Level::kError, logging::Format::kJSON, logging::StderrSink());
  adapter::repo::EnrolledDeviceRegistry devices;
  for (int i = 0; i < kPolls; ++i) {
    core::device::EnrolledDevice d;
    d.DeviceID = StrCat("dev-", i);
    d.Approved = true;
    (void)devices.Enroll(std::move(d));
  }
  auto tracker = adapter::cluster::NewTracker(nullptr);
  tracker->SetSettleWindow(base::Duration());
  httpapi::HoldGate holds(httpapi::kMaxProcessHolds);
  kovrin::testing::FamilyParts deps;
  deps.devices = &devices;
  deps.changes = tracker.get();
  deps.holds = &holds;
  deps.change_hold = base::Duration::Seconds(50);
  deps.logger = quiet;
  auto api = std::make_unique<kovrin::testing::Families>(kovrin::testing::FamilyConfig{}, std::move(deps));
  httpapi::Router router;
  (void)api->Routes(router);
  httpapi::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.logger = quiet;
  // Workers that an arrival burst added leave soon, so that the memory of the
  // parked polls is read in the steady state, not with the burst's threads.
  so.worker_idle_exit = base::Duration::Seconds(2);
  auto server = std::make_unique<httpapi::Server>(so, router.AsHandler());
  if (!server->Start().ok()) {
    state.SkipWithError("server start");
    return;
  }
  malloc_trim(0);
  const int64_t rss_before_kb = StatusField("VmRSS");
  const size_t heap_before = mallinfo2().uordblks;
  const int64_t threads_before = StatusField("Threads");
  int64_t threads = threads_before, threads_steady = 0, rss_held_kb = 0, rss_first_kb = 0, rss_peak_kb = 0;
  size_t heap_held_bytes = 0;
  std::vector<double> wake_ms, at_once_ms;
  std::string failure;

  WriteLine(cmd, StrCat("port ", server->Port()));
  if (ReadLine(report) != "connected") failure = "client connect";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t rss_idle_kb = StatusField("VmRSS");
  const size_t heap_idle_bytes = mallinfo2().uordblks;
  for (auto _ : state) {
    // The held rounds first: an at-once round's burst may grow the worker
    // pool, and its idle threads would count against the parked polls.
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      WriteLine(cmd, StrCat("poll /v1/changes?since=group:", tracker->Current().Revisions.at("group")));
      if (ReadLine(report) != "sent") {
        failure = "poll send";
        break;
      }
      const int64_t park_deadline = MonoNanos() + int64_t{60} * 1000000000;
      while (tracker->WaiterCount() < kPolls && MonoNanos() < park_deadline) {
        threads = std::max(threads, StatusField("Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (tracker->WaiterCount() != kPolls) {
        failure = StrCat("parked ", tracker->WaiterCount(), " of ", kPolls);
        break;
      }
      threads = std::max(threads, StatusField("Threads"));
      rss_peak_kb = std::max(rss_peak_kb, StatusField("VmRSS"));
      // The parked polls hold no thread: the burst's workers leave.
      const int64_t steady_deadline = MonoNanos() + int64_t{10} * 1000000000;
      while (StatusField("Threads") > threads_before + 2 && MonoNanos() < steady_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      threads_steady = std::max(threads_steady, StatusField("Threads"));
      rss_held_kb = std::max(rss_held_kb, StatusField("VmRSS"));
      if (round == 0) rss_first_kb = rss_held_kb;
      heap_held_bytes = std::max(heap_held_bytes, mallinfo2().uordblks);
      const int64_t woke = MonoNanos();
      tracker->Incr("group");
      Done polls = ParseDone(ReadLine(report));
      if (polls.ok != kPolls) {
        failure = StrCat("held round: ", polls.ok, " answers of 200");
        break;
      }
      wake_ms.push_back(static_cast<double>(polls.end - woke) / 1e6);
    }
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      WriteLine(cmd, "plain /v1/changes?since=group:0");
      Done at_once = ParseDone(ReadLine(report));
      if (at_once.ok != kPolls) {
        failure = StrCat("at-once round: ", at_once.ok, " answers of 200");
        break;
      }
      at_once_ms.push_back(static_cast<double>(at_once.end - at_once.start) / 1e6);
    }
    if (!wake_ms.empty()) state.SetIterationTime(Median(wake_ms) / 1e3);
  }
  clients.Quit();
  tracker->Close();
  (void)server->Shutdown(base::Duration::Seconds(5));
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const auto mib = [](double kb) { return kb / 1024.0; };
  const double rss_idle = mib(static_cast<double>(rss_idle_kb - rss_before_kb));
  const double rss_held = mib(static_cast<double>(rss_held_kb - rss_before_kb));
  state.counters["polls"] = kPolls;
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["threads_steady"] = static_cast<double>(threads_steady);
  state.counters["rss_peak_MiB"] = mib(static_cast<double>(rss_peak_kb - rss_before_kb));
  state.counters["rss_idle_MiB"] = rss_idle;
  state.counters["rss_held_MiB"] = rss_held;
  const double heap_idle = static_cast<double>(heap_idle_bytes - heap_before);
  const double heap_held = static_cast<double>(heap_held_bytes - heap_before);
  state.counters["heap_idle_MiB"] = heap_idle / (1024.0 * 1024.0);
  state.counters["heap_held_MiB"] = heap_held / (1024.0 * 1024.0);
  state.counters["rss_first_MiB"] = mib(static_cast<double>(rss_first_kb - rss_before_kb));
  state.counters["held_per_idle"] = heap_idle > 0 ? heap_held / heap_idle : 0;
  state.counters["rss_held_per_idle"] = rss_idle > 0 ? rss_held / rss_idle : 0;
  state.counters["wake_all_ms"] = Median(wake_ms);
  state.counters["at_once_ms"] = Median(at_once_ms);
  state.counters["wake_per_at_once"] = Median(wake_ms) / Median(at_once_ms);
}
BENCHMARK(BM_ChangeFeed)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

class Reporter final : public CountersReporter {
 public:
  bool Passed() const {
    const auto it = results_.find("BM_ChangeFeed/iterations:1/manual_time");
    if (it == results_.end()) {
      std::printf("change feed: no result\n");
      return false;
    }
    const Counters& c = it->second;
    std::printf("\nchange feed, %0.f held polls of distinct devices:\n", c.at("polls"));
    std::printf("  threads %0.f before, at most %0.f while they arrive, %0.f while they stay held\n",
                c.at("threads_before"), c.at("threads"), c.at("threads_steady"));
    std::printf("  heap in use %.1f MiB idle, %.1f MiB held: %.2fx (target <= %.1f)\n", c.at("heap_idle_MiB"),
                c.at("heap_held_MiB"), c.at("held_per_idle"), kMemoryTarget);
    std::printf("  resident %.1f MiB idle, %.1f MiB held in the first round, %.1f in the worst (%.2fx), %.1f at an "
                "arrival's peak\n",
                c.at("rss_idle_MiB"), c.at("rss_first_MiB"), c.at("rss_held_MiB"), c.at("rss_held_per_idle"),
                c.at("rss_peak_MiB"));
    std::printf("  one change answers all in %.1f ms, %0.f polls at once in %.1f ms: %.2fx (target <= %.1f)\n",
                c.at("wake_all_ms"), c.at("polls"), c.at("at_once_ms"), c.at("wake_per_at_once"), kWakeTarget);
    return c.at("threads_steady") < 100 && c.at("threads") < c.at("polls") / 10 &&
           c.at("held_per_idle") <= kMemoryTarget &&
           c.at("wake_per_at_once") <= kWakeTarget;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const bool ok = reporter.Passed();
  if (std::getenv("CHANGE_FEED_BENCH_NO_LIMITS") != nullptr) return 0;
  return ok ? 0 : 1;
}
