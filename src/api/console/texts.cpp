/*
 * Builds the exact texts that phone and browser sign, and checks the browser's signature over
 * them. Both sides must join the same fields in the same order, so changing a prefix or separator
 * invalidates existing clients' signatures. The differing first words stop a proof of one kind
 * from passing as another. The remaining helpers make tokens, fingerprints and the deep link, and
 * read the bearer header.
 */
#include "api/console/texts.h"

#include "base/error.h"
#include "base/strings.h"
#include "base/url.h"
#include "core/sig/sig.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::api::console {

std::string GrantText(std::string_view login_id, std::string_view nonce, std::string_view device_key_id,
                      std::string_view fingerprint, int64_t ts) {
  return base::StrCat("weblogin|", login_id, "|", nonce, "|", device_key_id, "|", fingerprint, "|", std::to_string(ts));
}

std::string RequestProofText(std::string_view session_id, std::string_view method, std::string_view path,
                             std::string_view ts, std::string_view nonce) {
  return base::StrCat("webreq|", session_id, "|", method, "|", path, "|", kBodySlot, "|", ts, "|", nonce);
}

std::string PollProofText(std::string_view login_id, std::string_view ts) {
  return base::StrCat("webpoll|", login_id, "|", ts);
}

// Expects an uncompressed point, 0x04 plus two 32-byte coordinates, and a signature of r and s at
// 32 bytes each, the form WebCrypto produces; the halves are re-encoded as DER for the shared
// check.
bool VerifyECDSARawP256(ByteView browser_pub, std::string_view text, std::string_view signature_b64) {
  if (browser_pub.size() != 65 || browser_pub[0] != 0x04) return false;
  auto sig = base::Base64Decode(signature_b64);
  if (!sig || sig->size() != 64) return false;
  const ByteView rs(*sig);
  const Bytes der = crypto::ECDSASignatureDER(rs.subspan(0, 32), rs.subspan(32, 32));
  // The shared check keeps parsed keys: a session's key signs every request.
  auto ok = core::sig::Verify("p256", browser_pub, base::AsBytes(text), der);
  return ok.ok() && *ok;
}

std::string BrowserKeyFingerprint(ByteView browser_pub) { return crypto::Sha256Hex(browser_pub); }

std::string DeepLink(std::string_view public_url, std::string_view login_id, std::string_view nonce,
                     std::string_view fingerprint, std::string_view ua_label) {
  std::string q;
  if (!fingerprint.empty()) q += base::StrCat("fp=", base::QueryEscape(fingerprint), "&");
  q += base::StrCat("gw=", base::QueryEscape(public_url), "&lid=", base::QueryEscape(login_id), "&n=", base::QueryEscape(nonce));
  if (!ua_label.empty()) q += base::StrCat("&ua=", base::QueryEscape(ua_label));
  return base::StrCat("roderurer://weblogin?", q);
}

// Gives 2n hex characters, so 16 bytes become 32; a failed random source trips the check.
std::string RandToken(size_t n) {
  auto b = crypto::RandomBytes(n);
  KOVRIN_CHECK(b.ok());
  return base::HexEncode(*b);
}

// The scheme matches in any case: "bearer abc" gives "abc". An empty result means no usable token.
std::string BearerToken(std::string_view authorization) {
  if (authorization.size() <= 7) return "";
  if (!base::EqualFoldASCII(authorization.substr(0, 7), "Bearer ")) return "";
  return std::string(base::TrimSpace(authorization.substr(7)));
}

}  // namespace kovrin::api::console
