// The client and phone API's families in process, as the test helper
// assembles them: real registries, browser-session store and freeze manager
// on a fake clock, the whole outer chain in front of the router, and phones
// and devices that sign their requests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/router.h"
#include "adapter/repo/device_registry.h"
#include "adapter/repo/server_registry.h"
#include "adapter/repo/signer_registry.h"
#include "adapter/state/nonce_guard.h"
#include "adapter/state/web_session_store.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/sig/sig.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "freeze/freeze.h"
#include "gateway/freeze_state.h"
#include "json/reader.h"
#include "support/api_families.h"
#include "support/capture_sink.h"
#include "support/test_env.h"

namespace kovrin::api::testing_families {

using adapter::httpapi::Blocking;
using adapter::httpapi::ErrorJSON;
using adapter::httpapi::Handler;
using adapter::httpapi::JSONObject;
using adapter::httpapi::ParseQuery;
using adapter::httpapi::PercentDecode;
using adapter::httpapi::Request;
using adapter::httpapi::Response;
using adapter::httpapi::Router;
using adapter::httpapi::SigMark;
using api::common::kFreeze;
using api::common::kNeverBlocks;
using api::common::kScope;
using api::common::kSigner;
using api::common::Route;
using kovrin::testing::FakeClock;
using Config = kovrin::testing::FamilyConfig;
using Deps = kovrin::testing::FamilyParts;
using port::FreezeState;
using port::NonceGuard;

// A key that signs request texts: Ed25519 (the 32 raw public bytes) or P-256
// (the uncompressed point; DER signatures over the SHA-256 of the text).
class PeerKey {
 public:
  // The seed is one byte repeated 32 times, so the same seed_byte gives the same key pair in every
  // run. Signers that must have different keys need different bytes.
  static PeerKey Ed25519(uint8_t seed_byte) {
    Bytes seed(32, seed_byte);
    auto k = crypto::Ed25519PrivateKeyFromSeed(seed);
    KOVRIN_CHECK(k.ok());
    auto pub = crypto::Ed25519PublicBytes(*k);
    KOVRIN_CHECK(pub.ok());
    return PeerKey(true, std::move(*k), std::move(*pub));
  }
  // The key is freshly generated on each call, so a test can compare it with itself but not with a
  // fixed value.
  static PeerKey P256() {
    auto k = crypto::GenerateP256Key();
    KOVRIN_CHECK(k.ok());
    auto pub = crypto::P256PublicPoint(*k);
    KOVRIN_CHECK(pub.ok());
    return PeerKey(false, std::move(*k), std::move(*pub));
  }
  std::string type() const { return ed25519_ ? "ed25519" : "p256"; }
  const Bytes& pub() const { return pub_; }
  // Returns the signature in base64. Ed25519 signs the text itself, while P-256 signs its SHA-256
  // digest, so the two branches can't share a step before the encoding.
  std::string Sign(std::string_view text) const {
    if (ed25519_) {
      auto s = crypto::Ed25519Sign(key_, base::AsBytes(text));
      KOVRIN_CHECK(s.ok());
      return base::Base64Encode(*s);
    }
    const auto digest = crypto::Sha256(text);
    auto raw = crypto::ECDSASignDigestRaw(key_, digest);
    KOVRIN_CHECK(raw.ok());
    // The raw form is r followed by s, 32 bytes each: bytes 0 to 31 and 32 to 63. They are split
    // here because the DER form encodes them as two separate integers. The view points into raw,
    // which has to stay alive until the encoding is done.
    ByteView rs(*raw);
    return base::Base64Encode(crypto::ECDSASignatureDER(rs.subspan(0, 32), rs.subspan(32, 32)));
  }

 private:
  PeerKey(bool ed, crypto::Key k, Bytes pub) : ed25519_(ed), key_(std::move(k)), pub_(std::move(pub)) {}
  bool ed25519_;
  crypto::Key key_;
  Bytes pub_;
};

inline Request MakeRequest(std::string method, std::string target, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = target;
  // For "/v1/x?a=1" this gives the path "/v1/x" and the query "a=1". Without a '?' q is npos, so
  // substr takes the whole target and both query fields stay empty.
  const size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) {
    r.raw_query = target.substr(q + 1);
    r.query = ParseQuery(r.raw_query);
  }
  // A path whose percent escapes can't be decoded is kept in its raw form, so a test can still
  // send it.
  r.path = PercentDecode(r.raw_path).value_or(r.raw_path);
  r.body = std::move(body);
  // Each request gets a mark of its own; copies of one Request share it through the pointer.
  r.sig_mark = std::make_shared<SigMark>();
  return r;
}

// Signs `req` as it stands (path and body) under `key_id` with `key`.
inline void SignRequest(Request& req, const std::string& key_id, const PeerKey& key, int64_t ts,
                        const std::string& nonce) {
  // The signed text takes in the key id, method, decoded path, body, timestamp and nonce. A test
  // that changes one of these afterwards sends a signature that no longer matches; the query is
  // not handed to NativeRequest.
  req.headers.Set("X-Device-Key-ID", key_id);
  req.headers.Set("X-Sig-Ts", std::to_string(ts));
  req.headers.Set("X-Sig-Nonce", nonce);
  req.headers.Set("X-Sig",
                  key.Sign(core::sig::NativeRequest(key_id, req.method, req.path, base::AsBytes(req.body), ts, nonce)));
}

