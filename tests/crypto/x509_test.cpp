// Certificate requests and self-signed certificates read back by the openssl
// command line and Python's `cryptography`, and certificates made by Python
// read here.
#include "crypto/x509.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "crypto/keys.h"
#include "crypto/pem.h"
#include "support/run_command.h"

namespace kovrin::crypto {
namespace {

// Compares this library's X.509 writer and reader with independent implementations. Requests and
// certificates made here go out as DER on the standard input of openssl or Python, and the text
// printed back is compared with the inputs. In the other direction, Python prints PEM certificates
// and a key, which are then parsed here and checked for dates, host names and key ownership. Keys
// are generated afresh on each run, so expected key text is derived from the key in hand rather
// than written down.
std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The result is dereferenced unchecked, so the key must be one that marshals. The label and layout
// match what openssl's -pubkey and Python's SubjectPublicKeyInfo print, which lets callers compare
// whole strings.
std::string PublicKeyPEM(const Key& key) { return EncodePEM("PUBLIC KEY", *MarshalPublicKeyDER(key)); }

TEST(MakeCertificateRequest, NamesTheHostAndIsSignedByTheKey) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  auto csr = MakeCertificateRequest(*key, "gw.example.com");
  ASSERT_TRUE(csr.ok()) << csr.error().message();
  // -verify has openssl check the request's signature with the public key carried inside it.
  auto text = testing::RunCommand({"openssl", "req", "-inform", "DER", "-noout", "-text", "-verify"}, AsString(*csr));
  ASSERT_EQ(text.exit_code, 0);
  // The newline right after the host shows that CN is the whole subject, with no further attribute
  // behind it.
  EXPECT_NE(text.out.find("Subject: CN = gw.example.com\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Requested Extensions:"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("DNS:gw.example.com\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text.out;
  auto pub = testing::RunCommand({"openssl", "req", "-inform", "DER", "-noout", "-pubkey"}, AsString(*csr));
  ASSERT_EQ(pub.exit_code, 0);
  EXPECT_EQ(pub.out, PublicKeyPEM(*key));
}

TEST(MakeSelfSignedCertificate, FieldsAndExtensionsExactly) {
  KOVRIN_REQUIRE_PYTHON();
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  SelfSignedCertificate spec;
  spec.DNSName = "gw.example.com";
  // Big-endian bytes with a zero inside: Python must print 0x102fe007f, so a dropped or reordered
  // byte shows up.
  spec.Serial = {0x01, 0x02, 0xfe, 0x00, 0x7f};
  spec.NotBefore = base::Time::FromUnix(1767323045);  // 2026-01-02T03:04:05Z
  spec.NotAfter = base::Time::FromUnix(1767323045 + 8 * 24 * 3600);
  // Each value is complete DER already and has to come back byte for byte, in this order and with
  // its own critical flag.
  spec.Extensions = {{"1.3.6.1.5.5.7.1.31", true, {0x04, 0x02, 0xab, 0xcd}},
                     {"1.3.6.1.4.1.55555.1", false, {0x05, 0x00}}};
  auto der = MakeSelfSignedCertificate(*key, spec);
  ASSERT_TRUE(der.ok()) << der.error().message();
  // verify() raises on a bad signature, which ends the script with a non-zero exit code; the key
  // is printed only after that.
  const auto peer = testing::RunPython(R"(
import calendar, sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
c = x509.load_der_x509_certificate(sys.stdin.buffer.read())
print(c.version.name, hex(c.serial_number))
print(c.subject.rfc4514_string(), "|", c.issuer.rfc4514_string())
print(calendar.timegm(c.not_valid_before.utctimetuple()))
print(calendar.timegm(c.not_valid_after.utctimetuple()))
print(c.signature_hash_algorithm.name)
for e in c.extensions:
    v = e.value
    body = v.public_bytes() if hasattr(v, "public_bytes") else v.value
    print(e.oid.dotted_string, e.critical, body.hex())
c.public_key().verify(c.signature, c.tbs_certificate_bytes, ec.ECDSA(c.signature_hash_algorithm))
print(c.public_key().public_bytes(serialization.Encoding.PEM,
                                  serialization.PublicFormat.SubjectPublicKeyInfo).decode(), end="")
)",
                                       AsString(*der));
  ASSERT_EQ(peer.exit_code, 0) << peer.out;
  // The whole output is compared, so an unexpected extra extension fails the test too. In the
  // subjectAltName, 0x0e is the 14 characters of gw.example.com and 0x10 is those plus their
  // two-byte header.
  const std::string want = base::StrCat(
      "v3 0x102fe007f\n"
      "CN=gw.example.com | CN=gw.example.com\n"
      "1767323045\n",
      1767323045 + 8 * 24 * 3600,
      "\n"
      "sha256\n"
      // the subjectAltName: a SEQUENCE of one dNSName ([2] IMPLICIT IA5String)
      "2.5.29.17 False 3010820e67772e6578616d706c652e636f6d\n"
      "1.3.6.1.5.5.7.1.31 True 0402abcd\n"
      "1.3.6.1.4.1.55555.1 False 0500\n",
      PublicKeyPEM(*key));
  EXPECT_EQ(peer.out, want);
}

// A leaf with two dNSNames (one a wildcard) and a CN that is not among them,
// then a second certificate, both made by Python with fixed dates.
struct PeerChain {
  // Keeps the junk line in front of the first certificate, so the reader has to skip it.
  std::string chain_pem;
  // The leaf's private key as PKCS#8 PEM; the second certificate's key is not handed out.
  std::string key_pem;
};

// Each certificate is signed by its own key, so the second is not the leaf's issuer. Failures use
// KOVRIN_CHECK because gtest's ASSERT macros need a function returning void.
PeerChain MakePeerChain() {
  const auto peer = testing::RunPython(R"(
import datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
utc = datetime.timezone.utc
def cert(key, cn, names, start, days):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    b = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
         .serial_number(7).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=days)))
    if names:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False)
    return b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM).decode()
