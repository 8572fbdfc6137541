/*
 * Builds and checks the key and certificate material of an ACME order, keeping nothing between
 * calls. KeyToPEM and KeyFromPEM let a key be stored as text and read back. The key that signs the
 * request in MakeCSR is the one to hand to CheckLeaf, which confirms that the issued chain belongs
 * to it.
 */
#include "adapter/acme/certs.h"

#include "base/strings.h"
#include "crypto/digest.h"
#include "crypto/pem.h"
#include "crypto/x509.h"

namespace kovrin::adapter::acme {

using base::StrCat;

Result<base::Bytes> MakeCSR(const crypto::Key& key, std::string_view domain) {
  return crypto::MakeCertificateRequest(key, domain);
}

Result<std::string> MakeALPNCertificate(const crypto::Key& key, std::string_view domain,
                                        std::string_view key_authorization, base::Time now) {
  // Clearing the top bit of the first byte keeps the serial positive when it is read as a signed
  // DER INTEGER.
  auto serial = crypto::RandomBytes(16);
  if (!serial) return serial.error();
  (*serial)[0] &= 0x7f;
  crypto::SelfSignedCertificate spec;
  spec.DNSName = std::string(domain);
  spec.Serial = std::move(*serial);
  spec.NotBefore = base::Time::FromUnix(now.Unix() - 24 * 3600);
  // Counted from NotBefore, so the eight days end seven days after now.
  spec.NotAfter = base::Time::FromUnix(spec.NotBefore.Unix() + 8 * 24 * 3600);
  // id-pe-acmeIdentifier: the extension's value is the DER OCTET STRING of
  // the digest, so the extnValue wraps an OCTET STRING in an OCTET STRING.
  const auto digest = crypto::Sha256(key_authorization);
  // Tag 0x04 and length 0x20 head the 32 digest bytes, 34 bytes in all.
  base::Bytes inner = {0x04, 0x20};
  inner.insert(inner.end(), digest.begin(), digest.end());
  spec.Extensions.push_back({"1.3.6.1.5.5.7.1.31", true, std::move(inner)});
  auto der = crypto::MakeSelfSignedCertificate(key, spec);
  if (!der) return der.error();
  return crypto::EncodePEM("CERTIFICATE", *der);
}

Result<std::string> KeyToPEM(const crypto::Key& key) {
  auto der = crypto::MarshalPKCS8PrivateKey(key);
  if (!der) return der.error();
  std::string pem = crypto::EncodePEM("PRIVATE KEY", *der);
  crypto::Wipe(*der);
  return pem;
}

Result<crypto::Key> KeyFromPEM(std::string_view pem) {
  auto block = crypto::DecodePEM(pem);
  if (!block || block->Type != "PRIVATE KEY") return Error("key: no PRIVATE KEY block");
  auto key = crypto::ParsePKCS8PrivateKey(block->Data);
  // Wiped before the result is looked at, so a failed parse clears these bytes too.
  crypto::Wipe(block->Data);
  if (!key) return key.error().Wrap("key");
  if (crypto::KeyAlgorithm(*key) != "p256") return Error("key: not a P-256 key");
  return key;
}

Result<LeafInfo> CheckLeaf(std::string_view chain_pem, std::string_view domain, const crypto::Key& key) {
  auto cert = crypto::Certificate::FromPEM(chain_pem);
  if (!cert) return cert.error();
  if (!cert->NamesHost(domain)) return Error(StrCat("certificate does not name ", domain));
  if (!cert->IsForKey(key)) return Error("certificate is not for this key");
  // The dates are handed back unjudged; an expired leaf still passes.
  return LeafInfo{cert->NotBefore(), cert->NotAfter()};
}

}  // namespace kovrin::adapter::acme
