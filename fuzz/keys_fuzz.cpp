// The parsers of keys and signatures that come from outside. The first byte
// picks the parser, the rest is its input.
//
// Beyond "no crash, no undefined behaviour": an Ed25519 or P-256 key read
// from DER or raw bytes writes back to exactly those bytes (the key read is
// the key sent), a PKCS#8 key writes a form that reads back to the same key,
// and a signature check gives the same answer through the parsed-key cache
// as without it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "core/sig/sig.h"
#include "crypto/keys.h"
#include "crypto/pem.h"

namespace {

using namespace kovrin;

void PublicKeyDER(ByteView der) {
  auto key = crypto::ParsePublicKeyDER(der);
  if (!key.ok()) return;
  auto out = crypto::MarshalPublicKeyDER(*key);
  KOVRIN_CHECK(out.ok());
  const std::string alg = crypto::KeyAlgorithm(*key);
  if (alg == "ed25519" || alg == "p256") KOVRIN_CHECK(Bytes(der.begin(), der.end()) == *out);
}

void PrivateKeyDER(ByteView der) {
  auto key = crypto::ParsePKCS8PrivateKey(der);
  if (!key.ok()) return;
  auto out = crypto::MarshalPKCS8PrivateKey(*key);
  KOVRIN_CHECK(out.ok());
  auto back = crypto::ParsePKCS8PrivateKey(*out);
  KOVRIN_CHECK(back.ok());
  auto pub = crypto::MarshalPublicKeyDER(*key);
  auto pub_back = crypto::MarshalPublicKeyDER(*back);
  KOVRIN_CHECK(pub.ok() == pub_back.ok());
  if (pub.ok()) KOVRIN_CHECK(*pub == *pub_back);
}

void PEM(ByteView in) {
  auto block = crypto::DecodePEM(base::AsText(in));
  if (!block) return;
  const std::string again = crypto::EncodePEM(block->Type, block->Data);
  auto back = crypto::DecodePEM(again);
  KOVRIN_CHECK(back.has_value());
  KOVRIN_CHECK(back->Data == block->Data);
  PublicKeyDER(block->Data);
  PrivateKeyDER(block->Data);
}

void RawKeys(ByteView in) {
  if (auto ed = crypto::Ed25519PublicKey(in); ed.ok()) {
    KOVRIN_CHECK(*crypto::Ed25519PublicBytes(*ed) == Bytes(in.begin(), in.end()));
  }
  if (auto p = crypto::P256PublicKey(in); p.ok()) {
    KOVRIN_CHECK(*crypto::P256PublicPoint(*p) == Bytes(in.begin(), in.end()));
    KOVRIN_CHECK(crypto::CompressP256Point(in).size() == 33);
  }
}

// Takes a length byte and that many bytes (fewer when the input runs out).
ByteView Take(ByteView& in) {
  if (in.empty()) return {};
  const size_t n = std::min<size_t>(in[0], in.size() - 1);
  const ByteView out = in.subspan(1, n);
  in = in.subspan(1 + n);
  return out;
}

void Signature(ByteView in) {
  static constexpr std::string_view kTypes[] = {"ed25519", "p256", "P256", ""};
  if (in.empty()) return;
  const std::string_view type = kTypes[in[0] % 4];
  in = in.subspan(1);
  const ByteView key = Take(in);
  const ByteView sig = Take(in);
  const ByteView msg = in;
  auto parsed = core::sig::PublicKey::Parse(type, key);
  auto checked = core::sig::Verify(type, key, msg, sig);
  KOVRIN_CHECK(parsed.ok() == checked.ok());
  if (parsed.ok()) KOVRIN_CHECK(parsed->Verify(msg, sig) == *checked);
  // Asked again, the cached key gives the same answer.
  auto cached = core::sig::Verify(type, key, msg, sig);
  KOVRIN_CHECK(cached.ok() == checked.ok());
  if (cached.ok()) KOVRIN_CHECK(*cached == *checked);
}

// A fixed P-256 key (the curve's generator as public point) and a fuzzed
// digest and DER signature.
void ECDSA(ByteView in) {
  static const crypto::Key key = [] {
    auto point = base::HexDecode(
        "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b"
        "315ececbb6406837bf51f5");
    KOVRIN_CHECK(point.ok());
    auto k = crypto::P256PublicKey(*point);
    KOVRIN_CHECK(k.ok());
    return *k;
  }();
  if (in.size() < 32) return;
  (void)crypto::ECDSAVerifyDigest(key, in.first(32), in.subspan(32));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: PublicKeyDER(in); break;
    case 1: PrivateKeyDER(in); break;
    case 2: PEM(in); break;
    case 3: RawKeys(in); break;
    case 4: Signature(in); break;
    default: ECDSA(in); break;
  }
  return 0;
}
