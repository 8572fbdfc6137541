// The push code against testdata/push_vectors.json, which gen_vectors.py
// made with Python's `cryptography` alone.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>

#include "adapter/push/apns.h"
#include "adapter/push/approval_body.h"
#include "adapter/push/audit_key.h"
#include "adapter/push/registrar.h"
#include "adapter/push/relay.h"
#include "adapter/push/seal.h"
#include "adapter/push/seal_testing.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "json/reader.h"
#include "protocol/canonical.h"
#include "push_test_util.h"
#include "support/test_env.h"
#include "support/test_signer.h"

namespace kovrin::adapter::push {
namespace {

// Parsed once, on first use, and kept for the life of the process, so tests may hold references
// into it. A file that does not parse is caught by KOVRIN_CHECK.
const json::Value& Vectors() {
  static const json::Value v = [] {
    auto parsed = json::Parse(testing::Slurp(KOVRIN_PUSH_VECTORS));
    KOVRIN_CHECK(parsed.ok());
    return *parsed;
  }();
  return v;
}

// The vectors hold bare hex, so nothing is trimmed; a stray space or newline would trip the check.
Bytes Hex(const json::Value& v) {
  auto b = base::HexDecode(v.get<std::string>());
  KOVRIN_CHECK(b.ok());
  return *b;
}

crypto::Key PKCS8(const json::Value& v) {
  auto k = crypto::ParsePKCS8PrivateKey(Hex(v));
  KOVRIN_CHECK(k.ok());
  return *k;
}

std::string S(const json::Value& v) { return v.get<std::string>(); }

TEST(PushVectors, TheZoneOfTheProcessChangesNothing) {
  // Under the TZ=Asia/Kolkata entries the local zone really is +05:30, so the
  // vectors below show that no output depends on it.
  const char* tz = std::getenv("TZ");
  // Compared as a string_view because comparing two char pointers would compare addresses, not
  // text.
  if (tz == nullptr || std::string_view(tz) != "Asia/Kolkata") GTEST_SKIP() << "TZ is not Asia/Kolkata";
  const time_t t = 1767225600;
  tm local{};
  ASSERT_NE(localtime_r(&t, &local), nullptr);
  // The offset is in seconds: 5 * 3600 + 1800 = 19800.
  EXPECT_EQ(local.tm_gmtoff, 5 * 3600 + 1800);
}

TEST(PushVectors, SignedApprovalBodies) {
  const json::Value& v = Vectors();
  auto signed_at = Time::ParseRFC3339(S(v["signed_at"]));
  ASSERT_TRUE(signed_at.ok());
  // The clock stands at the vectors' signing time and the signer comes from a fixed seed, so
  // bodies and signatures can be compared byte for byte.
  testing::FakeClock clock(*signed_at);
  // Pins the number of cases, as a loop over a shortened list would pass without testing anything.
  ASSERT_EQ(v["signed_body"].size(), 3u);
  for (const json::Value& c : v["signed_body"]) {
    const json::Value& p = c["payload"];
    port::ApprovalPushPayload payload;
    payload.RequestID = S(p["request_id"]);
    payload.TargetHost = S(p["target_host"]);
    payload.TargetName = S(p["target_name"]);
    payload.TargetUser = S(p["target_user"]);
    payload.Requester = S(p["requester"]);
    payload.ExpiresAt = *Time::ParseRFC3339(S(p["expires_at"]));
    payload.CurrentStep = p["current_step"].get<int64_t>();
    // The log and the signer are made anew for each case, so neither earlier events nor a closed
    // signer carry over to the next one.
    CapturedLog log;
    auto signer = testing::TestSigner::FromSeed(Hex(v["gateway_seed_hex"]));
    if (!c["signed"].get<bool>()) {
      ASSERT_TRUE(signer->Close().ok());  // signing fails
    }
    // A failed signature does not stop the build: the function still returns a body, which must
    // match the vector's text for the unsigned case, and the failure shows only as a logged event.
    const SignedApprovalBody b = BuildSignedApprovalBody(signer.get(), log.logger, payload, clock);
    const std::string name = S(c["name"]);
    // The next four checks take different views of one build: the JSON sent, the canonical form,
    // the signature, and the Apple payload made from the same body.
    EXPECT_EQ(b.JSON, S(c["body"])) << name;
    EXPECT_EQ(protocol::CanonicalJSON(b.Body), S(c["canonical"])) << name;
    EXPECT_EQ(base::Base64Encode(b.Body.GatewaySig.Signature), S(c["signature_b64"])) << name;
    EXPECT_EQ(AppleApprovalPayload(b.Body), S(c["apple_payload"])) << name;
    EXPECT_EQ(log.Events(), c["signed"].get<bool>() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"gateway_sign_error"})
        << name;
  }
}

TEST(PushVectors, ProviderToken) {
  const json::Value& t = Vectors()["provider_token"];
  EXPECT_EQ(ProviderTokenSigningInput(S(t["key_id"]), S(t["team_id"]), t["iat"].get<int64_t>()), S(t["signing_input"]));
  // The part before the first dot is the token header, base64url encoded.
  EXPECT_EQ(base::AsText(Base64URLDecode(base::Split(S(t["signing_input"]), ".")[0])), S(t["header"]));
  const crypto::Key key = PKCS8(t["key_pkcs8_hex"]);
  // One digest serves both directions below: checking Python's signatures and making our own.
  const auto digest = crypto::Sha256(S(t["signing_input"]));
  ASSERT_EQ(t["signatures"].size(), 2u);
  // DER drops leading zero bytes, while the raw form is r and s at exactly 32 bytes each. An r of
  // 31 significant bytes must therefore gain one zero in front, or s would start at the wrong
  // offset.
  for (const json::Value& sig : t["signatures"]) {
    // Python's DER signature with a short r (or s) becomes the padded raw form.
    auto raw = crypto::ECDSASignatureRaw(Hex(sig["der_hex"]), 32);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(base::HexEncode(*raw), S(sig["raw_hex"])) << S(sig["short"]);
    EXPECT_EQ(StrCat(S(t["signing_input"]), ".", base::Base64URLEncode(*raw)), S(sig["jwt"]));
    EXPECT_TRUE(crypto::ECDSAVerifyDigest(key, digest, Hex(sig["der_hex"])));
  }
  // Ours verifies where Python's does.
  auto ours = crypto::ECDSASignDigestRaw(key, digest);
  // Our signature is not compared with the vectors, since many signatures are valid for one
  // digest. It is split at byte 32 into r and s, turned back into DER and verified.
  ASSERT_TRUE(ours.ok());
  EXPECT_TRUE(crypto::ECDSAVerifyDigest(key, digest,
                                        crypto::ECDSASignatureDER(ByteView(*ours).first(32), ByteView(*ours).subspan(32))));
}

// With the ephemeral key given, sealing has no random input left, so whole messages can be
// compared. SealForDevice picks its own key and cannot be tested this way.
TEST(PushVectors, SealingWithAFixedEphemeralKey) {
  const json::Value& e = Vectors()["ecies"];
  const Bytes recipient = Hex(e["recipient_hex"]);
  const crypto::Key ephemeral = PKCS8(e["ephemeral_pkcs8_hex"]);
  const json::Value& k = e["kdf"];
  EXPECT_EQ(base::HexEncode(X963KDF(Hex(k["z_hex"]), Hex(k["info_hex"]), 32)), S(k["n32_hex"]));
  // 33 bytes need a second hash block, of which one byte is kept, so the counter step is covered
  // as well.
  EXPECT_EQ(base::HexEncode(X963KDF(Hex(k["z_hex"]), Hex(k["info_hex"]), 33)), S(k["n33_hex"]));
  // The secret is checked on its own against the KDF's input, so that a mismatch in the sealed
  // bytes can be traced to the key agreement, the derivation or the cipher.
  auto z = crypto::ECDH(ephemeral, *crypto::P256PublicKey(recipient));
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(base::HexEncode(*z), S(k["z_hex"]));

  // An AuditKey built on the recipient's private key plays the phone, because audit records and
  // device notices share one sealed layout.
  auto phone = AuditKey::FromPrivateKey(PKCS8(e["recipient_pkcs8_hex"]));
  ASSERT_TRUE(phone.ok());
  ASSERT_EQ(e["sealed"].size(), 3u);
  for (const json::Value& c : e["sealed"]) {
    const Bytes plain = Hex(c["plaintext_hex"]);
    auto sealed = SealWithEphemeralKey(recipient, plain, ephemeral);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_EQ(base::HexEncode(*sealed), S(c["sealed_hex"]));
    EXPECT_EQ(sealed->size(), plain.size() + kSealOverhead);
  }
  // The empty plaintext: 81 bytes, past the length check, then not JSON.
  const Bytes empty = Hex(e["sealed"][0]["sealed_hex"]);
  // Also confirms that the first vector is the one with no plaintext: 65 + 0 + 16 bytes.
  ASSERT_EQ(empty.size(), 81u);
  auto opened = phone->Open(empty);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().message().starts_with("invalid JSON")) << opened.error().message();
  // One byte below the minimum: 80 is refused by length, while the 81 above got as far as the JSON
  // reader.
  EXPECT_EQ(phone->Open(ByteView(empty).first(80)).error().message(), "push: sealed audit record is too short");

