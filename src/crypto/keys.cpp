/*
 * Builds, parses, writes and uses Ed25519 and P-256 keys through OpenSSL, with every key held in a
 * reference-counted Key. Parsers first read the outer frame with the strict DERReader and only
 * then build a key from raw bytes or hand the input to the library. Ed25519Signer and
 * Ed25519Verifier set up a context once and copy it for each message, while the free functions set
 * one up per call. Verification functions answer only true or false and clear OpenSSL's per-thread
 * error queue, so that a later failure does not report their leftovers; other functions turn
 * failures into errors.
 */
#include "crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/strings.h"
#include "crypto/openssl_util.h"

namespace kovrin::crypto {
namespace {

// The prefix byte 0x04, then X and Y of 32 bytes each.
constexpr size_t kP256PointSize = 65;
constexpr size_t kP256CoordSize = 32;

// OpenSSL refuses a null buffer even with length 0 in places.
const uint8_t* DataOrEmpty(ByteView b) {
  static const uint8_t kEmpty = 0;
  return b.empty() ? &kEmpty : b.data();
}

// A key whose group cannot be read gives an empty name. That matches no curve, so KeyAlgorithm
// reports such an EC key as "ec".
std::string GroupName(EVP_PKEY* pkey) {
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1) {
    ERR_clear_error();
    return "";
  }
  return std::string(name, len);
}

// Copies an OpenSSL-allocated DER buffer into Bytes and frees it.
Bytes TakeDER(unsigned char* buf, int len, bool secret) {
  Bytes out(buf, buf + len);
  // Private material is zeroed in OpenSSL's buffer before that memory is freed; the returned copy
  // is then the only one left from this call.
  if (secret) {
    OPENSSL_clear_free(buf, static_cast<size_t>(len));
  } else {
    OPENSSL_free(buf);
  }
  return out;
}

// Lengths below 128 take one byte. Longer ones take a count byte and then the big-endian length
// without leading zeros: 200 becomes 81 C8 and 300 becomes 82 01 2C.
void AppendDERLength(Bytes& out, size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
    return;
  }
  uint8_t tmp[sizeof(size_t)];
  int n = 0;
  // Collects the bytes lowest first; the loop below writes them out in reverse, which gives
  // big-endian order.
  for (size_t v = len; v != 0; v >>= 8) tmp[n++] = static_cast<uint8_t>(v & 0xff);
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.push_back(tmp[--n]);
}

// Tags of the DER elements read here.
constexpr uint8_t kDERInteger = 0x02;
constexpr uint8_t kDERBitString = 0x03;
constexpr uint8_t kDEROctetString = 0x04;
constexpr uint8_t kDERObjectID = 0x06;
constexpr uint8_t kDERSequence = 0x30;
constexpr uint8_t kDERAttributes = 0xa0;  // [0] IMPLICIT SET OF, PKCS#8 attributes

// Contents of the object identifiers (after tag and length).
constexpr uint8_t kOIDEd25519[] = {0x2b, 0x65, 0x70};  // 1.3.101.112
constexpr uint8_t kOIDECPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};  // 1.2.840.10045.2.1
constexpr uint8_t kOIDPrime256v1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};  // 1.2.840.10045.3.1.7

// Deducing N from the array makes the length part of the comparison, so an identifier that merely
// starts with the same bytes does not match.
template <size_t N>
bool Same(ByteView a, const uint8_t (&b)[N]) {
  return a.size() == N && std::equal(a.begin(), a.end(), b);
}

