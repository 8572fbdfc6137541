// Canonical JSON of the two messages the gateway signs most, beside
// nlohmann-json's plain dump() of the same document (already parsed, so the
// baseline pays for writing only).
#include <benchmark/benchmark.h>

#include "json/reader.h"
#include "protocol/canonical.h"
#include "protocol/messages.h"

namespace kovrin::protocol {
namespace {

// All values are fixed, so each run encodes the same document.
CASignRequest SignRequest() {
  CASignRequest req;
  req.Type = "ca_sign_request";
  req.RequestID = "5f0c2c1e-8a44-4a4e-9a51-0d7c2b9e1f00";
  req.PublicKey = Bytes(32, 0x5A);
  req.Principal = "deploy";
  req.ValidSeconds = 300;
  req.TargetHost = "db1.prod.example.internal";
  req.DeviceCert = Bytes(400, 0x30);
  req.RuleBytes = Bytes(220, 0x7B);
  for (int i = 1; i <= 3; ++i) {
    // i sets the filler bytes as well as the id: for i = 2 the proof is from "phone-2", with
    // certificate bytes 0x02 and signature bytes 0x42.
    ApprovalProof p;
    p.ApproverKeyID = "phone-" + std::to_string(i);
    p.ApproverCert = Bytes(380, static_cast<uint8_t>(i));
    p.Signature = Bytes(64, static_cast<uint8_t>(0x40 + i));
    p.Tier = i;
    p.Timestamp = Time::FromUnix(1765800000 + i);
    p.SigVersion = "2";
    req.ApprovalChain.push_back(p);
  }
  // Filled by position, so the values must follow the declaration order of the signature's fields.
  req.GatewaySig = {std::string(64, 'f'), Bytes(64, 1), Time::FromUnix(1765800010), "ed25519", "file"};
  return req;
}

CertPollResponse PollResponse() {
  CertPollResponse r;
  r.Type = "cert_poll_response";
  r.RequestID = "5f0c2c1e-8a44-4a4e-9a51-0d7c2b9e1f00";
  r.Status = "approved";
  r.Certificate = Bytes(900, 0x73);
  r.ExpiresAt = Time::FromUnix(1765801800);
  r.GatewaySig = {std::string(64, 'f'), Bytes(64, 1), Time::FromUnix(1765800010), "ed25519", "file"};
  return r;
}

template <class Msg>
void Canonical(benchmark::State& state, Msg msg) {
  for (auto _ : state) {
    // The string is built and freed inside the timed loop, so its allocation counts here just as
    // it does in NlohmannDump.
    std::string out = CanonicalJSON(msg);
    benchmark::DoNotOptimize(out);
  }
}

template <class Msg>
void NlohmannDump(benchmark::State& state, Msg msg) {
  // Encoding and parsing the same message gives dump() the same fields to write.
  const json::Value doc = json::Value::parse(json::Encode(msg));
  for (auto _ : state) {
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
}

// The second argument only names the case, as in "Canonical/CASignRequest3". The message is built
// when the benchmark function is called, before its timed loop.
BENCHMARK_CAPTURE(Canonical, CASignRequest3, SignRequest());
BENCHMARK_CAPTURE(NlohmannDump, CASignRequest3, SignRequest());
BENCHMARK_CAPTURE(Canonical, CertPollResponse, PollResponse());
BENCHMARK_CAPTURE(NlohmannDump, CertPollResponse, PollResponse());

}  // namespace
}  // namespace kovrin::protocol
