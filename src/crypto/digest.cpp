/*
 * Wraps OpenSSL's SHA-256, random source and constant-time comparison. Hashing treats an OpenSSL
 * failure as a broken invariant, while the random functions return an error that NewUUID passes
 * on.
 */
#include "crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/error.h"
#include "base/strings.h"

namespace kovrin::crypto {

using base::HexEncode;
using base::StrCat;

Sha256Digest Sha256(ByteView b) {
  // Fetched once: SHA256() looks the algorithm up again on every call, which
  // costs as much as hashing a short text.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  KOVRIN_CHECK(md != nullptr);
  Sha256Digest d;
  unsigned int n = 0;
  KOVRIN_CHECK(EVP_Digest(b.data(), b.size(), d.data(), &n, md, nullptr) == 1 && n == d.size());
  return d;
}

std::string Sha256Hex(ByteView b) {
  const Sha256Digest d = Sha256(b);
  return HexEncode(d);
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Error("random source failed");
  return out;
}

Result<std::string> NewUUID() {
  auto r = RandomBytes(16);
  if (!r) return r.error();
  Bytes& b = *r;
  // The high four bits become the version, the low four stay random: 0xAB turns into 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become the variant 10: 0xFF turns into 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = HexEncode(b);
  return StrCat(std::string_view(h).substr(0, 8), "-", std::string_view(h).substr(8, 4), "-",
                std::string_view(h).substr(12, 4), "-", std::string_view(h).substr(16, 4), "-",
                std::string_view(h).substr(20));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths are compared openly, so timing can reveal a length mismatch but not where the
  // contents differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kovrin::crypto
