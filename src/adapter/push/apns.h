// The direct Apple push sender: wakes approvers' phones through Apple's push
// service with the operator's own Apple key, over HTTP/2, authenticated by an
// ES256 provider token. Every outcome is logged ("component" "push"); none is
// reported to the caller, and a token that Apple reports gone is handed to a
// hook.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "adapter/push/approval_body.h"
#include "crypto/keys.h"
#include "port/payload_signer.h"
#include "httpclient/client.h"
#include "logging/logging.h"
#include "port/push_sender.h"

namespace kovrin::adapter::push {

inline constexpr std::string_view kAppleProductionURL = "https://api.push.apple.com";
inline constexpr std::string_view kAppleSandboxURL = "https://api.sandbox.push.apple.com";

// Takes the full device token of a phone the push service no longer knows.
using TokenHook = std::function<void(std::string_view device_token)>;

struct SenderOptions {
  // The `apns` settings; with any of the four texts empty the sender is
  // disabled.
  std::string TeamID;  // the provider token's issuer
  std::string KeyID;  // the provider token's "kid"
  std::string KeyPath;  // PEM file of a PKCS#8 P-256 key
  std::string Topic;  // the app's bundle id
  bool UseSandbox = false;  // the environment of approval pushes without a flag of their own
  // Apple's two push hosts, and an extra trusted CA (beside the system
  // roots); tests point these at a fake.
  std::string ProductionURL = std::string(kAppleProductionURL);
  std::string SandboxURL = std::string(kAppleSandboxURL);
  std::string CAFile;
  // Connections kept open: each push that runs at the same time as others
  // holds one.
  int MaxConnections = 64;
  const base::Clock* Clock = &base::SystemClock();
  logging::Logger Logger = logging::Default();
};

// The header and claims of a provider token issued at `iat` (Unix seconds),
// each compact JSON with sorted members, base64url without padding, joined
// by ".": what the token's signature covers.
std::string ProviderTokenSigningInput(std::string_view key_id, std::string_view team_id, int64_t iat);

// The Apple payload of an approval push: every member of the signed body and
// "aps" (the alert with its title, the subtitle and "From <requester> — tap
// to review", "sound", "mutable-content", "interruption-level"), members
// sorted at every depth.
std::string AppleApprovalPayload(const ApprovalPushBody& body);

// Whether a device token may enter the push URL: 8 to 200 hex digits.
bool IsDeviceToken(std::string_view token);

// Thread-safe. Sends run wholly in the calling thread and return when Apple
// answered or 10 s passed; one attempt each. The setters are for wiring,
// before the first send.
class Sender final : public port::PushSender {
 public:
  ~Sender() override;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // True when an Apple key was loaded.
  bool Enabled() const override { return static_cast<bool>(key_); }
  // Signs approval bodies; nullptr sends them unsigned. Must outlive the sender.
  void SetGatewayKey(const port::PayloadSigner* key) { gateway_key_ = key; }
  void SetOnUnregistered(TokenHook hook) { on_unregistered_ = std::move(hook); }

  // An approval push with the signed approval body; `sandbox` picks the
  // environment, the configured one when absent. Nothing happens while the
  // sender is disabled or the token is empty.
  void SendApprovalPush(std::string_view device_token, port::ApprovalPushPayload payload,
                        std::optional<bool> sandbox) override;
  // A notice to an admin's phone.
  void SendAdminNotify(std::string_view device_token, bool sandbox, std::string_view kind, std::string_view title,
                       std::string_view body) override;
  // A browser-console action to approve, carrying the action id.
  void SendWebActionPush(std::string_view device_token, bool sandbox, std::string_view action_id,
                         std::string_view title, std::string_view body) override;

 private:
  friend Result<std::unique_ptr<Sender>> New(SenderOptions options);
  explicit Sender(SenderOptions options);

  Result<std::string> ProviderToken();
  void DropProviderToken(const std::string& used);
  void Deliver(std::string_view device_token, const std::string& payload, bool sandbox, std::string_view context);

  SenderOptions o_;
  logging::Logger log_;
  crypto::Key key_;  // the Apple key; empty while disabled
  std::unique_ptr<httpclient::Client> http_;
  const port::PayloadSigner* gateway_key_ = nullptr;
  TokenHook on_unregistered_;

  // Held while the cached token is checked and, when needed, made (signing
  // included), so that concurrent first deliveries make one token.
  std::mutex mu_;
  std::string jwt_;  // guarded by mu_: the cached provider token
  Time jwt_made_;  // guarded by mu_
  Time jwt_exp_;  // guarded by mu_: reused until then
};

// A sender from the `apns` settings. With any of team id, key id, key path or
// topic empty it logs "apns_disabled" and gives a disabled sender. Errors:
// "read APNs key <path>: <cause>", "APNs key <path> is not PEM", "parse APNs
// key: <cause>", "APNs key is not ECDSA", "APNs key is not P-256", "http2
// configure: <cause>".
Result<std::unique_ptr<Sender>> New(SenderOptions options);

}  // namespace kovrin::adapter::push
