/*
 * Checks the texts that approvals, requests, request keys and web actions are signed as, and then
 * the verification of signatures over such a text. The first tests compare built texts with
 * literals, so a changed separator, time format or length prefix shows at once. The fixture then
 * hands one approval text to a Python program, which returns keys and signatures as hex in JSON.
 * Its tests feed these to Verify, intact or altered by one detail, and tell a signature that does
 * not match (false) from a key that is not accepted (an error with a fixed text).
 */
#include "core/sig/sig.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "crypto/fingerprint.h"
#include "json/reader.h"
#include "support/run_command.h"

namespace kovrin::core::sig {
namespace {

std::string Text(const Bytes& b) { return std::string(base::AsText(b)); }

// The offset and the fraction are both non-zero so that the two approval formats give different
// times: version 1 writes 05:04:05+02:00, version 2 writes the same instant in UTC as 03:04:05Z,
// and both drop the 0.9 s.
const Time kPhoneTime = Time::FromCivil(2026, 1, 2, 5, 4, 5, 900000000, 2 * 3600);  // 05:04:05.900+02:00

TEST(SignedTexts, ExactBytes) {
  websession::PendingAction action;
  action.ActionID = "a1b2";
  action.SessionID = "phone:ph1";
  action.Action = "freeze_set";
  action.ResourceType = "system";
  action.ResourceID = "freeze";
  action.ParamsHash = std::string(64, 'e');
  action.Nonce = "n0";
  action.Title = "not part of the text";
  // Session, resource type, resource id and parameter hash stay empty here. Their separators must
  // still be written, so that four bars stand between server_delete and n9 and each field keeps
  // its place.
  websession::PendingAction sparse;
  sparse.ActionID = "a2";
  sparse.Action = "server_delete";
  sparse.Nonce = "n9";

  const std::string fp(64, 'f');
  // Worked rows: the key bytes 04 ff 00 appear as base64 BP8A. The instant 1767225600 is midnight
  // UTC on 2026-01-01, so at -05:30 it reads 18:30 on the day before, and 999999999 ns are cut,
  // not rounded up. In version 2 the number before each colon is a byte count: the user name with
  // two accented letters has 6 characters but 8 bytes, and an empty field is written as 0: with
  // nothing after it.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"request, empty body", NativeRequest("dev1", "GET", "/v1/servers", {}, 1700000000, "n1"),
       "nativereq|dev1|GET|/v1/servers|47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=|1700000000|n1"},
      {"request, body and negative time", NativeRequest("ph|1", "POST", "/v1/a b", base::AsBytes("abc"), -5, ""),
       "nativereq|ph|1|POST|/v1/a b|ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=|-5|"},
      {"request key", RequestKeyBinding("ph1", Bytes{0x04, 0xff, 0x00}, 1700000000), "requestkey|ph1|BP8A|1700000000"},
      {"request key, no key", RequestKeyBinding("ph1", {}, 0), "requestkey|ph1||0"},
      {"web action", WebAction(1767225600, action),
       "webaction|a1b2|phone:ph1|freeze_set|system|freeze|" + std::string(64, 'e') + "|n0|1767225600"},
      {"web action, empty fields stay", WebAction(7, sparse), "webaction|a2||server_delete||||n9|7"},
      {"approval v1 keeps the phone's offset, cuts the fraction", Text(Approval("r1", "approve", kPhoneTime)),
       "r1|approve|2026-01-02T05:04:05+02:00"},
      {"approval v1 in UTC", Text(Approval("r1", "deny", kPhoneTime.UTC())), "r1|deny|2026-01-02T03:04:05Z"},
      {"approval v1 negative offset",
       Text(Approval("r2", "approve", Time::FromUnix(1767225600, 999999999).In(-(5 * 3600 + 1800)))),
       "r2|approve|2025-12-31T18:30:00-05:30"},
      {"approval v2", Text(ApprovalV2("r1", "approve", kPhoneTime, "root", "db1", "ph1", 1, fp, 300)),
       "v2|2:r1|7:approve|20:2026-01-02T03:04:05Z|4:root|3:db1|3:ph1|1:1|64:" + fp + "|3:300"},
      {"approval v2 counts bytes, not characters or separators",
       Text(ApprovalV2("r|1", "deny", kPhoneTime, "j\xc3\xa9r\xc3\xb4me", "h:2", "", 12, "", 0)),
       "v2|3:r|1|4:deny|20:2026-01-02T03:04:05Z|8:j\xc3\xa9r\xc3\xb4me|3:h:2|0:|2:12|0:|1:0"},
  };
  // EXPECT keeps the loop going, so one run reports each row that differs, by name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SignedTexts, ApprovalV2FieldsCannotBleed) {
  // Moving a separator between neighbouring fields changes the text.
  const auto a = ApprovalV2("r1", "approve", kPhoneTime, "ro", "ot|db1", "ph1", 1, "f", 300);
  // Without lengths both would contain ro|ot|db1. With them, the first has 2:ro|6:ot|db1 and the
  // second 5:ro|ot|3:db1, so an approval for one user and host cannot be read as one for another.
  const auto b = ApprovalV2("r1", "approve", kPhoneTime, "ro|ot", "db1", "ph1", 1, "f", 300);
  EXPECT_NE(a, b);
}

