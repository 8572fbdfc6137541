/*
 * Checks push sealing end to end: the key derivation, sealing to a device key, and the audit key's
 * Seal and Open. A sealed message is a 65-byte uncompressed ephemeral point followed by AES-GCM
 * ciphertext and its tag, with the GCM key and nonce both derived from the ECDH secret and that
 * point. Some tests run Python as an independent peer, so a mistake shared by the C++ sealer and
 * opener still shows. The others work in C++ alone, by round trips, damaged inputs and exact JSON
 * text.
 */
#include "adapter/push/seal.h"

#include <gtest/gtest.h>

#include "adapter/push/audit_key.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "json/reader.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::adapter::push {
namespace {

// Trims first because Python's print ends its output with a newline. Bad hex goes to KOVRIN_CHECK,
// since gtest's ASSERT macros cannot be used in a function that returns a value.
Bytes Hex(std::string_view s) {
  auto b = base::HexDecode(base::TrimSpace(s));
  KOVRIN_CHECK(b.ok());
  return *b;
}

// Each call generates a new key, so records sealed with the result of one call do not open with
// that of another. OpenFailures relies on this.
AuditKey NewAuditKey() {
  auto k = AuditKey::FromPrivateKey(*crypto::GenerateP256Key());
  KOVRIN_CHECK(k.ok());
  return std::move(*k);
}

AuditRecord FullRecord() {
  AuditRecord r;
  r.V = 1;
  r.RequestID = "req-1";
  r.Kind = "approval";
  // 2026-01-01T00:00:00Z plus nine different nanosecond digits, so lost precision or a cut
  // fraction would show in the JSON.
  r.SentAt = Time::FromUnix(1767225600, 123456789);
  r.Requester = "alice";
  r.TargetHost = "db1";
  r.TargetUser = "root";
  r.CurrentStep = 2;
  r.Title = "Approve";
  r.Message = "ssh root@db1";
  return r;
}

TEST(X963KDF, MatchesPeer) {
  KOVRIN_REQUIRE_PYTHON();
  // The inputs have the sizes used in real sealing: a 32-byte P-256 shared secret, and 65 bytes of
  // info, made of 0x04 and 128 hex digits (64 bytes of 0x55).
  const Bytes z(32, 0xab);
  const Bytes info = Hex("04" + std::string(128, '5'));
  const auto peer = testing::RunPython(R"(
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF
z = bytes([0xab]) * 32
info = bytes.fromhex("04" + "5" * 128)
for n in (32, 33, 64, 1):
    print(X963KDF(algorithm=hashes.SHA256(), length=n, sharedinfo=info).derive(z).hex())
)");
  ASSERT_EQ(peer.exit_code, 0);
  const auto want = base::Split(base::TrimSpace(peer.out), "\n");
  // Guards the indexing below: one output line for each of the four lengths, in the order 32, 33,
  // 64, 1.
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(base::HexEncode(X963KDF(z, info, 32)), want[0]);
  EXPECT_EQ(base::HexEncode(X963KDF(z, info, 33)), want[1]);  // a second block, cut to 33 bytes
  EXPECT_EQ(base::HexEncode(X963KDF(z, info, 64)), want[2]);
  EXPECT_EQ(base::HexEncode(X963KDF(z, info, 1)), want[3]);
  // One SHA-256 block: SHA-256(z || 00000001 || info).
  Bytes block = z;
  // The block counter is four bytes, big-endian, and starts at 1, not 0.
  block.insert(block.end(), {0, 0, 0, 1});
  block.insert(block.end(), info.begin(), info.end());
  EXPECT_EQ(base::HexEncode(X963KDF(z, info, 32)), crypto::Sha256Hex(block));
}

// The phone's side: open what the gateway sealed, and seal for the gateway.
constexpr const char* kPeerProgram = R"(
import sys
from cryptography.hazmat.primitives import hashes, serialization as s
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF
def keys(z, eph):
    d = X963KDF(algorithm=hashes.SHA256(), length=32, sharedinfo=eph).derive(z)
    return d[:16], d[16:]
cmd = sys.stdin.buffer.readline().decode().split()
if cmd[0] == "open":
    priv = ec.derive_private_key(int(cmd[1], 16), ec.SECP256R1())
    sealed = bytes.fromhex(cmd[2])
    eph = sealed[:65]
    z = priv.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), eph))
    k, n = keys(z, eph)
    sys.stdout.write(AESGCM(k).decrypt(n, sealed[65:], None).hex())