// Reads DER elements one after another: one-byte tags, definite lengths in
// their shortest form. BER's other forms (indefinite, long-form or padded
// lengths) are refused, so every value read has exactly one encoding.
class DERReader {
 public:
  explicit DERReader(ByteView in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  // The unread remainder, tags and lengths included. ParsePublicKeyDER uses it to keep the
  // algorithm parameters for a check that depends on the algorithm.
  ByteView rest() const { return in_; }
  bool next_is(uint8_t tag) const { return !in_.empty() && in_[0] == tag; }

  // The contents of the next element, which must have tag `tag`.
  bool Read(uint8_t tag, ByteView& contents) { return next_is(tag) && ReadAny(contents); }

  // The contents of the next element, whatever its (one-byte) tag.
  bool ReadAny(ByteView& contents) {
    // An element needs at least a tag and a length byte. Low tag bits that are all ones announce a
    // tag of several bytes, which is refused.
    if (in_.size() < 2 || (in_[0] & 0x1f) == 0x1f) return false;
    size_t len = in_[1];
    size_t header = 2;
    if (len & 0x80) {
      const size_t n = len & 0x7f;
      // n == 0 is the indefinite form; more than four length bytes is more
      // than any key holds.
      if (n == 0 || n > 4 || in_.size() < 2 + n || in_[2] == 0) return false;
      len = 0;
      // For 82 01 2C, n is 2 and the loop gives 1 * 256 + 44 = 300, with a header of 4 bytes.
      for (size_t i = 0; i < n; ++i) len = len << 8 | in_[2 + i];
      // A length under 128 belongs in the one-byte form, so 81 7F is refused although it says 127.
      if (len < 0x80) return false;
      header = 2 + n;
    }
    // The checks above ensure that the header fits, so this subtraction cannot wrap, whereas
    // adding header and len might on a narrow size_t.
    if (in_.size() - header < len) return false;
    contents = in_.subspan(header, len);
    // The reader advances only on success; a failed read leaves it where it was.
    in_ = in_.subspan(header + len);
    return true;
  }

 private:
  // The part not yet read. It is a view, so the bytes given to the constructor must outlive the
  // reader and the contents it hands out.
  ByteView in_;
};

// Encodes an unsigned big-endian number as a DER INTEGER. Leading zeros are dropped, and one is
// put back when the top bit is set, because DER would read the value as negative. 00 00 80 becomes
// 02 02 00 80; zero or empty input becomes 02 01 00.
Bytes DERInteger(ByteView v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  Bytes body;
  if (i == v.size() || (v[i] & 0x80) != 0) body.push_back(0);
  body.insert(body.end(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  Bytes out{0x02};
  AppendDERLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// Takes over the caller's reference without adding one, so the caller must not free `pkey`
// afterwards. Copies of the Key share it, and the last one to go frees it.
Key Key::Adopt(evp_pkey_st* pkey) {
  Key k;
  k.pkey_ = std::shared_ptr<evp_pkey_st>(pkey, EVP_PKEY_free);
  return k;
}

// The names returned here serve as type checks in this file: functions compare them with "ed25519"
// or "p256" before using a key. An empty Key gives "other" and so fails those comparisons.
std::string KeyAlgorithm(const Key& key) {
  EVP_PKEY* p = key.get();
  if (p == nullptr) return "other";
  if (EVP_PKEY_is_a(p, "ED25519")) return "ed25519";
  if (EVP_PKEY_is_a(p, "X25519")) return "x25519";
  if (EVP_PKEY_is_a(p, "RSA")) return "rsa";
  if (EVP_PKEY_is_a(p, "EC")) return GroupName(p) == SN_X9_62_prime256v1 ? "p256" : "ec";
  return "other";
}

Result<Key> Ed25519PublicKey(ByteView raw) {
  if (raw.size() != 32) return Error(StrCat("ed25519 public key must be 32 bytes, got ", raw.size()));
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (p == nullptr) return OpenSSLError("ed25519 public key");
  return Key::Adopt(p);
}

// This takes the 32-byte seed, from which OpenSSL derives the public half. The 64-byte form that
// also carries the public key is refused by its length.
Result<Key> Ed25519PrivateKeyFromSeed(ByteView seed) {
  if (seed.size() != 32) return Error(StrCat("ed25519 seed must be 32 bytes, got ", seed.size()));
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (p == nullptr) return OpenSSLError("ed25519 private key");
  return Key::Adopt(p);
}

Result<Bytes> Ed25519PublicBytes(const Key& key) {
  if (KeyAlgorithm(key) != "ed25519") return Error("not an ed25519 key");
  Bytes out(32);
  size_t len = out.size();
  // `len` goes in as the buffer size and comes back as the number of bytes written, so both the
  // call and the size are checked.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != 32) {
    return OpenSSLError("ed25519 public key");
  }
  return out;
}

Result<Bytes> Ed25519Sign(const Key& private_key, ByteView message) {
  MDCtx ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. For the same reason the message has
  // to go through the one-shot EVP_DigestSign and cannot be fed in pieces.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, private_key.get(), nullptr) != 1) {
    return OpenSSLError("ed25519 sign");
  }
  Bytes sig(64);
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, DataOrEmpty(message), message.size()) != 1 || len != 64) {
    return OpenSSLError("ed25519 sign");
  }
  return sig;
}

