// Certificate requests, polls and approval answers in process, through the
// whole outer chain, with the real engine behind the API.
#include <string>

#include "api/common/engine_fixture.h"
#include "base/strings.h"
#include "crypto/digest.h"

namespace kovrin::api::testing_families {
namespace {

// Longer than the 16 characters that refusals show of an id: ApprovalRefusals expects
// "phone-b-01234567...". The two ids differ within that part, so the texts still tell them apart.
const std::string kB = "phone-b-0123456789abcdef";  // the rule's approver
const std::string kC = "phone-c-0123456789abcdef";  // another admin

// Stands for the public key to be certified. Different fill bytes make different keys, and another
// length serves the tests of the size check.
Bytes Ephemeral(uint8_t fill, size_t n = 32) { return Bytes(n, fill); }

// Each test starts with one server, one device and one rule whose single step belongs to kB.
// CertBody and Respond build the device's and the approver's messages, Serve takes them through
// the gateway, and tests compare the answer with the engine and the ledger. remote_ and the keys
// are members, so a test can change the source or sign with the wrong key.
class CertRoadTest : public EngineAPITest {
 protected:
  void SetUp() override {
    // Must come first, since it sets up the base fixture that the Add calls fill.
    EngineAPITest::SetUp();
    AddGroup("g1");
    AddServer("srv1", "web-1.example", "g1");
    // kB is registered with a second public key next to its own. ApprovalRefusals shows that this
    // second key cannot sign a decision.
    AddSigner(kB, b_, "admin", true, "", b_request_key_.pub());
    AddSigner(kC, c_, "admin");
    AddDevice("dev-d", d_);
    // Only kB is named, so kC is refused at this step although it is an approved admin.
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
    // The device signs the raw key bytes, not their Base64 text. A given `sig` replaces the
    // signature, so a case can send one made over something else.
    b["signature"] = sig ? *sig : key.Sign(base::AsText(eph));
    Request req = MakeRequest("POST", "/v1/cert/request", b.dump());
    // Read when the request is built, so set remote_ before calling this.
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
    // A refusal fails the check here and the helper returns an empty id.
    Response r = Ask("dev-d", d_, "web-1.example", "deploy", Ephemeral(fill));
    EXPECT_EQ(r.status, 202) << r.body;
    return Body(r).value("request_id", "");
  }
  Response Poll(const std::string& id) {
    // Sent without signature headers, unlike the approval calls.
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
    // Changes only who signs the decision. The request around it is still signed with the
    // approver's own key, so a refusal concerns the decision itself.
    const PeerKey* signing_key = nullptr;  // default: the approver's own
  };
  Response Respond(const Answer& a) {
    // An approver other than kB gets c_, so an answer for a third id has to set signing_key.
    const PeerKey& key = a.signing_key != nullptr ? *a.signing_key : (a.approver == kB ? b_ : c_);
    Bytes text;
    if (a.v2) {
      // The newer text covers what the engine holds for the request: user, host, current step,
      // fingerprint and validity. The request must therefore exist before an answer of this kind
      // is built.
      auto ar = engine_->GetRequest(a.request_id);
      EXPECT_TRUE(ar.ok() && *ar);
      auto binding = engine_->ApprovalBinding(a.request_id);
      // A fingerprint set by the test goes into the signed text in place of the stored one, which
      // makes a signature for a different key.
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
    // The body keeps the fraction of a second that the older signed text drops: a time of
    // 10:00:00.7 is sent in full and signed as 10:00:00.
    b["timestamp"] = a.ts.RFC3339Nano();
    b["signature"] = key.Sign(base::AsText(text));
    // Sent only with the newer text; without this member the signature is over the older one.
    if (a.v2) b["sig_version"] = "2";
    Request req = MakeRequest("POST", "/v1/approval/respond", b.dump());
    // Uses the current time and a new nonce whatever a.ts says. In the cases with an old or future
    // answer, the refusal thus comes from the decision's time and not from the request signature.
    SignRequest(req, a.approver, a.approver == kB ? b_ : c_, Now(), NextNonce());
    return Serve(req);
  }

  PeerKey b_ = PeerKey::Ed25519(11);
  PeerKey b_request_key_ = PeerKey::P256();
  PeerKey c_ = PeerKey::Ed25519(12);
  PeerKey d_ = PeerKey::Ed25519(13);
  std::string remote_ = "10.0.0.7:5555";
};

TEST_F(CertRoadTest, RequestApprovedInAnotherOffsetEndsWithACertificate) {
  // Holds the CA so that the state between approval and certificate can be observed. Without it
  // the signing might be over before the poll.
  ca_.Hold();
  const Bytes eph = Ephemeral(42);
  const std::string sig = d_.Sign(base::AsText(eph));
  // Blanks, a tab and capitals around valid names. The ledger payload below has "web-1.example"
  // and "deploy", so the names are tidied before the lookup and the record.
  Request req = CertBody("dev-d", d_, "  WEB-1.Example ", " Deploy\t", eph);
  // The part after the slash, "2.5.0", ends up on the device's record.
  req.headers.Set("X-ZOR-Client", "zor-cli/2.5.0");
  Response r = Serve(req);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_TRUE(GatewaySigned(r.body)) << r.body;
  json::Value b = Body(r);
  const std::string id = b["request_id"];
  // A UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(b["status"], "pending");
  EXPECT_EQ(b["type"], "cert_poll_response");
  EXPECT_EQ(devices_.Get("dev-d")->ClientVersion, "2.5.0");

  auto entries = audit_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "CREATE");
  EXPECT_EQ(entries[0].ResourceType, "session");
  EXPECT_EQ(entries[0].ResourceID, id);
  // Compared as exact text, so the order of the members and the lack of spaces count too.
  EXPECT_EQ(entries[0].Payload,
            R"j({"device_key":"dev-d","server_group":"g1","target_host":"web-1.example","target_user":"deploy"})j");
  EXPECT_EQ(entries[0].ActorKeyID, "dev-d");
  EXPECT_EQ(entries[0].ActorRole, "user");
  ASSERT_EQ(entries[0].Signatures.size(), 1u);
  // The entry keeps the very signature the device sent, so the record can be checked against the
  // device's key later.
  EXPECT_EQ(base::Base64Encode(entries[0].Signatures[0].Sig), sig);

