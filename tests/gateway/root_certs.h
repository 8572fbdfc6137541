// Root certificates of fresh keys made by Python's `cryptography` (an
// independent peer), for the tests of the root promotion.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "support/run_command.h"

namespace kovrin::gateway::testing {

struct RootCert {
  std::string kind;  // "ed25519" or "p256"
  Bytes raw_key;     // 32 raw bytes, or the 65-byte point
  Bytes spki;        // DER SubjectPublicKeyInfo
  Bytes cert;        // DER X.509
};

// One certificate per kind, each of its own key; empty when the script
// failed (the caller asserts the size).
inline std::vector<RootCert> MakeRootCerts(const std::vector<std::string>& kinds) {
  std::vector<std::string> argv = {"python3", "tests/gateway/make_root_certs.py"};
  argv.insert(argv.end(), kinds.begin(), kinds.end());
  auto r = kovrin::testing::RunCommand(argv);
  std::vector<RootCert> out;
  if (r.exit_code != 0) return out;
  std::istringstream lines(r.out);
  std::string kind, raw, spki, cert;
  while (lines >> kind >> raw >> spki >> cert) {
    auto a = base::HexDecode(raw);
    auto b = base::HexDecode(spki);
    auto c = base::HexDecode(cert);
    if (!a || !b || !c) return {};
    out.push_back({kind, *a, *b, *c});
  }
  return out;
}

}  // namespace kovrin::gateway::testing