  // Both entry points must refuse the same keys with the same error, whether the ephemeral key is
  // given or fresh.
  for (const json::Value& bad : e["refused_keys_hex"]) {
    auto r = SealWithEphemeralKey(Hex(bad), base::AsBytes("x"), ephemeral);
    ASSERT_FALSE(r.ok()) << S(bad);
    EXPECT_TRUE(r.error().Is(ErrInvalidDeviceKey())) << r.error().message();
    auto fresh = SealForDevice(Hex(bad), base::AsBytes("x"));
    ASSERT_FALSE(fresh.ok());
    EXPECT_TRUE(fresh.error().Is(ErrInvalidDeviceKey()));
  }
}

TEST(PushVectors, AuditRecord) {
  const json::Value& a = Vectors()["audit_record"];
  const json::Value& f = a["record"];
  // Title and Message stay empty here, and the encoder leaves empty strings out of the JSON.
  AuditRecord r;
  r.V = a["given_v"].get<int64_t>();
  r.RequestID = S(f["request_id"]);
  r.Kind = S(f["kind"]);
  r.SentAt = *Time::ParseRFC3339(S(f["sent_at"]));
  r.Requester = S(f["requester"]);
  r.TargetHost = S(f["target_host"]);
  r.TargetUser = S(f["target_user"]);
  r.CurrentStep = f["current_step"].get<int64_t>();
  auto key = AuditKey::FromPrivateKey(PKCS8(a["audit_pkcs8_hex"]));
  ASSERT_TRUE(key.ok());
  auto opened = key->Open(Hex(a["sealed_hex"]));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // given_v is what the caller put in; the record that comes out of a sealed message must carry 1
  // instead.
  AuditRecord want = r;
  want.V = 1;
  EXPECT_EQ(*opened, want);
  EXPECT_EQ(json::Encode(want), S(a["json"]));
  // What Seal writes is that JSON, with "v" forced to 1.
  auto sealed = key->Seal(r);
  // The new message cannot be compared with sealed_hex because its ephemeral key differs, so it is
  // opened and encoded again.
  ASSERT_TRUE(sealed.ok());
  auto back = key->Open(*sealed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::Encode(*back), S(a["json"]));
}

