/*
 * Pins the JSON text of the message records, since both ends of the protocol must agree on it.
 * Default-constructed records show which members are written even when empty, a filled record goes
 * through json::Encode and json::Decode and back, and hand-written text shows how lenient reading
 * is. Unlike the canonical form, this text keeps members in a fixed order that starts with the
 * type, and includes the signature block.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

namespace kovrin::protocol {
namespace {

// GatewaySig is written out in full although IsZero holds, whereas the empty message is dropped. A
// reader therefore cannot take the presence of gateway_sig as a sign that the record was signed.
TEST(Messages, UnsignedPollResponseCarriesEmptyGatewaySig) {
  CertPollResponse r;
  r.Type = "cert_poll_response";
  r.RequestID = "r1";
  r.Status = "pending";
  EXPECT_EQ(json::Encode(r),
            R"({"type":"cert_poll_response","request_id":"r1","status":"pending","expires_at":"0001-01-01T00:00:00Z",)"
            R"("gateway_sig":{"signer_id":"","signature":null,"signed_at":"0001-01-01T00:00:00Z","key_type":"",)"
            R"("source":""}})");
  EXPECT_TRUE(r.GatewaySig.IsZero());
}

// An unset byte string or list is null, not "" or [], and an unset time is year 1. Optional
// members vanish instead: ApprovalProof shows tier 0 but no approver_key_id or sig_version.
TEST(Messages, EmptyFormsOfEveryRecord) {
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"CertRequestMsg", json::Encode(CertRequestMsg{}),
       R"({"type":"","public_key":null,"target_host":"","target_user":"","device_key_id":"","signature":null,)"
       R"("timestamp":"0001-01-01T00:00:00Z"})"},
      {"ApprovalResponseMsg", json::Encode(ApprovalResponseMsg{}),
       R"({"type":"","request_id":"","approver_key_id":"","decision":"","signature":null,)"
       R"("timestamp":"0001-01-01T00:00:00Z"})"},
      {"ApprovalProof", json::Encode(ApprovalProof{}),
       R"({"signature":null,"tier":0,"timestamp":"0001-01-01T00:00:00Z"})"},
      {"CASignRequest", json::Encode(CASignRequest{}),
       R"({"type":"","request_id":"","public_key":null,"principal":"","valid_seconds":0,"approval_chain":null,)"
       R"("gateway_sig":{"signer_id":"","signature":null,"signed_at":"0001-01-01T00:00:00Z","key_type":"",)"
       R"("source":""}})"},
      {"CASignResponse", json::Encode(CASignResponse{}), R"({"type":"","request_id":""})"},
      {"IdentityCertValidateRequest", json::Encode(IdentityCertValidateRequest{}),
       R"({"type":"","request_id":"","signer_id":"","cert":null,"signer_public_key":"","signer_key_type":"",)"
       R"("signer_role":"","gateway_sig":{"signer_id":"","signature":null,"signed_at":"0001-01-01T00:00:00Z",)"
       R"("key_type":"","source":""}})"},
      {"IdentityCertValidateResponse", json::Encode(IdentityCertValidateResponse{}),
       R"({"type":"","request_id":"","valid":false,"reason_code":"","reason":"","role_matches":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Messages, FilledCASignRequestRoundTrips) {
  CASignRequest req;
  req.Type = "ca_sign_request";
  req.RequestID = "r1";
  req.PublicKey = Bytes(32, 0xAB);
  req.Principal = "root";
  req.ValidSeconds = 300;
  req.TargetHost = "db1";
  req.CertPool = {Bytes{0, 1, 2}, Bytes{0xFF}};
  req.DeviceCert = {1};
  req.RuleCert = {2};
  req.RuleBytes = {3};
  req.RuleSignature = {4};
  ApprovalProof p;
  p.ApproverKeyID = "ph1";
  p.ApproverCert = {5};
  p.Signature = {6};
  p.Tier = 2;
  p.Timestamp = *Time::ParseRFC3339("2026-01-02T05:04:05+02:00");
  p.SigVersion = "2";
  req.ApprovalChain = {p};
  // Filled by position, so the order of the signature's fields matters here: signer, signature,
  // time, key type, source.
  req.GatewaySig = {"kid", {7}, Time::FromUnix(1700000000), "ed25519", "file"};
  const std::string text = json::Encode(req);
  auto back = json::Decode<CASignRequest>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, req);
  // Encoding the decoded record must repeat the first text byte for byte, which is a separate
  // check from the field comparison above.
  EXPECT_EQ(json::Encode(*back), text);
}

TEST(Messages, ReadingIgnoresCaseAndUnknownMembers) {
  // The signature is base64: AAE= decodes to the bytes 0 and 1. The time keeps its own offset,
  // +02:00 being 7200 seconds, and the fraction .9 becomes 900000000 nanoseconds.
  auto m = json::Decode<ApprovalResponseMsg>(
      R"({"Request_ID":"r1","APPROVER_KEY_ID":"ph1","decision":"approve","signature":"AAE=",)"
      R"("timestamp":"2026-01-02T05:04:05.9+02:00","sig_version":"2","extra":[1,2,3]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->RequestID, "r1");
  EXPECT_EQ(m->ApproverKeyID, "ph1");
  EXPECT_EQ(m->Signature, (Bytes{0, 1}));
  EXPECT_EQ(m->Timestamp.OffsetSeconds(), 7200);
  EXPECT_EQ(m->Timestamp.Nanosecond(), 900000000);
  EXPECT_EQ(m->SigVersion, "2");
}

TEST(Messages, HtmlCharactersEscapedInMessageJSON) {
  CertPollResponse r;
  r.Message = "a<b&c";
  EXPECT_NE(json::Encode(r).find(R"("message":"a\u003cb\u0026c")"), std::string::npos);
}

}  // namespace
}  // namespace kovrin::protocol
