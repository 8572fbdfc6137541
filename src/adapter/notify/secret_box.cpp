/*
 * Encrypts and decrypts byte strings with AES-GCM under one 32-byte key, and loads that key from a
 * file or creates it. LoadOrCreateSecretBox reads the file first and generates a key only when
 * there is none; both ways end in FromKey, which copies the key into the box. Temporary copies of
 * the key are wiped once used, on failure paths as well.
 */
#include "adapter/notify/secret_box.h"

#include "base/strings.h"
#include "crypto/aead.h"
#include "crypto/digest.h"
#include "crypto/key_file.h"
#include "crypto/keys.h"

namespace kovrin::adapter::notify {
namespace {

constexpr uint8_t kVersion = 0x01;
constexpr size_t kNonceSize = 12;

Result<SecretBox> FromFileText(std::string text, const std::string& path) {
  auto key = base::HexDecode(base::TrimSpace(text));
  crypto::Wipe(text);
  // A failed decode and a wrong length give the same error, which names the path but not the
  // content.
  if (!key || key->size() != 32) {
    if (key) crypto::Wipe(*key);
    return Error::Of(base::ErrorKind::kInvalid, StrCat("notify key ", path, " is not 32 hex-encoded bytes"));
  }
  auto box = SecretBox::FromKey(*key);
  crypto::Wipe(*key);
  return box;
}

}  // namespace

Result<SecretBox> SecretBox::FromKey(ByteView key) {
  if (key.size() != 32) {
    return Error::Of(base::ErrorKind::kInternal, StrCat("crypto/aes: invalid key size ", key.size()));
  }
  SecretBox box;
  std::copy(key.begin(), key.end(), box.key_.begin());
  return box;
}

SecretBox::~SecretBox() { crypto::Wipe(key_.data(), key_.size()); }

// Each call draws a new nonce, so sealing the same bytes twice gives different results.
Result<Bytes> SecretBox::Seal(ByteView plain) const {
  auto nonce = crypto::RandomBytes(kNonceSize);
  if (!nonce) return nonce.error();
  return SealWithNonce(plain, *nonce);
}

// The result is 29 bytes longer than the input: 100 bytes become 1 + 12 + 100 + 16 = 129.
Result<Bytes> SecretBox::SealWithNonce(ByteView plain, ByteView nonce) const {
  if (nonce.size() != kNonceSize) {
    return Error::Of(base::ErrorKind::kInternal, "notify key: the nonce must be 12 bytes");
  }
  const uint8_t aad[] = {kVersion};
  auto sealed = crypto::AESGCMSeal(key_, nonce, plain, aad);
  if (!sealed) return sealed.error();
  Bytes out;
  out.reserve(1 + kNonceSize + sealed->size());
  out.push_back(kVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Bytes> SecretBox::Open(ByteView sealed) const {
  // The length test comes first so that reading byte 0 and taking the slices below stay in range.
  if (sealed.size() < 1 + kNonceSize || sealed[0] != kVersion) {
    return Error::Of(base::ErrorKind::kInternal, "unknown sealed format");
  }
  return crypto::AESGCMOpen(key_, sealed.subspan(1, kNonceSize), sealed.subspan(1 + kNonceSize), sealed.first(1));
}

Result<SecretBox> LoadOrCreateSecretBox(const std::string& path) {
  auto text = crypto::ReadKeyFile(path);
  if (!text) return text.error().Wrap("read notify key");
  if (*text) return FromFileText(std::move(**text), path);

  auto key = crypto::RandomBytes(32);
  if (!key) return key.error();
  if (auto st = crypto::MkdirAll(crypto::DirOf(path), 0700); !st) {
    crypto::Wipe(*key);
    return st.error().Wrap("create notify key dir");
  }
  std::string hex = StrCat(base::HexEncode(*key), "\n");
  auto written = crypto::WriteNewKeyFile(path, base::AsBytes(hex), 0600);
  crypto::Wipe(hex);
  if (!written) {
    crypto::Wipe(*key);
    const auto* step = written.error().As<crypto::KeyFileError>();
    const bool create = step != nullptr && step->step == crypto::KeyFileError::Step::kCreate;
    return written.error().Wrap(create ? "create notify key" : "write notify key");
  }
  // False means another process created the file first. This key was then never stored, so it is
  // dropped and the file read again; sealing with it would leave data that cannot be opened after
  // a restart.
  if (*written) {
    auto box = SecretBox::FromKey(*key);
    crypto::Wipe(*key);
    return box;
  }
  crypto::Wipe(*key);
  text = crypto::ReadKeyFile(path);
  if (!text) return text.error().Wrap("read notify key");
  if (!*text) {
    return Error::Of(base::ErrorKind::kInternal,
                     StrCat("read notify key: ", path, " vanished while it was being created"));
  }
  return FromFileText(std::move(**text), path);
}

}  // namespace kovrin::adapter::notify
