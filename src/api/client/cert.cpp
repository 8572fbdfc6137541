// The road of one certificate request on the client's side: the request, its
// polls, and the gateway key that signs every answer a client gets about its
// request.
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/client/api.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "base/bytes.h"
#include "base/net.h"
#include "base/strings.h"
#include "core/access/request_trail.h"
#include "core/sig/sig.h"
#include "crypto/digest.h"
#include "port/logged_audit.h"
#include "port/payload_signer.h"
#include "protocol/messages.h"

namespace kovrin::api::client {
namespace {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using api::common::DecodeBody;

}  // namespace

Response API::SignedPollAnswer(int status, protocol::CertPollResponse msg) const {
  // Set before signing, since the signature is made over msg. The HTTP status is not a field of
  // msg, so what a client can verify is msg.Status.
  msg.Type = std::string(protocol::kCertPollResponse);
  // A client trusts an answer only with a valid gateway signature, so an
  // unsigned one would be worthless: the failure is the answer.
  if (auto st = port::SignPayload(&answer_key_, msg, deps_.clock); !st) {
    deps_.logger.Warn("gateway_sign_error",
                      {{"component", "cert_poll"}, {"request_id", msg.RequestID}, {"error", st.error().message()}});
    return ErrorJSON(500, "could not sign the answer");
  }
  return adapter::httpapi::WriteJSON(status, msg);
}

// Reads the key from deps_.identity and not through the memo, because nothing is signed here.
Response API::GatewayIdentity(Request&) {
  const port::PayloadSigner& key = deps_.identity;
  JSONObject o;
  o.Set("signer_id", key.KeyID());
  o.Set("public_key", base::Base64Encode(key.PublicKey()));
  o.Set("key_type", key.KeyType());
  o.Set("source", key.Source());
  return adapter::httpapi::WriteJSON(200, o);
}

// Checks run from the message's own fields to the enrolled key, its approval and its signature.
// Only then are the client version noted, the server looked up and the request submitted, so a
// caller who fails the signature check leaves no request behind.
Response API::CertRequest(Request& req) {
  protocol::CertRequestMsg msg;
  if (!DecodeBody(req, msg).ok()) return ErrorJSON(400, "invalid request body");
  // Host and principal are normalized once, and the same values reach the server lookup, the
  // engine and the audit entry: " Web01 " becomes "web01". A field of blanks alone ends up empty
  // and gets the 400 below.
  const std::string host = base::ToLowerASCII(base::TrimSpace(msg.TargetHost));
  const std::string principal = base::ToLowerASCII(base::TrimSpace(msg.TargetUser));
  if (host.empty() || principal.empty()) return ErrorJSON(400, "target_host and target_user are required");
  const std::string& key_id = msg.DeviceKeyID;
  if (key_id.empty()) return ErrorJSON(400, "device_key_id is required");

  // A device with the id decides; a signer only when no device has it.
  port::DevicePtr device = deps_.devices.Get(key_id);
  // Looked up even when a device was found, because the role below comes from the signer whenever
  // there is one. With both present, approval, key type and key come from the device and the role
  // from the signer; a device alone has the role "user".
  port::SignerPtr signer = deps_.signers.Get(key_id);
  if (!device && !signer) {
    return ErrorJSON(401, "device not registered \u2014 run 'zor enroll' first", "unauthorized");
  }
  if (device && !device->Approved) return ErrorJSON(403, "device not approved \u2014 contact admin", "forbidden");
  // The signer cannot be null here: without a device, the 401 above has already returned for a
  // missing one.
  if (!device && !signer->Approved) return ErrorJSON(403, "signer not approved \u2014 contact admin", "forbidden");
  const std::string role = signer ? signer->Role : std::string("user");

  if (msg.PublicKey.size() != 32) return ErrorJSON(400, "public_key must be 32 bytes (ed25519)");
  const std::string& key_type = device ? device->KeyType : signer->KeyType;
  const Bytes& enrolled_key = device ? device->PublicKey : signer->PublicKey;
  // The signed message is the 32 raw bytes of the public key sent for certification, checked with
  // the enrolled key. An error from the check and a plain mismatch get the same 401, so both must
  // be tested before going on.
  auto verified = core::sig::Verify(key_type, enrolled_key, msg.PublicKey, msg.Signature);
  if (!verified.ok() || !*verified) {
    Clog(req, "cert").Warn("cert_request_bad_signature", {{"device_key_id", key_id}});
    return ErrorJSON(401, "invalid device signature", "unauthorized");
  }
  // Must stay after the signature check, or an unverified caller could change what is stored about
  // a device. Signers are skipped, as the sighting is kept by device id.
  if (device) NoteDeviceClient(req, key_id);

  port::ServerPtr server = deps_.servers.FindServerByHostname(host);
  if (!server) return ErrorJSON(404, StrCat("server ", base::Quote(host), " not registered"));
  const std::string source(base::PeerHost(req.remote_addr));

  // The id is made here, before submission, so that the engine's request, the ephemeral key, the
  // audit entry and the client's answer all carry the same one.
  auto request_id = crypto::NewUUID();
  if (!request_id) {
    Clog(req, "cert").Error("cert_request_id_failed", {{"error", request_id.error().message()}});
    return ErrorJSON(500, "could not create the request");
  }
  auto submitted = deps_.engine.SubmitRequest({.RequestID = *request_id,
                                               .DeviceID = key_id,
                                               .ServerID = server->ID,
                                               .TargetHost = host,
                                               .Principal = principal,
                                               .SourceIP = source});
  // The engine's refusal reaches the client in its own words, with a status chosen for the submit
  // route.
  if (!submitted)
    return ErrorJSON(api::common::StatusOf(submitted.error(), api::common::ErrorRoute::kSubmitRequest),
                     submitted.error().message());
  const port::RequestPtr& ar = *submitted;
  if (auto st = deps_.engine.StoreEphemeralKey(*request_id, msg.PublicKey); !st) {
    Clog(req, "cert")
        .Error("cert_ephemeral_key_store_failed", {{"request_id", *request_id}, {"error", st.error().message()}});
  }

  // The request stands without its entry; the approver's decisions are
  // still recorded by the engine.
  auto p = core::access::RequestCreatedEntry(
      *request_id, {.DeviceKey = key_id, .ServerGroup = server->GroupID, .TargetHost = host, .TargetUser = principal},
      role, msg.Signature, deps_.clock.Now());
  (void)port::AppendAndLog(deps_.audit, p, Clog(req, "cert"), {.actor = false, .change = "", .log_success = false});

  protocol::CertPollResponse answer;
  answer.RequestID = *request_id;
  // Taken from the request the engine returned instead of being assumed, so the first answer
  // reports the state the engine gave it.
  answer.Status = ar->GetStatus();
  answer.ExpiresAt = ar->ExpiresAt;
  return SignedPollAnswer(202, std::move(answer));
}

Response API::CertPoll(Request& req) {
  const std::string& id = req.PathValue("requestID");
  if (id.empty()) return ErrorJSON(400, "requestID is required");
  auto got = deps_.engine.GetRequest(id);
  if (!got) {
    Clog(req, "cert").Error("cert_poll_read_failed", {{"request_id", id}, {"error", got.error().message()}});
    return ErrorJSON(500, "could not read the request");
  }
  // The result has two layers: a failed read was answered with 500 above, while a successful read
  // holding null means no such request and gives 404.
  if (!*got) return ErrorJSON(404, "request not found");
  const port::RequestPtr& ar = *got;

  protocol::CertPollResponse answer;
  answer.RequestID = id;
  answer.Status = ar->GetStatus();
  answer.ExpiresAt = ar->ExpiresAt;
  if (answer.Status == core::access::kStatusDenied) {
    answer.Message = ar->DeniedReason;
  } else if (answer.Status == core::access::kStatusApproved) {
    // The certificate is read separately from the request, so an approved request may not have one
    // yet. A failed read gives 500, which keeps it distinct from a certificate that is still to
    // come.
    auto cert = deps_.engine.GetSignedCert(id);
    if (!cert) {
      Clog(req, "cert").Error("cert_poll_read_failed", {{"request_id", id}, {"error", cert.error().message()}});
      return ErrorJSON(500, "could not read the request");
    }
    if (*cert) {
      answer.Certificate = std::move(**cert);
    } else {
      // This status exists only in the answer; the engine's request is not changed. A poll after
      // approval but before the certificate is there says "signing", and a later one says approved
      // and carries it, so a client never sees approved without a certificate.
      answer.Status = "signing";
    }
  }
  // Pending, denied and approved requests all answer 200; the outcome is in the signed body.
  return SignedPollAnswer(200, std::move(answer));
}

}  // namespace kovrin::api::client
