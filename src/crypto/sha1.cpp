/*
 * Hashes the input in one OpenSSL call; failure or an unexpected output length trips the check.
 */
#include "crypto/sha1.h"

#include <openssl/evp.h>

#include "base/error.h"

namespace kovrin::crypto {

Sha1Digest Sha1(ByteView b) {
  Sha1Digest d;
  unsigned int n = 0;
  KOVRIN_CHECK(EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha1(), nullptr) == 1 && n == d.size());
  return d;
}

}  // namespace kovrin::crypto
