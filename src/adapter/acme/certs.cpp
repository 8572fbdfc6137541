#include "adapter/acme/certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/strings.h"
#include "crypto/digest.h"
#include "crypto/pem.h"

namespace kovrin::adapter::acme {
namespace {

using base::StrCat;

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using BIOPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, GENERAL_NAMES_free>>;

Error SSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();  // NOLINT: OpenSSL's type
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error(std::move(text));
}

// The subjectAltName extension with the one dNSName.
Result<ExtPtr> DNSNameExtension(std::string_view domain) {
  NamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || gn == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return SSLError("subject alternative name");
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
    GENERAL_NAME_free(gn);
    return SSLError("subject alternative name");
  }
  ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!ext) return SSLError("subject alternative name");
  return ext;
}

Status SetCommonName(X509_NAME* name, std::string_view domain) {
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(domain.data()),
                                 static_cast<int>(domain.size()), -1, 0) != 1) {
    return SSLError("subject");
  }
  return Ok();
}

base::Time FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  return base::Time::FromUnix(timegm(&tm));
}

}  // namespace

Result<base::Bytes> MakeCSR(const crypto::Key& key, std::string_view domain) {
  ERR_clear_error();
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return SSLError("csr");
  if (auto st = SetCommonName(X509_REQ_get_subject_name(req.get()), domain); !st) return st.error().Wrap("csr");
  auto san = DNSNameExtension(domain);
  if (!san) return san.error().Wrap("csr");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (exts == nullptr || sk_X509_EXTENSION_push(exts, san->get()) == 0) {
    sk_X509_EXTENSION_free(exts);
    return SSLError("csr");
  }
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_free(exts);  // the extension itself stays with `san`
  if (added != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return SSLError("csr");
  }
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return SSLError("csr");
  base::Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Result<std::string> MakeALPNCertificate(const crypto::Key& key, std::string_view domain,
                                        std::string_view key_authorization, base::Time now) {
  ERR_clear_error();
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), 2) != 1) return SSLError("challenge certificate");
  auto serial = crypto::RandomBytes(16);
  if (!serial) return serial.error();
  (*serial)[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial->data(), static_cast<int>(serial->size()), nullptr);
  const bool serial_set = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  if (!serial_set) return SSLError("challenge certificate");
  const time_t start = static_cast<time_t>(now.Unix()) - 24 * 3600;
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), start) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), start + 8 * 24 * 3600) == nullptr) {
    return SSLError("challenge certificate");
  }
  if (auto st = SetCommonName(X509_get_subject_name(x.get()), domain); !st) return st.error();
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) != 1 ||
      X509_set_pubkey(x.get(), key.get()) != 1) {
    return SSLError("challenge certificate");
  }
  auto san = DNSNameExtension(domain);
  if (!san) return san.error();
  if (X509_add_ext(x.get(), san->get(), -1) != 1) return SSLError("challenge certificate");

  // id-pe-acmeIdentifier: the extension's value is the DER OCTET STRING of
  // the digest, so the extnValue wraps an OCTET STRING in an OCTET STRING.
  const auto digest = crypto::Sha256(key_authorization);
  unsigned char inner[2 + 32] = {0x04, 0x20};
  std::copy(digest.begin(), digest.end(), inner + 2);
  ObjPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  OctetPtr value(ASN1_OCTET_STRING_new());
  if (!oid || !value || ASN1_OCTET_STRING_set(value.get(), inner, sizeof inner) != 1) {
    return SSLError("challenge certificate");
  }
  ExtPtr acme(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  if (!acme || X509_add_ext(x.get(), acme.get(), -1) != 1 || X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
    return SSLError("challenge certificate");
  }
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x.get()) != 1) return SSLError("challenge certificate");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);  // NOLINT: OpenSSL's type
  return std::string(data, static_cast<size_t>(len));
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
  crypto::Wipe(block->Data);
  if (!key) return key.error().Wrap("key");
  if (crypto::KeyAlgorithm(*key) != "p256") return Error("key: not a P-256 key");
  return key;
}

Result<LeafInfo> CheckLeaf(std::string_view chain_pem, std::string_view domain, const crypto::Key& key) {
  ERR_clear_error();
  BIOPtr bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  if (!bio) return SSLError("certificate");
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) return SSLError("certificate");
  if (X509_check_host(x.get(), domain.data(), domain.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) != 1) {
    ERR_clear_error();
    return Error(StrCat("certificate does not name ", domain));
  }
  if (X509_check_private_key(x.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("certificate is not for this key");
  }
  LeafInfo info;
  info.not_before = FromASN1(X509_get0_notBefore(x.get()));
  info.not_after = FromASN1(X509_get0_notAfter(x.get()));
  return info;
}

}  // namespace kovrin::adapter::acme
