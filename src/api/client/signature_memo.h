// The gateway key's recent signatures of the answers about requests, by the
// digest they sign. A client polls its request again and again while it
// waits, and answers with the same content have the same canonical digest:
// the signature made for the first one is given again for the others. An
// Ed25519 key would make the very same bytes anew; a P-256 signature is as
// valid given twice.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/error.h"
#include "port/payload_signer.h"

namespace kovrin::api::client {

// A port::PayloadSigner in front of `key`, which must outlive it: everything
// but Sign is the key's own. Sign of a 32-byte digest signed before gives the
// signature kept then; anything else is the key's Sign, its signature kept
// when it succeeded. At most `capacity` signatures are kept: full, the memo
// starts over. Thread-safe.
class SignatureMemo final : public port::PayloadSigner {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  explicit SignatureMemo(const port::PayloadSigner& key, size_t capacity = kDefaultCapacity)
      : key_(key), capacity_(capacity) {}

  // Closes nothing (the key's owner closes the key) and forgets the kept
  // signatures; Sign then asks the key only.
  Status Close() override;
  Bytes CryptoPublicKey() const override { return key_.CryptoPublicKey(); }
  std::string KeyID() const override { return key_.KeyID(); }
  std::string KeyType() const override { return key_.KeyType(); }
  Bytes PublicKey() const override { return key_.PublicKey(); }
  Result<Bytes> Sign(ByteView message) const override;
  std::string Source() const override { return key_.Source(); }

 private:
  static constexpr size_t kDigestSize = 32;

  const port::PayloadSigner& key_;
  const size_t capacity_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Bytes> kept_;  // guarded by mu_: signature by digest
  bool closed_ = false;                                  // guarded by mu_
};

}  // namespace kovrin::api::client
