// The certificates and requests the ACME client makes and reads: the CSR of
// an order, the TLS-ALPN-01 challenge certificate (RFC 8737), and what a
// downloaded chain says about itself.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/keys.h"

namespace kovrin::adapter::acme {

// A DER PKCS#10 request for `domain` (subject CN and one dNSName), signed by
// `key` with SHA-256.
[[nodiscard]] Result<base::Bytes> MakeCSR(const crypto::Key& key, std::string_view domain);

// The self-signed challenge certificate of TLS-ALPN-01 for `domain` in PEM:
// one dNSName, and the critical acmeIdentifier extension holding
// SHA-256(key_authorization). Valid from a day before `now` for a week.
[[nodiscard]] Result<std::string> MakeALPNCertificate(const crypto::Key& key, std::string_view domain,
                                                      std::string_view key_authorization, base::Time now);

// The PKCS#8 PEM form of a private key, and back.
[[nodiscard]] Result<std::string> KeyToPEM(const crypto::Key& key);
[[nodiscard]] Result<crypto::Key> KeyFromPEM(std::string_view pem);

struct LeafInfo {
  base::Time not_before;
  base::Time not_after;
};

// Reads the first certificate of a PEM chain and checks that it names
// `domain` among its dNSNames and was made for `key`. Errors: "certificate:
// <cause>", "certificate does not name <domain>", "certificate is not for
// this key".
[[nodiscard]] Result<LeafInfo> CheckLeaf(std::string_view chain_pem, std::string_view domain, const crypto::Key& key);

}  // namespace kovrin::adapter::acme