leaf_key = ec.generate_private_key(ec.SECP256R1())
other_key = ec.generate_private_key(ec.SECP256R1())
print("junk before the chain")
print(cert(leaf_key, "cn.example", ["gw.example.com", "*.wild.example"],
           datetime.datetime(2030, 1, 2, 3, 4, 5, tzinfo=utc), 90), end="")
print(cert(other_key, "other.example", ["other.example"], datetime.datetime(2029, 5, 6, tzinfo=utc), 3650), end="")
print("KEY")
print(leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode(), end="")
)");
  KOVRIN_CHECK(peer.exit_code == 0);
  const size_t at = peer.out.find("KEY\n");
  KOVRIN_CHECK(at != std::string::npos);
  // The 4 skips the marker "KEY" and its newline, so key_pem starts at the PEM header.
  return {peer.out.substr(0, at), peer.out.substr(at + 4)};
}

TEST(Certificate, ReadsTheLeafOfAPeerChain) {
  KOVRIN_REQUIRE_PYTHON();
  const PeerChain chain = MakePeerChain();
  auto cert = Certificate::FromPEM(chain.chain_pem);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_EQ(cert->NotBefore().Unix(), 1893553445);  // 2030-01-02T03:04:05Z
  EXPECT_EQ(cert->NotAfter().Unix(), 1893553445 + 90 * 24 * 3600);

  // Matching ignores case, and the wildcard covers exactly one label: a.wild.example matches,
  // while b.a.wild.example and the bare wild.example do not.
  const struct {
    std::string_view host;
    bool named;
  } hosts[] = {
      {"gw.example.com", true},    {"GW.Example.COM", true},      {"a.wild.example", true},
      {"b.a.wild.example", false}, {"wild.example", false},       {"cn.example", false},  // the CN is not consulted
      {"example.com", false},      {"other.example", false},  // the second certificate's name
  };
  for (const auto& h : hosts) EXPECT_EQ(cert->NamesHost(h.host), h.named) << h.host;

  auto block = DecodePEM(chain.key_pem);
  ASSERT_TRUE(block.has_value());
  auto key = ParsePKCS8PrivateKey(block->Data);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(cert->IsForKey(*key));
  // A key rebuilt from the public point alone must match as well, so the comparison cannot depend
  // on the private half.
  EXPECT_TRUE(cert->IsForKey(*P256PublicKey(*P256PublicPoint(*key))));
  auto other = GenerateP256Key();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(cert->IsForKey(*other));
}

TEST(Certificate, RefusesTextWithoutACertificate) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  // The inputs fail at different depths: no text, no PEM block, a block with another label, and a
  // CERTIFICATE block whose base64 is well formed but holds no certificate.
  for (const std::string& text : {std::string(), std::string("no certificate here\n"), PublicKeyPEM(*key),
                                  std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    auto cert = Certificate::FromPEM(text);
    ASSERT_FALSE(cert.ok()) << text;
    EXPECT_TRUE(cert.error().message().starts_with("certificate: ")) << cert.error().message();
  }
}

}  // namespace
}  // namespace kovrin::crypto
