// The signed texts as the Python test peer (tests/support/peers) builds them,
// rebuilt here by core/sig byte for byte, and the peer's Ed25519 signatures
// checked with our verification.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "core/sig/sig.h"
#include "json/reader.h"

namespace kovrin::core::sig {
namespace {

json::Value Load() {
  std::ifstream f(KOVRIN_SIG_TESTDATA "/peer_vectors.json");
  std::stringstream ss;
  // A file that cannot be opened leaves this text empty, which is not valid JSON, so the fault
  // shows at the parse and not at the open.
  ss << f.rdbuf();
  auto v = json::Parse(ss.str());
  KOVRIN_CHECK(v.ok());
  return *v;
}

Bytes B64(const json::Value& v) {
  auto b = base::Base64Decode(v.get<std::string>());
  KOVRIN_CHECK(b.ok());
  return *b;
}

Time ParseTime(const json::Value& v) {
  auto t = Time::ParseRFC3339(v.get<std::string>());
  KOVRIN_CHECK(t.ok());
  return *t;
}

// Chooses the core/sig builder by the vector's kind and returns its text as a string, whatever
// type the builder gives. An unknown kind records a failure and returns an empty text, so the test
// goes on to the next vector's checks where it can.
std::string Rebuild(const json::Value& t) {
  const std::string kind = t["kind"];
  const json::Value& a = t["args"];
  if (kind == "native") {
    // Held in a local string so that the bytes passed on stay alive while the request text is
    // built.
    const std::string body = a["body"];
    return NativeRequest(a["key_id"].get<std::string>(), a["method"].get<std::string>(),
                         a["path"].get<std::string>(), base::AsBytes(body), a["ts"].get<int64_t>(),
                         a["nonce"].get<std::string>());
  }
  if (kind == "approval_v1") {
    Bytes b = Approval(a["request_id"].get<std::string>(), a["decision"].get<std::string>(), ParseTime(a["timestamp"]));
    return std::string(base::AsText(b));
  }
  if (kind == "approval_v2") {
    Bytes b = ApprovalV2(a["request_id"].get<std::string>(), a["decision"].get<std::string>(),
                         ParseTime(a["timestamp"]), a["target_user"].get<std::string>(),
                         a["target_host"].get<std::string>(), a["approver_key_id"].get<std::string>(),
                         a["step"].get<int64_t>(), a["fingerprint"].get<std::string>(),
                         a["validity_seconds"].get<int64_t>());
    return std::string(base::AsText(b));
  }
  if (kind == "request_key") {
    // The key is raw bytes, which JSON carries as base64, so it is decoded before the builder gets
    // it.
    return RequestKeyBinding(a["signer_id"].get<std::string>(), B64(a["request_key"]), a["unix"].get<int64_t>());
  }
  if (kind == "web_action") {
    // These seven fields and the time are what the signed text is made of; others, such as the
    // title, stay unset.
    websession::PendingAction p;
    p.ActionID = a["ActionID"];
    p.SessionID = a["SessionID"];
    p.Action = a["Action"];
    p.ResourceType = a["ResourceType"];
    p.ResourceID = a["ResourceID"];
    p.ParamsHash = a["ParamsHash"];
    p.Nonce = a["Nonce"];
    return WebAction(a["unix"].get<int64_t>(), p);
  }
  if (kind == "device_confirmation") {
    // The handlers join these themselves: word, ":", device id, ":", the
    // timestamp as sent.
    return a["word"].get<std::string>() + ":" + a["device_id"].get<std::string>() + ":" +
           a["timestamp"].get<std::string>();
  }
  ADD_FAILURE() << "unknown kind " << kind;
  return "";
}

TEST(PeerVectors, TextsAndSignaturesMatch) {
  const json::Value doc = Load();
  const Bytes pub = B64(doc["ed25519_public_key_b64"]);
  size_t n = 0;
  for (const auto& t : doc["texts"]) {
    const Bytes want = B64(t["text_b64"]);
    const std::string got = Rebuild(t);
    EXPECT_EQ(got, base::AsText(want)) << t["kind"].get<std::string>();
    // The signature is checked over the rebuilt text, not over the peer's copy, so it holds if our
    // own bytes are the ones the peer signed.
    auto ok = Verify(kKeyTypeEd25519, pub, base::AsBytes(got), B64(t["signature_b64"]));
    // Stops the test here because the next line reads the value, which exists if Verify did not
    // fail.
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(*ok) << t["kind"].get<std::string>();
    ++n;
  }
  // An empty or shortened list would otherwise pass with nothing checked. Adding a vector to the
  // file means raising this number.
  EXPECT_EQ(n, 10u);
}

}  // namespace
}  // namespace kovrin::core::sig
