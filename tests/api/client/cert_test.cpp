// Certificate requests and polls in process, through the whole outer chain,
// with the real engine behind the families.
#include <string>

#include "api/common/cert_road_fixture.h"

namespace kovrin::api::testing_families {
namespace {

TEST_F(CertRoadTest, RequestApprovedInAnotherOffsetEndsWithACertificate) {
  // The fake CA holds its signing until Release below. That gives the test a stretch in which a
  // poll can see "signing".
  ca_.Hold();
  const Bytes eph = Ephemeral(42);
  // The device signs the raw key bytes, not their Base64 text. This same signature is looked for
  // in the ledger entry further down.
  const std::string sig = d_.Sign(base::AsText(eph));
  // Blanks, a tab and capitals are put in on purpose. The fixture's rule and server know only
  // "deploy" and "web-1.example", so a 202 needs both values cleaned before they are matched.
  Request req = CertBody("dev-d", d_, "  WEB-1.Example ", " Deploy\t", eph);
  req.headers.Set("X-ZOR-Client", "zor-cli/2.5.0");
  Response r = Serve(req);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_TRUE(GatewaySigned(r.body)) << r.body;
  json::Value b = Body(r);
  const std::string id = b["request_id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(b["status"], "pending");
  EXPECT_EQ(b["type"], "cert_poll_response");
  // The client header's part after the slash ends up on the device record.
  EXPECT_EQ(devices_.Get("dev-d")->ClientVersion, "2.5.0");

  auto entries = audit_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "CREATE");
  EXPECT_EQ(entries[0].ResourceType, "session");
  EXPECT_EQ(entries[0].ResourceID, id);
  EXPECT_EQ(entries[0].Payload,
            R"j({"device_key":"dev-d","server_group":"g1","target_host":"web-1.example","target_user":"deploy"})j");
  EXPECT_EQ(entries[0].ActorKeyID, "dev-d");
  EXPECT_EQ(entries[0].ActorRole, "user");
  ASSERT_EQ(entries[0].Signatures.size(), 1u);
  // The ledger entry holds the raw signature bytes, while the request carried Base64, so they are
  // encoded again to compare.
  EXPECT_EQ(base::Base64Encode(entries[0].Signatures[0].Sig), sig);

  Request pending = MakeRequest("GET", "/v1/approvals/pending");
  SignRequest(pending, kB, b_, Now(), NextNonce());
  Response p = Serve(pending);
  ASSERT_EQ(p.status, 200);
  json::Value views = Body(p)["approvals"];
  ASSERT_EQ(views.size(), 1u);
  // The fingerprint is the hex SHA-256 of the raw key bytes, not of the Base64 text sent in the
  // body.
  EXPECT_EQ(views[0]["public_key_fp"], crypto::Sha256Hex(eph));
  EXPECT_EQ(views[0]["source_ip"], "10.0.0.7");
  EXPECT_EQ(views[0]["target_host"], "web-1.example");
  EXPECT_EQ(views[0]["target_user"], "deploy");

  Answer a;
  a.request_id = id;
  // Respond signs the timestamp as RFC3339 text but posts it as RFC3339Nano. The answer is
  // accepted only if the signed text is rebuilt in the sender's own +02:00 offset and without the
  // 700 milliseconds.
  a.ts = clock_.Now().Add(Duration::Milliseconds(700)).In(2 * 3600);  // cut to the second in the text
  Response ok = Respond(a);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");

  // Polling before the engine has called the CA could still find an earlier status, so wait for
  // that call first.
  ASSERT_TRUE(ca_.WaitForCalls(1, Duration::Seconds(10)));
  Response signing = Poll(id);
  ASSERT_EQ(signing.status, 200);
  EXPECT_TRUE(GatewaySigned(signing.body));
  EXPECT_EQ(Body(signing)["status"], "signing");
  EXPECT_FALSE(Body(signing).contains("certificate"));

  ca_.Release();
  // The certificate is stored some time after the release; waiting for the engine to go idle keeps
  // the last poll from racing it.
  ASSERT_TRUE(engine_->WaitIdle(Duration::Seconds(10)));
  Response done = Poll(id);
  ASSERT_EQ(done.status, 200);
  EXPECT_TRUE(GatewaySigned(done.body));
  EXPECT_EQ(Body(done)["status"], "approved");
  EXPECT_EQ(Body(done)["certificate"], base::Base64Encode(base::AsBytes("cert:" + id)));
}

TEST_F(CertRoadTest, RefusedRequestsStoreAndRecordNothing) {
  // The id "twin" is both an approved signer with one key and an unapproved device with another. A
  // request under that id signed with the signer's key must still get the device's 403, so the
  // signer's approval does not stand in for the device's.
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
  // Bodies are compared in full, so the wording is fixed too. Keys of 31 and 33 bytes sit on
  // either side of the required 32. A host of two blanks is trimmed to nothing and gives 400, not
  // the 404 of an unknown host. The user "root" fails because the fixture's rule grants only
  // "deploy".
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
    EXPECT_EQ(r.body, c.body + "\n") << c.name;
  }
  // A number where the key's text belongs fails in decoding, so the answer is the general message
  // and not one about a field.
  Request garbage = MakeRequest("POST", "/v1/cert/request", "{\"public_key\": 5}");
  EXPECT_EQ(Serve(garbage).body, "{\"error\":\"invalid request body\"}\n");
  // Checked once after all eleven refusals: a single one that left a pending request or a ledger
  // entry would show here.
  EXPECT_EQ(*engine_->PendingCount(), 0);
  EXPECT_TRUE(audit_.Entries().empty());
}

TEST_F(CertRoadTest, AFailedLedgerAppendStillAnswers202) {
  // The ledger refuses entries from here on, yet the request is still stored as pending and
  // answered.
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
  // Sign is the method that fails here; the identity getters still answer, so the error comes up
  // when the answer is signed.
  Result<Bytes> Sign(ByteView) const override { return Error("device gone"); }
  std::string Source() const override { return "tpm"; }
};

TEST_F(CertRoadTest, AnAnswerThatCannotBeSignedIsA500) {
  BrokenKey broken;
  // SetUp has already built the API with the fixture's key. The pointer must be set before Build
  // is called again, because extra_deps picks the identity from it.
  identity_ = &broken;
  Build();
  Response r = Ask("dev-d", d_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"could not sign the answer\"}\n");
  EXPECT_EQ(sink_->Matching("gateway_sign_error").size(), 1u);
}

TEST_F(CertRoadTest, IdentityAndIPv6Sources) {
  Request idreq = MakeRequest("GET", "/v1/gateway/identity");
  Response id = Serve(idreq);
  ASSERT_EQ(id.status, 200);
  EXPECT_EQ(Body(id)["signer_id"], key_->KeyID());
  EXPECT_EQ(Body(id)["public_key"], base::Base64Encode(key_->PublicKey()));
  EXPECT_EQ(Body(id)["key_type"], "ed25519");
  EXPECT_EQ(Body(id)["source"], "file");

  AddServer("srv6", "v6.example", "g1");
  // Both rules cover the same server and device and differ in network and user, so the source
  // address decides which of them can grant.
  AddRule("r6", "srv6", "dev-d", {kB}, "::1/128");
  AddRule("r4", "srv6", "dev-d", {kB}, "10.0.0.0/8", "ops");
  remote_ = "[::1]:4242";
  Response r = Ask("dev-d", d_, "v6.example");
  ASSERT_EQ(r.status, 202) << r.body;
  auto view = engine_->RequestView(Body(r)["request_id"].get<std::string>());
  // The port is cut off but the brackets stay in the stored address, and it still matches ::1/128.
  EXPECT_EQ((*view)->SourceIP, "[::1]");
  EXPECT_EQ(Ask("dev-d", d_, "v6.example", "ops").status, 403);
}

}  // namespace
}  // namespace kovrin::api::testing_families