Result<Ed25519Signer> Ed25519Signer::New(const Key& private_key) {
  // Checking the type once here lets Sign work without a check for each message.
  if (KeyAlgorithm(private_key) != "ed25519") return Error("not an ed25519 key");
  MDCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, private_key.get(), nullptr) != 1) {
    return OpenSSLError("ed25519 sign");
  }
  Ed25519Signer s;
  // Ownership passes from the unique holder to a shared one, so copies of the signer use the same
  // prepared context. Nothing may sign with it directly: Sign depends on it staying in its initial
  // state.
  s.prepared_ = std::shared_ptr<EVP_MD_CTX>(ctx.release(), EVP_MD_CTX_free);
  return s;
}

Result<Bytes> Ed25519Signer::Sign(ByteView message) const {
  // Copying only reads the prepared context (and takes references on what it
  // holds), so many threads may copy it at once.
  MDCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), prepared_.get()) != 1) return OpenSSLError("ed25519 sign");
  Bytes sig(64);
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, DataOrEmpty(message), message.size()) != 1 || len != 64) {
    return OpenSSLError("ed25519 sign");
  }
  return sig;
}

// An empty key, a signature that is not 64 bytes, an OpenSSL failure and a wrong signature all
// give false; the reasons are not told apart.
bool Ed25519Verify(const Key& public_key, ByteView message, ByteView signature) {
  if (!public_key || signature.size() != 64) return false;
  MDCtx ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, public_key.get(), nullptr) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), DataOrEmpty(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

// The counterpart of Ed25519Signer::New. Unlike Ed25519Verify, it rejects a key of another type up
// front with an error, and it spares the key setup for each signature.
Result<Ed25519Verifier> Ed25519Verifier::New(const Key& public_key) {
  if (KeyAlgorithm(public_key) != "ed25519") return Error("not an ed25519 key");
  MDCtx ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, public_key.get(), nullptr) != 1) {
    return OpenSSLError("ed25519 verify");
  }
  Ed25519Verifier v;
  v.prepared_ = std::shared_ptr<EVP_MD_CTX>(ctx.release(), EVP_MD_CTX_free);
  return v;
}

bool Ed25519Verifier::Verify(ByteView message, ByteView signature) const {
  // A verifier without a prepared context accepts nothing.
  if (!prepared_ || signature.size() != 64) return false;
  // As in Ed25519Signer::Sign: copying only reads the prepared context.
  MDCtx ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_MD_CTX_copy_ex(ctx.get(), prepared_.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), DataOrEmpty(message),
                                   message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<Key> P256PublicKey(ByteView uncompressed) {
  // The length is tested first, so the prefix byte is read only when it exists. Compressed points
  // stop here and never reach the library.
  if (uncompressed.size() != kP256PointSize || uncompressed[0] != 0x04) {
    return Error("P-256 point must be 65 bytes in uncompressed form");
  }
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // OpenSSL's parameter type holds non-const pointers, hence the casts; the key builder only reads
  // these values. The length 0 makes OpenSSL measure the curve name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(SN_X9_62_prime256v1), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(uncompressed.data()),
                                        uncompressed.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* p = nullptr;
  // Decoding the point checks that it lies on the curve.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &p, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return OpenSSLError("P-256 point is not on the curve");
  }
  return Key::Adopt(p);
}

Result<Key> GenerateP256Key() {
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (p == nullptr) return OpenSSLError("generate P-256 key");
  return Key::Adopt(p);
}

