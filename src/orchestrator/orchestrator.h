// The approval engine of one gateway: the live rule list, certificate
// requests walked through their approval chains, the ledger entry of every
// decision, signing by a CA once the last step is approved, and the sweeps
// that deny what timed out and remove what is finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/background_task.h"
#include "base/error.h"
#include "base/rw_mutex.h"
#include "base/time.h"
#include "core/access/approval_request.h"
#include "core/access/rule.h"
#include "core/ledger/entry.h"
#include "core/notify/notify.h"
#include "freeze/freeze.h"
#include "port/payload_signer.h"
#include "logging/logging.h"
#include "base/task_group.h"
#include "port/approvals.h"
#include "port/audit_log.h"
#include "port/ca_signer.h"
#include "port/devices.h"
#include "port/leader_elector.h"
#include "port/notifier.h"
#include "port/push_sender.h"
#include "port/servers.h"
#include "port/signers.h"
#include "port/state_store.h"
#include "protocol/messages.h"

namespace kovrin::orchestrator {

// Between two passes of the step time-out sweep.
inline constexpr base::Duration kTimeoutSweepInterval = base::Duration::Seconds(5);
// Between two passes of the clean-up sweep.
inline constexpr base::Duration kCleanupInterval = base::Duration::Seconds(60);
// How long a finished request is kept after its expiry.
inline constexpr base::Duration kFinishedRequestRetention = base::Duration::Hours(24);
// How long an approved request may wait for its certificate before the
// time-out sweep denies it. Well beyond what a CA may take (30 s for each
// connected CA tried, or the 30 s of a routed signing), so only a signing
// that cannot end any more (its gateway stopped, no ephemeral key, a CA
// answer without a certificate, a certificate that could not be stored)
// runs into it.
inline constexpr base::Duration kSigningWindow = base::Duration::Minutes(5);
// How long Stop waits for signing and push tasks still running.
inline constexpr base::Duration kStopWait = base::Duration::Seconds(10);

// Why a step ran out, as the step time-out's denial reason ends.
inline constexpr std::string_view kTimeoutReason = "no response from the approver";

// The leader of a gateway that has no peers: always leads.
class LocalLeader final : public port::LeaderElector {
 public:
  bool IsLeader() const override { return true; }
  void Start() override {}
  void Stop() override {}
};

struct Options {
  const base::Clock* clock = &base::SystemClock();
  logging::Logger logger = logging::Default();  // "component" "orchestrator" is added
  base::Duration timeout_sweep_interval = kTimeoutSweepInterval;
  base::Duration cleanup_interval = kCleanupInterval;
  base::Duration signing_window = kSigningWindow;
  base::Duration stop_wait = kStopWait;
  // Signing tasks block on the CA; pushes on the push service. Each kind has
  // its own bounded group, so slow pushes never hold up a certificate.
  int signing_workers = 16;
  int push_workers = 8;
  size_t max_queued_tasks = 1024;  // per group
};

// The engine's collaborators, all given at construction. None is owned;
// each must outlive the engine. The optional ones may be absent, and each
// use of one is then skipped.
struct Deps {
  port::CASigner& ca;
  const freeze::Manager& freeze;
  port::StateStore& store;
  port::LeaderElector& leader;
  port::AuditAppender* ledger = nullptr;
  // Absent: names and identity certificates are not looked up.
  const port::SignerLookup* signers = nullptr;
  const port::DeviceLookup* devices = nullptr;
  const port::ServerLookup* servers = nullptr;
  port::PushSender* push = nullptr;    // absent: nobody is pushed
  port::Notifier* notifier = nullptr;  // absent: no event is raised
  const port::PayloadSigner* gateway_key = nullptr;  // absent: CA requests go unsigned
};

// Thread-safe.
//
// Lock order: the rule lock is taken alone. No call out (store, ledger,
// registries, CA, notifier, push) happens under it; every change of a stored
// request goes through the state store's UpdateRequest, and the ledger entry,
// events, pushes and signing follow it, on the request it returned.
class Orchestrator final : public port::Approvals {
 public:
  // An empty rule list; nothing runs until Start. `cert_ttl_seconds` is the
  // certificate lifetime asked of the CA for every certificate.
  Orchestrator(Deps deps, int64_t cert_ttl_seconds, Options options = {});
  // Stop(), then waits without a bound for every signing and push task.
  ~Orchestrator() override;
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  port::StateStore& StateStore() { return store_; }

  // Starts the two sweeps: every 5 s the step time-out sweep, every 60 s the
  // clean-up, each acting only while the leader elector says this gateway
  // leads. Only the first call starts anything; none after Stop.
  void Start();
  // Ends both sweeps and waits for them, stops the leader elector, refuses
  // new signing and push tasks, and waits up to the stop wait (10 s) for
  // those running; a signing still waiting for its CA after that ends when
  // the CA signer is closed, and the destructor waits for it. Idempotent.
  void Stop();
  // Waits until no signing or push task is queued or running, at most
  // `bound`; true when that was reached.
  bool WaitIdle(base::Duration bound);

