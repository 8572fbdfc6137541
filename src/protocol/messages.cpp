/*
 * Turns each protocol message into a JSON object and fills it again from one, with one WriteJSON
 * and one ReadJSON overload per struct. The two overloads of a pair share no table of names, so a
 * member added, renamed or removed on one side must be changed on the other as well. Writers emit
 * members in the order of their calls, which matters because gateway signatures are made over a
 * message's canonical JSON. FieldOmitEmpty marks the members that may be absent from the output;
 * Field writes a member whatever its value.
 */
#include "protocol/messages.h"

namespace kovrin::protocol {

void WriteJSON(json::Writer& w, const GatewaySignature& m) {
  w.BeginObject();
  w.Field("signer_id", m.SignerID);
  w.Field("signature", m.Signature);
  w.Field("signed_at", m.SignedAt);
  w.Field("key_type", m.KeyType);
  w.Field("source", m.Source);
  w.EndObject();
}

// The reader already stands for one object, so there is no counterpart to BeginObject and
// EndObject. The order of these calls mirrors the writer only to make the two easy to compare.
void ReadJSON(json::ObjectReader& r, GatewaySignature& m) {
  r.Field("signer_id", m.SignerID);
  r.Field("signature", m.Signature);
  r.Field("signed_at", m.SignedAt);
  r.Field("key_type", m.KeyType);
  r.Field("source", m.Source);
}

void WriteJSON(json::Writer& w, const CertRequestMsg& m) {
  w.BeginObject();
  w.Field("type", m.Type);
  w.Field("public_key", m.PublicKey);
  w.Field("target_host", m.TargetHost);
  w.Field("target_user", m.TargetUser);
  w.Field("device_key_id", m.DeviceKeyID);
  // The attestation is optional: a request without one has no such member at all, rather than an
  // empty value.
  w.FieldOmitEmpty("hw_key_attestation", m.HWKeyAttest);
  w.Field("signature", m.Signature);
  w.Field("timestamp", m.Timestamp);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, CertRequestMsg& m) {
  r.Field("type", m.Type);
  r.Field("public_key", m.PublicKey);
  r.Field("target_host", m.TargetHost);
  r.Field("target_user", m.TargetUser);
  r.Field("device_key_id", m.DeviceKeyID);
  // Read with plain Field like the rest; that the member is optional shows only in the writer.
  r.Field("hw_key_attestation", m.HWKeyAttest);
  r.Field("signature", m.Signature);
  r.Field("timestamp", m.Timestamp);
}

void WriteJSON(json::Writer& w, const CertPollResponse& m) {
  w.BeginObject();
  w.Field("type", m.Type);
  w.Field("request_id", m.RequestID);
  w.Field("status", m.Status);
  w.FieldOmitEmpty("certificate", m.Certificate);
  // Written even for the zero time, so a response without a deadline still carries the member.
  // Changing this to FieldOmitEmpty would change the bytes that are signed.
  w.Field("expires_at", m.ExpiresAt);
  w.FieldOmitEmpty("message", m.Message);
  // Written without asking IsZero, so an unsigned response still contains a signature object with
  // empty members.
  w.Field("gateway_sig", m.GatewaySig);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, CertPollResponse& m) {
  r.Field("type", m.Type);
  r.Field("request_id", m.RequestID);
  r.Field("status", m.Status);
  r.Field("certificate", m.Certificate);
  r.Field("expires_at", m.ExpiresAt);
  r.Field("message", m.Message);
  r.Field("gateway_sig", m.GatewaySig);
}

void WriteJSON(json::Writer& w, const ApprovalResponseMsg& m) {
  w.BeginObject();
  w.Field("type", m.Type);
  w.Field("request_id", m.RequestID);
  w.Field("approver_key_id", m.ApproverKeyID);
  w.Field("decision", m.Decision);
  w.Field("signature", m.Signature);
  w.Field("timestamp", m.Timestamp);
  // Version 1 is the empty string, so a version 1 response has no sig_version member and only "2"
  // appears in the output.
  w.FieldOmitEmpty("sig_version", m.SigVersion);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ApprovalResponseMsg& m) {
  r.Field("type", m.Type);
  r.Field("request_id", m.RequestID);
  r.Field("approver_key_id", m.ApproverKeyID);
  r.Field("decision", m.Decision);
  r.Field("signature", m.Signature);
  r.Field("timestamp", m.Timestamp);
  r.Field("sig_version", m.SigVersion);
}

void WriteJSON(json::Writer& w, const ApprovalProof& m) {
  w.BeginObject();
  // Key id, certificate and role are each left out on their own when empty. Signature, tier and
  // timestamp are present in every proof, so a tier of 0 is written out as well.
  w.FieldOmitEmpty("approver_key_id", m.ApproverKeyID);
  w.FieldOmitEmpty("approver_cert", m.ApproverCert);
  w.Field("signature", m.Signature);
  w.Field("tier", m.Tier);
  w.FieldOmitEmpty("role", m.Role);
  w.Field("timestamp", m.Timestamp);
  w.FieldOmitEmpty("sig_version", m.SigVersion);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, ApprovalProof& m) {
  r.Field("approver_key_id", m.ApproverKeyID);
  r.Field("approver_cert", m.ApproverCert);
  r.Field("signature", m.Signature);
  r.Field("tier", m.Tier);
  r.Field("role", m.Role);
  r.Field("timestamp", m.Timestamp);
  r.Field("sig_version", m.SigVersion);
}

void WriteJSON(json::Writer& w, const CASignRequest& m) {
  w.BeginObject();
  w.Field("type", m.Type);
  w.Field("request_id", m.RequestID);
  w.Field("public_key", m.PublicKey);
  w.Field("principal", m.Principal);
  w.Field("valid_seconds", m.ValidSeconds);
  // From here to rule_signature each member is dropped separately when empty. Nothing ties the
  // device or rule members together, so a caller that needs a complete set must fill all of them
  // itself.
  w.FieldOmitEmpty("target_host", m.TargetHost);
  w.FieldOmitEmpty("cert_pool", m.CertPool);
  w.FieldOmitEmpty("device_cert", m.DeviceCert);
  w.FieldOmitEmpty("device_signature", m.DeviceSignature);
  w.FieldOmitEmpty("rule_cert", m.RuleCert);
  w.FieldOmitEmpty("rule_bytes", m.RuleBytes);
  w.FieldOmitEmpty("rule_signature", m.RuleSignature);
  // Uses Field so that an empty chain stays visible as null; FieldOmitEmpty would drop the member
  // and alter the signed JSON.
  w.Field("approval_chain", m.ApprovalChain);
  w.Field("gateway_sig", m.GatewaySig);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, CASignRequest& m) {
  r.Field("type", m.Type);
  r.Field("request_id", m.RequestID);
  r.Field("public_key", m.PublicKey);
  r.Field("principal", m.Principal);
  r.Field("valid_seconds", m.ValidSeconds);
  r.Field("target_host", m.TargetHost);
  r.Field("cert_pool", m.CertPool);
  r.Field("device_cert", m.DeviceCert);
  r.Field("device_signature", m.DeviceSignature);
  r.Field("rule_cert", m.RuleCert);
  r.Field("rule_bytes", m.RuleBytes);
  r.Field("rule_signature", m.RuleSignature);
  r.Field("approval_chain", m.ApprovalChain);
  r.Field("gateway_sig", m.GatewaySig);
}

void WriteJSON(json::Writer& w, const CASignResponse& m) {
  w.BeginObject();
  w.Field("type", m.Type);
  w.Field("request_id", m.RequestID);
  // A success normally shows as a certificate without an error member, a failure the other way
  // round. The writer does not enforce this: if both are set, both are written.
  w.FieldOmitEmpty("certificate", m.Certificate);
  w.FieldOmitEmpty("error", m.Error);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, CASignResponse& m) {
  r.Field("type", m.Type);
  r.Field("request_id", m.RequestID);
  r.Field("certificate", m.Certificate);
  r.Field("error", m.Error);
}

void WriteJSON(json::Writer& w, const IdentityCertValidateRequest& m) {
  w.BeginObject();
  w.Field("type", m.Type);
  w.Field("request_id", m.RequestID);
  w.Field("signer_id", m.SignerID);
  w.Field("cert", m.Cert);
  // The JSON name lacks the "Hex" of the struct member; the value is a string, not Bytes like the
  // public_key of other messages.
  w.Field("signer_public_key", m.SignerPublicKeyHex);
  w.Field("signer_key_type", m.SignerKeyType);
  w.Field("signer_role", m.SignerRole);
  w.Field("gateway_sig", m.GatewaySig);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, IdentityCertValidateRequest& m) {
  r.Field("type", m.Type);
  r.Field("request_id", m.RequestID);
  r.Field("signer_id", m.SignerID);
  r.Field("cert", m.Cert);
  r.Field("signer_public_key", m.SignerPublicKeyHex);
  r.Field("signer_key_type", m.SignerKeyType);
  r.Field("signer_role", m.SignerRole);
  r.Field("gateway_sig", m.GatewaySig);
}

void WriteJSON(json::Writer& w, const IdentityCertValidateResponse& m) {
  w.BeginObject();
  w.Field("type", m.Type);
  w.Field("request_id", m.RequestID);
  // Both flags are written even when false, so a refusal is stated outright. They are independent
  // here: valid may be true while role_matches is false.
  w.Field("valid", m.Valid);
  w.Field("reason_code", m.ReasonCode);
  w.Field("reason", m.Reason);
  w.Field("role_matches", m.RoleMatches);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, IdentityCertValidateResponse& m) {
  r.Field("type", m.Type);
  r.Field("request_id", m.RequestID);
  r.Field("valid", m.Valid);
  r.Field("reason_code", m.ReasonCode);
  r.Field("reason", m.Reason);
  r.Field("role_matches", m.RoleMatches);
}

}  // namespace kovrin::protocol
