// Pieces shared by the push sender tests: a captured debug logger, a sample
// approval, key files, and base64url reading.
#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/keys.h"
#include "crypto/pem.h"
#include "logging/logging.h"
#include "port/push_sender.h"
#include "support/capture_sink.h"

namespace kovrin::adapter::push {

// Gives the push sender tests their fixed inputs and a way to read back what was logged. Logger
// and test share one sink by pointer, so Events can list the messages after the code under test
// has run. The sink must stay declared ahead of the logger, whose initializer reads it. The key
// and decoding helpers report bad input through KOVRIN_CHECK and return no error to the caller.
struct CapturedLog {
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
  logging::Logger logger{logging::Level::kDebug, logging::Format::kJSON, sink};

  // The events logged, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& r : sink->Records()) out.push_back(r.value("msg", ""));
    return out;
  }
};

// 2026-01-01T12:00:00+05:30, the zone the engine gives (the gateway's own).
inline Time KolkataExpiry() { return Time::FromCivil(2026, 1, 1, 12, 0, 0, 0, 5 * 3600 + 1800); }

inline port::ApprovalPushPayload SamplePayload(std::string target_name = "") {
  port::ApprovalPushPayload p;
  p.RequestID = "req-7f3a";
  p.TargetHost = "db1.example.com";
  p.TargetName = std::move(target_name);
  p.TargetUser = "root";
  p.Requester = "<a&b>";
  p.ExpiresAt = KolkataExpiry();
  p.CurrentStep = 2;
  return p;
}

// Overwrites an existing file and returns the path, so a call can stand where a key file's path is
// wanted.
inline std::string WritePrivateKeyPEM(const std::string& path, const crypto::Key& key) {
  auto der = crypto::MarshalPKCS8PrivateKey(key);
  KOVRIN_CHECK(der.ok());
  FILE* f = std::fopen(path.c_str(), "w");
  KOVRIN_CHECK(f != nullptr);
  const std::string pem = crypto::EncodePEM("PRIVATE KEY", *der);
  std::fwrite(pem.data(), 1, pem.size(), f);
  std::fclose(f);
  return path;
}

// Maps the URL alphabet back to the standard one and restores the dropped padding: "-_8" becomes
// "+/8=", which decodes to the bytes FB FF.
inline Bytes Base64URLDecode(std::string_view s) {
  std::string t(s);
  for (char& c : t) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (t.size() % 4 != 0) t.push_back('=');
  auto b = base::Base64Decode(t);
  KOVRIN_CHECK(b.ok());
  return *b;
}

}  // namespace kovrin::adapter::push