// Keys and signatures made by Python's `cryptography` over the message read
// from standard input: the independent peer the gateway must agree with.
constexpr const char* kPeerProgram = R"(
import sys, json
from cryptography.hazmat.primitives import hashes, serialization as s
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
msg = sys.stdin.buffer.read()
ed = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
ed2 = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(1, 33)))
p = ec.derive_private_key(0x1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988, ec.SECP256R1())
p2 = ec.derive_private_key(12345, ec.SECP256R1())
p384 = ec.derive_private_key(12345, ec.SECP384R1())
r = rsa.generate_private_key(public_exponent=65537, key_size=1024)
der = p.sign(msg, ec.ECDSA(hashes.SHA256()))
rr, ss = decode_dss_signature(der)
pub = lambda k, f: k.public_key().public_bytes(s.Encoding.X962, f).hex()
spki = lambda k: k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex()
print(json.dumps({
  "ed_pub": ed.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex(),
  "ed2_pub": ed2.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex(),
  "ed_sig": ed.sign(msg).hex(),
  "ed_spki": spki(ed),
  "p_point": pub(p, s.PublicFormat.UncompressedPoint),
  "p_compressed": pub(p, s.PublicFormat.CompressedPoint),
  "p_spki": spki(p),
  "p2_point": pub(p2, s.PublicFormat.UncompressedPoint),
  "p_sig": der.hex(),
  "p_sig_raw": (rr.to_bytes(32, "big") + ss.to_bytes(32, "big")).hex(),
  "p384_spki": spki(p384),
  "p384_sig": p384.sign(msg, ec.ECDSA(hashes.SHA256())).hex(),
  "rsa_spki": spki(r),
}))
)";

// Holds one message and the peer's answer for it. The fixture is built anew for each test, and the
// peer makes fresh ECDSA signatures and a fresh RSA key on each run, so values belong together
// within one test but differ between tests. The Ed25519 and elliptic curve keys are fixed in the
// program.
class VerifyTest : public ::testing::Test {
 protected:
  // Relies on msg_ being set already, as members are initialised before SetUp runs. A failed
  // assertion here keeps the test body from running with an empty peer_.
  void SetUp() override {
    KOVRIN_REQUIRE_PYTHON();
    const auto r = testing::RunPython(kPeerProgram, std::string(base::AsText(msg_)));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto v = json::Parse(r.out);
    ASSERT_TRUE(v.ok()) << r.out;
    peer_ = *v;
  }
  // The program prints each value as hex, so one decoder serves keys, signatures and SPKI alike.
  Bytes Peer(const char* name) const {
    auto b = base::HexDecode(peer_.at(name).get<std::string>());
    KOVRIN_CHECK(b.ok());
    return *b;
  }
  // Takes its bytes by value, as Flip does, so the caller's good value stays intact for other
  // rows.
  static Bytes With(Bytes b, std::initializer_list<uint8_t> extra) {
    b.insert(b.end(), extra);
    return b;
  }
  // Changes the lowest bit of one byte and keeps the length. The index must lie inside the bytes,
  // as it is not checked.
  static Bytes Flip(Bytes b, size_t at) {
    b[at] ^= 0x01;
    return b;
  }

