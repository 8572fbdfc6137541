/*
 * Builds a throwaway certificate set for TLS tests and writes it as PEM files. One self-signed
 * P-256 CA signs a server and a client certificate; the two differ in extended key usage and in
 * the server's subject alternative name. The CA comes first because its certificate and key go
 * into both, and files are written only after all three certificates exist. The first step that
 * fails ends the work with an Error naming it.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "base/strings.h"
#include "support/fake_http_server.h"

namespace kovrin::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// OpenSSL builds the extension from its config-file text form. The context names issuer and
// subject because values such as "hash" and "keyid" are computed from those certificates.
// X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when
// `issuer` is null).
CertPtr MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                 const char* san, const char* eku = "serverAuth") {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from one hour ago to one day ahead, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(c));
  X509* signer = issuer != nullptr ? issuer : c;
  // Hashes the public key, so it must follow X509_set_pubkey. The CA needs it too: "keyid" on a
  // leaf certificate copies the issuer's subject key identifier.
  bool ok = AddExt(c, signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(c, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(c, signer, NID_ext_key_usage, eku) && AddExt(c, signer, NID_authority_key_identifier, "keyid") &&
         (san == nullptr || AddExt(c, signer, NID_subject_alt_name, san));
  }
  if (!ok || X509_sign(c, issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so the file is closed even after a failed write, and its result counts
  // because buffered data may be written out only now.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

Result<TestPki> MakeTestPki(const std::string& dir, const std::string& san) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  KeyPtr client_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key || !client_key) return Error("test pki: key generation failed");
  CertPtr ca = MakeCert(ca_key.get(), "kovrin test CA", 1, nullptr, ca_key.get(), true, nullptr);
  if (!ca) return Error("test pki: CA certificate failed");
  CertPtr server = MakeCert(server_key.get(), "localhost", 2, ca.get(), ca_key.get(), false, san.c_str());
  if (!server) return Error("test pki: server certificate failed");
  CertPtr client = MakeCert(client_key.get(), "kovrin test client", 3, ca.get(), ca_key.get(), false, nullptr,
                            "clientAuth");
  if (!client) return Error("test pki: client certificate failed");
  TestPki pki{StrCat(dir, "/ca.pem"), StrCat(dir, "/server.pem"), StrCat(dir, "/server.key"),
              StrCat(dir, "/client.pem"), StrCat(dir, "/client.key")};
  if (!WritePem(pki.ca_cert_file, ca.get(), nullptr) || !WritePem(pki.server_cert_file, server.get(), nullptr) ||
      !WritePem(pki.server_key_file, nullptr, server_key.get()) ||
      !WritePem(pki.client_cert_file, client.get(), nullptr) ||
      !WritePem(pki.client_key_file, nullptr, client_key.get())) {
    return Error("test pki: writing PEM files failed");
  }
  return pki;
}

}  // namespace kovrin::testing
