// The signed approval body: the gateway-signed description of an approval
// request that an approver's phone receives, so that the phone can check that
// the request comes from this gateway. The Apple sender carries it in clear
// inside the push payload; the relay sender seals the very same bytes for the
// phone. Also the short form in which logs show a device token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/signer/push_token.h"
#include "port/payload_signer.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "port/push_sender.h"
#include "protocol/messages.h"

namespace kovrin::adapter::push {

inline constexpr std::string_view kApprovalPushType = "approval_push";

// A device token as logs show it (the one rule of core/signer).
using core::signer::ShortToken;

// JSON members in this order: "type", "request_id", "target_host",
// "target_name" (left out when empty), "target_user", "requester",
// "expires_at" (RFC 3339 in whole seconds, in the offset the time carries,
// not converted to UTC), "current_step", "gateway_sig" (always written; the
// zero signature when the body could not be signed).
struct ApprovalPushBody {
  std::string Type;  // "approval_push"
  std::string RequestID;
  std::string TargetHost;
  std::string TargetName;
  std::string TargetUser;
  std::string Requester;
  Time ExpiresAt;
  int64_t CurrentStep = 0;
  protocol::GatewaySignature GatewaySig;
  bool operator==(const ApprovalPushBody&) const = default;
};
void WriteJSON(json::Writer& w, const ApprovalPushBody& b);
// The members of the body without the braces, for payloads that carry them
// beside members of their own.
void WriteApprovalBodyMembers(json::Writer& w, const ApprovalPushBody& b);

struct SignedApprovalBody {
  ApprovalPushBody Body;
  std::string JSON;  // the body's bytes: what the phone verifies
};

// The body of `payload`, signed with `key` over the SHA-256 of its canonical
// JSON (the body without "gateway_sig", members sorted) at the clock's time.
// Without a key the body goes unsigned; when signing fails it logs
// "gateway_sign_error" (warn: "request_id", "error", "note" "continuing
// unsigned") on `log` and keeps the zero signature.
SignedApprovalBody BuildSignedApprovalBody(const port::PayloadSigner* key, const logging::Logger& log,
                                           const port::ApprovalPushPayload& payload,
                                           const Clock& clock = base::SystemClock());

// "<target user>@<target host>", then " (<target name>)" when there is a name.
std::string ApprovalPushSubtitle(const ApprovalPushBody& body);

}  // namespace kovrin::adapter::push