  const Bytes msg_ = ApprovalV2("r1", "approve", kPhoneTime, "root", "db1", "ph1", 1, std::string(64, 'f'), 300);
  json::Value peer_;
};

// A row with an empty err expects Verify to succeed and return valid; any other row expects it to
// fail with that text. Malformed signatures belong to the first group: raw, BER, empty or overlong
// ones yield false. Keys in a wrong form and unknown type names belong to the second.
TEST_F(VerifyTest, AgreesWithPeerAndRefusesEveryMisfit) {
  // The text starts with v2|2:r1, so index 3 is the length of the request id, and the flip turns
  // that 2 into a 3.
  const Bytes tampered = Flip(msg_, 3);
  const Bytes sig_der = Peer("p_sig");
  // A DER integer with a needless leading zero: BER, not DER.
  Bytes sig_ber = sig_der;
  // The layout is 30, total length, 02, length of r, then r itself from index 4. One byte is
  // inserted there, so both lengths grow by one: 30 45 02 20 becomes 30 46 02 21 00. The total
  // stays far below 128, so its one-byte form still holds, and the integers keep their values.
  sig_ber[1] = static_cast<uint8_t>(sig_ber[1] + 1);
  sig_ber[3] = static_cast<uint8_t>(sig_ber[3] + 1);
  sig_ber.insert(sig_ber.begin() + 4, 0x00);
  Bytes hybrid = Peer("p_point");
  // A hybrid point starts with 06 or 07 by the parity of y, whose last byte is at index 64. With
  // the right parity the point is consistent, so its form is the sole reason to refuse it.
  hybrid[0] = static_cast<uint8_t>(0x06 | (hybrid[64] & 1));
  // Each bad row departs from a good one in one respect where it can. Flipping the last byte of
  // the P-256 signature leaves the DER frame whole and changes just s; flipping byte 64 of the
  // point changes y, which takes it off the curve. The P-384 row carries a signature that its own
  // key did make, so the curve alone decides.
  struct Case {
    const char* name;
    std::string type;
    Bytes key;
    Bytes msg;
    Bytes sig;
    bool valid;
    std::string err;  // non-empty: Verify fails with exactly this text
  } cases[] = {
      {"ed25519 good", "ed25519", Peer("ed_pub"), msg_, Peer("ed_sig"), true, ""},
      {"ed25519 tampered message", "ed25519", Peer("ed_pub"), tampered, Peer("ed_sig"), false, ""},
      {"ed25519 tampered signature", "ed25519", Peer("ed_pub"), msg_, Flip(Peer("ed_sig"), 10), false, ""},
      {"ed25519 wrong key", "ed25519", Peer("ed2_pub"), msg_, Peer("ed_sig"), false, ""},
      {"ed25519 signature with a trailing byte", "ed25519", Peer("ed_pub"), msg_, With(Peer("ed_sig"), {0}), false, ""},
      {"ed25519 short signature", "ed25519", Peer("ed_pub"), msg_, Bytes(63, 1), false, ""},
      {"ed25519 key with a trailing byte", "ed25519", With(Peer("ed_pub"), {0}), msg_, Peer("ed_sig"), false,
       "invalid ed25519 key"},
      {"ed25519 key as SPKI", "ed25519", Peer("ed_spki"), msg_, Peer("ed_sig"), false, "invalid ed25519 key"},
      {"p256 point good", "p256", Peer("p_point"), msg_, sig_der, true, ""},
      {"p256 SPKI good", "p256", Peer("p_spki"), msg_, sig_der, true, ""},
      {"p256 tampered message", "p256", Peer("p_point"), tampered, sig_der, false, ""},
      {"p256 tampered signature", "p256", Peer("p_point"), msg_, Flip(sig_der, sig_der.size() - 1), false, ""},
      {"p256 wrong key", "p256", Peer("p2_point"), msg_, sig_der, false, ""},
      {"p256 raw r||s signature", "p256", Peer("p_point"), msg_, Peer("p_sig_raw"), false, ""},
      {"p256 signature with a trailing byte", "p256", Peer("p_point"), msg_, With(sig_der, {0}), false, ""},
      {"p256 BER signature", "p256", Peer("p_point"), msg_, sig_ber, false, ""},
      {"p256 empty signature", "p256", Peer("p_point"), msg_, {}, false, ""},
      {"p256 compressed point", "p256", Peer("p_compressed"), msg_, sig_der, false, "invalid p256 key"},
      {"p256 hybrid point", "p256", hybrid, msg_, sig_der, false, "invalid p256 key"},
      {"p256 point off the curve", "p256", Flip(Peer("p_point"), 64), msg_, sig_der, false, "invalid p256 key"},
      {"p256 point with a trailing byte", "p256", With(Peer("p_point"), {0}), msg_, sig_der, false, "invalid p256 key"},
      {"p256 SPKI with a trailing byte", "p256", With(Peer("p_spki"), {0}), msg_, sig_der, false, "invalid p256 key"},
      {"p256 P-384 key", "p256", Peer("p384_spki"), msg_, Peer("p384_sig"), false, "invalid p256 key"},
      {"p256 Ed25519 SPKI", "p256", Peer("ed_spki"), msg_, Peer("ed_sig"), false, "not ECDSA key"},
      {"p256 RSA SPKI", "p256", Peer("rsa_spki"), msg_, sig_der, false, "not ECDSA key"},
      {"p256 empty key", "p256", {}, msg_, sig_der, false, "invalid p256 key"},
      {"type names are exact: P256", "P256", Peer("p_point"), msg_, sig_der, false, "unsupported key type: P256"},
      {"type names are exact: Ed25519", "Ed25519", Peer("ed_pub"), msg_, Peer("ed_sig"), false,
       "unsupported key type: Ed25519"},
      {"empty type", "", Peer("ed_pub"), msg_, Peer("ed_sig"), false, "unsupported key type: "},
  };
  // Twice: the second round is served from parsed keys kept by Verify.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto got = Verify(c.type, c.key, c.msg, c.sig);
      if (!c.err.empty()) {
        // Stops if Verify succeeded, because there would be no error to read below.
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error().message(), c.err) << c.name;
        // The kind is checked along with the text, in both rounds, so a repeated bad key must be
        // refused in the same way as the first time.
        EXPECT_EQ(got.error().Kind(), base::ErrorKind::kInvalid) << c.name;
        continue;
      }
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.valid) << c.name;
    }
  }
}

TEST_F(VerifyTest, CompressedSPKIRefused) {
  // The same P-256 key in a SubjectPublicKeyInfo with a compressed point.
  const Bytes point = Peer("p_compressed");
  // The frame is built by hand and its lengths fit a 33-byte point: the bit string holds 0x22 = 34
  // bytes (one for unused bits, 33 of point), the algorithm part takes 2 + 19 = 21, and 21 + 36 =
  // 57 = 0x39.
  Bytes spki = {0x30, 0x39, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x22, 0x00};
  spki.insert(spki.end(), point.begin(), point.end());
  // The signature does match this key, so the refusal comes from the point's form and not from a
  // failed check.
  auto got = Verify("p256", spki, msg_, Peer("p_sig"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid p256 key");
}

TEST(Fingerprint, OfEphemeralKey) {
  // The binding's fingerprint: hex SHA-256 of the 32 raw key bytes.
  EXPECT_EQ(crypto::Fingerprint(Bytes(32, 0)), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

}  // namespace
}  // namespace kovrin::core::sig
