/*
 * Runs an approval request from submission to decision: a submission is matched against an ordered
 * rule list, stored, and put before the signer of its current step; each decision is applied
 * inside a store update, and the final approval hands the request on to signing. The store holds
 * the requests and keys, while the rule list lives in memory behind a reader-writer lock. Ledger,
 * push, notifier and the name registries are optional, and work goes on without them. Views for
 * display are put together on demand from the request, its rule and those registries.
 */
#include "orchestrator/orchestrator.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/strings.h"
#include "crypto/fingerprint.h"
#include "core/access/request_trail.h"
#include "port/logged_audit.h"

namespace kovrin::orchestrator {

namespace {

using core::access::ApprovalRequest;
using core::access::ApprovalSignature;
using core::access::RuleList;
using core::access::RulePtr;
using port::RequestPtr;

// Counted in bytes, not characters; CutUTF8 may return fewer.
constexpr size_t kDeviceIDShown = 16;
// BindingOf treats a stored key of another size as if there were none.
constexpr size_t kEphemeralKeySize = 32;

// One do-nothing sender for the whole process, built on first use. It stands in for a missing
// sender, so push_ is never null and needs no test before a call.
port::NoPushSender& NoPush() {
  static port::NoPushSender none;
  return none;
}

port::NoNotifier& NoEvents() {
  static port::NoNotifier none;
  return none;
}

// At most `max` bytes of `s`, ending before a character that would not fit
// whole.
std::string_view CutUTF8(std::string_view s, size_t max) {
  // n always stands on a character boundary. With max 16, fifteen ASCII bytes followed by a
  // two-byte character give 15 + 2 = 17, so the loop stops and 15 bytes are returned.
  size_t n = 0;
  while (n < s.size()) {
    const size_t len = base::DecodeRune(s.substr(n)).len;
    if (n + len > max) break;
    n += len;
  }
  return s.substr(0, n);
}

}  // namespace

// Members are initialised in the order the class declares them, so options_ must be declared
// before clock_, log_ and both task queues, which read it after the parameter has been moved from.
// options.clock is dereferenced here and must not be null.
Orchestrator::Orchestrator(Deps deps, int64_t cert_ttl_seconds, Options options)
    : ca_(deps.ca),
      ledger_(deps.ledger),
      freeze_(deps.freeze),
      cert_ttl_(cert_ttl_seconds),
      store_(deps.store),
      leader_(deps.leader),
      options_(std::move(options)),
      clock_(*options_.clock),
      log_(options_.logger.With({{"component", "orchestrator"}})),
      signers_(deps.signers),
      devices_(deps.devices),
      servers_(deps.servers),
      push_(deps.push != nullptr ? deps.push : &NoPush()),
      notifier_(deps.notifier != nullptr ? deps.notifier : &NoEvents()),
      gateway_key_(deps.gateway_key),
      signing_tasks_(options_.signing_workers, options_.max_queued_tasks),
      push_tasks_(options_.push_workers, options_.max_queued_tasks) {}

// ---- rules

RuleList Orchestrator::Rules() const {
  // The caller gets a copy of the list, so later additions or removals do not disturb its
  // iteration; the rules themselves are shared through their pointers.
  std::shared_lock lock(rules_mu_);
  return rules_;
}

// Appends without looking for an equal ID. The position matters, because Match takes the first
// rule that fits, so a new rule ranks below those already there.
void Orchestrator::AddRule(RulePtr rule) {
  KOVRIN_CHECK(rule != nullptr);
  std::unique_lock lock(rules_mu_);
  rules_.push_back(std::move(rule));
}

bool Orchestrator::AddRuleIfAbsent(RulePtr rule) {
  KOVRIN_CHECK(rule != nullptr);
  // Search and append happen under one exclusive lock; otherwise two callers with the same ID
  // could both find it absent and both add it.
  std::unique_lock lock(rules_mu_);
  for (const RulePtr& r : rules_) {
    if (r->ID == rule->ID) return false;
  }
  rules_.push_back(std::move(rule));
  return true;
}

RulePtr Orchestrator::GetRule(std::string_view rule_id) const {
  std::shared_lock lock(rules_mu_);
  for (const RulePtr& r : rules_) {
    if (r->ID == rule_id) return r;
  }
  return nullptr;
}

void Orchestrator::UpdateRule(RulePtr rule) {
  KOVRIN_CHECK(rule != nullptr);
  // Locals are destroyed in reverse order, so declaring this before the lock makes the old rule's
  // destructor run once the mutex is free.
  RulePtr replaced;  // released after the lock
  std::unique_lock lock(rules_mu_);
  for (RulePtr& r : rules_) {
    if (r->ID == rule->ID) {
      // Swapped in place, so the rule keeps its rank in Match; erasing and appending would move it
      // to the end.
      replaced = std::exchange(r, std::move(rule));
      return;
    }
  }
  // An unknown ID is added rather than refused, at the lowest rank.
  rules_.push_back(std::move(rule));
}

// Removes the first rule with this ID; an unknown ID changes nothing and is not reported.
void Orchestrator::DeleteRule(std::string_view rule_id) {
  RulePtr removed;  // released after the lock
  std::unique_lock lock(rules_mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if ((*it)->ID == rule_id) {
      removed = std::move(*it);
      rules_.erase(it);
      return;
    }
  }
}

// Compare-and-swap for one rule. `still` is shown the present rule, or null if there is none, and
// nothing changes unless it agrees. A null `rule` means delete. True means the list was changed,
// so deleting an absent rule gives false even when `still` agreed.
bool Orchestrator::ReplaceRuleIf(std::string_view rule_id,
                                 const std::function<bool(const core::access::ConditionAccessRule*)>& still,
                                 RulePtr rule) {
  RulePtr replaced;  // released after the lock
  std::unique_lock lock(rules_mu_);
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const RulePtr& r) { return r->ID == rule_id; });
  // Called with the exclusive lock held, so no other thread can change the list between the test
  // and the change. `still` must not call back into the rule methods, which take the same
  // non-recursive mutex.
  if (!still(it == rules_.end() ? nullptr : it->get())) return false;
  if (rule == nullptr) {
    if (it == rules_.end()) return false;
    replaced = std::move(*it);
    rules_.erase(it);
  } else if (it == rules_.end()) {
    rules_.push_back(std::move(rule));
  } else {
    replaced = std::exchange(*it, std::move(rule));
  }
  return true;
}