Result<Bytes> P256PublicPoint(const Key& key) {
  // This check also guarantees that both coordinates fit in the 32 bytes reserved for them below.
  if (KeyAlgorithm(key) != "p256") return Error("not a P-256 key");
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  Bytes out(kP256PointSize);
  out[0] = 0x04;
  // X fills bytes 1 to 32 and Y bytes 33 to 64. Padding to a fixed width matters: a coordinate
  // that starts with zero bytes would otherwise come out shorter and shift what follows.
  const bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
                  BN_bn2binpad(x, out.data() + 1, kP256CoordSize) == kP256CoordSize &&
                  BN_bn2binpad(y, out.data() + 1 + kP256CoordSize, kP256CoordSize) == kP256CoordSize;
  // The chain above may stop before x or y is allocated; BN_free accepts null, so one cleanup
  // serves success and failure.
  BN_free(x);
  BN_free(y);
  if (!ok) return OpenSSLError("P-256 public point");
  return out;
}

Bytes CompressP256Point(ByteView uncompressed) {
  KOVRIN_CHECK(uncompressed.size() == kP256PointSize);
  Bytes out(1 + kP256CoordSize);
  // X fixes Y up to its sign, and the two candidates differ in parity, so the lowest bit of Y's
  // last byte is enough: even gives 0x02, odd gives 0x03.
  out[0] = static_cast<uint8_t>(0x02 | (uncompressed[kP256PointSize - 1] & 1));
  std::copy(uncompressed.begin() + 1, uncompressed.begin() + 1 + kP256CoordSize, out.begin() + 1);
  return out;
}

bool ECDSAVerifyDigest(const Key& public_key, ByteView digest, ByteView signature) {
  // The caller hashes the message; a digest that is not 32 bytes long is refused, not truncated or
  // padded.
  if (!public_key || digest.size() != 32 || signature.empty()) return false;
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, public_key.get(), nullptr));
  // The provider decodes the DER signature, re-encodes it and compares, so
  // BER forms and trailing bytes are refused.
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Wraps r and s, given as unsigned big-endian bytes, in a DER SEQUENCE. When both are 32 bytes
// with the top bit set, each INTEGER takes 35 bytes, the contents 70, and the signature 72.
Bytes ECDSASignatureDER(ByteView r, ByteView s) {
  const Bytes ri = DERInteger(r);
  const Bytes si = DERInteger(s);
  Bytes out{0x30};
  AppendDERLength(out, ri.size() + si.size());
  out.insert(out.end(), ri.begin(), ri.end());
  out.insert(out.end(), si.begin(), si.end());
  return out;
}

// Turns a DER signature into r followed by s, each left-padded with zeros to `half` bytes. With
// half 32, an r of 1 becomes 31 zero bytes and then 01.
Result<Bytes> ECDSASignatureRaw(ByteView der, size_t half) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  // The decoder moves p past what it read, so a p short of the end means extra bytes after the
  // signature.
  if (sig == nullptr || p != der.data() + der.size()) {
    ECDSA_SIG_free(sig);
    ERR_clear_error();
    return Error("ecdsa signature: not DER");
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig, so it may be freed only after both have been copied out.
  ECDSA_SIG_get0(sig, &r, &s);
  Bytes out(2 * half);
  // BN_bn2binpad returns -1 instead of truncating when the number needs more than `half` bytes.
  const bool fits = BN_bn2binpad(r, out.data(), static_cast<int>(half)) == static_cast<int>(half) &&
                    BN_bn2binpad(s, out.data() + half, static_cast<int>(half)) == static_cast<int>(half);
  ECDSA_SIG_free(sig);
  ERR_clear_error();
  if (!fits) return Error(StrCat("ecdsa signature: integer longer than ", half, " bytes"));
  return out;
}

Result<Bytes> ECDSASignDigestRaw(const Key& private_key, ByteView digest) {
  if (!private_key || KeyAlgorithm(private_key) != "p256") return Error("ecdsa sign: not a P-256 key");
  if (digest.size() != 32) return Error("ecdsa sign: digest is not 32 bytes");
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key.get(), nullptr));
  // The first EVP_PKEY_sign call, with a null output, reports only the largest possible size. The
  // DER form varies with r and s, so the buffer is cut to the real length after signing.
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return OpenSSLError("ecdsa sign");
  }
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1) {
    return OpenSSLError("ecdsa sign");
  }
  der.resize(len);
  // OpenSSL signs in DER; the result here is the fixed 64-byte form, r then s.
  auto raw = ECDSASignatureRaw(der, kP256CoordSize);
  if (!raw) return raw.error().Wrap("ecdsa sign");
  return raw;
}