  Request pending = MakeRequest("GET", "/v1/approvals/pending");
  SignRequest(pending, kB, b_, Now(), NextNonce());
  Response p = Serve(pending);
  ASSERT_EQ(p.status, 200);
  json::Value views = Body(p)["approvals"];
  ASSERT_EQ(views.size(), 1u);
  // The fingerprint is taken over the 32 raw bytes, not their Base64. In the next line the source
  // address has lost its port.
  EXPECT_EQ(views[0]["public_key_fp"], crypto::Sha256Hex(eph));
  EXPECT_EQ(views[0]["source_ip"], "10.0.0.7");
  EXPECT_EQ(views[0]["target_host"], "web-1.example");
  EXPECT_EQ(views[0]["target_user"], "deploy");

  Answer a;
  a.request_id = id;
  // 7200 seconds is the offset +02:00: the same instant as in UTC but a different text. The answer
  // verifies only if the text is rebuilt in the offset the phone sent.
  a.ts = clock_.Now().Add(Duration::Milliseconds(700)).In(2 * 3600);  // cut to the second in the text
  Response ok = Respond(a);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");

  // The approval is answered before the certificate exists, so wait until the CA has really been
  // called before expecting "signing".
  ASSERT_TRUE(ca_.WaitForCalls(1, Duration::Seconds(10)));
  Response signing = Poll(id);
  ASSERT_EQ(signing.status, 200);
  EXPECT_TRUE(GatewaySigned(signing.body));
  EXPECT_EQ(Body(signing)["status"], "signing");
  EXPECT_FALSE(Body(signing).contains("certificate"));

