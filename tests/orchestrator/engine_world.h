// The approval engine with every collaborator in memory: fakes for the CA,
// the push route, the notifier and the ledger, real registries, a clock moved
// by hand. Shared by the engine's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/state/state_store.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "freeze/freeze.h"
#include "orchestrator/orchestrator.h"
#include "support/fake_audit_log.h"
#include "support/fake_ca_signer.h"
#include "support/fake_notifier.h"
#include "support/fake_push_sender.h"
#include "support/test_env.h"
#include "support/test_signer.h"

namespace kovrin::orchestrator::testworld {

using core::access::ApprovalRequest;
using core::access::ApprovalSignature;
using core::access::ApprovalStep;
using core::access::ConditionAccessRule;
using core::access::RulePtr;

inline constexpr int64_t kCertTTL = 300;

// A rule for server "srv-1", principal "root", any device and source, with
// one step per signer id.
inline ConditionAccessRule MakeRule(std::string id, std::vector<std::string> signers) {
  ConditionAccessRule r;
  r.ID = std::move(id);
  r.Name = "rule " + r.ID;
  r.DeviceIDs = {"*"};
  r.ServerID = "srv-1";
  r.Principal = "root";
  r.TTLSeconds = 3600;
  int step = 1;
  for (auto& s : signers) r.ApprovalChain.push_back(ApprovalStep{step++, std::move(s), ""});
  return r;
}

inline RulePtr Share(ConditionAccessRule r) { return std::make_shared<const ConditionAccessRule>(std::move(r)); }

// An approver with a push token, registered `order` seconds after the clock's
// start.
inline core::signer::SignerRecord MakeSigner(std::string id, std::string name, const Clock& clock, int order = 0) {
  core::signer::SignerRecord s;
  s.SignerID = std::move(id);
  s.Name = std::move(name);
  s.KeyType = "ed25519";
  s.Role = "admin";
  s.Approved = true;
  s.RegisteredAt = clock.Now().Add(Duration::Seconds(order));
  s.PushToken = "token-" + s.SignerID;
  return s;
}

struct EngineWorld {
  // Without a store, a new in-memory one; without a leader elector, a
  // LocalLeader.
  explicit EngineWorld(Options options = {}, std::unique_ptr<port::StateStore> state = nullptr,
                       port::LeaderElector* leader_elector = nullptr)
      : store(state ? std::move(state) : adapter::state::NewMemStore()),
        elector(leader_elector ? leader_elector : &leader) {
    options.clock = &clock;
    engine_options = std::move(options);
    Rebuild([](Deps&) {});
    servers.AddGroup(
        core::server::ServerGroup{.ID = "grp-1", .Name = "prod", .CreatedAt = clock.Now(), .CreatedBy = "t"});
    (void)servers.AddServer(core::server::Server{.ID = "srv-1",
                                                 .Name = "Primary database",
                                                 .Hostname = "db.example.com",
                                                 .GroupID = "grp-1",
                                                 .CreatedAt = clock.Now()});
    signers.Replace(MakeSigner("signer-a", "Alice", clock, 1));
    signers.Replace(MakeSigner("signer-b", "Bob", clock, 2));
  }
  ~EngineWorld() { engine.reset(); }

  // Submits a request for "root" on db.example.com from "device-1" and
  // stores a 32-byte ephemeral key for it.
  port::RequestPtr Submit(const std::string& id, bool with_key = true) {
    auto r = engine->SubmitRequest({.RequestID = id,
                                    .DeviceID = "device-1",
                                    .ServerID = "srv-1",
                                    .TargetHost = "db.example.com",
                                    .Principal = "root",
                                    .SourceIP = "10.0.0.7"});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return nullptr;
    if (with_key) {
      EXPECT_TRUE(engine->StoreEphemeralKey(id, EphemeralKey()));
    }
    return *r;
  }

  static Bytes EphemeralKey() { return Bytes(32, 0x42); }

  ApprovalSignature Decision(std::string signer, int step, std::string decision = "approve") const {
    ApprovalSignature s;
    s.ApproverKeyID = std::move(signer);
    s.Signature = base::ToBytes(StrCat("sig-", s.ApproverKeyID, "-", step));
    s.Tier = step;
    s.Decision = std::move(decision);
    s.Timestamp = clock.Now().In(7200).Truncate(Duration::Seconds(1));
    s.SigVersion = "2";
    return s;
  }

  port::RequestPtr Stored(const std::string& id) {
    auto r = store->GetRequest(id);
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }

  std::vector<core::notify::Event> EventsOf(std::string_view kind) const {
    std::vector<core::notify::Event> out;
    for (auto& e : notifier.Events()) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }

  // Every collaborator of the world, as the engine is built with them.
  Deps AllDeps() {
    return Deps{.ca = ca,
                .freeze = freeze,
                .store = *store,
                .leader = *elector,
                .ledger = &ledger,
                .signers = &signers,
                .devices = &devices,
                .servers = &servers,
                .push = &push,
                .notifier = &notifier,
                .gateway_key = gateway_key.get()};
  }
  // Builds the engine again with the collaborators `change` leaves; the rules
  // are carried over, requests live in the store.
  void Rebuild(const std::function<void(Deps&)>& change) {
    core::access::RuleList rules;
    if (engine) rules = engine->Rules();
    engine.reset();
    Deps d = AllDeps();
    change(d);
    engine = std::make_unique<Orchestrator>(d, kCertTTL, engine_options);
    for (const auto& r : rules) engine->AddRule(r);
  }

  // Waits for the signing and push tasks; fails the test when they do not
  // end within 10 s.
  void Settle() { ASSERT_TRUE(engine->WaitIdle(Duration::Seconds(10))); }

  testing::FakeClock clock;
  std::unique_ptr<port::StateStore> store;
  testing::FakeAuditLog ledger{clock};
  testing::FakeCASigner ca;
  testing::FakePushSender push;
  testing::FakeNotifier notifier;
  freeze::Manager freeze{clock};
  LocalLeader leader;
  adapter::repo::SignerRegistry signers{clock};
  adapter::repo::EnrolledDeviceRegistry devices{clock};
  adapter::repo::ServerRegistry servers;
  std::unique_ptr<testing::TestSigner> gateway_key = testing::TestSigner::Generate();
  port::LeaderElector* elector;
  Options engine_options;
  std::unique_ptr<Orchestrator> engine;
};

}  // namespace kovrin::orchestrator::testworld
