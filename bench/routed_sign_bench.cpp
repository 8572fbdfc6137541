// Signing round trips through Redis (gateway A, without a CA, queues the
// request; gateway B's worker takes it, checks it against the shared
// approval state, signs it on its hub and posts the answer) beside direct
// SignCert on B's hub, to the same test CA, in rounds that take turns in one
// run, on 1 and on 4 threads of callers.
//
//   SshKeygenCA    the test CA signs every request with ssh-keygen, as in
//                  the tests: target >= 50%.
//   FixedAnswerCA  the test CA answers at once with a fixed certificate:
//                  the transport alone, without a target. A routed round
//                  trip waits, beside the signing, for three Redis hops that
//                  the direct one does not make: the queued element reaching
//                  B's worker, B's one-round-trip check of the approval
//                  state, and the answer reaching A.
//
// B's worker serves one queued request at a time, so four routed callers
// are served one after the other; four direct callers are too, with the
// test CA's one ssh-keygen thread. Needs KOVRIN_TEST_REDIS (host:port);
// keys go under a prefix of the run's own. Prints the ratios; exits 1 when
// one misses its target.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/castore/hub.h"
#include "adapter/castore/routed_signer.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/state/state_store.h"
#include "base/strings.h"
#include "core/access/approval_request.h"
#include "counters_reporter.h"
#include "keepalive_client.h"
#include "logging/logging.h"
#include "protocol/messages.h"
#include "redis/client.h"
#include "sample_sign_request.h"
#include "support/ca_peer/test_ca.h"

namespace {

using namespace kovrin;  // NOLINT: a benchmark
namespace castore = kovrin::adapter::castore;
namespace httpapi = kovrin::adapter::httpapi;
using base::Duration;
using base::StrCat;

std::shared_ptr<redis::Client> NewClient(const std::string& addr) {
  redis::Options o;
  o.Addr = addr;
  return std::make_shared<redis::Client>(o);
}

// Two gateways on one Redis server, built once and kept for the run: A's
// hub has no CA, B's has the test CA.
struct Env {
  explicit Env(testing::TestCAOptions::Mode mode) {
    const char* addr = std::getenv("KOVRIN_TEST_REDIS");
    if (addr == nullptr || *addr == '\0') {
      error = "KOVRIN_TEST_REDIS is not set (host:port of a redis-server; scripts/test starts one)";
      return;
    }
    const logging::Logger quiet(logging::Level::kError, logging::Format::kJSON, logging::StderrSink());
    prefix = StrCat("bench-routed-", ::getpid(), "-", static_cast<int>(mode));
    rdb_a = NewClient(addr);
    rdb_b = NewClient(addr);
    state_a = adapter::state::NewRedisStore(rdb_a, prefix);
    state_b = adapter::state::NewRedisStore(rdb_b, prefix);

    castore::HubOptions ho;
    ho.token = "bench-token";
    ho.logger = quiet;
    hub_a = std::make_unique<castore::Hub>(ho);
    hub_b = std::make_unique<castore::Hub>(ho);
    (void)router.Handle("GET /v1/ca/ws", hub_b->Handler());
    httpapi::ServerOptions so;
    so.addr = "127.0.0.1:0";
    so.logger = quiet;
    server = std::make_unique<httpapi::Server>(so, router.AsHandler());
    if (auto s = server->Start(); !s.ok()) {
      error = s.error().message();
      return;
    }
    testing::TestCAOptions co;
    co.url = StrCat("ws://127.0.0.1:", server->Port(), "/v1/ca/ws");
    co.token = "bench-token";
    co.sign = mode;
    co.fixed_certificate = std::string("ssh-ed25519-cert-v01@openssh.com ") + std::string(420, 'A') + " req\n";
    ca = std::make_unique<testing::TestCA>(co);
    if (auto s = ca->Start(); !s.ok()) {
      error = s.error().message();
      return;
    }
    while (!hub_b->IsConnected()) std::this_thread::yield();

    castore::RoutedSignerOptions ro;
    ro.prefix = StrCat(prefix, ":ca");
    ro.logger = quiet;
    routed_a = std::make_unique<castore::RoutedSigner>(*hub_a, rdb_a, *state_a, ro);
    routed_b = std::make_unique<castore::RoutedSigner>(*hub_b, rdb_b, *state_b, ro);
  }

