// The file key: an Ed25519 key in a PEM file.
#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "crypto/digest.h"
#include "crypto/key_file.h"
#include "crypto/keys.h"
#include "crypto/pem.h"
#include "gatewaykey/gatewaykey.h"

namespace kovrin::gatewaykey {
namespace {

constexpr std::string_view kPEMType = "ED25519 PRIVATE KEY";
constexpr size_t kSeedSize = 32;
constexpr size_t kPrivateKeySize = 64;  // seed || public key

class FileKey final : public port::PayloadSigner {
 public:
  FileKey(crypto::Ed25519Signer priv, Bytes pub, Bytes spki)
      : priv_(std::move(priv)), pub_(std::move(pub)), spki_(std::move(spki)), key_id_(crypto::Sha256Hex(pub_)) {}

  // The key stays usable to the end of the process: shutdown closes the key
  // before requests in progress have finished, and they may still sign.
  Status Close() override { return Ok(); }
  Bytes CryptoPublicKey() const override { return spki_; }
  std::string KeyID() const override { return key_id_; }
  std::string KeyType() const override { return std::string(port::kKeyTypeEd25519); }
  Bytes PublicKey() const override { return pub_; }
  Result<Bytes> Sign(ByteView message) const override { return priv_.Sign(message); }
  std::string Source() const override { return std::string(port::kSourceFile); }

 private:
  const crypto::Ed25519Signer priv_;
  const Bytes pub_;
  const Bytes spki_;
  const std::string key_id_;
};

// The key of a 64-byte seed || public key, refusing a public half that the
// seed does not give: such a file would advertise one key id and sign with
// another key.
Result<std::unique_ptr<port::PayloadSigner>> FromRaw(ByteView raw, const std::string& path) {
  auto priv = crypto::Ed25519PrivateKeyFromSeed(raw.first(kSeedSize));
  if (!priv) return priv.error();
  auto pub = crypto::Ed25519PublicBytes(*priv);
  if (!pub) return pub.error();
  if (!std::equal(pub->begin(), pub->end(), raw.begin() + kSeedSize)) {
    return Error(StrCat("public key in ", path, " does not match its private seed"));
  }
  auto pub_key = crypto::Ed25519PublicKey(*pub);
  if (!pub_key) return pub_key.error();
  auto spki = crypto::MarshalPublicKeyDER(*pub_key);
  if (!spki) return spki.error();
  auto signer = crypto::Ed25519Signer::New(*priv);
  if (!signer) return signer.error();
  return std::unique_ptr<port::PayloadSigner>(new FileKey(std::move(*signer), std::move(*pub), std::move(*spki)));
}

Result<std::unique_ptr<port::PayloadSigner>> Parse(std::string text, const std::string& path) {
  auto block = crypto::DecodePEM(text);
  crypto::Wipe(text);
  if (!block || block->Type != kPEMType) return Error(StrCat("invalid PEM block in ", path));
  if (block->Data.size() != kPrivateKeySize) {
    const size_t size = block->Data.size();
    crypto::Wipe(block->Data);
    return Error(StrCat("unexpected key size ", size, " in ", path));
  }
  auto key = FromRaw(block->Data, path);
  crypto::Wipe(block->Data);
  return key;
}

// Makes a new key and writes it. nullopt: another process created the file
// first, so its key is the one to use.
Result<std::optional<std::unique_ptr<port::PayloadSigner>>> Create(const std::string& path) {
  if (auto st = crypto::MkdirAll(crypto::DirOf(path), 0700); !st) return st.error().Wrap("create key dir");
  auto seed = crypto::RandomBytes(kSeedSize);
  if (!seed) return seed.error().Wrap("generate key");
  auto priv = crypto::Ed25519PrivateKeyFromSeed(*seed);
  auto pub = priv ? crypto::Ed25519PublicBytes(*priv) : Result<Bytes>(priv.error());
  if (!pub) {
    crypto::Wipe(*seed);
    return pub.error().Wrap("generate key");
  }
  Bytes raw = std::move(*seed);
  raw.insert(raw.end(), pub->begin(), pub->end());
  std::string pem = crypto::EncodePEM(kPEMType, raw);

  auto written = crypto::WriteNewKeyFile(path, base::AsBytes(pem), 0600);
  crypto::Wipe(pem);
  if (!written || !*written) {
    crypto::Wipe(raw);
    if (!written) return written.error().Wrap("write key");
    return std::optional<std::unique_ptr<port::PayloadSigner>>();
  }
  auto key = FromRaw(raw, path);
  crypto::Wipe(raw);
  if (!key) return key.error().Wrap("generate key");
  return std::optional<std::unique_ptr<port::PayloadSigner>>(std::move(*key));
}

}  // namespace

const Error& ErrKeyClosed() {
  static const Error kErr = Error::Sentinel("gateway key is closed");
  return kErr;
}

Result<std::unique_ptr<port::PayloadSigner>> LoadOrCreateFileKey(const std::string& path) {
  auto text = crypto::ReadKeyFile(path);
  if (!text) return text.error().Wrap("read key");
  if (*text) return Parse(std::move(**text), path);

  auto created = Create(path);
  if (!created) return created.error();
  if (*created) return std::move(**created);
  text = crypto::ReadKeyFile(path);
  if (!text) return text.error().Wrap("read key");
  if (!*text) return Error(StrCat("read key: ", path, " vanished while it was being created"));
  return Parse(std::move(**text), path);
}

}  // namespace kovrin::gatewaykey
