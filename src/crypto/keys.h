// Public and private keys of the two algorithms the gateway speaks, Ed25519
// and ECDSA/ECDH on P-256, with strict parsing of keys that come from outside.
//
// Parsers refuse what a lenient decoder would let through: BER forms and
// trailing bytes after a DER value, unused bits in a key's BIT STRING,
// compressed or hybrid points where only the uncompressed form is allowed,
// points off the curve, and keys on other curves where P-256 is required. Every function is thread-safe; a Key may be used by many
// threads at once.
#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header
struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace kovrin::crypto {

// An immutable key object of the cryptography library. Copies share it.
// Prepare one per key and keep it: making a key costs more than most
// operations with it.
class Key {
 public:
  Key() = default;
  explicit operator bool() const { return pkey_ != nullptr; }

  // The library object, for this module's own files. Takes ownership.
  static Key Adopt(evp_pkey_st* pkey);
  evp_pkey_st* get() const { return pkey_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
};

// "ed25519", "p256", "ec" (another curve), "x25519", "rsa" or "other".
std::string KeyAlgorithm(const Key& key);

// --- Ed25519 ---------------------------------------------------------------

// A public key from its 32 raw bytes (any other length is an error).
Result<Key> Ed25519PublicKey(ByteView raw);
// A private key from its 32-byte seed; the public half is derived from it.
Result<Key> Ed25519PrivateKeyFromSeed(ByteView seed);
// The 32 raw bytes of the public half of an Ed25519 key (public or private).
Result<Bytes> Ed25519PublicBytes(const Key& key);
// The 64-byte signature of `message` (RFC 8032, no pre-hash, no context).
Result<Bytes> Ed25519Sign(const Key& private_key, ByteView message);
// An Ed25519 private key set up once for signing many messages: each Sign
// starts from a copy of a prepared signing context instead of setting one up
// anew. Thread-safe; copies share the prepared context.
class Ed25519Signer {
 public:
  static Result<Ed25519Signer> New(const Key& private_key);
  // The 64-byte signature of `message`.
  Result<Bytes> Sign(ByteView message) const;

 private:
  std::shared_ptr<evp_md_ctx_st> prepared_;  // never used itself, only copied
};
// True only for a valid 64-byte signature of `message` under `public_key`.
bool Ed25519Verify(const Key& public_key, ByteView message, ByteView signature);
// An Ed25519 public key set up once for checking many signatures, as
// Ed25519Signer is for signing: each Verify starts from a copy of a prepared
// context. Thread-safe; copies share the prepared context.
class Ed25519Verifier {
 public:
  // Error "not an ed25519 key" for any other key.
  static Result<Ed25519Verifier> New(const Key& public_key);
  // True only for a valid 64-byte signature of `message`.
  bool Verify(ByteView message, ByteView signature) const;

 private:
  std::shared_ptr<evp_md_ctx_st> prepared_;  // never used itself, only copied
};

// --- P-256 -------------------------------------------------------------------

// A public key from the 65-byte uncompressed point 0x04 || X || Y, which must
// lie on the curve. Compressed and hybrid forms are refused.
Result<Key> P256PublicKey(ByteView uncompressed);
// A fresh key pair from the system's cryptographic random source.
Result<Key> GenerateP256Key();
// The 65-byte uncompressed point of a P-256 key (public or private).
Result<Bytes> P256PublicPoint(const Key& key);
// SEC 1 compressed form (0x02 or 0x03 after the parity of Y, then X) of a
// 65-byte uncompressed point. The input must be 65 bytes.
Bytes CompressP256Point(ByteView uncompressed);
// True only when `signature` is a DER ECDSA signature (a SEQUENCE of the
// INTEGERs r and s, nothing after it) of the 32-byte `digest`.
bool ECDSAVerifyDigest(const Key& public_key, ByteView digest, ByteView signature);
// DER SEQUENCE of the INTEGERs r and s, given as unsigned big-endian bytes.
Bytes ECDSASignatureDER(ByteView r, ByteView s);
// ECDSA with fresh randomness over the 32-byte `digest` with a P-256 private
// key, as the fixed-width form JOSE wants: r and s, each 32 big-endian bytes
// padded with leading zeros, joined (64 bytes). Errors: "ecdsa sign: <cause>".
Result<Bytes> ECDSASignDigestRaw(const Key& private_key, ByteView digest);
// The fixed-width form (r || s, each `half` bytes) of a DER ECDSA signature,
// which must be consumed whole. Error: "ecdsa signature: not DER" or
// "ecdsa signature: integer longer than <half> bytes".
Result<Bytes> ECDSASignatureRaw(ByteView der, size_t half);
// The ECDH shared secret: the 32-byte X coordinate of private * peer.
Result<Bytes> ECDH(const Key& private_key, const Key& peer_public);

// --- Encodings ---------------------------------------------------------------

// A DER SubjectPublicKeyInfo, which must be consumed whole and be strict DER:
// definite lengths in their shortest form, no unused bits in the key's BIT
// STRING, no parameters for Ed25519. An EC key must name its curve and carry
// an uncompressed point on it. An Ed25519 or P-256 key read is exactly the
// key bytes sent (MarshalPublicKeyDER gives the input back).
Result<Key> ParsePublicKeyDER(ByteView der);
// The DER SubjectPublicKeyInfo of a key (uncompressed point for EC keys).
Result<Bytes> MarshalPublicKeyDER(const Key& key);
// The subject public key of a DER X.509 certificate, which must parse as a
// certificate and be consumed whole. Nothing about the certificate is
// verified: not its signature, its validity or its issuer. Errors:
// "malformed certificate", "trailing data after certificate", "certificate
// public key: <cause>".
Result<Key> CertificatePublicKey(ByteView der);
// A DER PKCS#8 PrivateKeyInfo (version 0), which must be consumed whole; its
// frame is read as strict DER. An EC key whose stored public point is not the
// one of its private scalar is refused.
Result<Key> ParsePKCS8PrivateKey(ByteView der);
// The DER PKCS#8 PrivateKeyInfo of a private key.
Result<Bytes> MarshalPKCS8PrivateKey(const Key& key);

// Overwrites a buffer that held secret bytes.
void Wipe(void* data, size_t n);
inline void Wipe(Bytes& b) { Wipe(b.data(), b.size()); }
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

}  // namespace kovrin::crypto
