// The full road of one certificate request through the approval engine, in
// process: submit with an ephemeral key, two approvals whose Ed25519-signed
// version-2 texts are verified as the phone API does, signing with the
// gateway key through a CA that answers at once, the certificate fetched.
// Beside it, in the same run, the raw cost of its parts: the signatures alone
// (two Verify calls and one SignPayload per road) and the state store's calls
// of one road without the engine. On the memory store and, when
// KOVRIN_TEST_REDIS names a server, on Redis (bench/orchestrator-bench.sh
// puts redis-benchmark's figures beside it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapter/state/state_store.h"
#include "base/strings.h"
#include "core/sig/sig.h"
#include "crypto/digest.h"
#include "crypto/fingerprint.h"
#include "crypto/keys.h"
#include "freeze/freeze.h"
#include "gatewaykey/gatewaykey.h"
#include "port/payload_signer.h"
#include "orchestrator/orchestrator.h"
#include "port/ca_signer.h"
#include "port/notifier.h"
#include "redis/client.h"

namespace kovrin {
namespace {

using core::access::ApprovalSignature;

constexpr int kIDs = 512;  // request ids used in turn; a submit replaces the request of the round before
constexpr int64_t kCertTTL = 300;
const std::string kHost = "db1.prod.example.internal";
const std::string kPrincipal = "deploy";

// Answers every signing at once with the same certificate.
class InstantCA final : public port::CASigner {
 public:
  Status Close() override { return Ok(); }
  bool IsConnected() const override { return true; }
  port::SignCertResult SignCert(const protocol::CASignRequest& r) override {
    port::SignCertResult out;
    out.answer = protocol::CASignResponse{.Type = "ca_sign_response", .RequestID = r.RequestID, .Certificate = cert_};
    return out;
  }
  Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(protocol::IdentityCertValidateRequest&) override {
    return port::ErrNoCertCapableCA();
  }

 private:
  const Bytes cert_ = Bytes(900, 0x63);
};

// Counts the resolutions of each request, so that a road can wait for its
// own signing task.
class Resolutions final : public port::Notifier {
 public:
  void Notify(core::notify::Event event) override {
    if (event.Kind != core::notify::kApprovalResolved) return;
    {
      std::lock_guard lock(mu_);
      ++count_[event.ID];
    }
    cv_.notify_all();
  }
  int64_t Count(const std::string& id) {
    std::lock_guard lock(mu_);
    return count_[id];
  }
  // Until the request has more resolutions than `seen`.
  void WaitFor(const std::string& id, int64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_[id] > seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, int64_t> count_;  // guarded by mu_
};

class DiscardSink final : public logging::Sink {
 public:
  void Write(std::string_view) override {}
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovrin-engine-bench-XXXXXX").string();
    KOVRIN_CHECK(mkdtemp(tmpl.data()) != nullptr);
    dir_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string Path(std::string_view name) const { return StrCat(dir_, "/", name); }

 private:
  std::string dir_;
};

// The phones, the gateway key and the signed approval texts of every id,
// made once.
struct Fixture {
  Fixture() {
    for (int i = 0; i < 2; ++i) {
      const Bytes seed(32, static_cast<uint8_t>(i + 1));
      auto key = crypto::Ed25519PrivateKeyFromSeed(seed);
      KOVRIN_CHECK(key.ok());
      phone_keys.push_back(*key);
      phone_public.push_back(*crypto::Ed25519PublicBytes(*key));
      signer_ids.push_back(crypto::Fingerprint(phone_public.back()));
    }
    auto key = gatewaykey::LoadOrCreateFileKey(dir.Path("gateway_key.pem"));
    KOVRIN_CHECK(key.ok());
    gateway_key = std::move(*key);
    fingerprint = crypto::Fingerprint(ephemeral);
    for (int i = 0; i < kIDs; ++i) {
      ids.push_back(StrCat("5f0c2c1e-8a44-4a4e-9a51-", 100000000000 + i));
      std::vector<Bytes> sigs;
      for (int step = 1; step <= 2; ++step) {
        sigs.push_back(*crypto::Ed25519Sign(phone_keys[step - 1], Text(ids.back(), step, fingerprint)));
      }
      signatures.push_back(std::move(sigs));
    }
    rule = std::make_shared<const core::access::ConditionAccessRule>([&] {
      core::access::ConditionAccessRule r;
      r.ID = "rule-1";
      r.DeviceIDs = {"*"};
      r.ServerID = "srv-1";
      r.Principal = kPrincipal;
      r.ApprovalChain = {{1, signer_ids[0], "Alice"}, {2, signer_ids[1], "Bob"}};
      return r;
    }());
  }