  // The request of caller `i`, which the shared state holds as approved
  // with its ephemeral key (so that B's worker signs it).
  protocol::CASignRequest Approved(int i) {
    protocol::CASignRequest req = bench::SampleSignRequest(StrCat("routed-", i));
    std::lock_guard lock(mu);
    core::access::ApprovalRequest r;
    r.RequestID = req.RequestID;
    r.Status = std::string(core::access::kStatusApproved);
    r.TargetHost = req.TargetHost;
    r.TargetUser = req.Principal;
    (void)state_a->PutRequest(req.RequestID, r);
    (void)state_a->PutEphemeralKey(req.RequestID, req.PublicKey);
    return req;
  }

  std::string error;
  std::string prefix;
  std::mutex mu;
  std::shared_ptr<redis::Client> rdb_a, rdb_b;
  std::unique_ptr<port::StateStore> state_a, state_b;
  std::unique_ptr<castore::Hub> hub_a, hub_b;
  httpapi::Router router;
  std::unique_ptr<httpapi::Server> server;
  std::unique_ptr<testing::TestCA> ca;
  std::unique_ptr<castore::RoutedSigner> routed_a, routed_b;
};

using Mode = testing::TestCAOptions::Mode;

// Built once a mode and kept for the run.
Env& TheEnv(Mode mode) {
  static Env* fixed = new Env(Mode::kFixed);  // never freed: lives for the run
  static Env* signing = new Env(Mode::kSign);
  return mode == Mode::kFixed ? *fixed : *signing;
}

std::atomic<uint64_t> g_seq{0};

// Rounds of `per_thread` direct round trips on `threads` threads, then as
// many routed ones; rates over all rounds.
void RoutedVsDirect(benchmark::State& state, Mode mode, int threads, int per_thread) {
  Env& env = TheEnv(mode);
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  std::vector<protocol::CASignRequest> routed(threads);
  for (int t = 0; t < threads; ++t) routed[t] = env.Approved(t);
  std::atomic<int> failed{0};
  double direct_s = 0, routed_s = 0;
  int64_t n = 0;
  for (auto _ : state) {
    direct_s += bench::OnThreads(threads, [&](int) {
      protocol::CASignRequest req = bench::SampleSignRequest("");
      for (int i = 0; i < per_thread; ++i) {
        req.RequestID = StrCat("direct-", g_seq.fetch_add(1));
        if (!env.hub_b->SignCert(req).ok()) ++failed;
      }
    });
    routed_s += bench::OnThreads(threads, [&](int t) {
      for (int i = 0; i < per_thread; ++i) {
        if (!env.routed_a->SignCert(routed[t]).ok()) ++failed;
      }
    });
    n += static_cast<int64_t>(threads) * per_thread;
    state.SetIterationTime(1);
  }
  if (failed != 0) {
    state.SkipWithError("a signing failed");
    return;
  }
  state.counters["baseline_per_s"] = static_cast<double>(n) / direct_s;
  state.counters["measured_per_s"] = static_cast<double>(n) / routed_s;
  state.counters["ratio"] = direct_s / routed_s;
}

class RatioReporter final : public bench::CountersReporter {
 public:
  bool PrintRatios() const {
    return PrintRatioTable("routed / direct signing",
                           [](const std::string& name) { return name.find("Fixed") != std::string::npos ? 0 : 0.5; });
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kovrin;  // NOLINT: a benchmark
  struct Case {
    const char* name;
    Mode mode;
    int threads, per_thread;
  };
  for (const Case& c :
       {Case{"SshKeygenCA.1caller", Mode::kSign, 1, 40}, Case{"SshKeygenCA.4callers", Mode::kSign, 4, 10},
        Case{"FixedAnswerCA.1caller", Mode::kFixed, 1, 1000}, Case{"FixedAnswerCA.4callers", Mode::kFixed, 4, 500}}) {
    benchmark::RegisterBenchmark(c.name,
                                 [c](benchmark::State& s) { RoutedVsDirect(s, c.mode, c.threads, c.per_thread); })
        ->Iterations(5)
        ->UseManualTime();
  }
  bench::RunRatioBenchmarks<RatioReporter>(argc, argv);
}
