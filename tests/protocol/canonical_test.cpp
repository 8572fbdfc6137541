/*
 * Ties three routes to the canonical bytes together: CanonicalJSONText on raw text, CanonicalJSON
 * on a parsed value, and CanonicalJSON on a message record. Stored vectors fix what the bytes are;
 * the other tests then hold the routes to one another. CanonicalHash is checked last, as SHA-256
 * over those same bytes.
 */
#include "protocol/canonical.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/digest.h"
#include "protocol/messages.h"

namespace kovrin::protocol {
namespace {

// Vectors written by gen_canonical_vectors.py, an implementation of the
// canonical form on Python's json and decimal modules.
TEST(CanonicalJSON, MatchesIndependentVectors) {
  std::ifstream f(KOVRIN_PROTOCOL_TESTDATA "/canonical_vectors.json");
  ASSERT_TRUE(f.good());
  std::stringstream ss;
  ss << f.rdbuf();
  auto vectors = json::Parse(ss.str());
  ASSERT_TRUE(vectors);
  // Guards against a vector file that parses but is nearly empty, which would let the loop pass
  // without testing much.
  ASSERT_GT(vectors->size(), 30u);
  for (const auto& v : *vectors) {
    const std::string name = v.at("name").get<std::string>();
    const std::string input = v.at("input").get<std::string>();
    auto got = CanonicalJSONText(input);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(*got, v.at("canonical").get<std::string>()) << name;
    // A value parsed once and written later gives the same bytes.
    auto parsed = json::Parse(input);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(CanonicalJSON(*parsed), *got) << name;
  }
}

TEST(CanonicalJSON, PollResponseExample) {
  CertPollResponse r;
  r.Type = std::string(kCertPollResponse);
  r.RequestID = "r1";
  r.Status = "pending";
  r.ExpiresAt = Time::FromCivil(2026, 1, 2, 3, 4, 5);
  // Members come out in name order, not record order, and the empty message and the signature
  // block are absent.
  EXPECT_EQ(CanonicalJSON(r), R"({"expires_at":"2026-01-02T03:04:05Z","request_id":"r1","status":"pending",)"
                              R"("type":"cert_poll_response"})");
}

TEST(CanonicalJSON, RecordAndItsTextGiveTheSameBytes) {
  // The direct canonical writer must agree with writing plain JSON, reading it
  // back as a generic value and writing that.
  CASignRequest req;
  req.Type = std::string(kCASignRequest);
  req.RequestID = "a<b>&c\xe2\x80\xa8";
  req.PublicKey = Bytes(32, 7);
  req.Principal = "root";
  // 2^53 + 1 has no exact double. It lies halfway between two neighbours and rounds to the even
  // one, 9007199254740992, which is the number looked for below.
  req.ValidSeconds = (int64_t{1} << 53) + 1;
  req.TargetHost = "db1";
  req.CertPool = {Bytes{1, 2}, Bytes{3}};
  req.RuleBytes = base::ToBytes("{\"rule_id\":\"r\"}");
  for (int i = 1; i <= 3; ++i) {
    ApprovalProof p;
    p.ApproverKeyID = "ph" + std::to_string(i);
    p.Signature = Bytes(64, static_cast<uint8_t>(i));
    p.Tier = i;
    p.Timestamp = Time::FromUnix(1700000000 + i, 5000).In(3600);
    req.ApprovalChain.push_back(p);
  }
  req.GatewaySig.SignerID = "k";
  req.GatewaySig.Signature = Bytes(64, 9);
  auto via_text = CanonicalJSONText(json::Encode(req));
  ASSERT_TRUE(via_text);
  EXPECT_EQ(CanonicalJSON(req), *via_text);
  EXPECT_EQ(CanonicalJSON(req).find("gateway_sig"), std::string::npos);
  EXPECT_NE(CanonicalJSON(req).find("\"valid_seconds\":9007199254740992"), std::string::npos);
}

TEST(CanonicalJSON, InvalidUTF8BecomesReplacementCharacter) {
  CertPollResponse r;
  // The byte 0xff cannot occur in UTF-8. Canonical output holds U+FFFD as its three raw bytes,
  // while json::Encode spells it as a six-character escape.
  r.Message = "bad\xff";
  const std::string c = CanonicalJSON(r);
  EXPECT_NE(c.find("\"message\":\"bad\xef\xbf\xbd\""), std::string::npos) << c;
  EXPECT_NE(json::Encode(r).find(R"("message":"bad\ufffd")"), std::string::npos);
}

TEST(CanonicalHash, IsSha256OfCanonicalJSON) {
  CertPollResponse r;
  r.RequestID = "r1";
  EXPECT_EQ(CanonicalHash(r), crypto::Sha256(CanonicalJSON(r)));
}

}  // namespace
}  // namespace kovrin::protocol