// Returns the raw shared secret, with no key derivation applied. The first derive call asks for
// the size and the second fills the buffer; the peer must be set before either.
Result<Bytes> ECDH(const Key& private_key, const Key& peer_public) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer_public.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return OpenSSLError("ecdh");
  }
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    // The failed call may have left part of the secret in the buffer.
    Wipe(secret);
    return OpenSSLError("ecdh");
  }
  secret.resize(len);
  return secret;
}

Result<Key> ParsePublicKeyDER(ByteView der) {
  // A P-256 key has exactly one DER form: this prefix and the 65-byte point.
  // Taking it apart here spares the library's generic decoder, which costs
  // several times a signature check.
  static constexpr uint8_t kP256Prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  // The prefix is 26 bytes, so only inputs of 91 bytes qualify. The size is compared first, which
  // also keeps std::equal within the input. P256PublicKey still checks the point itself.
  if (der.size() == sizeof(kP256Prefix) + kP256PointSize &&
      std::equal(std::begin(kP256Prefix), std::end(kP256Prefix), der.begin())) {
    return P256PublicKey(der.subspan(sizeof(kP256Prefix)));
  }
  // The library's decoder reads BER (long-form and padded lengths) and masks
  // the unused bits of a BIT STRING away, so a key it reads need not be the
  // bytes that were sent. The frame is read here in strict DER, and the two
  // algorithms the gateway speaks are built from the key bytes themselves.
  const Error malformed("malformed public key");
  // The outer SEQUENCE must span the whole input and hold exactly two elements: the algorithm and
  // the BIT STRING with the key.
  DERReader top(der);
  ByteView spki;
  if (!top.Read(kDERSequence, spki)) return malformed;
  if (!top.empty()) return Error("trailing data after public key");
  DERReader fields(spki);
  ByteView alg;
  ByteView bits;
  if (!fields.Read(kDERSequence, alg) || !fields.Read(kDERBitString, bits) || !fields.empty()) return malformed;
  DERReader alg_fields(alg);
  ByteView oid;
  if (!alg_fields.Read(kDERObjectID, oid)) return malformed;
  // What is allowed here depends on the algorithm, so each branch below checks it: nothing for
  // Ed25519, one curve identifier for EC, and at most one element for the rest.
  const ByteView params = alg_fields.rest();  // the parameters' whole element, or nothing
  // The first content byte of a BIT STRING counts its unused bits. It must be present, and zero
  // because keys are whole bytes; the key starts after it.
  if (bits.empty()) return malformed;
  if (bits[0] != 0) return Error("public key bit string has unused bits");
  const ByteView key_bytes = bits.subspan(1);

  if (Same(oid, kOIDEd25519)) {
    if (!params.empty()) return Error("ed25519 public key with algorithm parameters");
    return Ed25519PublicKey(key_bytes);
  }
  if (Same(oid, kOIDECPublicKey)) {
    DERReader param_fields(params);
    ByteView curve;
    // The parameters must be a single object identifier, so a key that spells out its curve's
    // numbers is refused.
    if (!param_fields.Read(kDERObjectID, curve) || !param_fields.empty()) {
      return Error("elliptic curve key does not name its curve");
    }
    // A P-256 key with a 65-byte point has already matched the prefix above, so one that gets here
    // has another length and receives P256PublicKey's error.
    if (Same(curve, kOIDPrime256v1)) return P256PublicKey(key_bytes);
    if (key_bytes.empty() || key_bytes[0] != 0x04) return Error("elliptic curve point is not in uncompressed form");
  } else if (!params.empty()) {
    // For an algorithm not handled above, the content of the parameters is not interpreted; they
    // only have to be one complete element.
    DERReader param_fields(params);
    ByteView ignored;
    if (!param_fields.ReadAny(ignored) || !param_fields.empty()) return malformed;
  }

  // Other algorithms are only told apart (callers refuse them by name).
  const unsigned char* p = der.data();
  // The decoder advances p, which is compared with the end of the input below. The result is owned
  // by xpk from here on.
  X509_PUBKEY* raw = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return OpenSSLError("malformed public key");
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> xpk(raw, X509_PUBKEY_free);
  ERR_clear_error();  // the eager key decoding inside d2i may leave errors behind
  if (p != der.data() + der.size()) return Error("trailing data after public key");
  // X509_PUBKEY_get returns a reference of its own, so Adopt may keep the key after xpk frees the
  // structure around it.
  EVP_PKEY* key = X509_PUBKEY_get(xpk.get());
  if (key == nullptr) return OpenSSLError("unsupported public key");
  return Key::Adopt(key);
}