RulePtr Orchestrator::Match(std::string_view server_id, std::string_view device_id, std::string_view source_ip,
                            std::string_view principal) const {
  // Matching is pure and quick; done under the read lock instead of on a
  // copy of the list, it costs no allocation per request.
  std::shared_lock lock(rules_mu_);
  // The first match wins: if the second and fourth rules both fit, the second decides and the
  // fourth is not asked.
  for (const RulePtr& r : rules_) {
    if (r->MatchesRequest(server_id, device_id, source_ip, principal)) return r;
  }
  return nullptr;
}

// ---- submission

Result<RequestPtr> Orchestrator::SubmitRequest(const port::Approvals::Submission& s) {
  // Tested before anything is matched or stored, so a submission during a freeze leaves no request
  // behind.
  if (freeze_.IsFrozen()) {
    return Error::Of(base::ErrorKind::kUnavailable, "system is frozen, cannot process new requests");
  }
  // The server must already have been resolved by the caller; the host name serves only for the
  // message, not for a lookup here.
  if (s.ServerID.empty()) {
    return Error::Of(base::ErrorKind::kNotFound,
                     StrCat("unknown server ", Quote(s.TargetHost), " \u2014 not registered"));
  }
  RulePtr rule = Match(s.ServerID, s.DeviceID, s.SourceIP, s.Principal);
  if (!rule) {
    return Error::Of(base::ErrorKind::kForbidden,
                     StrCat("no access rule grants device ", CutUTF8(s.DeviceID, kDeviceIDShown), " principal ",
                            Quote(s.Principal), " on server ", s.TargetHost));
  }
  ApprovalRequest req =
      core::access::NewApprovalRequest(std::string(s.RequestID), std::string(s.DeviceID), std::string(s.TargetHost),
                                       std::string(s.Principal), rule, clock_);
  req.SourceIP = std::string(s.SourceIP);
  // Copied before req is moved into the store on the next line. The log, the notification and the
  // caller use this copy, which shows the request as it was submitted.
  auto snapshot = std::make_shared<const ApprovalRequest>(req);
  // A failed store ends here, before the notification, so no approver is asked about a request
  // that was not saved.
  if (auto st = store_.PutRequest(s.RequestID, std::move(req)); !st) return st.error().Wrap("store request");

  log_.Info("approval_request_created", {{"request_id", s.RequestID},
                                         {"principal", s.Principal},
                                         {"target_host", s.TargetHost},
                                         {"rule_id", rule->ID},
                                         {"steps", static_cast<int64_t>(rule->ApprovalChain.size())}});
  NotifyCurrentApprover(*snapshot);
  return RequestPtr(std::move(snapshot));
}

