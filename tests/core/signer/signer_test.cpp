/*
 * Tests the rules for a phone's push key and for its signer record. The first test starts from one
 * good P-256 point and spoils it in one way per case. The record tests cover how long an enrolment
 * stays open before approval, and what the JSON form shows, omits and restores when it is decoded
 * again.
 */
#include "core/signer/signer.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::signer {
namespace {

Bytes Hex(std::string_view h) { return base::HexDecode(h).value(); }

// An uncompressed P-256 point made with the openssl command line and checked
// with Python's cryptography (EllipticCurvePublicKey.from_encoded_point).
constexpr std::string_view kPoint =
    "0429a8131f53737871ba6f349849af58630c17dcf9916bebb47d36f933d0079f67"
    "b9716f2126080e6e2d09a7f6fd80ecaac3a21538cb7aa5c3e21477dd45f6a898";
// The same point compressed.
constexpr std::string_view kCompressed = "0229a8131f53737871ba6f349849af58630c17dcf9916bebb47d36f933d0079f67";
// The curve's field prime p: as a coordinate it is out of range.
constexpr std::string_view kFieldPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

TEST(ValidatePushPubKey, Cases) {
  const Bytes good = Hex(kPoint);
  EXPECT_TRUE(ValidatePushPubKey(good));

  Bytes off_curve = good;
  // The last byte belongs to y. For a given x just y and p - y lie on the curve, so changing the
  // lowest bit of y leaves it.
  off_curve.back() ^= 1;
  Bytes hybrid = good;
  // Prefix 06 stands for a hybrid point with even y. This y ends in 98, which is even, so the
  // parity fits and the form is what must be refused.
  hybrid[0] = 0x06;
  // Skips 66 hex digits, 2 of prefix and 64 of x, so the good y is kept behind the replaced x.
  Bytes out_of_range = Hex(std::string("04") + std::string(kFieldPrime) + std::string(kPoint.substr(66)));
  const struct {
    const char* what;
    Bytes key;
  } bad[] = {
      {"empty", {}},
      {"compressed", Hex(kCompressed)},
      {"off the curve", off_curve},
      {"hybrid prefix", hybrid},
      {"x = p", out_of_range},
      {"all zero", Bytes(65, 0)},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& c : bad) EXPECT_FALSE(ValidatePushPubKey(c.key)) << c.what;
}

TEST(SignerRecord, EnrolmentWindow) {
  SignerRecord s;
  s.RegisteredAt = Time::FromUnix(1767225600);
  const Duration day = Duration::Hours(24);
  // Zero and negative lifetimes both mean the default of 24 hours, not an enrolment that has
  // already run out.
  for (Duration ttl : {Duration(), Duration::Seconds(-1)}) {
    EXPECT_EQ(s.EnrollExpiresAt(ttl), s.RegisteredAt.Add(day));
    // The end of the window still counts as inside it; one nanosecond later the enrolment has
    // expired.
    EXPECT_FALSE(s.EnrollExpired(s.RegisteredAt.Add(day), ttl));
    EXPECT_TRUE(s.EnrollExpired(s.RegisteredAt.Add(day + Duration::Nanoseconds(1)), ttl));
  }
  EXPECT_EQ(s.EnrollExpiresAt(Duration::Hours(2)), s.RegisteredAt.Add(Duration::Hours(2)));
  EXPECT_TRUE(s.EnrollExpired(s.RegisteredAt.Add(Duration::Hours(3)), Duration::Hours(2)));
  s.Approved = true;
  // Approval ends the time limit: even after 365 days the record does not count as expired.
  EXPECT_FALSE(s.EnrollExpired(s.RegisteredAt.Add(day * 365), Duration()));
}

TEST(SignerRecord, JSONOmitsSecretsAndEmptyMembers) {
  SignerRecord s;
  s.SignerID = "phone-1";
  s.Name = "Alice's <phone>";
  s.PublicKey = {1, 2, 3};
  s.KeyType = "ed25519";
  s.Platform = "ios";
  s.Role = "admin";
  s.RegisteredAt = Time::FromUnix(1767225600);
  s.LastSeen = Time::FromUnix(1767225601);
  s.VerificationCode = "0042";
  s.VerifyAttempts = 2;
  const std::string minimal = json::Encode(s);
  EXPECT_EQ(minimal,
            R"({"signer_id":"phone-1","name":"Alice's \u003cphone\u003e","public_key":"AQID","key_type":"ed25519",)"
            R"("platform":"ios","role":"admin","registered_at":"2026-01-01T00:00:00Z","approved":false,)"
            R"("last_seen":"2026-01-01T00:00:01Z","identity_cert_verified":false})");

  s.Model = "iPhone15,2";
  s.OSVersion = "17.4";
  s.ServerGroup = "g1";
  s.Approved = true;
  s.ApprovedAt = Time::FromUnix(1767225700);
  s.ApprovedBy = "root-1";
  s.IdentityCert = {9};
  s.IdentityCertVerified = true;
  s.PendingIdentityCert = {8};
  s.PendingIdentityCertAt = Time::FromUnix(1767225800);
  s.PushToken = "tok";
  s.PushSandbox = true;
  s.PushPubKey = Hex(kPoint);
  s.RequestKey = {7};
  const std::string full = json::Encode(s);
  EXPECT_EQ(full.find("0042"), std::string::npos);
  EXPECT_EQ(full.find("verification"), std::string::npos);
  // This search does not trip over identity_cert_verified, since verified does not contain verify.
  EXPECT_EQ(full.find("verify"), std::string::npos);
  auto back = json::Decode<SignerRecord>(full);
  ASSERT_TRUE(back.ok()) << back.error().message();
  SignerRecord want = s;
  // The code and the attempt count are not in the JSON, so a decoded record has them empty and
  // zero; the other members must come back equal.
  want.VerificationCode.clear();
  want.VerifyAttempts = 0;
  EXPECT_EQ(*back, want);
  // These two checks pin the order in which neighbouring members are written.
  EXPECT_NE(full.find(R"("server_group":"g1","registered_at")"), std::string::npos);
  EXPECT_NE(full.find(R"("push_token":"tok","push_sandbox":true,"push_pubkey":")"), std::string::npos);
}

}  // namespace
}  // namespace kovrin::core::signer
