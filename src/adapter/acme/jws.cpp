/*
 * Builds the JSON bodies that authenticate ACME requests with the account's P-256 key. PublicJWK
 * writes the public key once, and both the thumbprint and the key-bearing header of a signed
 * request reuse that text, so a change to its members or their order changes the thumbprint too.
 */
#include "adapter/acme/jws.h"

#include "base/bytes.h"
#include "crypto/digest.h"
#include "json/writer.h"

namespace kovrin::adapter::acme {

Result<std::string> PublicJWK(const crypto::Key& key) {
  auto point = crypto::P256PublicPoint(key);
  if (!point) return point.error().Wrap("acme: account key");
  const base::ByteView p(*point);
  json::Writer w;
  w.BeginObject();
  w.Field("crv", "P-256");
  w.Field("kty", "EC");
  // Byte 0 of the encoded point is its format prefix, so x is bytes 1 to 32 and y is bytes 33 to
  // 64.
  w.Field("x", base::Base64URLEncode(p.subspan(1, 32)));
  w.Field("y", base::Base64URLEncode(p.subspan(33, 32)));
  w.EndObject();
  return w.Take();
}

Result<std::string> Thumbprint(const crypto::Key& key) {
  auto jwk = PublicJWK(key);
  if (!jwk) return jwk.error();
  const auto digest = crypto::Sha256(*jwk);
  return base::Base64URLEncode(digest);
}

Result<std::string> SignJWS(const crypto::Key& key, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload) {
  json::Writer h;
  h.BeginObject();
  h.Field("alg", "ES256");
  if (kid.empty()) {
    auto jwk = PublicJWK(key);
    if (!jwk) return jwk.error();
    h.Key("jwk");
    // Raw embeds the JWK as a JSON object; Field would write it as a quoted string.
    h.Raw(*jwk);
  } else {
    h.Field("kid", kid);
  }
  h.Field("nonce", nonce);
  h.Field("url", url);
  h.EndObject();
  const std::string protected64 = base::Base64URLEncode(base::AsBytes(h.str()));
  const std::string payload64 = base::Base64URLEncode(base::AsBytes(payload));
  // The signature covers the encoded texts, not the JSON behind them, so the same two strings must
  // go into the body below. An empty payload leaves the input ending in the dot.
  const std::string input = protected64 + "." + payload64;
  const auto digest = crypto::Sha256(input);
  auto sig = crypto::ECDSASignDigestRaw(key, digest);
  if (!sig) return sig.error().Wrap("acme: sign request");
  json::Writer w;
  w.BeginObject();
  w.Field("protected", protected64);
  w.Field("payload", payload64);
  w.Field("signature", base::Base64URLEncode(*sig));
  w.EndObject();
  return w.Take();
}

}  // namespace kovrin::adapter::acme
