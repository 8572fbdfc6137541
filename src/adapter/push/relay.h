// The push relay client: a gateway without an Apple key of its own reaches
// phones through the push relay, which forwards pushes for the gateways it
// has let in. Notices travel sealed to the phone's push key (the relay reads
// none), optionally with a sealed archive copy for the gateway; the sender
// also keeps the gateway's standing with the relay, checks it, withdraws, and
// reads the archive back. Log records carry "component" "push_relay"; error
// texts begin with "push relay: ".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter/push/apns.h"
#include "adapter/push/audit_key.h"
#include "adapter/push/audit_record.h"
#include "base/error.h"
#include "base/rw_mutex.h"
#include "base/time.h"
#include "port/payload_signer.h"
#include "httpclient/client.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "port/archive_reader.h"
#include "port/push_sender.h"

namespace kovrin::adapter::push {

// Relay states as State reports them.
inline constexpr std::string_view kRelayUnregistered = "unregistered";
inline constexpr std::string_view kRelayAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kRelayActive = "active";
inline constexpr std::string_view kRelayRemoved = "removed";

// The relay asked for a status check has none: "push relay: this relay has
// no status endpoint". Callers stop checking.
const Error& ErrNoStatusEndpoint();

// Refuses a relay URL that is not https, unless its host is a loopback
// address or "localhost" (a relay on this machine): "push relay: url must
// use https".
Status CheckRelayURL(std::string_view url);

// The HTTP client of the relay clients: tries HTTP/2, verifies the relay
// against the system roots, and, with a CA file, against its certificates
// too (TLS 1.2 or newer, as always). Errors: "push relay: read ca_cert:
// <cause>", "push relay: ca_cert <path> holds no usable certificate".
Result<std::unique_ptr<httpclient::Client>> RelayTransport(const std::string& ca_file, Duration timeout);

// The body of POST /v1/push, members in this order, the last four left out
// when empty: "device_token", "sandbox", "kind", "collapse_id",
// "expires_at", "ciphertext_b64", "audit_b64".
struct RelayRequest {
  std::string DeviceToken;
  bool Sandbox = false;
  std::string Kind;  // "approval" or "admin"
  std::string CollapseID;  // the approval request id or the console action id
  std::string ExpiresAt;  // approval pushes: the expiry, UTC, RFC 3339 whole seconds
  std::string CiphertextB64;  // the notice sealed to the phone's push key
  std::string AuditB64;  // the AuditRecord sealed to the audit key
  // Not sent: the retry deadline, and the archive record to seal.
  std::optional<Time> Expiry;
  AuditRecord Audit;
};
void WriteJSON(json::Writer& w, const RelayRequest& r);

// The notices sealed for the phone, members sorted: {"body", "kind",
// "title", "type" "admin_notify"} and {"body", "kind" "web_action", "title",
// "type" "web_action"}. The console action's id travels as the request's
// "collapse_id" only.
std::string AdminNoticeJSON(std::string_view kind, std::string_view title, std::string_view body);
std::string WebActionNoticeJSON(std::string_view title, std::string_view body);

// One page of the relay's archive, opened.
using ArchivePage = port::ArchivePage;

struct RelayOptions {
  const base::Clock* Clock = &base::SystemClock();
  // Waits between attempts; tests pass one that moves their clock.
  std::function<void(Duration)> Sleep;
  logging::Logger Logger = logging::Default();
};

// A phone's push public key by its push token: empty bytes when no signer
// has one; an error when the signers holding the token disagree on it.
using PushKeyLookup = std::function<Result<Bytes>(std::string_view device_token)>;
// Whether the approval request is still waiting for a decision at that step
// of its chain; once it is not, a push for it is no longer retried.
using PendingLookup = std::function<bool(std::string_view request_id, int64_t step)>;

// Thread-safe. Sends run wholly in the calling thread, through every attempt
// and wait, until the push is done, refused or past its deadline (its expiry,
// else 30 s). The setters (Set...) are for wiring, before the first send,
// except SetAuthToken. With an audit key it is also the gateway's archive
// reader.
class RelaySender final : public port::PushSender, public port::ArchiveReader {
 public:
  ~RelaySender() override;  // waits for a running gone hook
  RelaySender(const RelaySender&) = delete;
  RelaySender& operator=(const RelaySender&) = delete;

