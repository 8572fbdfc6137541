/*
 * Builds and signs certificate requests and self-signed certificates with OpenSSL, and answers
 * questions about parsed ones. Both builders put the DNS name into the subject and a
 * subjectAltName through shared helpers, sign once every other field is set, and copy out the DER.
 * The builders and FromPEM empty the thread's error queue first, because X509Error reports the
 * oldest entry and would otherwise blame an earlier call.
 */
#include "crypto/x509.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "crypto/keys.h"
#include "crypto/openssl_util.h"

namespace kovrin::crypto {
namespace {

// F is a template argument, so the deleter stores nothing. It must return void, which is why BIOs
// use BIO_free_all: BIO_free returns int and would not match.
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

// "<what>: <the library's whole text of the oldest queued error>" (or
// "<what>" alone), the queue emptied: the form these certificates' errors
// have always had in the ACME client's logs.
Error X509Error(std::string_view what) {
  const unsigned long code = ERR_get_error();  // NOLINT: OpenSSL's type
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    // Cuts the text to fit the buffer and ends it with a NUL, so appending it is safe for any
    // code.
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error(std::move(text));
}

// The subjectAltName extension with the one dNSName.
Result<ExtPtr> DNSNameExtension(std::string_view domain) {
  NamesPtr names(GENERAL_NAMES_new());
  // gn and ia5 stay raw because their ownership moves on, ia5 to gn and then gn to the list. Until
  // then error paths free them by hand; both free functions accept null, which covers a partly
  // failed allocation.
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || gn == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return X509Error("subject alternative name");
  }
  // From here gn owns ia5, so freeing gn releases both and freeing ia5 as well would be a double
  // free.
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
    GENERAL_NAME_free(gn);
    return X509Error("subject alternative name");
  }
  // The names are encoded into the extension, so the list can go when this returns. The 0 marks
  // the extension as not critical.
  ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!ext) return X509Error("subject alternative name");
  return ext;
}

// The -1 appends the entry and the 0 gives it an RDN of its own. OpenSSL limits a common name to
// 64 characters, so a longer domain fails here even though a dNSName could hold it.
Status SetCommonName(X509_NAME* name, std::string_view domain) {
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(domain.data()),
                                 static_cast<int>(domain.size()), -1, 0) != 1) {
    return X509Error("subject");
  }
  return Ok();
}

base::Time FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  // Null needs its own test: ASN1_TIME_to_tm would take it to mean the current time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  // The fields are in UTC, so timegm is needed; mktime would shift the result by the local zone's
  // offset.
  return base::Time::FromUnix(timegm(&tm));
}

}  // namespace

