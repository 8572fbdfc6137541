// Internal to the crypto module's .cpp files: owners for OpenSSL objects and
// the error text of a failed OpenSSL call. Include nowhere else.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovrin::crypto {

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// "<what>: <reason of the oldest queued OpenSSL error>" (or "<what>" alone),
// and an empty error queue afterwards, so no stale error leaks into a later
// call on this thread.
inline Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text += ": ";
      text += reason;
    }
  }
  return Error(std::move(text));
}

}  // namespace kovrin::crypto
