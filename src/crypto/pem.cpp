/*
 * Converts between PEM text and raw bytes: OpenSSL's reader does the decoding, while the encoder
 * cuts one long Base64 string into lines.
 */
#include "crypto/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/strings.h"
#include "crypto/keys.h"

namespace kovrin::crypto {

std::optional<PEMBlock> DecodePEM(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  // A failed read leaves an error queued on this thread, where a later call could report it as its
  // own.
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  PEMBlock block{name, Bytes(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));  // the body is often a private key
  return block;
}

std::string EncodePEM(std::string_view type, ByteView data) {
  std::string b64 = base::Base64Encode(data);
  std::string out = StrCat("-----BEGIN ", type, "-----\n");
  // 96 bytes make 128 Base64 characters, so two full lines; empty data makes no body line.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += StrCat("-----END ", type, "-----\n");
  Wipe(b64);
  return out;
}

}  // namespace kovrin::crypto
