// 10,000 long polls parked at once on one HTTP server (the change-poll test
// route on an in-memory change tracker), beside 10,000 plain 200 answers on
// the same connections in the same run.
//
// The clients live in a child process forked before the server starts (one
// process could not hold both ends of 10,000 connections within the usual
// descriptor limit); it has no threads and drives every connection from one
// epoll loop. Counters, all of the server process:
//   threads        most threads seen while the polls arrive and are parked
//   threads_plain  most threads seen after a plain round (its burst of
//                  10,000 requests at once may grow the worker pool)
//   rss_growth_MiB resident memory while parked, less the figure before the
//                  first connection
//   rss_idle_conns_MiB  the part of it that the 10,000 idle connections
//                  cost before the first poll
//   wake_all_ms    from the one Incr to the last answer read (median of the
//                  rounds); the settle window is 0, so this is the fan-out
//                  itself, not the 50 ms the product waits to take a burst in
//   plain_all_ms   from the first plain request sent to the last answer read
// The benchmark fails when the threads reach 100 or the growth exceeds
// 64 MiB (LONG_POLL_BENCH_NO_LIMITS=1 in the environment only reports).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/cluster/tracker.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "base/strings.h"
#include "counters_reporter.h"
#include "logging/logging.h"
#include "poll_clients.h"
#include "support/change_poll_route.h"

namespace {

using namespace kovrin;  // NOLINT: a benchmark
namespace httpapi = kovrin::adapter::httpapi;
using base::StrCat;
using namespace kovrin::bench;  // NOLINT: a benchmark

constexpr int kPolls = 10000;
constexpr int kRounds = 3;

void BM_ParkedLongPolls(benchmark::State& state) {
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
  auto tracker = adapter::cluster::NewTracker(nullptr);
  tracker->SetSettleWindow(base::Duration());
  httpapi::Router router;
  (void)router.Handle("GET /changes", kovrin::testing::ChangePollRoute(*tracker, base::Duration::Seconds(50)));
  (void)router.Handle("GET /plain", [](httpapi::Request&) { return httpapi::Response::Text(200, "ok"); });
  httpapi::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.logger = quiet;
  auto server = std::make_unique<httpapi::Server>(so, router.AsHandler());
  if (!server->Start().ok()) {
    state.SkipWithError("server start");
    return;
  }
  const int64_t rss_before_kb = StatusField("VmRSS");
  const size_t heap_before = mallinfo2().uordblks;
  size_t heap_parked = 0;
  const int64_t threads_before = StatusField("Threads");
  int64_t threads = threads_before, plain_threads = 0, rss_parked_kb = 0;
  std::vector<double> wake_ms, plain_ms;
  std::string failure;

  WriteLine(cmd, StrCat("port ", server->Port()));
  if (ReadLine(report) != "connected") failure = "client connect";
  // Connected on the client's side; give the server a moment to take them
  // all in before the figure of idle connections is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t rss_connected_kb = StatusField("VmRSS");
  for (auto _ : state) {
    // The polls first: the plain rounds' bursts may grow the worker pool,
    // and its idle threads would be counted against the parked polls.
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      WriteLine(cmd, StrCat("poll /changes?since=rule:", tracker->Current().Revisions.at("rule")));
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
      rss_parked_kb = std::max(rss_parked_kb, StatusField("VmRSS"));
      heap_parked = std::max(heap_parked, mallinfo2().uordblks);
      const int64_t woke = MonoNanos();
      tracker->Incr("rule");
      Done polls = ParseDone(ReadLine(report));
      if (polls.ok != kPolls) {
        failure = StrCat("poll round: ", polls.ok, " answers of 200");
        break;
      }
      wake_ms.push_back(static_cast<double>(polls.end - woke) / 1e6);
    }
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      WriteLine(cmd, "plain /plain");
      Done plain = ParseDone(ReadLine(report));
      if (plain.ok != kPolls) {
        failure = StrCat("plain round: ", plain.ok, " answers of 200");
        break;
      }
      plain_ms.push_back(static_cast<double>(plain.end - plain.start) / 1e6);
      plain_threads = std::max(plain_threads, StatusField("Threads"));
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
  const double growth_mib = static_cast<double>(rss_parked_kb - rss_before_kb) / 1024.0;
  state.counters["polls"] = kPolls;
  state.counters["threads_start"] = static_cast<double>(threads_before);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["threads_plain"] = static_cast<double>(plain_threads);
  state.counters["rss_growth_MiB"] = growth_mib;
  state.counters["heap_growth_MiB"] = static_cast<double>(heap_parked - heap_before) / (1024.0 * 1024.0);
  state.counters["rss_idle_conns_MiB"] = static_cast<double>(rss_connected_kb - rss_before_kb) / 1024.0;
  state.counters["wake_all_ms"] = Median(wake_ms);
  state.counters["plain_all_ms"] = Median(plain_ms);
  if (std::getenv("LONG_POLL_BENCH_NO_LIMITS") != nullptr) return;
  if (threads >= 100) state.SkipWithError(StrCat(threads, " threads (limit 100)").c_str());
  if (growth_mib > 64) state.SkipWithError(StrCat("resident memory grew by ", growth_mib, " MiB (limit 64)").c_str());
}
BENCHMARK(BM_ParkedLongPolls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