// The key's length is not checked here; BindingOf does that on reading, and a key of the wrong
// size then shows as no binding.
Status Orchestrator::StoreEphemeralKey(std::string_view request_id, ByteView key) {
  return store_.PutEphemeralKey(request_id, key);
}

// Tells the current step's signer in two independent ways: an event to the notifier, then a push
// to the phone. The event goes out even when push is disabled or the signer cannot be reached.
// Problems with the push are logged and not returned, so they cannot fail the submission or
// decision that led here.
void Orchestrator::NotifyCurrentApprover(const ApprovalRequest& request) {
  auto step = request.CurrentStepDef();
  // With no step waiting there is nobody to tell, so not even the event is sent.
  if (!step) return;
  core::notify::Event event;
  event.Kind = std::string(core::notify::kApprovalRequested);
  event.ID = request.RequestID;
  event.Step = step->Step;
  event.ExpiresAt = request.ExpiresAt;
  event.Content.TargetHost = request.TargetHost;
  event.Content.TargetUser = request.TargetUser;
  event.Content.Requester = request.RequesterID;
  Announce(std::move(event));

  if (!push_->Enabled() || signers_ == nullptr) return;
  port::SignerPtr signer = signers_->Get(step->SignerID);
  if (!signer) {
    // The request is left as it is: it still waits on a signer that the registry does not know,
    // and this warning is the only sign of it here.
    log_.Warn("approval_stalled_signer_gone", {{"request_id", request.RequestID},
                                               {"step", request.CurrentStep},
                                               {"signer_id", step->SignerID},
                                               {"hint", "fix the rule's approval chain"}});
    return;
  }
  if (signer->PushToken.empty()) return;
  port::ApprovalPushPayload payload{.RequestID = request.RequestID,
                                    .TargetHost = request.TargetHost,
                                    .TargetName = ServerDisplayName(request.TargetHost),
                                    .TargetUser = request.TargetUser,
                                    .Requester = request.RequesterID,
                                    .ExpiresAt = request.ExpiresAt,
                                    .CurrentStep = request.CurrentStep};
  // Copied to a local so that the task captures the sender and not `this`. The sender must outlive
  // the queued tasks, while token and payload are captured by value because signer and request may
  // be gone when the task runs.
  port::PushSender* push = push_;
  const bool posted = push_tasks_.Post(
      [push, token = signer->PushToken, payload = std::move(payload), sandbox = signer->PushSandbox]() mutable {
        push->SendApprovalPush(token, std::move(payload), sandbox);
      });
  if (!posted) {
    log_.Warn("approval_push_dropped",
              {{"request_id", request.RequestID}, {"reason", "engine stopped or too many pushes waiting"}});
  }
}

void Orchestrator::Announce(core::notify::Event event) { notifier_->Notify(std::move(event)); }

// Carries just the kind, the request ID and the resolution; host, user and expiry are left unset.
void Orchestrator::AnnounceResolved(const std::string& request_id, std::string_view resolution) {
  core::notify::Event event;
  event.Kind = std::string(core::notify::kApprovalResolved);
  event.ID = request_id;
  event.Resolution = std::string(resolution);
  Announce(std::move(event));
}

// ---- decisions

Status Orchestrator::ProcessApproval(std::string_view request_id, const ApprovalSignature& signature) {
  // Set inside the update and read after it, to learn what this decision changed: the step it was
  // given on, and whether it completed the approval.
  int noted_step = 0;
  bool approved = false;
  auto updated = store_.UpdateRequest(request_id, [&](ApprovalRequest& r) -> Status {
    // Noted afresh on every run: the shared store may run this again.
    noted_step = 0;
    approved = false;
    // The decision is checked against the request as the store holds it now, before the signature
    // is added, so a refused decision adds none.
    if (auto st = r.CheckDecision(signature); !st) return st;
    if (auto st = r.AddSignature(signature, clock_); !st) return st;
    // Must be noted before AdvanceIfReady, which can move CurrentStep. If it goes from 1 to 2, the
    // comparison further down sees 2 against 1 and the next approver is told; if it stays at 1,
    // nobody is notified again.
    noted_step = r.CurrentStep;
    approved = r.AdvanceIfReady(clock_);
    return Ok();
  });
  if (!updated) {
    // Only the store's not-found sentinel is reworded with the request ID; other errors, including
    // refusals from the checks above, reach the caller unchanged.
    if (updated.error().Is(port::ErrRequestNotFound())) {
      return Error::Of(base::ErrorKind::kNotFound, StrCat("request ", request_id, " not found"));
    }
    return updated.error();
  }
  const ApprovalRequest& req = **updated;
  // Recorded for approvals and denials alike, and before signing starts, so the ledger is offered
  // the decision ahead of its result.
  RecordDecision(req, signature);
  if (req.Status == core::access::kStatusDenied) AnnounceResolved(req.RequestID, core::notify::kResolutionDenied);
  if (approved) {
    // Gives away the pointer that req refers through, so req must not be used after this call;
    // hence the immediate return.
    StartSigning(std::move(*updated));
    return Ok();
  }
  // The status test keeps a request that is no longer pending from being put before another
  // approver.
  if (req.CurrentStep != noted_step && req.Status == core::access::kStatusPending) NotifyCurrentApprover(req);
  return Ok();
}

