// The signing request the CA-link benchmarks send: of realistic size, with two
// approvals carrying certificates and signatures, and a certificate pool.
#pragma once

#include <string>
#include <utility>

#include "base/time.h"
#include "protocol/messages.h"

namespace kovrin::bench {

inline protocol::CASignRequest SampleSignRequest(std::string id) {
  protocol::CASignRequest r;
  r.RequestID = std::move(id);
  r.PublicKey = Bytes(32, 0x11);
  r.Principal = "alice";
  r.TargetHost = "db-1.example.internal";
  r.ValidSeconds = 300;
  for (int i = 0; i < 2; ++i) {
    protocol::ApprovalProof p;
    p.ApproverKeyID = std::string(64, 'a' + i);
    p.ApproverCert = Bytes(180, 0x22);
    p.Signature = Bytes(64, 0x33);
    p.Tier = i + 1;
    p.Timestamp = base::Time::FromUnix(1767225600);
    r.ApprovalChain.push_back(p);
  }
  r.CertPool = {Bytes(180, 0x22), Bytes(180, 0x23)};
  return r;
}

}  // namespace kovrin::bench