TEST(PushVectors, RelayRequestsAndNotices) {
  const json::Value& v = Vectors()["relay"];
  for (const char* which : {"request", "sparse_request"}) {
    const json::Value& f = v[which]["fields"];
    RelayRequest r;
    r.DeviceToken = S(f["device_token"]);
    r.Sandbox = f["sandbox"].get<bool>();
    r.Kind = S(f["kind"]);
    // The second argument is used when the member is absent, so the sparse request leaves these
    // fields empty and its expected JSON shows how empty fields are encoded.
    r.CollapseID = f.value("collapse_id", "");
    r.ExpiresAt = f.value("expires_at", "");
    r.CiphertextB64 = f.value("ciphertext_b64", "");
    r.AuditB64 = f.value("audit_b64", "");
    r.Expiry = Time::Now();  // kept, never sent
    r.Audit.Kind = "x";
    EXPECT_EQ(json::Encode(r), S(v[which]["json"])) << which;
  }
  const json::Value& reg = v["registration"]["fields"];
  // A slash is added to the URL on purpose; the result must still equal the vector's text.
  EXPECT_EQ(RegistrationJSON(S(reg["id"]), *base::Base64Decode(S(reg["public_key_b64"])), S(reg["public_url"]) + "/"),
            S(v["registration"]["json"]));
  // Ties the registration to the signer: the public key it announces is the one derived from the
  // seed that signs the approval bodies.
  auto gw = testing::TestSigner::FromSeed(Hex(Vectors()["gateway_seed_hex"]));
  EXPECT_EQ(base::Base64Encode(gw->PublicKey()), S(reg["public_key_b64"]));
  const json::Value& admin = v["admin_notice"]["fields"];
  EXPECT_EQ(AdminNoticeJSON(S(admin["kind"]), S(admin["title"]), S(admin["body"])), S(v["admin_notice"]["json"]));
  const json::Value& web = v["web_action_notice"]["fields"];
  EXPECT_EQ(WebActionNoticeJSON(S(web["title"]), S(web["body"])), S(v["web_action_notice"]["json"]));
}

}  // namespace
}  // namespace kovrin::adapter::push
