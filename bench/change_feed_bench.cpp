// The client API's change feed under 8,000 held polls from 8,000 distinct
// enrolled devices, beside the same 8,000 keep-alive connections idle and
// the same 8,000 polls answered at once, all in one run of one process.
//
// The clients are a child process forked before the server starts (see
// poll_clients.h). Figures, all of the server process:
//   threads         most threads seen while the polls arrive and are parked
//   rss_idle_MiB    resident memory with the 8,000 connections idle, less the
//                   figure before the first connection
//   rss_held_MiB    the same with a poll parked on every connection
//   heap_idle_MiB, heap_held_MiB   the same for the allocator's heap in use
//   held_per_idle   rss_held / rss_idle: what a connection with a held poll
//                   costs against an idle one (target at most 2)
//   wake_all_ms     from the one change to the last answer read (median of
//                   the rounds); the settle window is 0, so this is the
//                   fan-out itself, not the 50 ms the product waits to take a
//                   burst in
//   at_once_ms      8,000 polls whose "since" is behind, sent and answered
//   wake_per_at_once  wake_all / at_once (target at most 1.5)
// Exits 1 when a target is missed or a thread is spent per poll (100 or more
// threads); CHANGE_FEED_BENCH_NO_LIMITS=1 only reports.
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
#include "adapter/httpapi/native/api.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/repo/device_registry.h"
#include "base/strings.h"
#include "counters_reporter.h"
#include "logging/logging.h"
#include "poll_clients.h"

namespace {

using namespace kovrin;  // NOLINT: a benchmark
using namespace kovrin::bench;  // NOLINT: a benchmark
namespace httpapi = kovrin::adapter::httpapi;

constexpr int kPolls = 8000;
constexpr int kRounds = 3;
constexpr double kMemoryTarget = 2.0;
constexpr double kWakeTarget = 1.5;

void BM_ChangeFeed(benchmark::State& state) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < kPolls + 1000) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kPolls + 1000);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < kPolls + 1000) {
    state.SkipWithError("RLIMIT_NOFILE below 9000 (ulimit -n)");
    return;
  }
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t child = fork();
  if (child == 0) ClientMain(kPolls, to_child[0], from_child[1]);
  ::close(to_child[0]);
  ::close(from_child[1]);
  const int cmd = to_child[1], report = from_child[0];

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
  httpapi::native::Deps deps;
  deps.devices = &devices;
  deps.changes = tracker.get();
  deps.holds = &holds;
  deps.change_hold = base::Duration::Seconds(50);
  deps.logger = quiet;
  auto api = httpapi::native::New({}, std::move(deps));
  httpapi::Router router;
  (void)api->Routes(router);
  httpapi::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.logger = quiet;
  auto server = std::make_unique<httpapi::Server>(so, router.AsHandler());
  if (!server->Start().ok()) {
    state.SkipWithError("server start");
    return;
  }
  malloc_trim(0);
  const int64_t rss_before_kb = StatusField("VmRSS");
  const size_t heap_before = mallinfo2().uordblks;
  int64_t threads = StatusField("Threads"), rss_held_kb = 0;
  size_t heap_held = 0;
  std::vector<double> wake_ms, at_once_ms;
  std::string failure;

  WriteLine(cmd, StrCat("port ", server->Port()));
  if (ReadLine(report) != "connected") failure = "client connect";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t rss_idle_kb = StatusField("VmRSS");
  const size_t heap_idle = mallinfo2().uordblks;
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
      rss_held_kb = std::max(rss_held_kb, StatusField("VmRSS"));
      heap_held = std::max(heap_held, mallinfo2().uordblks);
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
  WriteLine(cmd, "quit");
  int status = 0;
  waitpid(child, &status, 0);
  ::close(cmd);
  ::close(report);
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
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["rss_idle_MiB"] = rss_idle;
  state.counters["rss_held_MiB"] = rss_held;
  state.counters["heap_idle_MiB"] = static_cast<double>(heap_idle - heap_before) / (1024.0 * 1024.0);
  state.counters["heap_held_MiB"] = static_cast<double>(heap_held - heap_before) / (1024.0 * 1024.0);
  state.counters["held_per_idle"] = rss_idle > 0 ? rss_held / rss_idle : 0;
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
    std::printf("  threads %0.f; resident %.1f MiB idle, %.1f MiB held (heap %.1f / %.1f): %.2fx (target <= %.1f)\n",
                c.at("threads"), c.at("rss_idle_MiB"), c.at("rss_held_MiB"), c.at("heap_idle_MiB"),
                c.at("heap_held_MiB"), c.at("held_per_idle"), kMemoryTarget);
    std::printf("  one change answers all in %.1f ms, %0.f polls at once in %.1f ms: %.2fx (target <= %.1f)\n",
                c.at("wake_all_ms"), c.at("polls"), c.at("at_once_ms"), c.at("wake_per_at_once"), kWakeTarget);
    return c.at("threads") < 100 && c.at("held_per_idle") <= kMemoryTarget &&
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