// Only for responses that carry JSON: a page, plain text or an empty body trips the check. Tests
// that may meet those parse the body themselves, as FreezeMatrix does.
inline json::Value Body(const Response& r) {
  auto v = json::Parse(r.body);
  KOVRIN_CHECK(v.ok());
  return *v;
}

class FamiliesTest : public ::testing::Test {
 protected:
  // The initializers rely on the order of the members below: clock_ is declared before the stores
  // that take it, and freeze_ before the freeze_state_ that wraps it.
  FamiliesTest()
      : signers_(clock_), devices_(clock_), sessions_(clock_), freeze_(clock_), freeze_state_(freeze_) {}

  // Building here and not in the constructor lets the virtual extra_deps of a derived fixture take
  // part.
  void SetUp() override { Build(); }

  // (Re)builds the API with the current settings.
  void Build() {
    // The stores and the freeze manager are members passed by pointer, so signers, sessions and a
    // running freeze survive a rebuild. Only the API, router and chain are replaced, and settings
    // changed after SetUp count from the next Build on.
    Deps d;
    d.signers = &signers_;
    d.devices = &devices_;
    d.servers = &servers_;
    d.freeze = &freeze_state_;
    d.client_policy = client_policy_;
    d.sessions = &sessions_;
    // A guard set by the test wins; otherwise nonces go to the guard made over sessions_.
    d.nonces = nonces_ != nullptr ? nonces_ : session_nonces_.get();
    d.clock = &clock_;
    d.logger = logging::New("debug", "json", sink_);
    // Runs after the defaults are filled in, so an override can replace them as well as add to
    // them; OperatorTest swaps the freeze state this way.
    extra_deps(d);
    api_ = std::make_unique<kovrin::testing::Families>(cfg_, d);
    router_ = std::make_unique<Router>();
    // ASSERT_TRUE returns from Build only. After a failed mount chain_ keeps its former value and
    // the calling test goes on unless it looks for the failure.
    ASSERT_TRUE(api_->Routes(*router_).ok());
    chain_ = api_->Chain(router_->AsHandler());
  }
  virtual void extra_deps(Deps&) {}

  // An approved signer (or not) with an Ed25519 key.
  void AddSigner(const std::string& id, const PeerKey& key, std::string role = "admin", bool approved = true,
                 std::string group = "", Bytes request_key = {}) {
    // Two steps: Register stores the identity, key and role, then the update sets approval, group
    // and request key on the stored record. The registry is shared with the running API, so no
    // Build is needed afterwards.
    core::signer::SignerRecord s;
    s.SignerID = id;
    s.PublicKey = key.pub();
    s.KeyType = key.type();
    s.Role = std::move(role);
    ASSERT_TRUE(signers_.Register(s).ok());
    signers_.UpdateIfPresent(id, nullptr, [&](core::signer::SignerRecord& r) {
      r.Approved = approved;
      r.ServerGroup = group;
      r.RequestKey = request_key;
    });
  }
  void AddDevice(const std::string& id, const PeerKey& key, bool approved = true) {
    // Works like AddSigner: enrol first, then set the approval on the stored record.
    core::device::EnrolledDevice d;
    d.DeviceID = id;
    d.PublicKey = key.pub();
    d.KeyType = key.type();
    ASSERT_TRUE(devices_.Enroll(d).ok());
    devices_.UpdateIfPresent(id, nullptr, [&](core::device::EnrolledDevice& r) { r.Approved = approved; });
  }

  // Through the outer chain, with the request logger the access log would give.
  Response Serve(Request& req) {
    // Writes the logger into the caller's request, which is why it takes a non-const reference. It
    // logs to the same sink_ as the API, so a test finds both kinds of line in one place.
    req.ctx = logging::WithLogger(req.ctx, logging::New("debug", "json", sink_));
    return chain_(req);
  }
  int64_t Now() const { return clock_.Now().Unix(); }
  // Safe to call from several threads.
  std::string NextNonce() { return "nonce-" + std::to_string(++nonce_seq_); }

  FakeClock clock_;
  std::shared_ptr<kovrin::testing::CaptureSink> sink_ = std::make_shared<kovrin::testing::CaptureSink>();
  adapter::repo::SignerRegistry signers_;
  adapter::repo::EnrolledDeviceRegistry devices_;
  adapter::repo::ServerRegistry servers_;
  adapter::state::WebSessionStore sessions_;
  freeze::Manager freeze_;
  gateway::ManagerFreezeState freeze_state_;
  // Read by Build, so a test that sets it, or nonces_, has to call Build again.
  port::ClientPolicyConsole* client_policy_ = nullptr;
  // None: the nonces live in sessions_.
  NonceGuard* nonces_ = nullptr;
  // Takes the address of sessions_, which is therefore declared above it and destroyed after it.
  std::unique_ptr<port::NonceGuard> session_nonces_ = adapter::state::NewSessionNonceGuard(&sessions_);
  Config cfg_;
  std::unique_ptr<kovrin::testing::Families> api_;
  std::unique_ptr<Router> router_;
  Handler chain_;
  std::atomic<int> nonce_seq_{0};
};

}  // namespace kovrin::api::testing_families
