/*
 * Loads or creates the P-256 key of the push archive, and seals and opens archive records with it.
 * Both loaders read the file and hand its text to Parse, which ends in FromPrivateKey, as does a
 * newly made key. Seal uses the public point alone, while Open needs the private key.
 */
#include "adapter/push/audit_key.h"

#include "adapter/push/seal.h"
#include "base/strings.h"
#include "crypto/aead.h"
#include "crypto/key_file.h"
#include "crypto/pem.h"

namespace kovrin::adapter::push {
namespace {

constexpr std::string_view kPEMType = "PRIVATE KEY";
// An uncompressed P-256 point: one prefix byte and two 32-byte coordinates, 1 + 32 + 32 = 65.
constexpr size_t kPointSize = 65;

// Makes a key and writes it. nullopt: another process wrote the file first.
Result<std::optional<crypto::Key>> Create(const std::string& path) {
  auto key = crypto::GenerateP256Key();
  if (!key) return key.error().Wrap("push: generate audit key");
  auto der = crypto::MarshalPKCS8PrivateKey(*key);
  if (!der) return der.error().Wrap("push: marshal audit key");
  if (auto st = crypto::MkdirAll(crypto::DirOf(path), 0750); !st) {
    crypto::Wipe(*der);
    return st.error().Wrap("push: audit key directory");
  }
  std::string pem = crypto::EncodePEM(kPEMType, *der);
  auto written = crypto::WriteNewKeyFile(path, base::AsBytes(pem), 0600);
  // Both buffers hold the private key, so they are wiped before the result is looked at, which
  // covers a failed write and a lost race too.
  crypto::Wipe(pem);
  crypto::Wipe(*der);
  if (!written) return written.error().Wrap("push: write audit key");
  if (!*written) return std::optional<crypto::Key>();
  return std::optional<crypto::Key>(std::move(*key));
}

Result<AuditKey> Parse(std::string text) {
  auto block = crypto::DecodePEM(text);
  // Wiped before the check, so text that is not PEM is cleared as well.
  crypto::Wipe(text);
  if (!block) return Error::Of(base::ErrorKind::kInvalid, "push: audit key is not PEM");
  auto key = crypto::ParsePKCS8PrivateKey(block->Data);
  crypto::Wipe(block->Data);
  if (!key) return key.error().Wrap("push: parse audit key");
  const std::string alg = crypto::KeyAlgorithm(*key);
  // Both sides of the sealing scheme are P-256: a key on another curve would
  // load and then fail every seal and open, so it is refused here.
  if (alg == "ec") {
    // A key that is neither "ec" nor "p256" passes this test and is refused by FromPrivateKey with
    // another message.
    return Error::Of(base::ErrorKind::kInvalid,
                     "push: audit key is not on a curve usable for ECDH: curve is not P-256");
  }
  return AuditKey::FromPrivateKey(std::move(*key));
}

}  // namespace

// The constructor is private, so the curve check here holds for every AuditKey. The point is
// derived before the key is moved away.
Result<AuditKey> AuditKey::FromPrivateKey(crypto::Key key) {
  if (crypto::KeyAlgorithm(key) != "p256") {
    return Error::Of(base::ErrorKind::kInvalid, "push: audit key is not a P-256 private key");
  }
  auto pub = crypto::P256PublicPoint(key);
  if (!pub) return pub.error().Wrap("push: audit key is not on a curve usable for ECDH");
  return AuditKey(std::move(key), std::move(*pub));
}

// The record is a copy, so setting V leaves the caller's record unchanged.
Result<Bytes> AuditKey::Seal(AuditRecord record) const {
  record.V = 1;
  return SealForDevice(public_, base::AsBytes(json::Encode(record)));
}

Result<AuditRecord> AuditKey::Open(ByteView sealed) const {
  if (sealed.size() < kSealOverhead) {
    return Error::Of(base::ErrorKind::kInvalid, "push: sealed audit record is too short");
  }
  const ByteView ephemeral_public = sealed.first(kPointSize);
  auto ephemeral = crypto::P256PublicKey(ephemeral_public);
  if (!ephemeral) return ephemeral.error().Wrap("push: audit record ephemeral key");
  // This gives the secret the sealer got from its ephemeral private key and this key's public
  // point. Key and nonce are derived from it again, so the record stores neither.
  auto z = crypto::ECDH(priv_, *ephemeral);
  if (!z) return z.error().Wrap("push: audit record ecdh");
  SealKeys keys = DeriveSealKeys(*z, ephemeral_public);
  crypto::Wipe(*z);
  // GCM checks its tag, so a changed record or a wrong key ends in an error, not in garbled text.
  auto plain = crypto::AESGCMOpen(keys.Key, keys.Nonce, sealed.subspan(kPointSize), {});
  crypto::Wipe(keys.Key);
  if (!plain) return plain.error().Wrap("push: audit record does not open with this key");
  return json::Decode<AuditRecord>(base::AsText(*plain));
}

Result<std::optional<AuditKey>> LoadAuditKey(const std::string& path) {
  auto text = crypto::ReadKeyFile(path);
  if (!text) return text.error().Wrap("push: read audit key");
  // Only a missing file gives nullopt; a failed read was returned as an error above.
  if (!*text) return std::optional<AuditKey>();
  auto key = Parse(std::move(**text));
  if (!key) return key.error();
  return std::optional<AuditKey>(std::move(*key));
}

Result<AuditKey> LoadOrCreateAuditKey(const std::string& path) {
  auto text = crypto::ReadKeyFile(path);
  if (!text) return text.error().Wrap("push: read audit key");
  // A file that does not parse is an error and is not replaced, since a new key could not open
  // what was sealed to the old one.
  if (*text) return Parse(std::move(**text));

  auto created = Create(path);
  if (!created) return created.error();
  if (*created) return AuditKey::FromPrivateKey(std::move(**created));
  // Two processes can both find no file. The one whose write came second drops its own key and
  // reads the winner's, so both seal to the same key.
  text = crypto::ReadKeyFile(path);
  if (!text) return text.error().Wrap("push: read audit key");
  if (!*text) {
    return Error::Of(base::ErrorKind::kInternal,
                     StrCat("push: read audit key: ", path, " vanished while it was being created"));
  }
  return Parse(std::move(**text));
}

}  // namespace kovrin::adapter::push