void Orchestrator::RecordDecision(const ApprovalRequest& request, const ApprovalSignature& signature) {
  if (ledger_ == nullptr) return;
  // Stays empty when there is no signer registry or the key is unknown to it; the entry is still
  // written.
  std::string role;
  if (signers_ != nullptr) {
    if (port::SignerPtr s = signers_->Get(signature.ApproverKeyID)) role = s->Role;
  }
  AppendAndLog(core::access::DecisionEntry(request.RequestID, signature,
                                           SignerDisplayName(request, signature.ApproverKeyID), role));
}

void Orchestrator::AppendAndLog(const core::ledger::NewEntryParams& params) {
  if (ledger_ == nullptr) return;
  // The engine's entries name their request as "request_id"; the request
  // goes on whether or not its entry was written.
  static const port::AppendLogOptions kEngineLog{
      .id_key = "request_id", .failure_resource_type = true, .actor = false, .change = "", .log_success = true};
  (void)port::AppendAndLog(*ledger_, params, log_, kEngineLog);
}

// ---- reads and views

Result<RequestPtr> Orchestrator::GetRequest(std::string_view request_id) { return store_.GetRequest(request_id); }

Result<std::optional<Bytes>> Orchestrator::GetSignedCert(std::string_view request_id) {
  return store_.GetCert(request_id);
}

// Reads the whole request list on each call, so the cost grows with all stored requests and not
// just the open ones.
Result<int64_t> Orchestrator::PendingCount() {
  auto all = store_.ListRequests();
  if (!all) return all.error();
  int64_t n = 0;
  for (const RequestPtr& r : *all) {
    if (!r->IsComplete()) ++n;
  }
  return n;
}

Result<std::vector<port::ApprovalRequestView>> Orchestrator::PendingForSigner(std::string_view signer_id) {
  auto all = store_.ListRequests();
  if (!all) return all.error();
  std::vector<port::ApprovalRequestView> out;
  for (const RequestPtr& r : *all) {
    // Chosen by membership in the rule's chain, whichever step is current, so a signer also sees
    // requests that wait on someone else. A request without a rule is skipped.
    if (!r->Rule || !r->Rule->HasSigner(signer_id)) continue;
    auto binding = ApprovalBinding(r->RequestID);
    // One failed key read fails the whole list, instead of showing a request as if it had no key.
    if (!binding) return binding.error();
    out.push_back(BuildView(*r, *binding));
  }
  return out;
}

Result<std::optional<port::ApprovalRequestView>> Orchestrator::RequestView(std::string_view request_id) {
  auto got = GetRequestAndBinding(request_id);
  if (!got) return got.error();
  // A missing request is an empty optional, not an error. It must be tested before the binding,
  // which is not filled in when there is no request.
  if (!got->request) return std::optional<port::ApprovalRequestView>();
  if (!got->binding) return got->binding.error();
  return std::optional<port::ApprovalRequestView>(BuildView(*got->request, *got->binding));
}

// Describes what would be certified: the key's fingerprint and the configured lifetime, which is
// the same for every request. A missing key, or one that is not 32 bytes, gives no binding rather
// than an error.
std::optional<port::KeyBinding> Orchestrator::BindingOf(const std::optional<Bytes>& key) const {
  if (!key.has_value() || key->size() != kEphemeralKeySize) return std::nullopt;
  return port::KeyBinding{.Fingerprint = crypto::Fingerprint(*key), .ValidSeconds = cert_ttl_};
}

Result<std::optional<port::KeyBinding>> Orchestrator::ApprovalBinding(std::string_view request_id) {
  auto key = store_.GetEphemeralKey(request_id);
  if (!key) return key.error();
  return BindingOf(*key);
}