  // port::Approvals
  core::access::RuleList Rules() const override;
  void AddRule(core::access::RulePtr rule) override;
  core::access::RulePtr GetRule(std::string_view rule_id) const override;
  bool AddRuleIfAbsent(core::access::RulePtr rule) override;
  void UpdateRule(core::access::RulePtr rule) override;
  void DeleteRule(std::string_view rule_id) override;
  bool ReplaceRuleIf(std::string_view rule_id,
                     const std::function<bool(const core::access::ConditionAccessRule*)>& still,
                     core::access::RulePtr rule) override;
  Result<port::RequestPtr> SubmitRequest(const port::Approvals::Submission& s) override;
  Status StoreEphemeralKey(std::string_view request_id, ByteView key) override;
  Status ProcessApproval(std::string_view request_id, const core::access::ApprovalSignature& signature) override;
  Result<port::RequestPtr> GetRequest(std::string_view request_id) override;
  Result<std::optional<Bytes>> GetSignedCert(std::string_view request_id) override;
  Result<int64_t> PendingCount() override;
  Result<std::vector<port::ApprovalRequestView>> PendingForSigner(std::string_view signer_id) override;
  Result<std::optional<port::ApprovalRequestView>> RequestView(std::string_view request_id) override;
  Result<std::optional<port::KeyBinding>> ApprovalBinding(std::string_view request_id) override;
  Result<RequestAndBinding> GetRequestAndBinding(std::string_view request_id) override;

  // One tick of each sweep: the pass below with the clock's time, only when
  // this gateway leads.
  void TimeoutTick();
  void CleanupTick();
  // One pass of the step time-out sweep: denies every pending request whose
  // current step ran out before `now`, with a ledger entry and the event
  // "expired"; a request a decision moved on in the meantime is left alone.
  void DenyTimedOut(Time now);
  // Denies every approved request that still has no certificate once the
  // signing window after its final approval has passed before `now`, with a
  // ledger entry that says so and the event "failed".
  void DenyUnsigned(Time now);
  // One pass of the clean-up: removes every finished request (with its
  // ephemeral key) whose expiry lies more than 24 hours before `now`, then
  // the fetched certificates of requests that are gone.
  void CleanUp(Time now);

  // The CA request for an approved request and its ephemeral key, without
  // the gateway signature; the pool of every known identity certificate.
  protocol::CASignRequest BuildSignRequest(const core::access::ApprovalRequest& request, ByteView ephemeral_key) const;
  std::vector<Bytes> BuildCertPool() const;

 private:
  // The rule that admits the request, first in list order; nullptr for none.
  core::access::RulePtr Match(std::string_view server_id, std::string_view device_id, std::string_view source_ip,
                              std::string_view principal) const;
  void NotifyCurrentApprover(const core::access::ApprovalRequest& request);
  void Announce(core::notify::Event event);
  void AnnounceResolved(const std::string& request_id, std::string_view resolution);
  void RecordDecision(const core::access::ApprovalRequest& request, const core::access::ApprovalSignature& signature);
  void AppendAndLog(const core::ledger::NewEntryParams& params);
  // The binding of a stored ephemeral key: none unless it has 32 bytes.
  std::optional<port::KeyBinding> BindingOf(const std::optional<Bytes>& key) const;
  port::ApprovalRequestView BuildView(const core::access::ApprovalRequest& request,
                                      const std::optional<port::KeyBinding>& binding) const;
  std::string SignerDisplayName(const core::access::ApprovalRequest& request, std::string_view signer_id) const;
  std::string ServerDisplayName(std::string_view host) const;
  void StartSigning(port::RequestPtr request);
  void SignCert(const core::access::ApprovalRequest& request);
  void SweepLoop(std::stop_token stop, base::Duration interval, void (Orchestrator::*tick)());

  port::CASigner& ca_;
  port::AuditAppender* const ledger_;
  const freeze::Manager& freeze_;
  const int64_t cert_ttl_;
  port::StateStore& store_;
  port::LeaderElector& leader_;
  const Options options_;
  const base::Clock& clock_;
  const logging::Logger log_;

  const port::SignerLookup* const signers_;
  const port::DeviceLookup* const devices_;
  const port::ServerLookup* const servers_;
  port::PushSender* const push_;    // never null: a NoPushSender when none is given
  port::Notifier* const notifier_;  // never null: a NoNotifier when none is given
  const port::PayloadSigner* const gateway_key_;

  mutable base::RWMutex rules_mu_;  // taken alone
  core::access::RuleList rules_;    // guarded by rules_mu_; match order

  std::mutex unsigned_mu_;  // taken alone, never across a call out
  // Approved requests known to have their certificate; a stored
  // certificate stays until its request is gone, so each is looked up once.
  std::unordered_set<std::string> certified_;  // guarded by unsigned_mu_

  base::TaskGroup signing_tasks_;
  base::TaskGroup push_tasks_;

  std::mutex life_mu_;          // guards the sweeps and the flags below; taken alone
  base::BackgroundTask timeout_sweep_;  // started and stopped under life_mu_
  base::BackgroundTask cleanup_sweep_;  // started and stopped under life_mu_
  bool started_ = false;        // guarded by life_mu_
  bool stopped_ = false;        // guarded by life_mu_
};

}  // namespace kovrin::orchestrator