else:
    recipient = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(cmd[1]))
    eph = ec.generate_private_key(ec.SECP256R1())
    eph_pub = eph.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)
    k, n = keys(eph.exchange(ec.ECDH(), recipient), eph_pub)
    sys.stdout.write((eph_pub + AESGCM(k).encrypt(n, sys.stdin.buffer.read(), None)).hex())
)";

TEST(SealForDevice, PhoneOpensIt) {
  KOVRIN_REQUIRE_PYTHON();
  // 8 + 56 hex digits make a 32-byte scalar. It is fixed so that the same private key can be given
  // to both Python runs, while the C++ side sees only the public point.
  const std::string scalar = "0badc0de" + std::string(56, '7');
  const auto pub = testing::RunPython(R"(
import sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import ec
k = ec.derive_private_key(int(sys.stdin.read(), 16), ec.SECP256R1())
print(k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
)",
                                      scalar);
  ASSERT_EQ(pub.exit_code, 0);
  const std::string notice = R"({"title":"Approve?","body":"ssh root@db1"})";
  auto sealed = SealForDevice(Hex(pub.out), base::AsBytes(notice));
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  // The overhead does not depend on the plaintext: 65 bytes of ephemeral point and 16 of tag, 81
  // in all.
  EXPECT_EQ(sealed->size(), notice.size() + kSealOverhead);
  EXPECT_EQ((*sealed)[0], 0x04);
  // The peer takes its command, scalar and sealed hex from the first line of standard input, so
  // the newline must end it.
  const auto opened = testing::RunPython(kPeerProgram, StrCat("open ", scalar, " ", base::HexEncode(*sealed), "\n"));
  ASSERT_EQ(opened.exit_code, 0);
  EXPECT_EQ(base::AsText(Hex(opened.out)), notice);

  auto again = SealForDevice(Hex(pub.out), base::AsBytes(notice));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *sealed);  // a fresh ephemeral key every time
}

TEST(SealForDevice, RefusesKeysThatAreNoUncompressedPoint) {
  auto key = crypto::GenerateP256Key();
  const Bytes point = *crypto::P256PublicPoint(*key);
  Bytes off_curve = point;
  // Index 64 is the last byte of Y. X is unchanged, so the pair no longer satisfies the curve
  // equation although length and prefix still look right.
  off_curve[64] ^= 1;
  Bytes trailing = point;
  trailing.push_back(0);
  // In order: 33 bytes, 65 bytes off the curve, 66 bytes, no bytes, and 65 bytes without the 0x04
  // prefix. Length alone therefore cannot decide.
  for (const Bytes& bad : {crypto::CompressP256Point(point), off_curve, trailing, Bytes{}, Bytes(65, 0)}) {
    auto sealed = SealForDevice(bad, base::AsBytes("x"));
    ASSERT_FALSE(sealed.ok()) << base::HexEncode(bad);
    EXPECT_TRUE(sealed.error().Is(ErrInvalidDeviceKey()));
    EXPECT_TRUE(sealed.error().message().starts_with("push: device key is not a valid P-256 public key: "))
        << sealed.error().message();
  }
}

TEST(AuditRecord, JSONForm) {
  EXPECT_EQ(json::Encode(FullRecord()),
            R"({"v":1,"request_id":"req-1","kind":"approval","sent_at":"2026-01-01T00:00:00.123456789Z",)"
            R"("requester":"alice","target_host":"db1","target_user":"root","current_step":2,"title":"Approve",)"
            R"("message":"ssh root@db1"})");
  // Empty strings and a zero step are left out, but v, kind and sent_at are written even when
  // unset: v as 0 and the zero time as year 1.
  AuditRecord sparse;
  sparse.Kind = "admin_notify";
  EXPECT_EQ(json::Encode(sparse), R"({"v":0,"kind":"admin_notify","sent_at":"0001-01-01T00:00:00Z"})");
}