  void SetOnUnregistered(TokenHook hook) { on_unregistered_ = std::move(hook); }
  // Signs approval bodies; must outlive the sender.
  void SetGatewayKey(const port::PayloadSigner* key) { gateway_key_ = key; }
  // Seals archive copies and enables FetchArchive.
  void SetAuditKey(AuditKey key) { audit_key_ = std::move(key); }
  void SetPushPubKeyLookup(PushKeyLookup lookup) { pub_key_for_ = std::move(lookup); }
  void SetPendingLookup(PendingLookup lookup) { still_pending_ = std::move(lookup); }
  // Called, in a thread of its own and at most once per sender, when the
  // relay no longer knows the gateway. It must not destroy the sender.
  void SetOnGone(std::function<void()> hook) { on_gone_ = std::move(hook); }

  void SetAuthToken(std::string token);
  // "unregistered" without a credential; else the state learnt from the
  // relay, "awaiting_approval" before anything was learnt.
  std::string State() const;
  // The refusal word of the last status check ("pending", "disabled" or "").
  std::string Detail() const;
  // True when the relay URL and the credential are both set.
  bool Enabled() const override;
  // Takes the sender out of use: clears its credential.
  void Retire();
  bool Retired() const;

  // `sandbox` false when absent.
  void SendApprovalPush(std::string_view device_token, port::ApprovalPushPayload payload,
                        std::optional<bool> sandbox) override;
  void SendAdminNotify(std::string_view device_token, bool sandbox, std::string_view kind, std::string_view title,
                       std::string_view body) override;
  void SendWebActionPush(std::string_view device_token, bool sandbox, std::string_view action_id,
                         std::string_view title, std::string_view body) override;

  // Whether the relay accepts this gateway (GET /v1/status); not approved
  // without a credential. Errors: "push relay: <transport error>",
  // ErrNoStatusEndpoint, "push relay: status answered <status line>".
  Result<bool> CheckApproval(std::stop_token cancel = {});
  // Withdraws from the relay (POST /v1/withdraw); success without a
  // credential, and on 200 or 401. The state and credential stay. Errors:
  // "push relay: <transport error>", "push relay: withdraw answered <status
  // line>".
  Status Withdraw(std::stop_token cancel = {});
  // A page of archive records after the cursor `after` for the day text
  // `from`; a limit outside 1..500 asks for 200. Records that do not decode
  // or open are logged and left out. Errors: "push relay: no audit key
  // configured, so nothing was ever archived", "push relay: fetch archive:
  // <cause or status line>", "push relay: decode archive: <cause>".
  Result<ArchivePage> FetchArchive(std::string_view from, int64_t after, int64_t limit) override;

 private:
  friend Result<std::unique_ptr<RelaySender>> NewRelay(std::string url, std::string auth_token, std::string ca_file,
                                                      RelayOptions options);
  RelaySender(std::string url, RelayOptions options);

  std::string Token() const;
  void SetState(std::string_view state);
  void Send(std::string_view device_token, RelayRequest req, const std::string& notice);
  // One POST /v1/push; true when it asks for another attempt.
  bool Attempt(std::string_view device_token, const std::string& body, int attempt);
  void StartGone();

  std::string url_;
  RelayOptions o_;
  logging::Logger log_;
  std::unique_ptr<httpclient::Client> http_;
  TokenHook on_unregistered_;
  PushKeyLookup pub_key_for_;
  PendingLookup still_pending_;
  const port::PayloadSigner* gateway_key_ = nullptr;
  std::optional<AuditKey> audit_key_;
  std::function<void()> on_gone_;

  mutable base::RWMutex mu_;  // no HTTP exchange while held
  std::string auth_token_;  // guarded by mu_
  std::string auth_state_;  // guarded by mu_
  std::string detail_;  // guarded by mu_
  bool retired_ = false;  // guarded by mu_

  std::once_flag gone_once_;
  std::jthread gone_task_;  // the gone hook, once; joined on destruction
};

// A relay sender for the relay at `url` (trailing "/" removed) with the
// credential `auth_token` (may be empty). Errors: those of CheckRelayURL and
// RelayTransport.
Result<std::unique_ptr<RelaySender>> NewRelay(std::string url, std::string auth_token, std::string ca_file,
                                             RelayOptions options = {});

}  // namespace kovrin::adapter::push
