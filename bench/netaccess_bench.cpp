// Firewall-hook runs per second with a trivial hook (/usr/bin/true), beside
// the baseline of a bare posix_spawn + waitpid of the same program with the
// same arguments and environment, in the same run. The hook run adds the
// argument checks, the output pipe, /dev/null as input, the closed
// descriptors, the reset signals, its own process group and the time-out
// watch; the target is at least 80% of the baseline's rate.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "netaccess/netaccess.h"

namespace kovrin {
namespace {

constexpr const char* kProgram = "/usr/bin/true";

netaccess::Grant SampleGrant() {
  netaccess::Grant g;
  g.ID = "gr_0a1b2c3d";
  g.Prefix = *netaccess::ParseAddress("203.0.113.7");
  g.ActorID = "3f2a9c1e-77b0-4d5e-9a1b-0c2d3e4f5a6b";
  g.ExpiresAt = Time::FromUnix(1767254400);
  return g;
}

void BM_HookRun(benchmark::State& state) {
  netaccess::Config cfg;
  cfg.Hook = kProgram;
  auto granter = netaccess::Granter::New(cfg);
  if (!granter) {
    state.SkipWithError(granter.error().message().c_str());
    return;
  }
  const netaccess::Grant grant = SampleGrant();
  for (auto _ : state) {
    port::HookOutcome r = granter->Allow({}, grant);
    if (!r.Result) {
      state.SkipWithError(r.Result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HookRun)->UseRealTime();

void BM_SpawnWaitpidBaseline(benchmark::State& state) {
  std::vector<std::string> args = {kProgram, "allow", "203.0.113.7/32", "gr_0a1b2c3d", "1767254400",
                                   "3f2a9c1e-77b0-4d5e-9a1b-0c2d3e4f5a6b"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path_env(netaccess::kHookPATH);
  char* envp[] = {path_env.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv.data(), envp) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnWaitpidBaseline)->UseRealTime();

}  // namespace
}  // namespace kovrin
