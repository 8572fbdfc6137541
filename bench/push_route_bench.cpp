// The push route's cost on the send path, against a baseline measured in the
// same run: 32 threads send admin notices through the route to a counting
// sender (no I/O: it builds the notice text and counts) while another thread switches the route between two such
// senders every millisecond, beside the same 32 threads calling the counting
// sender directly (the switching thread runs then too). Target: the route
// keeps at least 85% of the direct rate.
//
// The two sides alternate in rounds, so a change of load on a shared machine
// hits both alike.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "counters_reporter.h"
#include "adapter/push/push_route.h"
#include "base/strings.h"

namespace kovrin {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kThreads = 32;
constexpr int kSendsPerThread = 200000;
constexpr std::string_view kDevice = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Does the part of a send that needs no network: puts the notice's texts
// together, and counts the send, each thread in a counter of its own (one
// shared counter would measure the fight over its cache line instead).
class CountingSender final : public port::PushSender {
 public:
  bool Enabled() const override { return true; }
  void SendApprovalPush(std::string_view token, port::ApprovalPushPayload p, std::optional<bool>) override {
    Send(token, p.RequestID, p.TargetHost);
  }
  void SendAdminNotify(std::string_view token, bool, std::string_view kind, std::string_view title,
                       std::string_view body) override {
    Send(token, kind, StrCat(title, body));
  }
  void SendWebActionPush(std::string_view token, bool, std::string_view action_id, std::string_view title,
                         std::string_view body) override {
    Send(token, action_id, StrCat(title, body));
  }
  int64_t sent() const {
    int64_t n = 0;
    for (const Slot& s : slots_) n += s.n.load();
    return n;
  }

 private:
  void Send(std::string_view token, std::string_view a, std::string_view b) {
    std::string notice = StrCat(token, ":", a, ":", b);
    benchmark::DoNotOptimize(notice.data());
    slots_[ThreadSlot()].n.fetch_add(1, std::memory_order_relaxed);
  }
  static size_t ThreadSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1) % kSlots;
    return slot;
  }
  static constexpr size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<int64_t> n{0};
  };
  std::array<Slot, kSlots> slots_;
};

// Seconds for kThreads threads to send kSendsPerThread each through `to`.
double Round(port::PushSender& to) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < kSendsPerThread; ++i) to.SendAdminNotify(kDevice, false, "k", "t", "b");
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  const auto start = Steady::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

void RouteVsDirect(benchmark::State& state) {
  auto a = std::make_shared<CountingSender>();
  auto b = std::make_shared<CountingSender>();
  adapter::push::PushRoute route;
  route.DropRelay(a);
  std::atomic<bool> done{false};
  std::atomic<int64_t> switches{0};
  std::thread switcher([&] {
    for (int64_t i = 0; !done.load(); ++i) {
      route.DropRelay(i % 2 == 0 ? b : a);
      ++switches;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  double route_s = 0, direct_s = 0;
  int64_t n = 0;
  const int64_t per_round = int64_t{kThreads} * kSendsPerThread;
  for (auto _ : state) {
    const int64_t before = a->sent() + b->sent();
    // Each side goes first in every other round.
    double d = 0, r = 0;
    if (n / per_round % 2 == 0) {
      d = Round(*a);
      r = Round(route);
    } else {
      r = Round(route);
      d = Round(*a);
    }
    if (a->sent() + b->sent() - before != 2 * per_round) {
      state.SkipWithError("a send was lost");
      break;
    }
    direct_s += d;
    route_s += r;
    n += per_round;
    state.SetIterationTime(d + r);
  }
  done = true;
  switcher.join();
  state.counters["measured_per_s"] = n / route_s;
  state.counters["baseline_per_s"] = n / direct_s;
  state.counters["ratio"] = direct_s / route_s;
  state.counters["switches"] = static_cast<double>(switches.load());
}

class RatioReporter final : public bench::CountersReporter {
 public:
  bool PrintRatios() const {
    bool ok = true;
    std::printf("\n%-28s %14s %14s %8s %8s\n", "measured / baseline", "rate/s", "baseline/s", "ratio", "target");
    for (const auto& [name, res] : results_) {
      constexpr double kTarget = 0.85;
      const double ratio = res.at("ratio");
      const bool below = ratio < kTarget;
      std::printf("%-28s %14.0f %14.0f %7.0f%% %7.0f%%%s\n", name.substr(0, name.find('/')).c_str(),
                  res.at("measured_per_s"), res.at("baseline_per_s"), ratio * 100, kTarget * 100,
                  below ? "  below target" : "");
      std::printf("%-28s sender switches during the run: %.0f\n", "", res.at("switches"));
      ok = ok && !below;
    }
    return ok;
  }
};

}  // namespace
}  // namespace kovrin

int main(int argc, char** argv) {
  using namespace kovrin;
  benchmark::RegisterBenchmark("RouteVsDirect", RouteVsDirect)->Iterations(5)->UseManualTime();
  bench::RunRatioBenchmarks<RatioReporter>(argc, argv);
}
