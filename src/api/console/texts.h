// The texts the phone and the browser sign for the console, the browser's
// raw P-256 proof check, the deep link the phone opens, the parameter hash of
// an action and the console's random identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "core/sig/sig.h"
#include "port/web_actions.h"

namespace kovrin::api::console {

// The body slot of every request proof: the standard Base64 of the SHA-256
// of empty input. The browser signs this whatever its body holds; an
// action's parameters are guarded by the phone's signature over their hash.
inline constexpr std::string_view kBodySlot = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

// "weblogin|<login id>|<nonce>|<device key id>|<fingerprint>|<ts>".
std::string GrantText(std::string_view login_id, std::string_view nonce, std::string_view device_key_id,
                      std::string_view fingerprint, int64_t ts);
// "webreq|<session id>|<method>|<path>|<body slot>|<ts text>|<nonce text>".
std::string RequestProofText(std::string_view session_id, std::string_view method, std::string_view path,
                             std::string_view ts, std::string_view nonce);
// "webpoll|<login id>|<ts text>".
std::string PollProofText(std::string_view login_id, std::string_view ts);

// True only for `signature_b64`, the standard Base64 of exactly 64 bytes (r
// then s, 32 bytes each, big-endian), being a valid ECDSA signature over the
// SHA-256 of `text` under `browser_pub`, the 65-byte uncompressed P-256 point
// (0x04, X, Y) on the curve.
bool VerifyECDSARawP256(ByteView browser_pub, std::string_view text, std::string_view signature_b64);

// The fingerprint of a browser key: lower-case hex SHA-256 of its bytes.
std::string BrowserKeyFingerprint(ByteView browser_pub);

// "roderurer://weblogin?" and the query in form encoding (base::QueryEscape), keys in
// alphabetical order: fp (when given), gw (always), lid, n, ua (when given).
std::string DeepLink(std::string_view public_url, std::string_view login_id, std::string_view nonce,
                     std::string_view fingerprint, std::string_view ua_label);

// Lower-case hex SHA-256 of the parameters written again as JSON: members
// sorted, HTML-safe escaping, no white space, every number through a double
// in its shortest form. One rule for the console and the phone API.
using core::sig::ParamsHash;

// `n` random bytes as 2n lower-case hex characters. Aborts when the random
// source fails (nothing sound can be handed out then).
std::string RandToken(size_t n);

// The token of "Authorization: Bearer <token>" (the scheme word in any case,
// the token trimmed); "" for anything else.
std::string BearerToken(std::string_view authorization);

}  // namespace kovrin::api::console