Result<Bytes> MakeCertificateRequest(const Key& key, std::string_view dns_name) {
  ERR_clear_error();
  ReqPtr req(X509_REQ_new());
  // Encoded versions count from zero: 0 is version 1 of a request, and the 2 used for certificates
  // below is v3, which extensions require.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return X509Error("csr");
  if (auto st = SetCommonName(X509_REQ_get_subject_name(req.get()), dns_name); !st) return st.error().Wrap("csr");
  auto san = DNSNameExtension(dns_name);
  if (!san) return san.error().Wrap("csr");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (exts == nullptr || sk_X509_EXTENSION_push(exts, san->get()) == 0) {
    sk_X509_EXTENSION_free(exts);
    return X509Error("csr");
  }
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_free(exts);  // the extension itself stays with `san`
  // The signature covers the subject, key and extensions, so it must come last. X509_REQ_sign
  // returns the signature's length, hence the test for a positive value instead of 1.
  if (added != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return X509Error("csr");
  }
  // A null pointer makes i2d allocate the buffer itself, which must then be freed with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return X509Error("csr");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Result<Bytes> MakeSelfSignedCertificate(const Key& key, const SelfSignedCertificate& spec) {
  constexpr std::string_view kWhat = "challenge certificate";
  ERR_clear_error();
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), 2) != 1) return X509Error(kWhat);
  BIGNUM* bn = BN_bin2bn(spec.Serial.data(), static_cast<int>(spec.Serial.size()), nullptr);
  // Writes into the serial the certificate already owns, so only bn needs freeing. The bytes 01 00
  // become serial 256; leading zero bytes do not survive the conversion.
  const bool serial_set = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  if (!serial_set) return X509Error(kWhat);
  // ASN1_TIME_set picks the encoding by date: UTCTime through 2049, GeneralizedTime from 2050.
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(spec.NotBefore.Unix())) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(spec.NotAfter.Unix())) == nullptr) {
    return X509Error(kWhat);
  }
  if (auto st = SetCommonName(X509_get_subject_name(x.get()), spec.DNSName); !st) return st.error();
  // The issuer is copied from the subject, so the subject must be filled in before this.
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) != 1 ||
      X509_set_pubkey(x.get(), key.get()) != 1) {
    return X509Error(kWhat);
  }
  auto san = DNSNameExtension(spec.DNSName);
  if (!san) return san.error();
  // X509_add_ext stores a copy, so `san`, and `ext` in the loop below, still free their own. The
  // -1 appends, which keeps the order of the spec.
  if (X509_add_ext(x.get(), san->get(), -1) != 1) return X509Error(kWhat);
  for (const CertificateExtension& e : spec.Extensions) {
    // The 1 accepts only the dotted numeric form; a name such as "subjectAltName" is an error.
    ObjPtr oid(OBJ_txt2obj(e.OID.c_str(), 1));
    OctetPtr value(ASN1_OCTET_STRING_new());
    if (!oid || !value ||
        ASN1_OCTET_STRING_set(value.get(), e.Value.data(), static_cast<int>(e.Value.size())) != 1) {
      return X509Error(kWhat);
    }
    ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), e.Critical ? 1 : 0, value.get()));
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) return X509Error(kWhat);
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return X509Error(kWhat);
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return X509Error(kWhat);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Result<Certificate> Certificate::FromPEM(std::string_view pem) {
  ERR_clear_error();
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return X509Error("certificate");
  // Blocks of other types ahead of the certificate, such as a private key, are skipped.
  X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (raw == nullptr) return X509Error("certificate");
  Certificate c;
  c.x_ = std::shared_ptr<X509>(raw, X509_free);
  return c;
}

bool Certificate::NamesHost(std::string_view dns_name) const {
  // The result is 1 for a match, 0 for none and negative for an error, so comparing with 1 turns
  // errors into false.
  const bool ok = X509_check_host(x_.get(), dns_name.data(), dns_name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                                  nullptr) == 1;
  ERR_clear_error();
  return ok;
}

bool Certificate::IsForKey(const Key& key) const {
  // Only public halves are compared, so a key without its private part can match too. A mismatch
  // queues an error, which is cleared because it is an ordinary answer here.
  const bool ok = X509_check_private_key(x_.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

base::Time Certificate::NotBefore() const { return FromASN1(X509_get0_notBefore(x_.get())); }
base::Time Certificate::NotAfter() const { return FromASN1(X509_get0_notAfter(x_.get())); }

Result<Key> CertificatePublicKey(ByteView der) {
  if (der.empty()) return Error("malformed certificate");
  const unsigned char* p = der.data();
  // Moves p past the bytes it consumed: with a 500-byte certificate in a 503-byte input, p stops 3
  // bytes short of the end and the check below refuses it.
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) {
    ERR_clear_error();
    return Error("malformed certificate");
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
  if (p != der.data() + der.size()) return Error("trailing data after certificate");
  // Returns a reference of its own, which Adopt takes over, so the key outlives `cert`.
  EVP_PKEY* key = X509_get_pubkey(cert.get());
  if (key == nullptr) return OpenSSLError("certificate public key");
  return Key::Adopt(key);
}

}  // namespace kovrin::crypto
