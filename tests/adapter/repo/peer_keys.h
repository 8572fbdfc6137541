// Phone and workstation keys made with OpenSSL directly, independent of the
// gateway's own crypto module, for checking signatures end to end.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/bytes.h"

namespace kovrin::testing {

class PeerKey {
 public:
  // "ed25519": 32 raw public bytes, plain signatures. "p256": the 65-byte
  // uncompressed point, DER ECDSA over SHA-256.
  static PeerKey Generate(const std::string& key_type) {
    EVP_PKEY* raw = key_type == "ed25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    PeerKey k;
    k.type_ = key_type;
    k.key_.reset(raw, EVP_PKEY_free);
    if (key_type == "ed25519") {
      size_t n = 32;
      k.public_.resize(n);
      EVP_PKEY_get_raw_public_key(raw, k.public_.data(), &n);
    } else {
      size_t n = 0;
      EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
      k.public_.resize(n);
      EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, k.public_.data(), n, &n);
    }
    return k;
  }

  const std::string& type() const { return type_; }
  const Bytes& public_key() const { return public_; }

  Bytes Sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const EVP_MD* md = type_ == "ed25519" ? nullptr : EVP_sha256();
    EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get());
    size_t n = 0;
    EVP_DigestSign(ctx.get(), nullptr, &n, message.data(), message.size());
    Bytes sig(n);
    EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size());
    sig.resize(n);
    return sig;
  }

 private:
  std::string type_;
  std::shared_ptr<EVP_PKEY> key_;
  Bytes public_;
};

}  // namespace kovrin::testing