Result<Bytes> MarshalPublicKeyDER(const Key& key) {
  unsigned char* buf = nullptr;
  // With buf null, OpenSSL allocates the output, and TakeDER copies and frees it. A public key
  // needs no wiping.
  const int len = i2d_PUBKEY(key.get(), &buf);
  if (len <= 0) return OpenSSLError("marshal public key");
  return TakeDER(buf, len, false);
}

Result<Key> ParsePKCS8PrivateKey(ByteView der) {
  // The frame in strict DER first: version, algorithm, key, optional
  // attributes, nothing else.
  const Error malformed("malformed PKCS#8 private key");
  DERReader top(der);
  ByteView info;
  if (!top.Read(kDERSequence, info)) return malformed;
  if (!top.empty()) return Error("trailing data after PKCS#8 private key");
  DERReader fields(info);
  ByteView version;
  ByteView alg;
  ByteView private_key;
  ByteView attributes;
  if (!fields.Read(kDERInteger, version) || !fields.Read(kDERSequence, alg) ||
      !fields.Read(kDEROctetString, private_key)) {
    return malformed;
  }
  // The attributes are optional: they are read past when present, and their contents are not
  // examined here.
  if (fields.next_is(kDERAttributes) && !fields.Read(kDERAttributes, attributes)) return malformed;
  // Only version 0 passes. The newer form, version 1 with an appended public key, is refused, as
  // are extra elements after the attributes.
  if (!fields.empty() || version.size() != 1 || version[0] != 0) return malformed;

  // The frame has been checked, so the library now decodes the same bytes again to interpret the
  // algorithm and the key inside.
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* raw = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return OpenSSLError("malformed PKCS#8 private key");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(raw, PKCS8_PRIV_KEY_INFO_free);
  if (p != der.data() + der.size()) return Error("trailing data after PKCS#8 private key");
  EVP_PKEY* pkey = EVP_PKCS82PKEY(p8.get());
  if (pkey == nullptr) return OpenSSLError("unsupported PKCS#8 private key");
  // Adopting the key before the check below means that each return from here on releases it.
  Key key = Key::Adopt(pkey);
  // An EC private key may carry its public point, which the library takes as
  // it stands: a point that is not the scalar's would have others seal to a
  // key nobody holds.
  if (EVP_PKEY_is_a(pkey, "EC")) {
    // The pairwise check recomputes the public point from the private scalar and compares it with
    // the stored one.
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
      ERR_clear_error();
      return Error("PKCS#8 private key: public point does not match the private key");
    }
  }
  return key;
}

// The output holds the private key unencrypted. TakeDER wipes OpenSSL's buffer, but the returned
// bytes are left for the caller to erase, for instance with Wipe.
Result<Bytes> MarshalPKCS8PrivateKey(const Key& key) {
  PKCS8_PRIV_KEY_INFO* raw = EVP_PKEY2PKCS8(key.get());
  if (raw == nullptr) return OpenSSLError("marshal PKCS#8 private key");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(raw, PKCS8_PRIV_KEY_INFO_free);
  unsigned char* buf = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf);
  if (len <= 0) return OpenSSLError("marshal PKCS#8 private key");
  return TakeDER(buf, len, true);
}

// OPENSSL_cleanse is used because a plain memset on memory that is about to be freed may be
// optimised away. A length of 0 does nothing, so `data` may then be null.
void Wipe(void* data, size_t n) {
  if (n > 0) OPENSSL_cleanse(data, n);
}

}  // namespace kovrin::crypto