TEST(AuditKey, SealOpenRoundTrip) {
  const AuditKey key = NewAuditKey();
  AuditRecord rec = FullRecord();
  rec.V = 7;
  auto sealed = key.Seal(rec);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  auto opened = key.Open(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  rec.V = 1;  // sealing always writes version 1
  EXPECT_EQ(*opened, rec);
  // The plaintext is the same as before, since Seal writes version 1 either way. The bytes differ
  // because of the new ephemeral key.
  EXPECT_NE(*key.Seal(rec), *sealed);
}

TEST(AuditKey, OpensWhatThePeerSealed) {
  KOVRIN_REQUIRE_PYTHON();
  const AuditKey key = NewAuditKey();
  // Has a member the record does not know and lacks several it does; Open must accept both.
  const std::string text =
      R"({"v":1,"request_id":"w-9","kind":"web_action","sent_at":"2026-01-01T10:00:00.5Z","title":"Freeze","extra":true})";
  const auto sealed = testing::RunPython(kPeerProgram, StrCat("seal ", base::HexEncode(key.PublicKey()), "\n", text));
  ASSERT_EQ(sealed.exit_code, 0);
  auto opened = key.Open(Hex(sealed.out));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->RequestID, "w-9");
  EXPECT_EQ(opened->Kind, "web_action");
  EXPECT_EQ(opened->Title, "Freeze");
  // 1767225600 is midnight, plus 10 * 3600 for ten o'clock; the fraction .5 is 500000000 ns.
  EXPECT_TRUE(opened->SentAt.Equal(Time::FromUnix(1767261600, 500000000)));
}

TEST(AuditKey, OpenFailures) {
  const AuditKey key = NewAuditKey();
  auto sealed = key.Seal(FullRecord());
  ASSERT_TRUE(sealed.ok());
  Bytes altered = *sealed;
  // The ciphertext starts at index 65, so index 70 is its sixth byte. The point stays valid and
  // only authentication can fail.
  altered[70] ^= 1;
  Bytes bad_ephemeral = *sealed;
  bad_ephemeral[64] ^= 1;  // Y no longer on the curve
  // Sealed through SealForDevice because Seal always writes a JSON record and so cannot produce an
  // empty plaintext.
  auto empty = SealForDevice(key.PublicKey(), {});
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 81u);  // the shortest sealed message
  const std::string no_open = "push: audit record does not open with this key: cipher: message authentication failed";

  struct Case {
    const char* name;
    Bytes sealed;
    std::string want_prefix;
  } cases[] = {
      {"80 bytes", Bytes(80, 4), "push: sealed audit record is too short"},
      {"nothing", {}, "push: sealed audit record is too short"},
      {"another gateway's key", *NewAuditKey().Seal(FullRecord()), no_open},
      {"altered ciphertext", altered, no_open},
      {"altered tag",
       [&] {
         Bytes b = *sealed;
         // The tag comes last, so the final byte belongs to it.
         b.back() ^= 1;
         return b;
       }(),
       no_open},
      {"ephemeral key off the curve", bad_ephemeral, "push: audit record ephemeral key: "},
      {"compressed ephemeral key",
       [&] {
         Bytes b = *sealed;
         // Marks the point as compressed while the message keeps its full length, so it passes the
         // length check and is refused as a key.
         b[0] = 0x02;
         return b;
       }(),
       "push: audit record ephemeral key: "},
  };
  for (const auto& c : cases) {
    auto got = key.Open(c.sealed);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want_prefix)) << c.name << ": " << got.error().message();
  }

  // An empty plaintext passes the length check and fails as JSON, unprefixed.
  auto got = key.Open(*empty);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().message().starts_with("push: ")) << got.error().message();
}

}  // namespace
}  // namespace kovrin::adapter::push
