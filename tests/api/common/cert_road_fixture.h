// The certificate road's fixture: the real engine behind the families, a
// group, a server, two admin phones, a device and the rule that names the
// first phone as its approver.
#pragma once

#include <optional>
#include <string>

#include "api/common/engine_fixture.h"
#include "base/strings.h"
#include "crypto/digest.h"

namespace kovrin::api::testing_families {

inline const std::string kB = "phone-b-0123456789abcdef";  // the rule's approver
inline const std::string kC = "phone-c-0123456789abcdef";  // another admin

inline Bytes Ephemeral(uint8_t fill, size_t n = 32) { return Bytes(n, fill); }

class CertRoadTest : public EngineAPITest {
 protected:
  void SetUp() override {
    EngineAPITest::SetUp();
    AddGroup("g1");
    AddServer("srv1", "web-1.example", "g1");
    AddSigner(kB, b_, "admin", true, "", b_request_key_.pub());
    AddSigner(kC, c_, "admin");
    AddDevice("dev-d", d_);
    AddRule("r1", "srv1", "dev-d", {kB});
  }

  Request CertBody(const std::string& key_id, const PeerKey& key, const std::string& host, const std::string& user,
                   const Bytes& eph, std::optional<std::string> sig = std::nullopt) {
    json::Value b = json::Value::object();
    b["type"] = "cert_request";
    b["public_key"] = base::Base64Encode(eph);
    b["target_host"] = host;
    b["target_user"] = user;
    b["device_key_id"] = key_id;
    b["signature"] = sig ? *sig : key.Sign(base::AsText(eph));
    Request req = MakeRequest("POST", "/v1/cert/request", b.dump());
    req.remote_addr = remote_;
    return req;
  }
  Response Ask(const std::string& key_id, const PeerKey& key, const std::string& host = "web-1.example",
               const std::string& user = "deploy", const Bytes& eph = Ephemeral(7)) {
    Request req = CertBody(key_id, key, host, user, eph);
    return Serve(req);
  }
  // A new pending request of D; its id.
  std::string NewRequest(uint8_t fill = 7) {
    Response r = Ask("dev-d", d_, "web-1.example", "deploy", Ephemeral(fill));
    EXPECT_EQ(r.status, 202) << r.body;
    return Body(r).value("request_id", "");
  }
  Response Poll(const std::string& id) {
    Request req = MakeRequest("GET", "/v1/cert/poll/" + id);
    return Serve(req);
  }

  // An approval answer posted by `phone` (signed request) for `approver`.
  struct Answer {
    std::string request_id;
    std::string approver = kB;
    std::string decision = "approve";
    Time ts;
    bool v2 = false;
    std::string fingerprint;  // v2: the one signed; default the request's
    const PeerKey* signing_key = nullptr;  // default: the approver's own
  };
  Response Respond(const Answer& a) {
    const PeerKey& key = a.signing_key != nullptr ? *a.signing_key : (a.approver == kB ? b_ : c_);
    Bytes text;
    if (a.v2) {
      auto ar = engine_->GetRequest(a.request_id);
      EXPECT_TRUE(ar.ok() && *ar);
      auto binding = engine_->ApprovalBinding(a.request_id);
      const std::string fp = !a.fingerprint.empty() ? a.fingerprint : (*binding)->Fingerprint;
      text = core::sig::ApprovalV2(a.request_id, a.decision, a.ts, (*ar)->TargetUser, (*ar)->TargetHost, a.approver,
                                   (*ar)->CurrentStep, fp, (*binding)->ValidSeconds);
    } else {
      // Built here by hand: the phone's text in the offset it sends.
      const std::string t = StrCat(a.request_id, "|", a.decision, "|", a.ts.RFC3339());
      text.assign(t.begin(), t.end());
    }
    json::Value b = json::Value::object();
    b["type"] = "approval_response";
    b["request_id"] = a.request_id;
    b["approver_key_id"] = a.approver;
    b["decision"] = a.decision;
    b["timestamp"] = a.ts.RFC3339Nano();
    b["signature"] = key.Sign(base::AsText(text));
    if (a.v2) b["sig_version"] = "2";
    Request req = MakeRequest("POST", "/v1/approval/respond", b.dump());
    SignRequest(req, a.approver, a.approver == kB ? b_ : c_, Now(), NextNonce());
    return Serve(req);
  }

  PeerKey b_ = PeerKey::Ed25519(11);
  PeerKey b_request_key_ = PeerKey::P256();
  PeerKey c_ = PeerKey::Ed25519(12);
  PeerKey d_ = PeerKey::Ed25519(13);
  std::string remote_ = "10.0.0.7:5555";
};

}  // namespace kovrin::api::testing_families