  ca_.Release();
  // Waits for the engine to finish after the release; polling at once could still find "signing".
  ASSERT_TRUE(engine_->WaitIdle(Duration::Seconds(10)));
  Response done = Poll(id);
  ASSERT_EQ(done.status, 200);
  EXPECT_TRUE(GatewaySigned(done.body));
  EXPECT_EQ(Body(done)["status"], "approved");
  // The fake CA's certificate is "cert:" and the request id, which proves that this request's own
  // result came back.
  EXPECT_EQ(Body(done)["certificate"], base::Base64Encode(base::AsBytes("cert:" + id)));
}

TEST_F(CertRoadTest, RefusedRequestsStoreAndRecordNothing) {
  // The id "twin" is an approved signer and also an unapproved device. Its case signs with the
  // signer's key and still gets the device refusal, so the approved signer does not make up for
  // the device.
  AddSigner("twin", c_, "admin");
  AddDevice("twin", d_, /*approved=*/false);
  AddSigner("pending-signer", c_, "admin", /*approved=*/false);
  const Bytes eph = Ephemeral(9);
  struct Case {
    const char* name;
    Request req;
    int status;
    std::string body;
  };
  const std::string unapproved_device = "device not approved \u2014 contact admin";
  // The cases also fix which refusal applies. A host of two blanks counts as missing and gets 400,
  // not the 404 of an unknown host, and a known host without a fitting rule gets 403.
  Case cases[] = {
      {"31-byte key", CertBody("dev-d", d_, "web-1.example", "deploy", Ephemeral(9, 31)), 400,
       R"j({"error":"public_key must be 32 bytes (ed25519)"})j"},
      {"33-byte key", CertBody("dev-d", d_, "web-1.example", "deploy", Ephemeral(9, 33)), 400,
       R"j({"error":"public_key must be 32 bytes (ed25519)"})j"},
      {"signature over the Base64 text",
       CertBody("dev-d", d_, "web-1.example", "deploy", eph, d_.Sign(base::Base64Encode(eph))), 401,
       R"j({"code":"unauthorized","error":"invalid device signature"})j"},
      {"unknown id", CertBody("nobody", d_, "web-1.example", "deploy", eph), 401,
       "{\"code\":\"unauthorized\",\"error\":\"device not registered \u2014 run 'zor enroll' first\"}"},
      {"unapproved device beside an approved signer", CertBody("twin", c_, "web-1.example", "deploy", eph), 403,
       "{\"code\":\"forbidden\",\"error\":\"" + unapproved_device + "\"}"},
      {"unapproved signer", CertBody("pending-signer", c_, "web-1.example", "deploy", eph), 403,
       "{\"code\":\"forbidden\",\"error\":\"signer not approved \u2014 contact admin\"}"},
      {"unknown host", CertBody("dev-d", d_, "nowhere.example", "deploy", eph), 404,
       R"j({"error":"server \"nowhere.example\" not registered"})j"},
      {"no rule", CertBody("dev-d", d_, "web-1.example", "root", eph), 403,
       R"j({"error":"no access rule grants device dev-d principal \"root\" on server web-1.example"})j"},
      {"blank host", CertBody("dev-d", d_, "  ", "deploy", eph), 400,
       R"j({"error":"target_host and target_user are required"})j"},
      {"no key id", CertBody("", d_, "web-1.example", "deploy", eph), 400,
       R"j({"error":"device_key_id is required"})j"},
  };
  for (auto& c : cases) {
    Response r = Serve(c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Answers end in a line break, which the table leaves out.
    EXPECT_EQ(r.body, c.body + "\n") << c.name;
  }
  // Valid JSON with a number where text belongs; it gets the general refusal and not the one about
  // the key's length.
  Request garbage = MakeRequest("POST", "/v1/cert/request", "{\"public_key\": 5}");
  EXPECT_EQ(Serve(garbage).body, "{\"error\":\"invalid request body\"}\n");
  // Checked once after the loop, so a single case that left a request or a ledger entry behind
  // fails the test.
  EXPECT_EQ(*engine_->PendingCount(), 0);
  EXPECT_TRUE(audit_.Entries().empty());
}

TEST_F(CertRoadTest, ApprovalRefusals) {
  struct Case {
    const char* name;
    // Applied to an answer that would be accepted, so each case states only how it differs.
    std::function<void(Answer&)> change;
    int status;
    std::string error;
  };
  // The pairs close in on the time limits from both sides: 299 s old passes and 310 s does not;
  // 119 s ahead passes and 130 s does not. The +05:30 case is 19800 seconds and checks an offset
  // that is not a whole hour.
  const Case cases[] = {
      {"wrong step signer", [](Answer& a) { a.approver = kC; }, 403,
       "step 1 requires signer phone-b-01234567..., got phone-c-01234567..."},
      {"wrong step signer, v2", [](Answer& a) {
         a.approver = kC;
         a.v2 = true;
       },
       403, "step 1 requires signer phone-b-01234567..., got phone-c-01234567..."},
      // Who is to decide is told only to a signature that verifies.
      {"wrong step signer with another key, v2", [this](Answer& a) {
         a.approver = kC;
         a.v2 = true;
         a.signing_key = &b_;
       },
       401, "invalid approval signature"},
      {"wrong step signer with another key", [this](Answer& a) {
         a.approver = kC;
         a.signing_key = &b_;
       },
       401, "invalid approval signature"},
      {"another key", [this](Answer& a) { a.signing_key = &c_; }, 401, "invalid approval signature"},
      {"the request key", [this](Answer& a) { a.signing_key = &b_request_key_; }, 401, "invalid approval signature"},
      {"310 s old", [this](Answer& a) { a.ts = clock_.Now().Add(Duration::Seconds(-310)); }, 400,
       "approval timestamp too old"},
      {"130 s ahead", [this](Answer& a) { a.ts = clock_.Now().Add(Duration::Seconds(130)); }, 400,
       "approval timestamp in the future"},
      {"v2 over another fingerprint",
       [](Answer& a) {
         a.v2 = true;
         a.fingerprint = std::string(64, 'a');
       },
       401, "invalid approval signature"},
      {"299 s old passes", [this](Answer& a) { a.ts = clock_.Now().Add(Duration::Seconds(-299)); }, 200, ""},
      {"119 s ahead passes", [this](Answer& a) { a.ts = clock_.Now().Add(Duration::Seconds(119)); }, 200, ""},
      {"v2 in +05:30 passes",
       [this](Answer& a) {
         a.v2 = true;
         a.ts = clock_.Now().In(5 * 3600 + 1800);
       },
       200, ""},
  };
  uint8_t fill = 1;
  for (const auto& c : cases) {
    Answer a;
    // Each case gets its own request, because an accepted answer ends the one it was given for.
    a.request_id = NewRequest(++fill);
    a.ts = clock_.Now();
    // Runs after the defaults are set; the other way round, a case's own time would be
    // overwritten.
    c.change(a);
    Response r = Respond(a);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Body(r)["error"], c.error) << c.name;
      // A refused answer must not use up the request: it still waits for a valid one.
      EXPECT_EQ((*engine_->GetRequest(a.request_id))->GetStatus(), "pending") << c.name;
    }
  }
}

