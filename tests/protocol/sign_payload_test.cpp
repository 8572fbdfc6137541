/*
 * Follows port::SignPayload from message to signature block with a fake key that records what it
 * is asked to sign. The key must receive the canonical hash, not the JSON itself, and its identity
 * must end up in GatewaySig. Repeat signing and both failure paths are covered too.
 */
#include "crypto/digest.h"
#include "port/payload_signer.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace kovrin::gatewaykey {
namespace {

// Signs by hashing: enough to see what port::SignPayload hands the key and stores.
class HashingSigner final : public port::PayloadSigner {
 public:
  Status Close() override { return Ok(); }
  Bytes CryptoPublicKey() const override { return {}; }
  std::string KeyID() const override { return std::string(64, 'a'); }
  std::string KeyType() const override { return "ed25519"; }
  Bytes PublicKey() const override { return Bytes(32, 1); }
  Result<Bytes> Sign(ByteView message) const override {
    // Fails before last_message is touched, so that field holds only messages that were really
    // signed.
    if (fail) return Error("device gone");
    last_message.assign(message.begin(), message.end());
    const auto d = crypto::Sha256(message);
    return Bytes(d.begin(), d.end());
  }
  std::string Source() const override { return "file"; }

  bool fail = false;
  // Mutable because Sign is const in the interface yet has to record its input.
  mutable Bytes last_message;
};

protocol::CertPollResponse Sample() {
  protocol::CertPollResponse r;
  r.Type = "cert_poll_response";
  r.RequestID = "r1";
  r.Status = "pending";
  return r;
}

TEST(SignPayload, SignsCanonicalHashAndFillsSignature) {
  HashingSigner key;
  // One nanosecond short of the next second, and an hour off UTC: rounding would give 22:13:21 and
  // a kept offset 23:13:20, so only truncation in UTC matches.
  testing::FakeClock clock(Time::FromUnix(1700000000, 999999999).In(3600));
  auto msg = Sample();
  ASSERT_TRUE(port::SignPayload(&key, msg, clock));
  // Computed after signing, yet equal to what the key saw, because the hash leaves GatewaySig out.
  // A verifier relies on this.
  const auto digest = protocol::CanonicalHash(msg);
  EXPECT_EQ(key.last_message, Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(msg.GatewaySig.SignerID, key.KeyID());
  EXPECT_EQ(msg.GatewaySig.KeyType, "ed25519");
  EXPECT_EQ(msg.GatewaySig.Source, "file");
  EXPECT_EQ(msg.GatewaySig.SignedAt.RFC3339Nano(), "2023-11-14T22:13:20Z");  // UTC, whole seconds
}

TEST(SignPayload, ResigningGivesSameHash) {
  HashingSigner key;
  auto msg = Sample();
  ASSERT_TRUE(port::SignPayload(&key, msg));
  // By the second call the message already carries a signature, which must not feed into the hash.
  const Bytes first = key.last_message;
  ASSERT_TRUE(port::SignPayload(&key, msg));
  EXPECT_EQ(key.last_message, first);
}

TEST(SignPayload, FailuresLeaveNoOldSignature) {
  auto msg = Sample();
  msg.GatewaySig.SignerID = "old";
  auto nil = port::SignPayload(static_cast<const port::PayloadSigner*>(nullptr), msg);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "gatewaykey: nil signer");
  EXPECT_EQ(msg.GatewaySig.SignerID, "old");  // untouched without a key

  HashingSigner key;
  key.fail = true;
  auto failed = port::SignPayload(&key, msg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sign: device gone");
  // Once a key is present, the old block is cleared even if signing fails, so a stale signature
  // cannot go out with the message.
  EXPECT_TRUE(msg.GatewaySig.IsZero());
}

}  // namespace
}  // namespace kovrin::gatewaykey