// Fetches request and key in one store call. If that fails, the qualified call runs the base
// class's version; without the qualifier it would call itself.
Result<port::Approvals::RequestAndBinding> Orchestrator::GetRequestAndBinding(std::string_view request_id) {
  auto state = store_.GetSigningState(request_id);
  // Which of the reads failed is told by the reads one by one.
  if (!state) return port::Approvals::GetRequestAndBinding(request_id);
  RequestAndBinding out{.request = std::move(state->request)};
  if (out.request != nullptr) out.binding = BindingOf(state->ephemeral_key);
  return out;
}

// Registries that are absent or do not know an ID leave the matching fields empty; building a view
// does not fail.
port::ApprovalRequestView Orchestrator::BuildView(const ApprovalRequest& r,
                                                  const std::optional<port::KeyBinding>& binding) const {
  port::ApprovalRequestView v;
  v.RequestID = r.RequestID;
  v.DeviceID = r.RequesterID;
  port::DevicePtr device = devices_ ? devices_->Get(r.RequesterID) : nullptr;
  if (device) {
    v.DeviceName = device->Name;
    v.DeviceHostname = device->Hostname;
    v.DeviceKeySource = device->KeySource;
    v.DeviceFallbackReason = device->FallbackReason;
  }
  // A phone that asked with its own key is shown as itself.
  if ((!device || (device->Name.empty() && device->Hostname.empty())) && signers_ != nullptr) {
    // The requester ID is tried as a signer ID when no device is known under it, or when the
    // device has neither name nor hostname.
    if (port::SignerPtr s = signers_->Get(r.RequesterID)) {
      v.DeviceName = s->Name;
      v.DeviceHostname = StrCat(s->Platform, " ", s->Model);
    }
  }
  v.TargetHost = r.TargetHost;
  v.TargetName = ServerDisplayName(r.TargetHost);
  v.TargetUser = r.TargetUser;
  v.SourceIP = r.SourceIP;
  // The step shown is the one that decided the request, else the one now waiting, else the last of
  // the chain. In that last case no signer is set, so SignerName comes out empty as well.
  if (auto deciding = r.DecidingSignature()) {
    v.Step = deciding->Tier;
    v.SignerID = deciding->ApproverKeyID;
  } else if (auto step = r.CurrentStepDef()) {
    v.Step = step->Step;
    v.SignerID = step->SignerID;
  } else if (r.Rule && !r.Rule->ApprovalChain.empty()) {
    v.Step = r.Rule->ApprovalChain.back().Step;
  }
  v.SignerName = SignerDisplayName(r, v.SignerID);
  for (core::access::ChainStepState& s : r.ChainProgress()) {
    // Worked out before the entry is built, because SignerDisplayName needs s.SignerID, which is
    // moved from just below.
    std::string name = s.SignerName.empty() ? SignerDisplayName(r, s.SignerID) : std::move(s.SignerName);
    v.Chain.push_back(port::ChainEntryView{.Step = s.Step,
                                           .SignerID = std::move(s.SignerID),
                                           .SignerName = std::move(name),
                                           .State = std::move(s.State),
                                           .DecidedAt = s.DecidedAt});
  }
  v.Status = r.Status;
  v.CreatedAt = r.CreatedAt;
  v.ExpiresAt = r.ExpiresAt;
  // Without a binding both fields keep their defaults, so a view shows no lifetime without the
  // fingerprint it belongs to.
  if (binding) {
    v.PublicKeyFP = binding->Fingerprint;
    v.ValidSeconds = binding->ValidSeconds;
  }
  return v;
}

// A name written in the request's own rule wins over the registry, so a signer renamed there still
// appears under the rule's name. A step with an empty name is passed over, and an unknown signer
// gives an empty string.
std::string Orchestrator::SignerDisplayName(const ApprovalRequest& request, std::string_view signer_id) const {
  if (signer_id.empty()) return "";
  if (request.Rule) {
    for (const auto& step : request.Rule->ApprovalChain) {
      if (step.SignerID == signer_id && !step.SignerName.empty()) return step.SignerName;
    }
  }
  if (signers_ != nullptr) {
    if (port::SignerPtr s = signers_->Get(signer_id)) return s->Name;
  }
  return "";
}

// Empty when there is no server registry or the host is not in it; views and pushes carry
// TargetHost beside it, so the target can still be told.
std::string Orchestrator::ServerDisplayName(std::string_view host) const {
  if (servers_ == nullptr) return "";
  port::ServerPtr s = servers_->FindServerByHostname(host);
  return s ? s->Name : "";
}

}  // namespace kovrin::orchestrator
