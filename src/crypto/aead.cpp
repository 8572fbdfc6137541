/*
 * Encrypts or decrypts a whole message in one call with OpenSSL's AES-GCM. Both directions take a
 * fresh context, let Init load the cipher, nonce and additional data, run one update over the
 * message and then the final step. Sealing reads the tag after that step; opening supplies it
 * before, because there the final step does the comparison. Decrypted bytes are returned only once
 * the tag has matched.
 */
#include "crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/strings.h"
#include "crypto/keys.h"
#include "crypto/openssl_util.h"

namespace kovrin::crypto {
namespace {

Result<const EVP_CIPHER*> Cipher(ByteView key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Error(StrCat("crypto/aes: invalid key size ", key.size()));
  }
}

// Sets up `ctx` for one message. The nonce length goes in before key and
// nonce: the cipher reads the nonce with the length it knows at that moment.
Status Init(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView key, ByteView nonce, ByteView aad) {
  auto cipher = Cipher(key);
  if (!cipher) return cipher.error();
  if (nonce.empty()) return Error("cipher: empty nonce");
  int unused = 0;
  // The first call names only the cipher and direction, so the nonce length can be set before the
  // third call loads key and nonce; -1 there keeps the direction. Additional data goes in with a
  // null output: it is authenticated, not encrypted.
  if (EVP_CipherInit_ex(ctx, *cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), -1) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &unused, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return OpenSSLError("cipher: init");
  }
  return Ok();
}

}  // namespace

Result<Bytes> AESGCMSeal(ByteView key, ByteView nonce, ByteView plain, ByteView aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSSLError("cipher: init");
  if (auto st = Init(ctx.get(), true, key, nonce, aad); !st) return st.error();
  // GCM ciphertext is as long as the plain text: 5 plain bytes give 21 bytes out, with the tag at
  // offset 5.
  Bytes out(plain.size() + kGCMTagSize);
  int n = 0;
  int fin = 0;
  // With an empty message n stays 0 and the tag covers the additional data alone.
  if ((!plain.empty() &&
       EVP_CipherUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize, out.data() + plain.size()) != 1) {
    return OpenSSLError("cipher: seal");
  }
  return out;
}

Result<Bytes> AESGCMOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  static const Error kAuthFailed("cipher: message authentication failed");
  // Input too short to hold a tag gets the same error as a wrong tag.
  if (sealed.size() < kGCMTagSize) return kAuthFailed;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSSLError("cipher: init");
  if (auto st = Init(ctx.get(), false, key, nonce, aad); !st) return st.error();
  const size_t ct_len = sealed.size() - kGCMTagSize;
  Bytes out(ct_len);
  int n = 0;
  int fin = 0;
  if (ct_len > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(ct_len)) != 1) {
    return OpenSSLError("cipher: open");
  }
  // The tag is only an input here; OpenSSL takes a non-const pointer.
  uint8_t tag[kGCMTagSize];
  std::copy(sealed.end() - kGCMTagSize, sealed.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    ERR_clear_error();
    // By now `out` holds decrypted but unauthenticated bytes, so they are erased before the error
    // is returned.
    Wipe(out);
    return kAuthFailed;
  }
  return out;
}

}  // namespace kovrin::crypto
