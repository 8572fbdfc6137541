// The engine's second half with fakes: the outcomes of signing with their
// ledger entries, the CA request, the time-out and clean-up sweeps.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "port/payload_signer.h"
#include "json/reader.h"
#include "json/writer.h"
#include "orchestrator/engine_world.h"
#include "protocol/canonical.h"

namespace kovrin::orchestrator {
namespace {

using namespace testworld;  // NOLINT
using core::notify::Event;

// Builds the expected event for comparison with what EventsOf returns. The resolution tells the
// outcomes apart: "approved" for a stored certificate, "failed" when signing yields none,
// "expired" for a step time-out.
Event Resolved(std::string id, std::string resolution) {
  return Event{.Kind = "approval_resolved", .ID = std::move(id), .Resolution = std::move(resolution)};
}

// One-step request "req-1", approved by signer-a.
void ApproveOneStep(EngineWorld& w, bool with_key = true) {
  // The rule has one step, so a single decision is the final approval and sets off signing. An
  // ASSERT in this helper leaves the helper and not the calling test, so after a failure here the
  // caller still runs its own checks.
  w.engine->AddRule(Share(MakeRule("one", {"signer-a"})));
  w.Submit("req-1", with_key);
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
  // Callers read the CA's requests, the ledger and the events right after this helper returns, so
  // the work started by the approval has to be finished first.
  w.Settle();
}

// ---- signing outcomes

TEST(OrchestratorSigning, OutcomeTable) {
  // One row is one way signing can end. An unset cert means that GetSignedCert succeeds but holds
  // nothing, and an unset entry means that the decision's entry stays the only one in the ledger.
  struct Case {
    std::string name;
    bool with_key = true;
    std::function<port::SignCertResult(const protocol::CASignRequest&)> answer;
    size_t ca_calls = 1;
    std::string status;
    std::string denied_reason;
    std::optional<std::string> cert;
    std::string resolution;
    // The entry after the decision's, if any.
    std::optional<core::ledger::LedgerEntry> entry;
  };
  // Expected ledger entry for a signing that failed. The actor tells who caused it: "ca" for an
  // error the CA returned, "system" when the engine gave up before asking the CA.
  auto session = [](std::string actor, std::string payload) {
    core::ledger::LedgerEntry e;
    e.Action = "UPDATE";
    e.ResourceType = "session";
    e.ResourceID = "req-1";
    e.ActorKeyID = std::move(actor);
    e.ActorRole = "system";
    e.Payload = std::move(payload);
    return e;
  };
  // Only the CA errors turn the request to "denied". An empty certificate and a missing ephemeral
  // key leave it "approved" although the event says "failed"; DenyUnsigned is what later denies an
  // approved request without a certificate. The empty certificate also adds no ledger entry, while
  // the missing key does.
  const std::vector<Case> cases = {
      {.name = "a certificate",
       .answer = [](const auto& r) { return testing::FakeCASigner::Certificate(r, base::ToBytes("ssh-cert-bytes")); },
       .status = "approved",
       .cert = "ssh-cert-bytes",
       .resolution = "approved"},
      {.name = "a CA error holding a quote",
       .answer = [](const auto&) { return testing::FakeCASigner::Failure(Error("CA error: bad \"principal\" root")); },
       .status = "denied",
       .denied_reason = "CA sign failed: CA error: bad \"principal\" root",
       .resolution = "failed",
       .entry = session("ca", R"({"error":"CA error: bad \"principal\" root","target_host":"db.example.com",)"
                              R"("principal":"root","device_key":"device-1"})")},
      {.name = "a CA error with a control character is still a JSON payload",
       .answer = [](const auto&) { return testing::FakeCASigner::Failure(Error("CA error: \a\x7f")); },
       .status = "denied",
       .denied_reason = "CA sign failed: CA error: \a\x7f",
       .resolution = "failed",
       .entry = session("ca",
                        "{\"error\":\"CA error: \\u0007\x7f\",\"target_host\":\"db.example.com\","
                        "\"principal\":\"root\",\"device_key\":\"device-1\"}")},
      {.name = "an empty certificate",
       .answer = [](const auto& r) { return testing::FakeCASigner::Certificate(r, {}); },
       .status = "approved",
       .resolution = "failed"},
      {.name = "no ephemeral key",
       .with_key = false,
       .ca_calls = 0,
       .status = "approved",
       .resolution = "failed",
       .entry = session("system", R"({"status":"failed","reason":"missing ephemeral pubkey"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    // The row without a key sets no answer, and an empty std::function tests false, so the fake CA
    // keeps its default there. That row expects zero CA calls.
    if (c.answer) w.ca.SetAnswer(c.answer);
    ApproveOneStep(w, c.with_key);
    EXPECT_EQ(w.ca.Requests().size(), c.ca_calls);
    auto req = w.Stored("req-1");
    EXPECT_EQ(req->Status, c.status);
    EXPECT_EQ(req->DeniedReason, c.denied_reason);
    auto cert = w.engine->GetSignedCert("req-1");
    // Two layers: the result says whether the lookup worked, the optional inside says whether
    // there is a certificate. A request without one is a successful lookup of nothing, hence the
    // double dereference below.
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->has_value(), c.cert.has_value());
    if (c.cert) {
      EXPECT_EQ(base::AsText(**cert), *c.cert);
    }
    // Comparing the whole vector also proves that the request was resolved once, not once by the
    // approval and again by the signing.
    EXPECT_EQ(w.EventsOf("approval_resolved"), (std::vector<Event>{Resolved("req-1", c.resolution)}));

    auto entries = w.ledger.Entries();
    // Entry 0 is the approver's decision and entry 1 the signing failure. This has to be an ASSERT
    // because entries[1] is read below.
    ASSERT_EQ(entries.size(), c.entry ? 2u : 1u);
    EXPECT_EQ(entries[0].ResourceType, "approval");
    if (c.entry) {
      const core::ledger::LedgerEntry& e = entries[1];
      EXPECT_EQ(e.Action, c.entry->Action);
      EXPECT_EQ(e.ResourceType, c.entry->ResourceType);
      EXPECT_EQ(e.ResourceID, c.entry->ResourceID);
      EXPECT_EQ(e.ActorKeyID, c.entry->ActorKeyID);
      EXPECT_EQ(e.ActorRole, c.entry->ActorRole);
      EXPECT_EQ(e.Payload, c.entry->Payload);
      EXPECT_TRUE(e.Signatures.empty());
      EXPECT_TRUE(json::Parse(e.Payload)) << "the ledger takes only JSON payloads";
    }
  }
}

// Pins the compact form of the payload. The status member takes 17 bytes, the reason member 35,
// and the two braces and the comma 3, which makes 55; a space after each colon and comma would
// give 58.
TEST(OrchestratorSigning, MissingKeyPayloadIs55Bytes) {
  EngineWorld w;
  ApproveOneStep(w, false);
  ASSERT_EQ(w.ledger.Entries().size(), 2u);
  EXPECT_EQ(w.ledger.Entries()[1].Payload.size(), 55u);
}

TEST(OrchestratorSigning, GatewaySignatureCoversTheRequest) {
  EngineWorld w;
  ApproveOneStep(w);
  ASSERT_EQ(w.ca.Requests().size(), 1u);
  protocol::CASignRequest sent = w.ca.Requests()[0];
  EXPECT_EQ(sent.Type, "") << "the CA link writes the type";
  EXPECT_EQ(sent.GatewaySig.SignerID, w.gateway_key->KeyID());
  // The clock is not advanced in this test, so the time computed here equals the one taken while
  // signing.
  EXPECT_EQ(sent.GatewaySig.SignedAt, port::SignedAt(w.clock));
  // The hash is taken over the request with its signature already filled in. It can match what was
  // signed only because the canonical form does not depend on the signature bytes.
  const auto digest = protocol::CanonicalHash(sent);
  EXPECT_TRUE(testing::VerifyEd25519(w.gateway_key->PublicKey(), digest, sent.GatewaySig.Signature));

  // Without a gateway key the request goes unsigned.
  EngineWorld bare;
  // The key is taken away before ApproveOneStep adds the rule and submits, so the whole request
  // runs through the engine without a key. It still reaches the CA, with a zero gateway signature.
  bare.Rebuild([](Deps& d) { d.gateway_key = nullptr; });
  ApproveOneStep(bare);
  ASSERT_EQ(bare.ca.Requests().size(), 1u);
  EXPECT_TRUE(bare.ca.Requests()[0].GatewaySig.IsZero());
}

// ---- the CA request

TEST(OrchestratorSigning, BuildSignRequestTable) {
  // setup may change the rule and fill the registries, and runs before the request is built from
  // that rule; check then looks at what BuildSignRequest returned. No CA takes part here.
  struct Case {
    std::string name;
    std::function<void(EngineWorld&, ConditionAccessRule&)> setup;
    std::function<void(const protocol::CASignRequest&)> check;
  };
  const std::vector<Case> cases = {
      {"plain fields; the gateway lifetime whatever the rule's",
       [](EngineWorld&, ConditionAccessRule& r) { r.TTLSeconds = 7200; },
       [](const protocol::CASignRequest& m) {
         EXPECT_EQ(m.RequestID, "req-1");
         EXPECT_EQ(m.PublicKey, EngineWorld::EphemeralKey());
         EXPECT_EQ(m.Principal, "root");
         EXPECT_EQ(m.TargetHost, "db.example.com");
         EXPECT_EQ(m.ValidSeconds, 300);
         EXPECT_TRUE(m.DeviceSignature.empty());
         // BuildSignRequest leaves the gateway signature empty even though the world has a gateway
         // key. The signature is added later, once the fields it covers are complete.
         EXPECT_TRUE(m.GatewaySig.IsZero());
       }},
      {"cert pool: signers in registration order, then devices",
       [](EngineWorld& w, ConditionAccessRule&) {
         // Registration offsets 5, 1 and 3 put the signers in the order b, c, a, which differs
         // from the order of their IDs and of the Replace calls. A sort by either of those would
         // fail the check.
         auto a = MakeSigner("signer-a", "Alice", w.clock, 5);
         a.IdentityCert = base::ToBytes("cert-a");
         auto b = MakeSigner("signer-b", "Bob", w.clock, 1);
         b.IdentityCert = base::ToBytes("cert-b");
         w.signers.Replace(a);
         w.signers.Replace(b);
         // Falls between the other two by registration but has no identity certificate, so it must
         // drop out of the pool and not leave an empty element.
         w.signers.Replace(MakeSigner("signer-c", "no cert", w.clock, 3));
         core::device::EnrolledDevice d1, d2;
         d1.DeviceID = "device-1";
         d1.IdentityCert = base::ToBytes("cert-d1");
         // device-1 is enrolled nine seconds after device-2, so the devices too must come out
         // against the order of their IDs.
         d1.EnrolledAt = w.clock.Now().Add(Duration::Seconds(9));
         d2.DeviceID = "device-2";
         d2.IdentityCert = base::ToBytes("cert-d2");
         d2.EnrolledAt = w.clock.Now();
         w.devices.Replace(d1);
         w.devices.Replace(d2);
       },
       [](const protocol::CASignRequest& m) {
         EXPECT_EQ(m.CertPool, (std::vector<Bytes>{base::ToBytes("cert-b"), base::ToBytes("cert-a"),
                                                   base::ToBytes("cert-d2"), base::ToBytes("cert-d1")}));
         // The requesting device's certificate is sent twice, once in the pool and once in its own
         // field.
         EXPECT_EQ(m.DeviceCert, base::ToBytes("cert-d1"));
       }},
      {"rule with issuer certificate and signature travels whole",
       [](EngineWorld&, ConditionAccessRule& r) {
         r.IssuerCert = base::ToBytes("issuer");
         r.IssuerSignature = base::ToBytes("issuer-sig");
       },
       [](const protocol::CASignRequest& m) {
         EXPECT_EQ(m.RuleCert, base::ToBytes("issuer"));
         EXPECT_EQ(m.RuleSignature, base::ToBytes("issuer-sig"));
         ASSERT_FALSE(m.RuleBytes.empty());
         // The first 16 characters are the opening brace, "rule_id", the colon and "one", so this
         // also fixes rule_id as the first member of the serialized rule.
         EXPECT_EQ(base::AsText(m.RuleBytes).substr(0, 16), R"({"rule_id":"one")");
       }},
      {"certificate without signature: no rule fields",
       [](EngineWorld&, ConditionAccessRule& r) { r.IssuerCert = base::ToBytes("issuer"); },
       [](const protocol::CASignRequest& m) {
         // The three rule fields go together: with the issuer's signature absent, even the
         // certificate that the rule does have is left out.
         EXPECT_TRUE(m.RuleCert.empty());
         EXPECT_TRUE(m.RuleBytes.empty());
         EXPECT_TRUE(m.RuleSignature.empty());
       }},
      {"one proof per signature; approver certificate from the registry, no role",
       [](EngineWorld& w, ConditionAccessRule&) {
         auto a = MakeSigner("signer-a", "Alice", w.clock);
         a.IdentityCert = base::ToBytes("cert-a");
         w.signers.Replace(a);
       },
       [](const protocol::CASignRequest& m) {
         ASSERT_EQ(m.ApprovalChain.size(), 2u);
         EXPECT_EQ(m.ApprovalChain[0].ApproverKeyID, "signer-a");
         // The decision itself is not given this certificate; it is looked up in the signer
         // registry by the approver's key ID.
         EXPECT_EQ(m.ApprovalChain[0].ApproverCert, base::ToBytes("cert-a"));
         EXPECT_EQ(m.ApprovalChain[0].Signature, base::ToBytes("sig-signer-a-1"));
         EXPECT_EQ(m.ApprovalChain[0].Tier, 1);
         EXPECT_EQ(m.ApprovalChain[0].SigVersion, "2");
         EXPECT_EQ(m.ApprovalChain[0].Role, "");
         EXPECT_EQ(m.ApprovalChain[1].ApproverKeyID, "signer-gone");
         // An approver the registry does not know keeps a place in the chain, with an empty
         // certificate, so the number of proofs still equals the number of signatures.
         EXPECT_TRUE(m.ApprovalChain[1].ApproverCert.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    auto rule = MakeRule("one", {"signer-a", "signer-gone"});
    c.setup(w, rule);
    ApprovalRequest r =
        core::access::NewApprovalRequest("req-1", "device-1", "db.example.com", "root", Share(rule), w.clock);
    // The signatures are set directly and not through ProcessApproval, which lets the chain hold
    // an approver who is in no registry.
    r.Signatures = {w.Decision("signer-a", 1), w.Decision("signer-gone", 2)};
    c.check(w.engine->BuildSignRequest(r, EngineWorld::EphemeralKey()));
  }

  // Without lookups the pool is empty.
  EngineWorld w;
  // Both lookups are optional dependencies. With null pointers BuildCertPool has to return an
  // empty pool and not dereference them.
  w.Rebuild([](Deps& d) {
    d.signers = nullptr;
    d.devices = nullptr;
  });
  EXPECT_TRUE(w.engine->BuildCertPool().empty());
}

// ---- the step time-out

TEST(OrchestratorTimeout, DeniesAtTheBoundaryOfTheCurrentStep) {
  // Step 1 is approved 29 minutes after creation, so step 2 runs from minute 29 to minute 59. The
  // sweep judges by the time passed to it, so the test varies that argument and leaves the clock
  // at the approval.
  EngineWorld w;
  w.engine->AddRule(Share(MakeRule("two", {"signer-a", "signer-b"})));
  const Time created = w.clock.Now();
  w.Submit("req-1");
  w.clock.Advance(Duration::Minutes(29));
  ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
  w.Settle();
  // Taken after Settle, so the pushes for step 2 are already counted and any later increase would
  // come from the time-out.
  const size_t pushes = w.push.Pushes().size();

  // 30 minutes after creation step 2 has only just begun.
  w.engine->DenyTimedOut(created.Add(Duration::Minutes(30)).Add(Duration::Nanoseconds(1)));
  // At this moment step 2 is one minute old. A sweep that measured from the creation of the
  // request would deny it here.
  EXPECT_EQ(w.Stored("req-1")->Status, "pending");
  // 30 minutes after the approval, exactly, is still in time.
  const Time step2 = w.clock.Now();
  w.engine->DenyTimedOut(step2.Add(Duration::Minutes(30)));
  // The limit is exclusive: exactly 30 minutes is still pending, one nanosecond more is denied.
  EXPECT_EQ(w.Stored("req-1")->Status, "pending");
  EXPECT_EQ(w.ledger.Entries().size(), 1u);

  w.engine->DenyTimedOut(step2.Add(Duration::Minutes(30)).Add(Duration::Nanoseconds(1)));
  auto req = w.Stored("req-1");
  EXPECT_EQ(req->Status, "denied");
  EXPECT_EQ(req->DeniedReason, "no approval at step 2 within 30m0s \u2014 no response from the approver");
  ASSERT_EQ(w.ledger.Entries().size(), 2u);
  const core::ledger::LedgerEntry e = w.ledger.Entries()[1];
  EXPECT_EQ(e.ResourceType, "session");
  EXPECT_EQ(e.ActorKeyID, "system");
  EXPECT_EQ(e.ActorRole, "system");
  EXPECT_EQ(e.Payload,
            "{\"timeout\":\"step\",\"step\":2,\"status\":\"denied\","
            "\"reason\":\"no approval at step 2 within 30m0s \u2014 no response from the approver\"}");
  EXPECT_EQ(w.EventsOf("approval_resolved"), (std::vector<Event>{Resolved("req-1", "expired")}));
  w.Settle();
  EXPECT_EQ(w.push.Pushes().size(), pushes) << "a time-out pushes nobody";

  // A second pass finds nothing to do.
  w.engine->DenyTimedOut(step2.Add(Duration::Hours(1)));
  // The request is no longer pending, so the sweep must pass over it. A repeated denial would add
  // a third entry.
  EXPECT_EQ(w.ledger.Entries().size(), 2u);
}

// A store that hands the sweep a listing taken earlier, so that the request
// has moved on between the listing and the sweep's update.
class StaleListStore final : public port::StateStore {
 public:
  // Keeps a reference and does not own the inner store, which therefore has to outlive this
  // wrapper.
  explicit StaleListStore(port::StateStore& inner) : inner_(inner) {}
  std::optional<std::vector<port::RequestPtr>> stale;

  Status DeleteCert(std::string_view id) override { return inner_.DeleteCert(id); }
  Status DeleteEphemeralKey(std::string_view id) override { return inner_.DeleteEphemeralKey(id); }
  Status DeleteRequest(std::string_view id) override { return inner_.DeleteRequest(id); }
  Result<std::optional<Bytes>> GetCert(std::string_view id) override { return inner_.GetCert(id); }
  Result<std::optional<Bytes>> GetEphemeralKey(std::string_view id) override { return inner_.GetEphemeralKey(id); }
  Result<port::RequestPtr> GetRequest(std::string_view id) override { return inner_.GetRequest(id); }
  Result<bool> HasCert(std::string_view id) override { return inner_.HasCert(id); }
  // Only the listing can be stale. GetRequest and UpdateRequest still reach the inner store, so
  // the sweep's update meets the current state and can notice that the request has moved on.
  Result<std::vector<port::RequestPtr>> ListRequests() override {
    if (stale) return *stale;
    return inner_.ListRequests();
  }
  Result<std::vector<std::string>> PickedUpIDs() override { return inner_.PickedUpIDs(); }
  Status PutCert(std::string_view id, ByteView cert) override { return inner_.PutCert(id, cert); }
  Status PutEphemeralKey(std::string_view id, ByteView key) override { return inner_.PutEphemeralKey(id, key); }
  Status PutRequest(std::string_view id, ApprovalRequest request) override {
    return inner_.PutRequest(id, std::move(request));
  }
  Result<port::RequestPtr> UpdateRequest(std::string_view id, const port::RequestChange& change) override {
    return inner_.UpdateRequest(id, change);
  }

 private:
  port::StateStore& inner_;
};

// Runs a late decision and the time-out sweep against each other in four orders. The last two hand
// the sweep a listing from before the decision, once with a step still to follow and once with the
// request finished by it.
TEST(OrchestratorTimeout, ExactlyOneOfTimeoutAndDecisionWins) {
  for (const std::string order : {"decision first", "time-out first", "decision between listing and update",
                                  "final decision between listing and update"}) {
    SCOPED_TRACE(order);
    auto inner = adapter::state::NewMemStore();
    auto stale_store = std::make_unique<StaleListStore>(*inner);
    // The world takes ownership of the wrapper below, so this reference is the way to set the
    // stale listing later. It is valid as long as w lives, and inner is declared before w so that
    // it is destroyed after it.
    StaleListStore& stale = *stale_store;
    EngineWorld w({}, std::move(stale_store));
    const bool final_step = order == "final decision between listing and update";
    w.engine->AddRule(Share(MakeRule("two", {"signer-a", "signer-b"})));
    w.Submit("req-1");
    // The step decided below ran out a second ago; the request has not
    // expired yet.
    const int step = final_step ? 2 : 1;
    const std::string signer = final_step ? "signer-b" : "signer-a";
    if (final_step) {
      w.clock.Advance(Duration::Minutes(29));
      ASSERT_TRUE(w.engine->ProcessApproval("req-1", w.Decision("signer-a", 1)));
    }
    // Puts the step under test one second past its limit: 30m1s after creation for step 1, or
    // 59m1s for step 2, which began at minute 29.
    w.clock.Advance(Duration::Minutes(30) + Duration::Seconds(1));
    const Time now = w.clock.Now();
    const size_t entries_before = w.ledger.Entries().size();

    Status decided = Ok();
    if (order == "decision first") {
      // A decision that arrives after the step's limit is still accepted as long as no sweep has
      // denied the request. It is the sweep that ends a step, not the clock.
      decided = w.engine->ProcessApproval("req-1", w.Decision(signer, step));
      w.engine->DenyTimedOut(now);
    } else if (order == "time-out first") {
      w.engine->DenyTimedOut(now);
      decided = w.engine->ProcessApproval("req-1", w.Decision(signer, step));
    } else {
      // Taken before the decision, so the sweep sees the overdue step as still open and tries to
      // deny it.
      stale.stale = *inner->ListRequests();
      decided = w.engine->ProcessApproval("req-1", w.Decision(signer, step));
      w.engine->DenyTimedOut(now);
    }
    w.Settle();
    int timeouts = 0, decisions = 0;
    auto entries = w.ledger.Entries();
    // In the final step case the ledger already holds the decision on step 1. Dropping the earlier
    // entries leaves those written by the contest.
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries_before));
    for (const auto& e : entries) {
      // The resource type tells the two apart: decisions are written as "approval", time-outs as
      // "session". Successful signing after the final decision adds no entry, so the sum stays 1
      // there too.
      if (e.ResourceType == "approval") ++decisions;
      if (e.ResourceType == "session") ++timeouts;
    }
    EXPECT_EQ(decisions + timeouts, 1) << "exactly one wins";
    auto req = w.Stored("req-1");
    if (order == "time-out first") {
      ASSERT_FALSE(decided);
      EXPECT_EQ(decided.error().message(), "request is not pending (status: denied)");
      EXPECT_EQ(req->Status, "denied");
      // The refused decision must leave no trace, so its signature is not stored with the request.
      EXPECT_EQ(req->Signatures.size(), final_step ? 1u : 0u);
    } else {
      EXPECT_TRUE(decided);
      EXPECT_EQ(req->Status, final_step ? "approved" : "pending");
      EXPECT_TRUE(w.EventsOf("approval_resolved").size() == (final_step ? 1u : 0u));
      // Shows that the losing sweep wrote nothing into the request, not even a reason beside an
      // unchanged status.
      EXPECT_EQ(req->DeniedReason, "");
    }
  }
}

// ---- the signing window

TEST(OrchestratorUnsigned, ApprovedWithoutCertificateIsDeniedAfterTheWindow) {
  EngineWorld w;
  ApproveOneStep(w, false);  // no ephemeral key: approved, never signed
  // The signing window is measured from the completion of the final approval, not from the
  // creation of the request.
  const Time approved_at = *w.Stored("req-1")->CompletedAt;
  w.engine->AddRule(Share(MakeRule("two", {"signer-a"})));  // for a second, signed request
  w.Submit("req-2");
  ASSERT_TRUE(w.engine->ProcessApproval("req-2", w.Decision("signer-a", 1)));
  w.Settle();
  const size_t entries = w.ledger.Entries().size();

  w.engine->DenyUnsigned(approved_at.Add(kSigningWindow));
  EXPECT_EQ(w.Stored("req-1")->Status, "approved") << "the window's end is still in it";

  w.engine->DenyUnsigned(approved_at.Add(kSigningWindow).Add(Duration::Nanoseconds(1)));
  auto req = w.Stored("req-1");
  EXPECT_EQ(req->Status, "denied");
  EXPECT_EQ(req->DeniedReason, "no certificate within 5m0s of the final approval");
  EXPECT_EQ(w.Stored("req-2")->Status, "approved") << "a signed request is left alone";
  ASSERT_EQ(w.ledger.Entries().size(), entries + 1);
  const core::ledger::LedgerEntry e = w.ledger.Entries().back();
  EXPECT_EQ(e.ResourceType, "session");
  EXPECT_EQ(e.ResourceID, "req-1");
  EXPECT_EQ(e.ActorKeyID, "system");
  EXPECT_EQ(e.ActorRole, "system");
  EXPECT_EQ(e.Payload,
            R"({"timeout":"signing","status":"denied","reason":"no certificate within 5m0s of the final approval"})");
  // The list already holds a "failed" event for req-1 from the missing key and the "approved" one
  // for req-2. That is why the last event is compared and not the whole list.
  auto resolved = w.EventsOf("approval_resolved");
  ASSERT_FALSE(resolved.empty());
  EXPECT_EQ(resolved.back(), Resolved("req-1", "failed"));

  // A request whose gateway stopped after the final approval (no signing
  // ever started) ends the same way.
  ApprovalRequest orphan = core::access::NewApprovalRequest("req-3", "device-1", "db.example.com", "root",
                                                            w.engine->GetRule("one"), w.clock);
  // The signature is added and the request advanced by hand, then put straight into the store. The
  // engine sees no approval, so it starts no signing and an approved request without a certificate
  // is left.
  orphan.Signatures.push_back(w.Decision("signer-a", 1));
  ASSERT_TRUE(orphan.AdvanceIfReady(w.clock));
  ASSERT_TRUE(w.store->PutRequest("req-3", orphan));
  w.engine->DenyUnsigned(w.clock.Now().Add(kSigningWindow).Add(Duration::Seconds(1)));
  EXPECT_EQ(w.Stored("req-3")->Status, "denied");
  // req-2 is past the window as well by now; its certificate is what keeps it approved.
  EXPECT_EQ(w.Stored("req-2")->Status, "approved");
}

// ---- clean-up and the leader

TEST(OrchestratorCleanUp, RemovesFinishedRequests24HoursAfterExpiry) {
  EngineWorld w;
  w.engine->AddRule(Share(MakeRule("one", {"signer-a"})));
  w.Submit("denied");
  ASSERT_TRUE(w.engine->ProcessApproval("denied", w.Decision("signer-a", 1, "deny")));
  w.Submit("fetched");
  ASSERT_TRUE(w.engine->ProcessApproval("fetched", w.Decision("signer-a", 1)));
  w.Submit("unfetched");
  ASSERT_TRUE(w.engine->ProcessApproval("unfetched", w.Decision("signer-a", 1)));
  w.Submit("pending");
  w.Settle();
  // This call is more than a check: fetching the certificate marks the request as picked up, which
  // is what sets "fetched" apart from "unfetched" in the clean-up.
  ASSERT_TRUE(w.engine->GetSignedCert("fetched")->has_value());
  // The clock stands still while the four requests are submitted under the same rule, so this
  // expiry serves for all of them.
  const Time expiry = w.Stored("denied")->ExpiresAt;

  w.engine->CleanUp(expiry.Add(Duration::Hours(24)));
  EXPECT_NE(w.Stored("denied"), nullptr) << "24 hours exactly is not yet past";

  w.engine->CleanUp(expiry.Add(Duration::Hours(24)).Add(Duration::Minutes(1)));
  EXPECT_EQ(w.Stored("denied"), nullptr);
  // The ephemeral key has to go along with its request, or it would stay in the store with nothing
  // referring to it.
  EXPECT_FALSE(w.store->GetEphemeralKey("denied")->has_value());
  EXPECT_EQ(w.Stored("fetched"), nullptr);
  EXPECT_FALSE(*w.store->HasCert("fetched")) << "a fetched certificate goes with its request";
  EXPECT_EQ(w.Stored("unfetched"), nullptr);
  EXPECT_TRUE(*w.store->HasCert("unfetched")) << "a certificate never fetched stays";
  EXPECT_NE(w.Stored("pending"), nullptr) << "unfinished requests are never removed";
  // The picked-up mark is removed together with the request and certificate, so marks do not pile
  // up.
  EXPECT_TRUE(w.store->PickedUpIDs()->empty());
}

// An elector that never leads, for showing that the ticks do nothing on such an instance.
class FollowerLeader final : public port::LeaderElector {
 public:
  bool IsLeader() const override { return false; }
  void Start() override {}
  void Stop() override {}
};

TEST(OrchestratorCleanUp, OnlyTheLeaderSweeps) {
  testing::FakeClock clock;
  auto store = adapter::state::NewMemStore();
  testing::FakeAuditLog ledger{clock};
  testing::FakeCASigner ca;
  freeze::Manager freeze{clock};
  FollowerLeader follower;
  Options o;
  o.clock = &clock;
  Orchestrator engine({.ca = ca, .freeze = freeze, .store = *store, .leader = follower, .ledger = &ledger}, kCertTTL,
                      o);
  engine.AddRule(Share(MakeRule("one", {"signer-a"})));
  ASSERT_TRUE(engine.SubmitRequest({.RequestID = "timed-out",
                                    .DeviceID = "device-1",
                                    .ServerID = "srv-1",
                                    .TargetHost = "db.example.com",
                                    .Principal = "root",
                                    .SourceIP = ""}));
  ASSERT_TRUE(engine.SubmitRequest({.RequestID = "old",
                                    .DeviceID = "device-1",
                                    .ServerID = "srv-1",
                                    .TargetHost = "db.example.com",
                                    .Principal = "root",
                                    .SourceIP = ""}));
  // An instance that does not lead still takes submissions and decisions; leadership governs the
  // periodic sweeps alone.
  ASSERT_TRUE(engine.ProcessApproval(
      "old", ApprovalSignature{.ApproverKeyID = "signer-a", .Tier = 1, .Decision = "deny", .Timestamp = clock.Now()}));
  // Long enough for both sweeps to have work: "timed-out" is far beyond its step limit, and "old",
  // already denied, is more than 24 hours past its expiry.
  clock.Advance(Duration::Hours(48));
  engine.TimeoutTick();
  engine.CleanupTick();
  EXPECT_EQ((*store->GetRequest("timed-out"))->Status, "pending");
  EXPECT_NE(*store->GetRequest("old"), nullptr);
  // The single entry is the denial of "old"; a time-out by the follower would have added a second.
  EXPECT_EQ(ledger.Entries().size(), 1u);

  // The same ticks on a leader act.
  LocalLeader leader;
  // A second engine over the same store and ledger, given no rules of its own. The sweeps work
  // from the stored requests, so it can finish what another instance accepted.
  Orchestrator lead({.ca = ca, .freeze = freeze, .store = *store, .leader = leader, .ledger = &ledger}, kCertTTL, o);
  lead.TimeoutTick();
  EXPECT_EQ((*store->GetRequest("timed-out"))->Status, "denied");
  lead.CleanupTick();
  EXPECT_EQ(*store->GetRequest("old"), nullptr);
}

}  // namespace
}  // namespace kovrin::orchestrator
