// Signing round trips through Redis (gateway A, without a CA, queues the
// request; gateway B's worker takes it, checks it against the shared
// approval state, signs it on its hub and posts the answer) beside direct
// SignCert on B's hub, to the same test CA in the same run. Items per second
// are round trips per second.
//
//   BM_DirectSign/threads:T  T callers of B's hub
//   BM_RoutedSign/threads:T  T callers of A's routed signer
//
// The test CA answers with a fixed certificate (no ssh-keygen), so the
// figures are the transport's. A routed round trip waits, beside the
// signing itself, for three Redis hops: the queued element reaching B's
// worker, B's one-round-trip check of the approval state, and the answer
// reaching A. Needs KOVRIN_TEST_REDIS (host:port); keys go under a prefix of
// the run's own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "adapter/castore/hub.h"
#include "adapter/castore/routed_signer.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/state/state_store.h"
#include "base/strings.h"
#include "core/access/approval_request.h"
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
  Env() {
    const char* addr = std::getenv("KOVRIN_TEST_REDIS");
    if (addr == nullptr || *addr == '\0') {
      error = "KOVRIN_TEST_REDIS is not set (host:port of a redis-server; scripts/test starts one)";
      return;
    }
    const logging::Logger quiet(logging::Level::kError, logging::Format::kJSON, logging::StderrSink());
    prefix = StrCat("bench-routed-", ::getpid());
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
    co.sign = testing::TestCAOptions::Mode::kFixed;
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

Env& TheEnv() {
  static Env* env = new Env();  // never freed: lives for the run
  return *env;
}

std::atomic<uint64_t> g_seq{0};

void BM_DirectSign(benchmark::State& state) {
  Env& env = TheEnv();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  protocol::CASignRequest req = bench::SampleSignRequest("");
  for (auto _ : state) {
    req.RequestID = StrCat("direct-", g_seq.fetch_add(1));
    auto r = env.hub_b->SignCert(req);
    if (!r.ok()) {
      state.SkipWithError(r.status.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectSign)->Threads(1)->Threads(4)->UseRealTime();

void BM_RoutedSign(benchmark::State& state) {
  Env& env = TheEnv();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const protocol::CASignRequest req = env.Approved(state.thread_index());
  for (auto _ : state) {
    auto r = env.routed_a->SignCert(req);
    if (!r.ok()) {
      state.SkipWithError(r.status.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutedSign)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
