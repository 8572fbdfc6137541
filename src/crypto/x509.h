// X.509 certificates and PKCS#10 requests for one DNS name: what an ACME
// client sends and reads back. (The subject key of a DER certificate is
// `CertificatePublicKey` in keys.h.)
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/keys.h"

struct x509_st;  // OpenSSL's X509, kept out of this header

namespace kovrin::crypto {

// A DER PKCS#10 request for `dns_name`: subject CN and one dNSName in the
// requested subjectAltName, for the public half of `key` and signed by it
// with SHA-256. Errors: "csr: <cause>".
[[nodiscard]] Result<Bytes> MakeCertificateRequest(const Key& key, std::string_view dns_name);

struct CertificateExtension {
  std::string OID;  // dotted form, "1.3.6.1.5.5.7.1.31"
  bool Critical = false;
  Bytes Value;  // the DER value the extension's OCTET STRING holds
};

struct SelfSignedCertificate {
  std::string DNSName;  // the subject's and issuer's CN and the one dNSName of the subjectAltName
  Bytes Serial;  // big-endian, unsigned
  base::Time NotBefore;  // whole seconds
  base::Time NotAfter;
  std::vector<CertificateExtension> Extensions;  // after the subjectAltName, in this order
};

// A DER X.509 v3 certificate of `spec` for the public half of `key`, signed
// by it with SHA-256. Errors: "challenge certificate: <cause>" (the one user:
// an ACME challenge).
[[nodiscard]] Result<Bytes> MakeSelfSignedCertificate(const Key& key, const SelfSignedCertificate& spec);

// A parsed certificate; copies share it. Nothing about it is verified.
class Certificate {
 public:
  // The first certificate of a PEM text (a chain's leaf). Errors:
  // "certificate: <cause>".
  [[nodiscard]] static Result<Certificate> FromPEM(std::string_view pem);

  // True when one of its dNSNames matches `dns_name` (a wildcard name matches
  // one label); the subject's CN is never consulted.
  bool NamesHost(std::string_view dns_name) const;
  // True when its subject key is the public half of `key`.
  bool IsForKey(const Key& key) const;
  // Its validity period; the zero time for a field that cannot be read.
  base::Time NotBefore() const;
  base::Time NotAfter() const;

 private:
  Certificate() = default;
  std::shared_ptr<x509_st> x_;  // never null
};

}  // namespace kovrin::crypto
