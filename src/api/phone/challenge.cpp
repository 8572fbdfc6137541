// The relay's key-possession challenge and the open-in-app page.
#include <optional>
#include <string>
#include <string_view>

#include "adapter/httpapi/common.h"
#include "api/phone/api.h"
#include "api/phone/open_page.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/notify/notify.h"
#include "port/payload_signer.h"

namespace kovrin::api::phone {
namespace {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;

// What the gateway signs for the relay: this prefix and the nonce's text,
// nothing else, so the signature can stand for no other statement.
constexpr std::string_view kRelayChallengePrefix = "zor-relay-challenge-v1:";
// 32 bytes in base64url without padding.
constexpr size_t kChallengeNonceChars = 43;

// The 32 bytes of a base64url nonce without padding: exactly 43 characters of
// that alphabet; nothing skipped, nothing else accepted.
std::optional<Bytes> DecodeChallengeNonce(std::string_view nonce) {
  if (nonce.size() != kChallengeNonceChars) return std::nullopt;
  std::string standard;
  standard.reserve(nonce.size() + 1);
  for (const char c : nonce) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) {
      standard += c;
    } else if (c == '-') {
      standard += '+';
    } else if (c == '_') {
      standard += '/';
    } else {
      return std::nullopt;
    }
  }
  standard += '=';
  auto raw = base::Base64Decode(standard);
  if (!raw || raw->size() != 32) return std::nullopt;
  return std::move(*raw);
}

}  // namespace

// Anyone may ask: the relay checks with it that this gateway holds the key it
// registered with. That makes the gateway sign texts of a stranger's choosing,
// so what it signs is kept to the challenge's own form: the fixed prefix and
// exactly 43 characters of base64url.
Response API::RelayChallenge(Request& req) {
  const port::PayloadSigner& key = deps_.identity;
  const logging::Logger log = deps_.logger.With({{"component", "push_relay"}});
  const std::string key_type = key.KeyType();
  if (key_type != port::kKeyTypeEd25519) {
    log.Warn("relay_challenge_wrong_key_type",
             {{"key_type", key_type},
              {"note", "relay registration needs an ed25519 gateway key; ask Harbrane for a token issued by hand"}});
    return ErrorJSON(409, StrCat("gateway key is ", key_type, ", relay registration requires ed25519"));
  }
  const std::string& nonce = req.Query("nonce");
  if (!DecodeChallengeNonce(nonce)) return ErrorJSON(400, "nonce must be 32 random bytes, base64url without padding");
  auto sig = key.Sign(base::AsBytes(StrCat(kRelayChallengePrefix, nonce)));
  if (!sig) {
    log.Error("relay_challenge_sign_failed", {{"error", sig.error()}});
    return ErrorJSON(500, "sign failed");
  }
  if (sig->empty()) {
    log.Error("relay_challenge_empty_signature", {});
    return ErrorJSON(500, "sign failed");
  }
  JSONObject o;
  o.Set("signature", base::Base64URLEncode(*sig));
  o.Set("public_key", base::Base64URLEncode(key.PublicKey()));
  return WriteJSON(200, o);
}

Response API::OpenInApp(Request& req) {
  const std::string link = core::notify::AppLink(cfg_.PublicURL, req.PathValue("event"), req.PathValue("id"));
  if (link.empty()) return Response::Text(404, "404 page not found");
  Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  r.headers.Set("Cache-Control", "no-store");
  r.headers.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'");
  r.headers.Set("Referrer-Policy", "no-referrer");
  r.body = RenderOpenPage(link);
  return r;
}

}  // namespace kovrin::api::phone
