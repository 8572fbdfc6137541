// The JSON messages exchanged with workstation clients, approvers' phones and
// CA services. Members are written in the order listed here; when read,
// member names match without regard to case and unknown members are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::protocol {

using MessageType = std::string;
inline constexpr std::string_view kCertPollResponse = "cert_poll_response";
inline constexpr std::string_view kCASignRequest = "ca_sign_request";
inline constexpr std::string_view kCASignResponse = "ca_sign_response";
inline constexpr std::string_view kIdentityCertValidateRequest = "identity_cert_validate_request";
inline constexpr std::string_view kIdentityCertValidateResponse = "identity_cert_validate_response";

// The gateway's detached signature over the canonical JSON of the message
// that carries it in "gateway_sig". None of its own members is covered.
struct GatewaySignature {
  std::string SignerID;  // key id of the gateway key (64 hex characters)
  Bytes Signature;  // Ed25519 (64 bytes) or DER ECDSA
  Time SignedAt;  // UTC, whole seconds
  std::string KeyType;  // "ed25519" or "p256"
  std::string Source;  // "file" or "tpm"

  bool IsZero() const { return SignerID.empty() && Signature.empty() && SignedAt.IsZero(); }
  bool operator==(const GatewaySignature&) const = default;
};

// Body of POST /v1/cert/request.
struct CertRequestMsg {
  MessageType Type;
  Bytes PublicKey;  // the fresh Ed25519 key to certify, 32 bytes
  std::string TargetHost;
  std::string TargetUser;
  std::string DeviceKeyID;
  Bytes HWKeyAttest;  // carried, not examined
  Bytes Signature;  // over the 32 raw bytes of PublicKey
  Time Timestamp;
  bool operator==(const CertRequestMsg&) const = default;
};

// The gateway's signed answer to a certificate request or poll.
struct CertPollResponse {
  MessageType Type;
  std::string RequestID;
  std::string Status;  // an approval status, or "signing"
  Bytes Certificate;
  Time ExpiresAt;  // always written, the zero time when there is no deadline
  std::string Message;
  GatewaySignature GatewaySig;
  bool operator==(const CertPollResponse&) const = default;
};

// Body of POST /v1/approval/respond.
struct ApprovalResponseMsg {
  MessageType Type;
  std::string RequestID;
  std::string ApproverKeyID;
  std::string Decision;  // "approve" or "deny"
  Bytes Signature;
  Time Timestamp;
  std::string SigVersion;  // "" (version 1) or "2"
  bool operator==(const ApprovalResponseMsg&) const = default;
};

// One approval as shown to the CA.
struct ApprovalProof {
  std::string ApproverKeyID;
  Bytes ApproverCert;
  Bytes Signature;
  int64_t Tier = 0;  // the chain step number the decision answers
  std::string Role;
  Time Timestamp;
  std::string SigVersion;
  bool operator==(const ApprovalProof&) const = default;
};

// A request to a CA service to sign an SSH certificate.
struct CASignRequest {
  MessageType Type;
  std::string RequestID;
  Bytes PublicKey;
  std::string Principal;
  int64_t ValidSeconds = 0;
  std::string TargetHost;
  std::vector<Bytes> CertPool;
  Bytes DeviceCert;
  Bytes DeviceSignature;
  Bytes RuleCert;
  Bytes RuleBytes;
  Bytes RuleSignature;
  std::vector<ApprovalProof> ApprovalChain;  // written as null when empty
  GatewaySignature GatewaySig;
  bool operator==(const CASignRequest&) const = default;
};

struct CASignResponse {
  MessageType Type;
  std::string RequestID;
  Bytes Certificate;
  std::string Error;
  bool operator==(const CASignResponse&) const = default;
};

struct IdentityCertValidateRequest {
  MessageType Type;
  std::string RequestID;
  std::string SignerID;
  Bytes Cert;
  std::string SignerPublicKeyHex;
  std::string SignerKeyType;
  std::string SignerRole;
  GatewaySignature GatewaySig;
  bool operator==(const IdentityCertValidateRequest&) const = default;
};

struct IdentityCertValidateResponse {
  MessageType Type;
  std::string RequestID;
  bool Valid = false;
  std::string ReasonCode;
  std::string Reason;
  bool RoleMatches = false;
  bool operator==(const IdentityCertValidateResponse&) const = default;
};

void WriteJSON(json::Writer& w, const GatewaySignature& m);
void WriteJSON(json::Writer& w, const CertRequestMsg& m);
void WriteJSON(json::Writer& w, const CertPollResponse& m);
void WriteJSON(json::Writer& w, const ApprovalResponseMsg& m);
void WriteJSON(json::Writer& w, const ApprovalProof& m);
void WriteJSON(json::Writer& w, const CASignRequest& m);
void WriteJSON(json::Writer& w, const CASignResponse& m);
void WriteJSON(json::Writer& w, const IdentityCertValidateRequest& m);
void WriteJSON(json::Writer& w, const IdentityCertValidateResponse& m);

void ReadJSON(json::ObjectReader& r, GatewaySignature& m);
void ReadJSON(json::ObjectReader& r, CertRequestMsg& m);
void ReadJSON(json::ObjectReader& r, CertPollResponse& m);
void ReadJSON(json::ObjectReader& r, ApprovalResponseMsg& m);
void ReadJSON(json::ObjectReader& r, ApprovalProof& m);
void ReadJSON(json::ObjectReader& r, CASignRequest& m);
void ReadJSON(json::ObjectReader& r, CASignResponse& m);
void ReadJSON(json::ObjectReader& r, IdentityCertValidateRequest& m);
void ReadJSON(json::ObjectReader& r, IdentityCertValidateResponse& m);

}  // namespace kovrin::protocol
