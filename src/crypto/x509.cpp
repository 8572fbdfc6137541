#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/keys.h"
#include "crypto/openssl_util.h"

namespace kovrin::crypto {

Result<Key> CertificatePublicKey(ByteView der) {
  if (der.empty()) return Error("malformed certificate");
  const unsigned char* p = der.data();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) {
    ERR_clear_error();
    return Error("malformed certificate");
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
  if (p != der.data() + der.size()) return Error("trailing data after certificate");
  EVP_PKEY* key = X509_get_pubkey(cert.get());
  if (key == nullptr) return OpenSSLError("certificate public key");
  return Key::Adopt(key);
}

}  // namespace kovrin::crypto