TEST_F(CertRoadTest, DecisionsAfterTheEndAndDemotedApprovers) {
  const std::string approved = NewRequest(1);
  Answer a;
  a.request_id = approved;
  a.ts = clock_.Now();
  ASSERT_EQ(Respond(a).status, 200);
  // The same decision again, but Respond takes a new nonce for the request around it. The refusal
  // therefore comes from the finished state of the request and not from a repeated nonce.
  Response twice = Respond(a);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(Body(twice)["error"], "request already approved \u2014 no further decisions accepted");

  const std::string denied = NewRequest(2);
  // The answer is reused with a new id and decision. Its time is still good, as the fake clock has
  // not been moved.
  a.request_id = denied;
  a.decision = "deny";
  ASSERT_EQ(Respond(a).status, 200);
  Response poll = Poll(denied);
  EXPECT_EQ(Body(poll)["status"], "denied");
  EXPECT_EQ(Body(poll)["message"], "approver denied request");
  EXPECT_TRUE(GatewaySigned(poll.body));

  // Demoted after the rule named it: the answer is refused, the request waits.
  const std::string waiting = NewRequest(3);
  // The request already exists at this point, so the role is seen to be checked when the answer
  // arrives and not only when the request is made.
  signers_.UpdateIfPresent(kB, nullptr, [](core::signer::SignerRecord& s) { s.Role = "user"; });
  a.request_id = waiting;
  a.decision = "approve";
  Response demoted = Respond(a);
  EXPECT_EQ(demoted.status, 403);
  EXPECT_EQ(Body(demoted)["error"], "admin role required");
  EXPECT_EQ((*engine_->GetRequest(waiting))->GetStatus(), "pending");
}