  Bytes Text(const std::string& id, int step, const std::string& key_fp) const {
    return core::sig::ApprovalV2(id, "approve", timestamp, kPrincipal, kHost, signer_ids[step - 1], step, key_fp,
                                 kCertTTL);
  }

  TempDir dir;
  std::vector<crypto::Key> phone_keys;
  std::vector<Bytes> phone_public;
  std::vector<std::string> signer_ids;
  std::unique_ptr<port::PayloadSigner> gateway_key;
  const Bytes ephemeral = Bytes(32, 0x5a);
  std::string fingerprint;
  const Time timestamp = Time::FromUnix(1765800000);
  std::vector<std::string> ids;
  std::vector<std::vector<Bytes>> signatures;  // per id, per step
  core::access::RulePtr rule;
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::shared_ptr<redis::Client> RedisClient() {
  static std::shared_ptr<redis::Client> client = []() -> std::shared_ptr<redis::Client> {
    const char* addr = std::getenv("KOVRIN_TEST_REDIS");
    if (addr == nullptr || *addr == '\0') return nullptr;
    redis::Options o;
    o.Addr = addr;
    return std::make_shared<redis::Client>(o);
  }();
  return client;
}

// A fresh store of the kind asked for; nullptr when Redis is not configured.
std::unique_ptr<port::StateStore> NewStore(bool redis_backed) {
  if (!redis_backed) return adapter::state::NewMemStore();
  auto client = RedisClient();
  if (!client) return nullptr;
  return adapter::state::NewRedisStore(client, StrCat("kovrin:bench:", *crypto::NewUUID()));
}

// What the phone API does with one approval message: read the key binding,
// build the signed text, verify it, then hand the decision to the engine.
void Approve(orchestrator::Orchestrator& engine, int i, int step) {
  const Fixture& f = F();
  const std::string& id = f.ids[static_cast<size_t>(i)];
  auto binding = engine.ApprovalBinding(id);
  KOVRIN_CHECK(binding.ok() && binding->has_value());
  const Bytes& sig = f.signatures[static_cast<size_t>(i)][static_cast<size_t>(step - 1)];
  auto ok = core::sig::Verify("ed25519", f.phone_public[static_cast<size_t>(step - 1)],
                              f.Text(id, step, (*binding)->Fingerprint), sig);
  KOVRIN_CHECK(ok.ok() && *ok);
  ApprovalSignature s{.ApproverKeyID = f.signer_ids[static_cast<size_t>(step - 1)],
                      .Signature = sig,
                      .Tier = step,
                      .Decision = "approve",
                      .Timestamp = f.timestamp,
                      .SigVersion = "2"};
  auto st = engine.ProcessApproval(id, s);
  KOVRIN_CHECK(st.ok());
}

// One engine per store kind for the whole run, shared by the threads of a
// benchmark; nullptr without Redis. Never destroyed: the process ends first.
struct Engine {
  std::unique_ptr<port::StateStore> store;
  InstantCA ca;
  Resolutions resolutions;
  freeze::Manager freeze;
  orchestrator::LocalLeader leader;
  std::unique_ptr<orchestrator::Orchestrator> engine;
};

Engine* EngineFor(bool redis_backed) {
  static std::mutex mu;
  static Engine* engines[2] = {nullptr, nullptr};
  std::lock_guard lock(mu);
  Engine*& e = engines[redis_backed ? 1 : 0];
  if (e != nullptr) return e;
  auto store = NewStore(redis_backed);
  if (!store) return nullptr;
  e = new Engine();
  e->store = std::move(store);
  orchestrator::Options opts;
  opts.logger = logging::Logger(logging::Level::kError, logging::Format::kJSON, std::make_shared<DiscardSink>());
  e->engine = std::make_unique<orchestrator::Orchestrator>(orchestrator::Deps{.ca = e->ca,
                                                                             .freeze = e->freeze,
                                                                             .store = *e->store,
                                                                             .leader = e->leader,
                                                                             .notifier = &e->resolutions,
                                                                             .gateway_key = F().gateway_key.get()},
                                                           kCertTTL, opts);
  e->engine->AddRule(F().rule);
  return e;
}

// Each thread takes its own ids: thread t of n the ids t, t + n, ...
void Road(benchmark::State& state, bool redis_backed) {
  Fixture& f = F();
  Engine* e = EngineFor(redis_backed);
  if (e == nullptr) {
    state.SkipWithError("KOVRIN_TEST_REDIS is not set");
    return;
  }
  orchestrator::Orchestrator& engine = *e->engine;
  const int step = state.threads();
  int i = state.thread_index();
  for (auto _ : state) {
    const std::string& id = f.ids[static_cast<size_t>(i)];
    auto req = engine.SubmitRequest({.RequestID = id,
                                     .DeviceID = "device-1",
                                     .ServerID = "srv-1",
                                     .TargetHost = kHost,
                                     .Principal = kPrincipal,
                                     .SourceIP = "10.1.2.3"});
    KOVRIN_CHECK(req.ok());
    KOVRIN_CHECK(engine.StoreEphemeralKey(id, f.ephemeral).ok());
    const int64_t seen = e->resolutions.Count(id);
    Approve(engine, i, 1);
    Approve(engine, i, 2);
    e->resolutions.WaitFor(id, seen);
    auto cert = engine.GetSignedCert(id);
    KOVRIN_CHECK(cert.ok() && cert->has_value());
    i = (i + step) % kIDs;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RoadMemory(benchmark::State& state) { Road(state, false); }
void BM_RoadRedis(benchmark::State& state) { Road(state, true); }

// The signatures of one road alone: two approval verifications and the
// gateway's signature over the CA request.
void BM_SignaturesOfOneRoad(benchmark::State& state) {
  Fixture& f = F();
  protocol::CASignRequest m;
  m.RequestID = f.ids[0];
  m.PublicKey = f.ephemeral;
  m.Principal = kPrincipal;
  m.ValidSeconds = kCertTTL;
  m.TargetHost = kHost;
  for (int step = 1; step <= 2; ++step) {
    m.ApprovalChain.push_back(protocol::ApprovalProof{.ApproverKeyID = f.signer_ids[static_cast<size_t>(step - 1)],
                                                      .Signature = f.signatures[0][static_cast<size_t>(step - 1)],
                                                      .Tier = step,
                                                      .Timestamp = f.timestamp,
                                                      .SigVersion = "2"});
  }
  const int next = state.threads();
  int i = state.thread_index();
  for (auto _ : state) {
    const std::string& id = f.ids[static_cast<size_t>(i)];
    for (int step = 1; step <= 2; ++step) {
      auto ok = core::sig::Verify("ed25519", f.phone_public[static_cast<size_t>(step - 1)],
                                  f.Text(id, step, f.fingerprint),
                                  f.signatures[static_cast<size_t>(i)][static_cast<size_t>(step - 1)]);
      KOVRIN_CHECK(ok.ok() && *ok);
    }
    m.RequestID = id;
    KOVRIN_CHECK(port::SignPayload(f.gateway_key.get(), m).ok());
    benchmark::DoNotOptimize(m.GatewaySig);
    i = (i + next) % kIDs;
  }
  state.SetItemsProcessed(state.iterations());
}

// The store calls of one road without the engine: put the request and the
// key, two bindings read, two updates, the key read by the signing, the
// certificate put and fetched.
void StoreCalls(benchmark::State& state, bool redis_backed) {
  Fixture& f = F();
  auto store = NewStore(redis_backed);
  if (!store) {
    state.SkipWithError("KOVRIN_TEST_REDIS is not set");
    return;
  }
  const Bytes cert(900, 0x63);
  int i = 0;
  for (auto _ : state) {
    const std::string& id = f.ids[static_cast<size_t>(i)];
    KOVRIN_CHECK(store->PutRequest(id, core::access::NewApprovalRequest(id, "device-1", kHost, kPrincipal, f.rule)).ok());
    KOVRIN_CHECK(store->PutEphemeralKey(id, f.ephemeral).ok());
    for (int step = 1; step <= 2; ++step) {
      KOVRIN_CHECK(store->GetEphemeralKey(id).ok());
      KOVRIN_CHECK(store->UpdateRequest(id, [](core::access::ApprovalRequest&) { return Ok(); }).ok());
    }
    KOVRIN_CHECK(store->GetEphemeralKey(id).ok());
    KOVRIN_CHECK(store->PutCert(id, cert).ok());
    KOVRIN_CHECK(store->GetCert(id).ok());
    i = (i + 1) % kIDs;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreCallsOfOneRoadMemory(benchmark::State& state) { StoreCalls(state, false); }
void BM_StoreCallsOfOneRoadRedis(benchmark::State& state) { StoreCalls(state, true); }

// items_per_second is roads per second. One thread shows a road's latency
// (two hand-offs to and from the signing task included); four show the
// throughput when roads overlap, against the signatures on four threads.
BENCHMARK(BM_SignaturesOfOneRoad)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RoadMemory)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StoreCallsOfOneRoadMemory)->UseRealTime();
BENCHMARK(BM_RoadRedis)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StoreCallsOfOneRoadRedis)->UseRealTime();

}  // namespace
}  // namespace kovrin
