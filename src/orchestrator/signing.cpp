// The second half of the engine: signing once the last step is approved, the
// sweeps, and the engine's life.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "core/access/request_trail.h"
#include "orchestrator/orchestrator.h"
#include "port/payload_signer.h"

namespace kovrin::orchestrator {

namespace {

using core::access::ApprovalRequest;
using core::access::ApprovalSignature;
using port::RequestPtr;

}  // namespace

// ---- life

Orchestrator::~Orchestrator() {
  // The sweeps call back into this object, so they must have ended before any member is destroyed.
  // After an earlier explicit Stop this call returns at the flag and costs nothing.
  Stop();
  // The task groups' destructors wait for what is left; they go before the
  // collaborators the tasks use.
}

void Orchestrator::Start() {
  std::lock_guard lock(life_mu_);
  // Testing stopped_ as well keeps a late Start from launching sweeps that nothing would end,
  // because a second Stop returns early.
  if (started_ || stopped_) return;
  started_ = true;
  (void)timeout_sweep_.Start([this](std::stop_token stop) {
    SweepLoop(std::move(stop), options_.timeout_sweep_interval, &Orchestrator::TimeoutTick);
  });
  (void)cleanup_sweep_.Start([this](std::stop_token stop) {
    SweepLoop(std::move(stop), options_.cleanup_interval, &Orchestrator::CleanupTick);
  });
}

void Orchestrator::Stop() {
  // Held throughout, so a second caller returns only once the first is done.
  std::lock_guard lock(life_mu_);
  if (stopped_) return;
  stopped_ = true;
  // Waiting for the sweeps while holding life_mu_ cannot deadlock, since no tick takes that lock.
  // They end before the leader elector is stopped, so no tick asks a stopped elector. A pass
  // already under way runs to its end, because SweepLoop looks at the stop token only between
  // passes.
  timeout_sweep_.Stop();
  cleanup_sweep_.Stop();
  leader_.Stop();
  // Both groups are closed before the wait below, so new tasks cannot keep prolonging it.
  signing_tasks_.Close();
  push_tasks_.Close();
  if (!WaitIdle(options_.stop_wait)) {
    log_.Warn("orchestrator_stop_incomplete",
              {{"waited", options_.stop_wait}, {"note", "signing or push tasks still running"}});
  }
}

// Both groups share one bound: with 10 s given and signing idle after 4 s, the pushes get the
// remaining 6 s. The steady clock keeps a change of the wall clock from stretching or cutting the
// wait.
bool Orchestrator::WaitIdle(Duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound.chrono();
  const bool signing = signing_tasks_.WaitIdle(bound);
  // Signing tasks raise no pushes, so the pushes are waited for after them.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  // The push wait stands on the left of && so that it runs even when signing did not become idle.
  // When signing used up the whole bound, the negative remainder becomes zero.
  return push_tasks_.WaitIdle(Duration::Nanoseconds(left.count() > 0 ? left.count() : 0)) && signing;
}

void Orchestrator::SweepLoop(std::stop_token stop, Duration interval, void (Orchestrator::*tick)()) {
  // The mutex is local and contended by nobody; it is there because the condition variable needs a
  // lock to wait on. The stop token is what wakes the wait. The first tick comes one full interval
  // after the start, and the interval counts from the end of a pass, so passes of one sweep never
  // overlap.
  std::mutex wait_mu;
  std::condition_variable_any wake;
  std::unique_lock wait_lock(wait_mu);
  while (!stop.stop_requested()) {
    // Returns early only when a stop is requested.
    wake.wait_for(wait_lock, stop, interval.chrono(), [] { return false; });
    if (stop.stop_requested()) return;
    (this->*tick)();
  }
}

void Orchestrator::TimeoutTick() {
  // Leadership is asked anew at each tick, so a gateway that gains or loses the lead changes its
  // behaviour at its next tick without restarting the sweeps.
  if (!leader_.IsLeader()) return;
  const Time now = clock_.Now();
  DenyTimedOut(now);
  DenyUnsigned(now);
}

void Orchestrator::CleanupTick() {
  if (!leader_.IsLeader()) return;
  CleanUp(clock_.Now());
}

// ---- signing

void Orchestrator::StartSigning(RequestPtr request) {
  // Copied first, because the request is moved into the task below and the log line still needs
  // its id.
  const std::string id = request->RequestID;
  const bool posted = signing_tasks_.Post([this, request = std::move(request)] { SignCert(*request); });
  if (!posted) {
    // The request stays approved without a certificate; the time-out sweep
    // denies it once the signing window has passed.
    log_.Error("cert_sign_not_started",
               {{"request_id", id}, {"reason", "engine stopped or too many signings waiting"}});
  }
}

// Runs inside a signing task, on the request as it was when the task was posted, and blocks on the
// CA. Changes of status therefore go through UpdateRequest, which sees the stored request and not
// this possibly older one. Paths that leave the request approved without a certificate rely on
// DenyUnsigned to end it.
void Orchestrator::SignCert(const ApprovalRequest& request) {
  const std::string& id = request.RequestID;
  log_.Info("cert_sign_start", {{"request_id", id}});

  auto key = store_.GetEphemeralKey(id);
  if (!key) {
    // Whether a key is stored is unknown: the request is left approved for
    // the signing window to settle.
    log_.Error("cert_sign_failed", {{"request_id", id}, {"error", key.error()}});
    return;
  }
  // The read succeeded here, so the key is known to be missing; an empty key counts as missing
  // too.
  if (!key->has_value() || (*key)->empty()) {
    log_.Error("cert_sign_failed", {{"request_id", id},
                                    {"reason", "no ephemeral public key stored"},
                                    {"hint", "handleCertRequest must call StoreEphemeralKey()"}});
    AppendAndLog(core::access::RequestFailedEntry(id, core::access::RequestFailed::MissingKey()));
    AnnounceResolved(id, core::notify::kResolutionFailed);
    return;
  }

  protocol::CASignRequest sign_request = BuildSignRequest(request, **key);
  if (gateway_key_ != nullptr) {
    if (auto st = port::SignPayload(gateway_key_, sign_request, clock_); !st) {
      log_.Warn("gateway_sign_error", {{"request_id", id}, {"error", st.error()}, {"note", "continuing unsigned"}});
    }
  }

  port::SignCertResult result = ca_.SignCert(sign_request);
  if (!result.ok()) {
    const std::string error = result.status.error().message();
    log_.Error("cert_sign_failed", {{"request_id", id}, {"error", error}});
    const std::string reason = StrCat("CA sign failed: ", error);
    auto denied = store_.UpdateRequest(id, [&](ApprovalRequest& r) -> Status {
      // Only an approved request waits for this answer; one the signing
      // window has denied meanwhile keeps its reason.
      if (r.Status != core::access::kStatusApproved) {
        return Error::Of(base::ErrorKind::kConflict,
                         StrCat("request ", id, " is no longer approved (status: ", r.Status, ")"));
      }
      r.Deny(reason, clock_);
      return Ok();
    });
    if (!denied) log_.Warn("cert_sign_deny_failed", {{"request_id", id}, {"error", denied.error()}});
    AppendAndLog(core::access::RequestFailedEntry(id, core::access::RequestFailed::CASign(error, request)));
    AnnounceResolved(id, core::notify::kResolutionFailed);
    return;
  }

  // An ok result can still lack an answer or carry empty certificate bytes. Neither is stored, and
  // the status stays approved until the signing window runs out.
  if (!result.answer || result.answer->Certificate.empty()) {
    log_.Warn("cert_sign_empty", {{"request_id", id}, {"note", "CA returned an empty certificate"}});
    AnnounceResolved(id, core::notify::kResolutionFailed);
    return;
  }
  const Bytes& cert = result.answer->Certificate;
  if (auto st = store_.PutCert(id, cert); !st) {
    // Not "approved": nobody can fetch it. The signing window settles it.
    log_.Error("cert_store_failed", {{"request_id", id}, {"error", st.error()}});
    return;
  }
  // Raised only after PutCert succeeded, so whoever reacts to the event can already fetch the
  // certificate.
  AnnounceResolved(id, core::notify::kResolutionApproved);
  log_.Info("cert_signed", {{"request_id", id}, {"cert_bytes", static_cast<int64_t>(cert.size())}});
}

// An absent registry adds nothing and records without a certificate are skipped. Duplicates are
// kept: a certificate held by both a signer and a device appears twice.
std::vector<Bytes> Orchestrator::BuildCertPool() const {
  std::vector<Bytes> pool;
  if (signers_ != nullptr) {
    for (const port::SignerPtr& s : signers_->List()) {
      if (!s->IdentityCert.empty()) pool.push_back(s->IdentityCert);
    }
  }
  if (devices_ != nullptr) {
    for (const port::DevicePtr& d : devices_->List()) {
      if (!d->IdentityCert.empty()) pool.push_back(d->IdentityCert);
    }
  }
  return pool;
}

// Mixes two points in time: target, rule and signatures come from the request, while the identity
// certificates are read from the registries now, at signing.
protocol::CASignRequest Orchestrator::BuildSignRequest(const ApprovalRequest& request, ByteView ephemeral_key) const {
  protocol::CASignRequest m;
  m.RequestID = request.RequestID;
  m.PublicKey.assign(ephemeral_key.begin(), ephemeral_key.end());
  m.Principal = request.TargetUser;
  m.ValidSeconds = cert_ttl_;
  m.TargetHost = request.TargetHost;
  m.CertPool = BuildCertPool();
  if (devices_ != nullptr) {
    if (port::DevicePtr d = devices_->Get(request.RequesterID)) m.DeviceCert = d->IdentityCert;
  }
  // The rule travels only whole: certificate, bytes and signature together.
  if (request.Rule && !request.Rule->IssuerCert.empty() && !request.Rule->IssuerSignature.empty()) {
    // When the canonical bytes cannot be built, all three rule fields stay empty, just as for a
    // rule without an issuer signature.
    if (auto bytes = request.Rule->CanonicalBytes()) {
      m.RuleCert = request.Rule->IssuerCert;
      m.RuleBytes = std::move(*bytes);
      m.RuleSignature = request.Rule->IssuerSignature;
    }
  }
  m.ApprovalChain.reserve(request.Signatures.size());
  // Proofs keep the order of the request's signatures. An approver no longer in the registry still
  // gets a proof, only without a certificate.
  for (const ApprovalSignature& s : request.Signatures) {
    protocol::ApprovalProof proof;
    proof.ApproverKeyID = s.ApproverKeyID;
    if (signers_ != nullptr) {
      if (port::SignerPtr signer = signers_->Get(s.ApproverKeyID)) proof.ApproverCert = signer->IdentityCert;
    }
    proof.Signature = s.Signature;
    proof.Tier = s.Tier;
    proof.Timestamp = s.Timestamp;
    proof.SigVersion = s.SigVersion;
    m.ApprovalChain.push_back(std::move(proof));
  }
  return m;
}

// ---- sweeps

void Orchestrator::DenyTimedOut(Time now) {
  // Candidates are picked from one listing, then each is denied in an update of its own, so one
  // failure does not hold up the rest.
  auto all = store_.ListRequests();
  if (!all) {
    log_.Warn("timeout_sweep_failed", {{"error", all.error()}});
    return;
  }
  std::vector<std::string> ids;
  for (const RequestPtr& r : *all) {
    if (!r->IsComplete() && r->HasTimedOut(now)) ids.push_back(r->RequestID);
  }
  for (const std::string& id : ids) {
    int noted_step = 0;
    auto denied = store_.UpdateRequest(id, [&](ApprovalRequest& r) -> Status {
      // Read inside the update and before the denial, so that log and ledger name the step that
      // was stored at that moment, not the one in the older listing.
      noted_step = r.CurrentStep;
      // Tested again on the stored request: a decision that landed first
      // (an advance to a fresh step, or the end) wins, and this changes
      // nothing.
      if (!r.IsComplete() && !r.HasTimedOut(now)) {
        return Error::Of(base::ErrorKind::kConflict,
                         StrCat("step ", r.CurrentStep, " of request ", id, " has not timed out"));
      }
      auto status = r.DenyOnTimeout(kTimeoutReason, clock_);
      if (!status) return status.error();
      return Ok();
    });
    if (!denied) {
      // A request deleted since the listing needs no mention. Other refusals, such as a decision
      // that landed first, are logged at debug level only.
      if (!denied.error().Is(port::ErrRequestNotFound())) {
        log_.Debug("timeout_skipped", {{"request_id", id}, {"error", denied.error()}});
      }
      continue;
    }
    const ApprovalRequest& r = **denied;
    log_.Info("approval_denied_timeout", {{"request_id", id}, {"step", noted_step}});
    AnnounceResolved(id, core::notify::kResolutionExpired);
    AppendAndLog(core::access::RequestFailedEntry(id, core::access::RequestFailed::StepTimeout(noted_step, r)));
  }
}

void Orchestrator::DenyUnsigned(Time now) {
  auto all = store_.ListRequests();
  if (!all) {
    log_.Warn("timeout_sweep_failed", {{"error", all.error()}});
    return;
  }
  std::unordered_set<std::string> known;
  {
    std::lock_guard lock(unsigned_mu_);
    // Copied so that the store calls below run without the lock.
    known = certified_;
  }
  // Rebuilt from the listing on each pass, so ids of removed requests drop out and the set cannot
  // grow without end.
  std::unordered_set<std::string> certified;  // of `known`, what is still stored, and what is found now
  for (const RequestPtr& r : *all) {
    if (r->Status != core::access::kStatusApproved || !r->CompletedAt) continue;
    if (known.contains(r->RequestID)) {
      certified.insert(r->RequestID);
      continue;
    }
    // The comparison is strict: with a window of 5 minutes and a final approval at 12:00:00, a
    // pass at exactly 12:05:00 skips the request and the first later one goes on. Requests still
    // inside the window cost no certificate lookup.
    if (!now.After(r->CompletedAt->Add(options_.signing_window))) continue;
    const std::string& id = r->RequestID;
    auto has = store_.HasCert(id);
    // Whether a certificate exists is unknown here, so nothing is denied; the id stays out of the
    // set and the next pass asks again.
    if (!has) {
      log_.Debug("unsigned_skipped", {{"request_id", id}, {"error", has.error()}});
      continue;
    }
    if (*has) {
      certified.insert(id);
      continue;
    }
    const Time approved_at = *r->CompletedAt;
    const std::string reason =
        StrCat("no certificate within ", options_.signing_window.String(), " of the final approval");
    auto denied = store_.UpdateRequest(id, [&](ApprovalRequest& req) -> Status {
      // Still the approval seen above, and still without an outcome: a
      // signing that ended meanwhile (a CA failure denies) wins.
      if (req.Status != core::access::kStatusApproved || !req.CompletedAt || !req.CompletedAt->Equal(approved_at)) {
        return Error::Of(base::ErrorKind::kConflict,
                         StrCat("request ", id, " is no longer waiting for its certificate"));
      }
      req.Deny(reason, clock_);
      return Ok();
    });
    if (!denied) {
      if (!denied.error().Is(port::ErrRequestNotFound())) {
        log_.Debug("unsigned_skipped", {{"request_id", id}, {"error", denied.error()}});
      }
      continue;
    }
    const ApprovalRequest& d = **denied;
    log_.Warn("approval_denied_unsigned", {{"request_id", id}, {"reason", d.DeniedReason}});
    AnnounceResolved(id, core::notify::kResolutionFailed);
    AppendAndLog(core::access::RequestFailedEntry(id, core::access::RequestFailed::SigningTimeout(d)));
  }
  // Reached only after a complete pass; a failed listing returns earlier and keeps the old set.
  std::lock_guard lock(unsigned_mu_);
  certified_ = std::move(certified);
}

void Orchestrator::CleanUp(Time now) {
  auto all = store_.ListRequests();
  if (!all) {
    log_.Warn("cleanup_failed", {{"error", all.error()}});
    return;
  }
  for (const RequestPtr& r : *all) {
    // A request that expired on Monday at 10:00 is removed by the first pass after Tuesday 10:00.
    // One that is not complete stays, however old it is.
    if (!r->IsComplete() || !r->ExpiresAt.Add(kFinishedRequestRetention).Before(now)) continue;
    // If this fails, the ephemeral key is kept as well and the next pass tries both again.
    if (auto st = store_.DeleteRequest(r->RequestID); !st) {
      log_.Warn("cleanup_failed", {{"request_id", r->RequestID}, {"error", st.error()}});
      continue;
    }
    if (auto st = store_.DeleteEphemeralKey(r->RequestID); !st) {
      log_.Warn("cleanup_failed", {{"request_id", r->RequestID}, {"error", st.error()}});
    }
  }
  // Comes after the deletions above, so certificates of requests removed in this very pass can go
  // at once.
  auto picked = store_.PickedUpIDs();
  if (!picked) {
    log_.Warn("cleanup_failed", {{"error", picked.error()}});
    return;
  }
  for (const std::string& id : *picked) {
    auto req = store_.GetRequest(id);
    // A failed read is no proof that the request is gone.
    if (!req || *req) continue;
    if (auto st = store_.DeleteCert(id); !st) log_.Warn("cleanup_failed", {{"request_id", id}, {"error", st.error()}});
  }
}

}  // namespace kovrin::orchestrator