TEST_F(CertRoadTest, AFailedLedgerAppendStillAnswers202) {
  // From here on the ledger refuses entries. The request is still accepted and waits in the
  // engine, with no CREATE entry for it.
  audit_.FailAppends(Error("disk full"));
  Response r = Ask("dev-d", d_);
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(*engine_->PendingCount(), 1);
  EXPECT_TRUE(audit_.Entries().empty());
}

// A gateway key whose signing fails.
class BrokenKey final : public port::PayloadSigner {
 public:
  Status Close() override { return Ok(); }
  Bytes CryptoPublicKey() const override { return {}; }
  std::string KeyID() const override { return std::string(64, '0'); }
  std::string KeyType() const override { return "ed25519"; }
  Bytes PublicKey() const override { return Bytes(32, 0); }
  // Only signing fails. The other members answer normally, so a gateway can be built with this key
  // and the error appears when an answer has to be signed.
  Result<Bytes> Sign(ByteView) const override { return Error("device gone"); }
  std::string Source() const override { return "tpm"; }
};

TEST_F(CertRoadTest, AnAnswerThatCannotBeSignedIsA500) {
  BrokenKey broken;
  identity_ = &broken;
  // Building again makes the gateway use the replaced identity_.
  Build();
  Response r = Ask("dev-d", d_);
  EXPECT_EQ(r.status, 500);
  // This error goes out as plain JSON, since the key that would sign it is the one that failed.
  // The log has exactly one event for it.
  EXPECT_EQ(r.body, "{\"error\":\"could not sign the answer\"}\n");
  EXPECT_EQ(sink_->Matching("gateway_sign_error").size(), 1u);
}

TEST_F(CertRoadTest, IdentityAndIPv6Sources) {
  Request idreq = MakeRequest("GET", "/v1/gateway/identity");
  Response id = Serve(idreq);
  ASSERT_EQ(id.status, 200);
  // The answer is compared with the fixture's own key: a client uses this id and public key to
  // check the signed answers.
  EXPECT_EQ(Body(id)["signer_id"], key_->KeyID());
  EXPECT_EQ(Body(id)["public_key"], base::Base64Encode(key_->PublicKey()));
  EXPECT_EQ(Body(id)["key_type"], "ed25519");
  EXPECT_EQ(Body(id)["source"], "file");

  AddServer("srv6", "v6.example", "g1");
  AddRule("r6", "srv6", "dev-d", {kB}, "::1/128");
  AddRule("r4", "srv6", "dev-d", {kB}, "10.0.0.0/8", "ops");
  remote_ = "[::1]:4242";
  Response r = Ask("dev-d", d_, "v6.example");
  ASSERT_EQ(r.status, 202) << r.body;
  auto view = engine_->RequestView(Body(r)["request_id"].get<std::string>());
  // The port is cut off but the brackets stay in the stored source. The address still matched
  // ::1/128, so the rule check copes with them.
  EXPECT_EQ((*view)->SourceIP, "[::1]");
  // Here the user fits r4 but the source ::1 is outside its network, so no rule applies.
  EXPECT_EQ(Ask("dev-d", d_, "v6.example", "ops").status, 403);
}

}  // namespace
}  // namespace kovrin::api::testing_families
