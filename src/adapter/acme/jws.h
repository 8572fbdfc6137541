// The account key and the signed requests of the ACME protocol (RFC 8555
// section 6.2): JWS in the flattened JSON form, ES256 with the raw r||s
// signature of JOSE, the key itself ("jwk") before the account exists and the
// account URL ("kid") after.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/keys.h"

namespace kovrin::adapter::acme {

// The public JWK of a P-256 key with its members in the order RFC 7638
// fixes for the thumbprint: {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
[[nodiscard]] Result<std::string> PublicJWK(const crypto::Key& key);

// base64url(SHA-256(PublicJWK)) (RFC 7638), the account's half of a key
// authorization.
[[nodiscard]] Result<std::string> Thumbprint(const crypto::Key& key);

// One signed request body. `kid` empty: the public key goes in "jwk".
// `payload` is the JSON text of the payload; empty for POST-as-GET.
[[nodiscard]] Result<std::string> SignJWS(const crypto::Key& key, std::string_view kid, std::string_view nonce,
                                          std::string_view url, std::string_view payload);

}  // namespace kovrin::adapter::acme
