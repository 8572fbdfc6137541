// The TLS-ALPN-01 certificate, the CSR and the signed request body, read back
// by the openssl command line and by hand.
#include <gtest/gtest.h>

#include "adapter/acme/certs.h"
#include "adapter/acme/jws.h"
#include "base/bytes.h"
#include "crypto/digest.h"
#include "crypto/pem.h"
#include "json/reader.h"
#include "support/run_command.h"

namespace kovrin::adapter::acme {
namespace {

// Unpadded base64url read through the standard decoder.
Result<base::Bytes> FromB64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s.push_back('=');
  return base::Base64Decode(s);
}

TEST(ALPNCertificate, CarriesTheCriticalDigestOfTheKeyAuthorization) {
  auto key = crypto::GenerateP256Key();
  ASSERT_TRUE(key.ok());
  auto pem = MakeALPNCertificate(*key, "gw.example.com", "tok.thumb", base::SystemClock().Now());
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  auto text = testing::RunCommand({"openssl", "x509", "-noout", "-text"}, *pem);
  ASSERT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("DNS:gw.example.com"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("1.3.6.1.5.5.7.1.31: critical"), std::string::npos) << text.out;
  // The extension's value: the DER OCTET STRING of SHA-256("tok.thumb").
  auto der = testing::RunCommand({"openssl", "x509", "-outform", "DER"}, *pem);
  const auto digest = crypto::Sha256(std::string_view("tok.thumb"));
  std::string want = "\x04\x22\x04\x20";
  want.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  EXPECT_NE(der.out.find(want), std::string::npos);
  // Self-signed by the key it carries (the acmeIdentifier extension is
  // unknown to a general verifier, which must be told to pass over it).
  auto verify = testing::RunCommand(
      {"sh", "-c", "f=$(mktemp); cat >$f; openssl verify -ignore_critical -check_ss_sig -CAfile $f $f; r=$?; rm $f; exit $r"},
      *pem);
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
}

TEST(CSR, NamesTheDomainAndIsSignedByTheKey) {
  auto key = crypto::GenerateP256Key();
  ASSERT_TRUE(key.ok());
  auto csr = MakeCSR(*key, "gw.example.com");
  ASSERT_TRUE(csr.ok()) << csr.error().message();
  auto text = testing::RunCommand({"openssl", "req", "-inform", "DER", "-noout", "-text", "-verify"},
                                  std::string(csr->begin(), csr->end()));
  ASSERT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("DNS:gw.example.com"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("CN = gw.example.com"), std::string::npos) << text.out;
}

TEST(JWS, ProtectedHeaderAndRawSignatureVerify) {
  auto key = crypto::GenerateP256Key();
  ASSERT_TRUE(key.ok());
  for (const std::string kid : {"", "https://ca.example/acct/1"}) {
    auto body = SignJWS(*key, kid, "n0nce", "https://ca.example/new-order", R"({"a":1})");
    ASSERT_TRUE(body.ok());
    auto v = json::Parse(*body);
    ASSERT_TRUE(v.ok());
    const std::string prot = (*v)["protected"], payload = (*v)["payload"], sig = (*v)["signature"];
    auto header = json::Parse(base::AsText(*FromB64URL(prot)));
    ASSERT_TRUE(header.ok());
    EXPECT_EQ((*header)["alg"], "ES256");
    EXPECT_EQ((*header)["nonce"], "n0nce");
    EXPECT_EQ((*header)["url"], "https://ca.example/new-order");
    if (kid.empty()) {
      EXPECT_EQ((*header)["jwk"]["kty"], "EC");
      EXPECT_FALSE(header->contains("kid"));
    } else {
      EXPECT_EQ((*header)["kid"], kid);
      EXPECT_FALSE(header->contains("jwk"));
    }
    EXPECT_EQ(base::AsText(*FromB64URL(payload)), R"({"a":1})");
    auto raw = FromB64URL(sig);
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw->size(), 64u);
    const auto digest = crypto::Sha256(prot + "." + payload);
    const base::ByteView r = base::ByteView(*raw).subspan(0, 32);
    const base::ByteView s = base::ByteView(*raw).subspan(32);
    EXPECT_TRUE(crypto::ECDSAVerifyDigest(*key, digest, crypto::ECDSASignatureDER(r, s)));
  }
}

TEST(JWS, ThumbprintFollowsTheFixedMemberOrder) {
  // RFC 7638 section 3.1's method on a P-256 key: SHA-256 of the members
  // crv, kty, x, y in that order, without blanks.
  auto key = crypto::GenerateP256Key();
  ASSERT_TRUE(key.ok());
  auto jwk = PublicJWK(*key);
  ASSERT_TRUE(jwk.ok());
  EXPECT_TRUE(jwk->starts_with(R"({"crv":"P-256","kty":"EC","x":")")) << *jwk;
  auto point = crypto::P256PublicPoint(*key);
  ASSERT_TRUE(point.ok());
  EXPECT_NE(jwk->find(base::Base64URLEncode(base::ByteView(*point).subspan(1, 32))), std::string::npos);
  auto t = Thumbprint(*key);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, base::Base64URLEncode(crypto::Sha256(*jwk)));
}

}  // namespace
}  // namespace kovrin::adapter::acme
