// The API fixture with the real approval engine behind it: an in-memory state
// store, an in-memory ledger, a fake CA that signs at once, and a gateway key.
// Helpers make groups, servers and rules directly in the registries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/state/state_store.h"
#include "core/access/rule.h"
#include "core/server/server.h"
#include "orchestrator/orchestrator.h"
#include "protocol/canonical.h"
#include "support/fake_audit_log.h"
#include "support/fake_ca_signer.h"
#include "support/test_signer.h"
#include "api/common/family_fixture.h"

namespace kovrin::api::testing_families {

class EngineAPITest : public FamiliesTest {
 protected:
  EngineAPITest() : audit_(clock_), store_(adapter::state::NewMemStore()), key_(kovrin::testing::TestSigner::Generate()) {}

  void SetUp() override {
    orchestrator::Options o;
    o.clock = &clock_;
    o.logger = logging::New("debug", "json", sink_);
    engine_ = std::make_unique<orchestrator::Orchestrator>(
        orchestrator::Deps{.ca = ca_,
                           .freeze = freeze_,
                           .store = *store_,
                           .leader = leader_,
                           .ledger = &audit_,
                           .signers = &signers_,
                           .devices = &devices_,
                           .servers = &servers_,
                           .gateway_key = key_.get()},
        300, o);
    FamiliesTest::SetUp();
  }
  void TearDown() override { engine_->Stop(); }

  void extra_deps(Deps& d) override {
    d.approvals = engine_.get();
    d.rules = engine_.get();
    d.audit = &audit_;
    d.identity = identity_ != nullptr ? identity_ : key_.get();
  }

  void AddGroup(const std::string& id) {
    core::server::ServerGroup g;
    g.ID = id;
    g.Name = "group " + id;
    g.CreatedAt = clock_.Now();
    servers_.AddGroup(g);
  }
  void AddServer(const std::string& id, const std::string& hostname, const std::string& group) {
    core::server::Server s;
    s.ID = id;
    s.Hostname = hostname;
    s.GroupID = group;
    s.CreatedAt = clock_.Now();
    ASSERT_TRUE(servers_.AddServer(s).ok());
  }
  // A rule for `device` (or "*") on the server, approved by `approvers` in turn.
  void AddRule(const std::string& id, const std::string& server, const std::string& device,
               const std::vector<std::string>& approvers, const std::string& network = "",
               const std::string& principal = "deploy") {
    core::access::ConditionAccessRule r;
    r.ID = id;
    r.Name = "rule " + id;
    r.DeviceIDs = {device};
    r.SourceNetwork = network;
    r.ServerID = server;
    r.Principal = principal;
    int step = 0;
    for (const auto& a : approvers) r.ApprovalChain.push_back({++step, a, a});
    ASSERT_TRUE(r.Validate().ok());
    engine_->AddRule(std::make_shared<const core::access::ConditionAccessRule>(r));
  }

  // Whether the message's "gateway_sig" is the gateway key's signature over
  // its canonical JSON.
  bool GatewaySigned(const std::string& body) {
    auto msg = json::Decode<protocol::CertPollResponse>(body);
    if (!msg.ok()) return false;
    if (msg->GatewaySig.SignerID != key_->KeyID()) return false;
    const auto digest = protocol::CanonicalHash(*msg);
    auto ok = core::sig::Verify("ed25519", key_->PublicKey(), digest, msg->GatewaySig.Signature);
    return ok.ok() && *ok;
  }

  kovrin::testing::FakeCASigner ca_;
  kovrin::testing::FakeAuditLog audit_;
  std::unique_ptr<port::StateStore> store_;
  orchestrator::LocalLeader leader_;
  std::unique_ptr<kovrin::testing::TestSigner> key_;
  const port::PayloadSigner* identity_ = nullptr;  // none: key_
  std::unique_ptr<orchestrator::Orchestrator> engine_;
};

}  // namespace kovrin::api::testing_families
