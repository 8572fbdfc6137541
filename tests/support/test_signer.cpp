/*
 * Signs and verifies with in-memory Ed25519 keys through OpenSSL's EVP calls. Both factories end
 * in FromSeed, which aborts the process when OpenSSL rejects the seed; the constructor then caches
 * the 32 raw public bytes that KeyID hashes. Close only sets a flag: Sign refuses from then on,
 * while the public key and its id stay readable.
 */
#include "support/test_signer.h"
#include "crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>

namespace kovrin::testing {

// Owns the OpenSSL key; EVP_PKEY_free accepts a null one. The flag is atomic so that Close may run
// while another thread signs.
struct TestSigner::Key {
  EVP_PKEY* pkey = nullptr;
  std::atomic<bool> closed{false};
  ~Key() { EVP_PKEY_free(pkey); }
};

TestSigner::TestSigner(std::unique_ptr<Key> key) : key_(std::move(key)) {
  public_key_.resize(32);
  size_t n = public_key_.size();
  EVP_PKEY_get_raw_public_key(key_->pkey, public_key_.data(), &n);
}

TestSigner::~TestSigner() = default;

std::unique_ptr<TestSigner> TestSigner::FromSeed(ByteView seed) {
  auto key = std::make_unique<Key>();
  key->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key->pkey == nullptr) std::abort();
  return std::unique_ptr<TestSigner>(new TestSigner(std::move(key)));
}

std::unique_ptr<TestSigner> TestSigner::Generate() {
  auto seed = crypto::RandomBytes(32);
  if (!seed) std::abort();
  return FromSeed(*seed);
}

Status TestSigner::Close() {
  key_->closed.store(true);
  return Ok();
}

Bytes TestSigner::CryptoPublicKey() const {
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates the DER buffer itself, hence the OPENSSL_free; a failure gives empty
  // bytes.
  const int n = i2d_PUBKEY(key_->pkey, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

std::string TestSigner::KeyID() const { return crypto::Sha256Hex(public_key_); }

Result<Bytes> TestSigner::Sign(ByteView message) const {
  if (key_->closed.load()) return Error("gateway key is closed");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  size_t n = sig.size();
  // Ed25519 does its own hashing, so no digest is named and the message goes in with a single
  // call.
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error("ed25519 sign failed");
  return sig;
}

bool VerifyEd25519(ByteView public_key, ByteView message, ByteView sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace kovrin::testing
