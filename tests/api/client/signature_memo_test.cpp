// The memo of the answers' signatures: which signatures it gives again and
// which it leaves to the key, and the poll answers it serves on the road.
#include "api/client/signature_memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "api/common/cert_road_fixture.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "support/test_signer.h"

namespace kovrin::api::client {
namespace {

// The RFC 8032 test key behind a count of its signatures, and a switch that
// makes them fail.
class CountingKey final : public port::PayloadSigner {
 public:
  // The fixed seed gives the same key in every run, so a failure can be repeated.
  CountingKey()
      : key_(testing::TestSigner::FromSeed(
            *base::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"))) {}
  std::atomic<int> signs{0};
  std::atomic<bool> fail{false};

  Status Close() override { return Ok(); }
  Bytes CryptoPublicKey() const override { return key_->CryptoPublicKey(); }
  std::string KeyID() const override { return key_->KeyID(); }
  std::string KeyType() const override { return key_->KeyType(); }
  Bytes PublicKey() const override { return key_->PublicKey(); }
  Result<Bytes> Sign(ByteView message) const override {
    // The interface makes Sign const, hence the cast to reach the counter. It counts before
    // looking at the switch, so a failed attempt is counted as well; the step "a fails" relies on
    // that with its 1.
    ++const_cast<CountingKey*>(this)->signs;
    if (fail) return Error("device gone");
    return key_->Sign(message);
  }
  std::string Source() const override { return "file"; }

 private:
  std::unique_ptr<testing::TestSigner> key_;
};

// Makes the 32-byte messages that the memo keeps; other messages go to the key each time.
Bytes Digest(std::string_view text) {
  const auto d = crypto::Sha256(base::AsBytes(text));
  return Bytes(d.begin(), d.end());
}

TEST(SignatureMemo, GivesAgainOnlyWhatTheKeySignedForTheSameDigest) {
  const Bytes a = Digest("a"), b = Digest("b"), c = Digest("c");
  const Bytes short_message = base::ToBytes("not a digest");
  struct Step {
    const char* what;
    // A reference, so the messages must outlive the table; they are declared ahead of it.
    const Bytes& message;
    bool fail;
    int signs_after;  // the key's signatures so far
  };
  // The counts add up within a case. With room for 2, "a" and "b" fill the memo at 2 signatures.
  // "c" finds it full, empties it and is kept alone, at 3. "b" has to be signed again, at 4, and
  // joins "c", which is then given from the memo. "a" finds it full once more and makes 5.
  const struct {
    const char* name;
    size_t capacity;
    std::vector<Step> steps;
  } cases[] = {
      {"the same digest is signed once",
       SignatureMemo::kDefaultCapacity,
       {{"a", a, false, 1}, {"a again", a, false, 1}, {"b", b, false, 2}, {"a once more", a, false, 2}}},
      {"other messages are never kept",
       SignatureMemo::kDefaultCapacity,
       {{"text", short_message, false, 1}, {"text again", short_message, false, 2}}},
      {"a failure is not kept",
       SignatureMemo::kDefaultCapacity,
       {{"a fails", a, true, 1}, {"a", a, false, 2}, {"a again", a, false, 2}}},
      {"full, it starts over",
       2,
       {{"a", a, false, 1}, {"b", b, false, 2}, {"c", c, false, 3}, {"b anew", b, false, 4}, {"c kept", c, false, 4},
        {"a anew", a, false, 5}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own key and memo, so its count starts at zero and nothing kept carries
    // over.
    CountingKey key;
    SignatureMemo memo(key, tc.capacity);
    for (const auto& step : tc.steps) {
      key.fail = step.fail;
      auto sig = memo.Sign(step.message);
      EXPECT_EQ(key.signs.load(), step.signs_after) << step.what;
      if (step.fail) {
        ASSERT_FALSE(sig.ok()) << step.what;
        EXPECT_EQ(sig.error().message(), "device gone");
        // A failed step has no signature to compare. The next step sets the switch again.
        continue;
      }
      ASSERT_TRUE(sig.ok()) << step.what;
      // The bytes the key itself makes, checked against its public key.
      key.fail = false;
      // Comparing bytes works because Ed25519 is deterministic: the same key and message give the
      // same signature.
      EXPECT_EQ(*sig, *key.Sign(step.message)) << step.what;
      // Takes back the direct call just made, so the next step's count covers only what the memo
      // asked for.
      --key.signs;
      auto pub = crypto::Ed25519PublicKey(key.PublicKey());
      ASSERT_TRUE(pub.ok());
      EXPECT_TRUE(crypto::Ed25519Verify(*pub, step.message, *sig)) << step.what;
    }
  }
}

TEST(SignatureMemo, ClosedItAsksTheKeyEveryTimeAndShowsTheKeysIdentity) {
  CountingKey key;
  SignatureMemo memo(key);
  const Bytes a = Digest("a");
  ASSERT_TRUE(memo.Sign(a).ok());
  ASSERT_TRUE(memo.Close().ok());
  // Closing a second time must succeed too.
  ASSERT_TRUE(memo.Close().ok());
  ASSERT_TRUE(memo.Sign(a).ok());
  ASSERT_TRUE(memo.Sign(a).ok());
  // One signature before closing and two after it: the digest kept earlier is no longer given out.
  EXPECT_EQ(key.signs.load(), 3);
  EXPECT_EQ(memo.KeyID(), key.KeyID());
  EXPECT_EQ(memo.PublicKey(), key.PublicKey());
  EXPECT_EQ(memo.CryptoPublicKey(), key.CryptoPublicKey());
  EXPECT_EQ(memo.KeyType(), "ed25519");
  EXPECT_EQ(memo.Source(), "file");
}

}  // namespace
}  // namespace kovrin::api::client

namespace kovrin::api::testing_families {
namespace {

// A signing key in front of the fixture's, counting its signatures.
class CountedKey final : public port::PayloadSigner {
 public:
  explicit CountedKey(const port::PayloadSigner& key) : key_(key) {}
  mutable std::atomic<int> signs{0};
  Status Close() override { return Ok(); }
  Bytes CryptoPublicKey() const override { return key_.CryptoPublicKey(); }
  std::string KeyID() const override { return key_.KeyID(); }
  std::string KeyType() const override { return key_.KeyType(); }
  Bytes PublicKey() const override { return key_.PublicKey(); }
  Result<Bytes> Sign(ByteView message) const override {
    ++signs;
    return key_.Sign(message);
  }
  std::string Source() const override { return key_.Source(); }

 private:
  // Borrowed, not owned: the fixture's key must outlive this one.
  const port::PayloadSigner& key_;
};

TEST_F(CertRoadTest, PollsAnsweredAsBeforeCarryTheSignatureMadeBefore) {
  CountedKey counted(*key_);
  // Set before Build so that the API signs through the counter. The engine was created in SetUp
  // with the fixture's key itself, so the count covers only what goes through the API's identity.
  identity_ = &counted;
  Build();
  Response asked = Ask("dev-d", d_);
  ASSERT_EQ(asked.status, 202) << asked.body;
  const std::string id = Body(asked)["request_id"];
  Response first = Poll(id);
  Response second = Poll(id);
  for (const Response* r : {&asked, &first, &second}) {
    ASSERT_EQ(Body(*r)["status"], "pending") << r->body;
    EXPECT_TRUE(GatewaySigned(r->body)) << r->body;
  }
  // The gateway key's id and public key are passed through, and the signed content of a pending
  // answer is the same for the request and its polls, so the signature can be reused.
  EXPECT_EQ(Body(first)["gateway_sig"]["signature"], Body(asked)["gateway_sig"]["signature"]);
  EXPECT_EQ(second.body, first.body);
  // One signature serves three answers: the 202 made it and both polls took it from the memo.
  EXPECT_EQ(counted.signs.load(), 1);

  // Another answer is signed anew.
  Answer a;
  a.request_id = id;
  a.decision = "deny";
  a.ts = clock_.Now();
  ASSERT_EQ(Respond(a).status, 200);
  Response denied = Poll(id);
  EXPECT_EQ(Body(denied)["status"], "denied") << denied.body;
  EXPECT_TRUE(GatewaySigned(denied.body)) << denied.body;
  // The changed status gives a different digest, so the denied poll costs one more. The answer to
  // Respond itself adds none.
  EXPECT_EQ(counted.signs.load(), 2);
}

}  // namespace
}  // namespace kovrin::api::testing_families
