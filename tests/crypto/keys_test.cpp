/*
 * Tests keys from creation to use: raw, DER, PKCS#8 and PEM forms, ECDSA and Ed25519 signatures,
 * ECDH and AES-GCM. Random P-256 keys are checked by round trips, where a key written and read
 * again must give the same public point. Fixed vectors and a Python peer pin exact encodings where
 * the output is determined by the input. Many cases take a valid encoding and alter one detail,
 * then expect a particular error text, so a parser that becomes more lenient, or fails for another
 * reason, is noticed.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "crypto/aead.h"
#include "crypto/digest.h"
#include "crypto/pem.h"
#include "json/reader.h"
#include "support/run_command.h"

namespace kovrin::crypto {
namespace {

Bytes Hex(std::string_view s) {
  auto b = base::HexDecode(s);
  KOVRIN_CHECK(b.ok());
  return *b;
}

TEST(ECDSASignatureDER, MatchesPeerEncoding) {
  KOVRIN_REQUIRE_PYTHON();
  // r and s with a high bit (needs a 0x00), with leading zeros (dropped),
  // zero, and one byte.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"ff" + std::string(62, '1'), "7f" + std::string(62, '2')},
      {"0000" + std::string(60, '3'), "00" + std::string(62, '8')},
      {"00", "01"},
      {std::string(64, '0'), "80"},
  };
  std::string input;
  // One line per pair, in table order, so the peer's line i answers entry i. The peer reads the
  // hex as numbers, so leading zeros carry no weight there.
  for (const auto& [r, s] : values) input += r + " " + s + "\n";
  const auto peer = testing::RunPython(R"(
import sys
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
for line in sys.stdin:
    r, s = line.split()
    print(encode_dss_signature(int(r, 16), int(s, 16)).hex())
)",
                                       input);
  ASSERT_EQ(peer.exit_code, 0);
  // Trimmed first, since the newline after the last result would otherwise give an extra empty
  // entry and upset the size check.
  const auto want = base::Split(base::TrimSpace(peer.out), "\n");
  ASSERT_EQ(want.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // For r = 00 and s = 01 both sides give 3006020100020101: zero keeps one byte. For s = 80 the
    // integer becomes 02020080, as a leading high bit would make it negative.
    EXPECT_EQ(base::HexEncode(ECDSASignatureDER(Hex(values[i].first), Hex(values[i].second))), want[i]) << i;
  }
}

// Goes from fixed-width r and s to DER and back. DER stores integers at their shortest, so the raw
// form must restore the dropped zeros: the first r takes 31 bytes in DER and must fill 32 again.
// In the second row s starts with ff and takes 33 bytes in DER, whose sign byte must go.
TEST(ECDSASignatureRaw, PadsShortIntegers) {
  struct Case {
    std::string r, s;  // 32 bytes each, hex
  } cases[] = {
      {"00" + std::string(62, '1'), "7f" + std::string(62, '2')},  // r one byte short in DER
      {"0000ab" + std::string(58, '3'), "ff" + std::string(62, '8')},  // two zero bytes; s needs a sign byte
      {std::string(63, '0') + "1", std::string(63, '0') + "2"},
  };
  for (const Case& c : cases) {
    const Bytes der = ECDSASignatureDER(Hex(c.r), Hex(c.s));
    auto raw = ECDSASignatureRaw(der, 32);
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    EXPECT_EQ(base::HexEncode(*raw), c.r + c.s);
  }
  Bytes trailing = ECDSASignatureDER(Hex(cases[0].r), Hex(cases[0].s));
  trailing.push_back(0);
  auto bad = ECDSASignatureRaw(trailing, 32);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "ecdsa signature: not DER");
  // The value 01 followed by 32 bytes of ff has 33 significant bytes. Unlike a sign byte, the
  // first one cannot be dropped, so the integer must be refused and not cut.
  auto long_int = ECDSASignatureRaw(ECDSASignatureDER(Hex("01" + std::string(64, 'f')), Hex("01")), 32);
  ASSERT_FALSE(long_int.ok());
  EXPECT_EQ(long_int.error().message(), "ecdsa signature: integer longer than 32 bytes");
}

TEST(ECDSASignDigestRaw, VerifiesAndRefusesOtherKeys) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  const auto digest = crypto::Sha256("signing input");
  auto sig = ECDSASignDigestRaw(*key, digest);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  ASSERT_EQ(sig->size(), 64u);
  // The raw signature is r then s, 32 bytes each. The verifier takes DER, so the halves are
  // encoded again before the check, which also shows that they are in the right order.
  const Bytes der = ECDSASignatureDER(ByteView(*sig).first(32), ByteView(*sig).subspan(32));
  EXPECT_TRUE(ECDSAVerifyDigest(*key, digest, der));
  auto again = ECDSASignDigestRaw(*key, digest);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *sig);  // fresh randomness

  auto ed = Ed25519PrivateKeyFromSeed(Bytes(32, 1));
  ASSERT_TRUE(ed.ok());
  // An Ed25519 key cannot make an ECDSA signature, and the next line shows that a digest one byte
  // short of SHA-256's 32 is refused as well.
  EXPECT_FALSE(ECDSASignDigestRaw(*ed, digest).ok());
  EXPECT_FALSE(ECDSASignDigestRaw(*key, Bytes(31, 0)).ok());
}

TEST(P256, PointFormsAndRoundTrips) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  auto point = P256PublicPoint(*key);
  ASSERT_TRUE(point.ok());
  ASSERT_EQ(point->size(), 65u);
  EXPECT_EQ((*point)[0], 0x04);
  const Bytes compressed = CompressP256Point(*point);
  ASSERT_EQ(compressed.size(), 33u);
  // The prefix records the parity of y, taken from the last byte of the point: 02 for even, 03 for
  // odd. Together with x, which follows unchanged, that is enough to find y again.
  EXPECT_EQ(compressed[0], 0x02 | ((*point)[64] & 1));
  EXPECT_TRUE(std::equal(compressed.begin() + 1, compressed.end(), point->begin() + 1));

  auto spki = MarshalPublicKeyDER(*key);
  ASSERT_TRUE(spki.ok());
  auto parsed = ParsePublicKeyDER(*spki);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(KeyAlgorithm(*parsed), "p256");
  EXPECT_EQ(*P256PublicPoint(*parsed), *point);

  auto pkcs8 = MarshalPKCS8PrivateKey(*key);
  ASSERT_TRUE(pkcs8.ok());
  auto back = ParsePKCS8PrivateKey(*pkcs8);
  ASSERT_TRUE(back.ok());
  // The point is worked out from the key that was read back, so equality shows that the private
  // key survived the round trip.
  EXPECT_EQ(*P256PublicPoint(*back), *point);
  Bytes trailing = *pkcs8;
  trailing.push_back(0);
  // One byte after a complete encoding is refused; the parser must use up its whole input.
  EXPECT_FALSE(ParsePKCS8PrivateKey(trailing).ok());

  // ECDH agrees both ways.
  auto other = GenerateP256Key();
  auto other_pub = P256PublicKey(*P256PublicPoint(*other));
  auto z1 = ECDH(*key, *other_pub);
  // Each side combines its own private key with the other's public point, rebuilt from raw bytes,
  // and both must reach the same 32-byte secret.
  auto z2 = ECDH(*other, *P256PublicKey(*point));
  ASSERT_TRUE(z1.ok() && z2.ok());
  EXPECT_EQ(z1->size(), 32u);
  EXPECT_EQ(*z1, *z2);
}

// The DER forms of a public key that are taken, and the near misses that a
// lenient (BER) decoder would take too. The library's own decoder masks the
// unused bits of a BIT STRING away, so "unused bits" would give a key other
// than the bytes sent. Python's strict DER reader (cryptography 48) refuses
// every near miss of the Ed25519 table and the framing faults of the P-256 one.
TEST(ParsePublicKeyDER, StrictDEROnly) {
  // RFC 8410, section 10.1.
  const std::string ed = "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";
  // A P-256 point whose Y is even: masking its last bit changes nothing, so
  // only the frame can tell the near miss apart.
  const std::string pt =
      "0426efcebd0ee9e34a669187e18b3a9122b2f733945b649cc9f9f921e9f9dad812"
      "90238bde9cc7bb330d150c67704dd25ae7055205744b6f31bf4070745872d0e6";
  // Holds the outer header and the algorithm part up to the bit string. Rows that need another
  // outer length skip the first 4 hex digits, 30 and 59, and put their own in front.
  const std::string p256_prefix = "3059301306072a8648ce3d020106082a8648ce3d030107";
  // The lengths of the first row: the algorithm takes 7 bytes and the bit string 2 + 33, together
  // 42 = 0x2a. Near misses adjust the outer length when they add or remove bytes inside it, as
  // with 2b for a longer bit string header or 29 for a 31-byte key, so that the intended fault is
  // the one found. The row cut short keeps the old lengths and ends a byte early, which is why its
  // error differs from that of the 31-byte key.
  struct Case {
    const char* name;
    std::string der;
    std::string err;  // empty: accepted
  } cases[] = {
      {"ed25519", "302a300506032b6570032100" + ed, ""},
      {"ed25519, 1 unused bit", "302a300506032b6570032101" + ed, "public key bit string has unused bits"},
      {"ed25519, 7 unused bits", "302a300506032b6570032107" + ed, "public key bit string has unused bits"},
      {"ed25519, long-form length", "30812a300506032b6570032100" + ed, "malformed public key"},
      {"ed25519, padded length", "3082002a300506032b6570032100" + ed, "malformed public key"},
      {"ed25519, indefinite length", "3080300506032b6570032100" + ed + "0000", "malformed public key"},
      {"ed25519, long-form bit string", "302b300506032b657003812100" + ed, "malformed public key"},
      {"ed25519, NULL parameters", "302c300706032b65700500032100" + ed, "ed25519 public key with algorithm parameters"},
      {"ed25519, trailing byte", "302a300506032b6570032100" + ed + "00", "trailing data after public key"},
      {"ed25519, 31-byte key", "3029300506032b6570032000" + ed.substr(0, 62), "ed25519 public key must be 32 bytes, got 31"},
      {"ed25519, empty bit string", "3009300506032b65700300", "malformed public key"},
      {"ed25519, cut short", "302a300506032b6570032100" + ed.substr(0, 62), "malformed public key"},
      {"ed25519, two-byte tag", "3f2a300506032b6570032100" + ed, "malformed public key"},
      {"p256", p256_prefix + "034200" + pt, ""},
      {"p256, 1 unused bit", p256_prefix + "034201" + pt, "public key bit string has unused bits"},
      {"p256, long-form length", "308159" + p256_prefix.substr(4) + "034200" + pt, "malformed public key"},
      {"p256, long-form bit string", "305a" + p256_prefix.substr(4) + "03814200" + pt, "malformed public key"},
      {"p256, no curve", "304f300906072a8648ce3d0201034200" + pt, "elliptic curve key does not name its curve"},
      {"p256, NULL parameters", "3051300b06072a8648ce3d02010500034200" + pt, "elliptic curve key does not name its curve"},
      {"p256, compressed point", "3039" + p256_prefix.substr(4, 42) + "032200" + "02" + pt.substr(2, 64),
       "P-256 point must be 65 bytes in uncompressed form"},
      {"p256, trailing byte", p256_prefix + "034200" + pt + "00", "trailing data after public key"},
  };
  for (const auto& c : cases) {
    const Bytes der = Hex(c.der);
    auto key = ParsePublicKeyDER(der);
    if (!c.err.empty()) {
      // Stops on a key that was wrongly accepted, as there is no error text to compare.
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().message();
    // The key read is the key sent: it writes back to the same bytes.
    EXPECT_EQ(base::HexEncode(*MarshalPublicKeyDER(*key)), c.der) << c.name;
  }
  EXPECT_EQ(base::HexEncode(*Ed25519PublicBytes(*ParsePublicKeyDER(Hex("302a300506032b6570032100" + ed)))), ed);
}

TEST(ParsePKCS8PrivateKey, RefusesAPublicPointThatIsNotTheKeys) {
  auto key = GenerateP256Key();
  auto other = GenerateP256Key();
  ASSERT_TRUE(key.ok() && other.ok());
  auto der = MarshalPKCS8PrivateKey(*key);
  const Bytes point = *P256PublicPoint(*key);
  const Bytes other_point = *P256PublicPoint(*other);
  ASSERT_TRUE(der.ok());
  // The untouched encoding must parse first, so that the refusal below can be put down to the
  // exchanged point.
  ASSERT_TRUE(ParsePKCS8PrivateKey(*der).ok());
  // The private key's own point travels last in the encoding; put another
  // key's point in its place.
  auto at = std::search(der->begin(), der->end(), point.begin(), point.end());
  ASSERT_NE(at, der->end());
  // Both points have 65 bytes, so overwriting in place leaves each DER length right, and the new
  // point is itself on the curve. What remains wrong is that it does not belong to the private
  // key.
  std::copy(other_point.begin(), other_point.end(), at);
  auto mixed = ParsePKCS8PrivateKey(*der);
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message(), "PKCS#8 private key: public point does not match the private key");

  // Strict frame: an outer length padded with a zero byte is refused.
  auto good = *MarshalPKCS8PrivateKey(*key);
  ASSERT_EQ(good[0], 0x30);
  ASSERT_EQ(good[1], 0x81);  // 30 81 87 ...
  Bytes padded{0x30, 0x82, 0x00};
  // Copying starts at the length byte itself, so 30 81 87 becomes 30 82 00 87: the same length of
  // 135 in two bytes where one would do. DER demands the shortest form.
  padded.insert(padded.end(), good.begin() + 2, good.end());
  ASSERT_EQ(padded.size(), good.size() + 1);
  auto refused = ParsePKCS8PrivateKey(padded);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "malformed PKCS#8 private key");
}

TEST(Ed25519, SeedGivesRFC8032Key) {
  // RFC 8032, section 7.1, test 1.
  auto key = Ed25519PrivateKeyFromSeed(Hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(base::HexEncode(*Ed25519PublicBytes(*key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string want_sig =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b";
  // Ed25519 signatures do not depend on fresh randomness, so the bytes can be compared with the
  // published ones. The message is empty in this vector.
  EXPECT_EQ(base::HexEncode(*Ed25519Sign(*key, {})), want_sig);
  auto prepared = Ed25519Signer::New(*key);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(base::HexEncode(*prepared->Sign({})), want_sig);
  EXPECT_EQ(base::HexEncode(*prepared->Sign({})), want_sig);  // the prepared context is not used up
  // The public key goes through its raw 32 bytes and back before it verifies, so that path is
  // covered too.
  EXPECT_TRUE(Ed25519Verify(*Ed25519PublicKey(*Ed25519PublicBytes(*key)), {}, Hex(want_sig)));
}

// Runs each case through a prepared verifier and through the one-shot function, which must give
// the same answer. One verifier serves the whole table of a vector, so a failed check must not
// disturb the checks after it.
TEST(Ed25519, PreparedVerifierAgreesWithOneShotVerify) {
  // RFC 8032, section 7.1, tests 1 to 3 (also checked with Python's
  // cryptography), each also with its message, signature or key altered.
  struct Vector {
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.public_key);
    auto key = Ed25519PublicKey(Hex(v.public_key));
    ASSERT_TRUE(key.ok());
    auto verifier = Ed25519Verifier::New(*key);
    ASSERT_TRUE(verifier.ok());
    const Bytes message = Hex(v.message);
    const Bytes sig = Hex(v.signature);
    Bytes longer_message = message;
    longer_message.push_back(0);
    Bytes flipped_r = sig;
    // The first 32 bytes of a signature are R and the last 32 are S, so this changes R alone.
    flipped_r[0] ^= 1;
    Bytes flipped_s = sig;
    // S is little-endian, so byte 63 is its highest. Setting 0x40 there, as from 0b to 4b in the
    // first vector, lifts S above the group order, which verification must refuse.
    flipped_s[63] ^= 0x40;
    const Bytes short_sig(sig.begin(), sig.end() - 1);
    Bytes long_sig = sig;
    long_sig.push_back(0);
    // The rows hold views, not copies, so the altered messages and signatures above must be named
    // variables that outlive the loop.
    const struct {
      const char* name;
      ByteView message;
      ByteView signature;
      bool valid;
    } cases[] = {
        {"as signed", message, sig, true},         {"again", message, sig, true},
        {"longer message", longer_message, sig, false}, {"R altered", message, flipped_r, false},
        {"S altered", message, flipped_s, false},  {"63 bytes", message, short_sig, false},
        {"65 bytes", message, long_sig, false},    {"no signature", message, {}, false},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(verifier->Verify(c.message, c.signature), c.valid) << c.name;
      EXPECT_EQ(Ed25519Verify(*key, c.message, c.signature), c.valid) << c.name;
    }
    // Another key does not verify it.
    auto other_key = Ed25519PublicKey(Hex(vectors[&v == &vectors[0] ? 1 : 0].public_key));
    ASSERT_TRUE(other_key.ok());
    EXPECT_FALSE(Ed25519Verifier::New(*other_key)->Verify(message, sig));
  }

  auto p256 = GenerateP256Key();
  ASSERT_TRUE(p256.ok());
  auto refused = Ed25519Verifier::New(*p256);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "not an ed25519 key");
  // A default-made key holds nothing to verify with, and preparing a verifier from it must fail
  // here and not at the first check.
  EXPECT_FALSE(Ed25519Verifier::New(Key()).ok());
}

TEST(AESGCM, AuthenticatesEverything) {
  const Bytes key(16, 7);
  const Bytes nonce(16, 9);  // 16 bytes, as the device sealing uses
  const Bytes aad{1};
  auto sealed = AESGCMSeal(key, nonce, base::AsBytes("hello"), aad);
  ASSERT_TRUE(sealed.ok());
  // The sealed text is as long as the plain text, 5 bytes for hello, plus the tag; the nonce is
  // not included and must be kept by the caller.
  ASSERT_EQ(sealed->size(), 5 + kGCMTagSize);
  auto open = AESGCMOpen(key, nonce, *sealed, aad);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(base::AsText(*open), "hello");

  Bytes altered = *sealed;
  altered[0] ^= 1;
  Bytes other_nonce = nonce;
  other_nonce[0] ^= 1;
  // Five ways to go wrong: an altered sealed text, another nonce, missing additional data, another
  // key, and an input of 15 bytes. They share one message, so a caller does not learn which part
  // was at fault.
  for (const auto& got : {AESGCMOpen(key, nonce, altered, aad), AESGCMOpen(key, other_nonce, *sealed, aad),
                          AESGCMOpen(key, nonce, *sealed, {}), AESGCMOpen(Bytes(16, 8), nonce, *sealed, aad),
                          AESGCMOpen(key, nonce, Bytes(15, 0), aad)}) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "cipher: message authentication failed");
  }
  // AES takes keys of 16, 24 or 32 bytes. A length of 17 is reported as such, apart from the
  // authentication error above.
  auto bad_key = AESGCMSeal(Bytes(17, 0), nonce, {}, {});
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().message(), "crypto/aes: invalid key size 17");
}

TEST(PEM, FirstBlockOnly) {
  // Text before the first BEGIN line is skipped, and the block after the first one is left unread.
  const std::string two = "junk before\n" + EncodePEM("ONE", Bytes{1, 2, 3}) + EncodePEM("TWO", Bytes{4});
  auto block = DecodePEM(two);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->Type, "ONE");
  EXPECT_EQ(block->Data, (Bytes{1, 2, 3}));
  // A full line of 64 characters carries 48 bytes; the 2 bytes left of the 50 give AAA= on a line
  // of their own.
  EXPECT_EQ(EncodePEM("K", Bytes(50, 0)),
            "-----BEGIN K-----\n" + std::string(64, 'A') + "\nAAA=\n-----END K-----\n");  // 64-column lines

  EXPECT_FALSE(DecodePEM("").has_value());
  EXPECT_FALSE(DecodePEM("no block here").has_value());
  // The label after END must repeat the one after BEGIN, otherwise there is no block to return.
  EXPECT_FALSE(DecodePEM("-----BEGIN A-----\nAQID\n-----END B-----\n").has_value());
}

}  // namespace
}  // namespace kovrin::crypto
