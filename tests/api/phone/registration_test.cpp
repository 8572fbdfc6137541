// Phones' registrations (with the enrolment and review tokens), push
// settings, request keys and liveness calls, in process on a fake clock.
#include <string>
#include <vector>

#include "api/common/onboard_fixture.h"

namespace kovrin::api::testing_families {
namespace {

// Drives the phone endpoints through the fixture and checks each answer against what the call left
// behind: signer and device records, audit entries, logs, notifier events and pushes. Register()
// takes an optional JSON fragment for the body, which is why those arguments start with a comma.
// Call() is given a signer id and key when the request itself must be signed. Tests move time with
// clock_, and a change to cfg_ is followed by Build() before the next request. Later steps of a
// test often rely on records left by earlier ones, so their order matters.
TEST_F(OnboardTest, RegistrationKeepsCodeAndWindowInsideTheWindow) {
  const PeerKey k = PeerKey::Ed25519(1);
  Response first = Register("phone-a", k);
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value b = Body(first);
  EXPECT_EQ(b["status"], "registered");
  EXPECT_EQ(b["role"], "user");
  EXPECT_EQ(b["approved"], false);
  const std::string code = b["verification_code"];
  ASSERT_EQ(code.size(), 4u);
  for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9');
  const std::string expires = b["expires_at"];
  EXPECT_EQ(expires, clock_.Now().Add(Duration::Hours(1)).RFC3339());

  // Minute 59 is inside the hour, so the same id and key get the pending state back as it was. The
  // expiry stays at minute 60 and does not slide to 119, so repeated calls cannot keep one code
  // alive.
  clock_.Advance(Duration::Minutes(59));
  json::Value again = Body(Register("phone-a", k));
  EXPECT_EQ(again["verification_code"], code);
  EXPECT_EQ(again["expires_at"], expires);

  // Past the window: a fresh pending state (a new code, almost surely, and
  // always a new window).
  clock_.Advance(Duration::Minutes(2));
  // 59 + 2 puts the clock at minute 61, one past the expiry, and the new window ends at minute
  // 121. The code is compared with the stored record, not with the old code, because a new
  // four-digit code may happen to repeat it.
  json::Value late = Body(Register("phone-a", k));
  EXPECT_EQ(late["expires_at"], clock_.Now().Add(Duration::Hours(1)).RFC3339());
  EXPECT_EQ(signers_.Get("phone-a")->VerificationCode, late["verification_code"].get<std::string>());

  // Another key under the id: 409, the record unchanged.
  const PeerKey other = PeerKey::Ed25519(2);
  Response clash = Register("phone-a", other);
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(Err(clash), "identity already registered with a different key \xe2\x80\x94 ask an admin to revoke the old one first");
  // A clash that replaced the key would hand the id to the holder of the second key, so the record
  // is checked as well as the status.
  EXPECT_EQ(signers_.Get("phone-a")->PublicKey, k.pub());

  // The code never reaches a log; the announcement went to the channels.
  EXPECT_FALSE(CodeLogged(code)) << AllLogs();
  auto events = notifier_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Kind, "admin_notify");
  EXPECT_EQ(events[0].Topic, "signer_pending");
  EXPECT_EQ(events[0].Content.Body, "Phone phone-a wants to join \xe2\x80\x94 tap to review");
}

// The bodies reach successive checks: JSON parsing, presence of both fields, then decoding of the
// key. The last one has both fields, so it fails on the encoding alone.
TEST_F(OnboardTest, BadRegistrationBodies) {
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"not json", "invalid request"},
      {"{\"device_id\":\"x\"}", "device_id and public_key required"},
      {"{\"public_key\":\"AAAA\"}", "device_id and public_key required"},
      {"{\"device_id\":\"x\",\"public_key\":\"***\"}", "invalid public_key encoding"},
  };
  for (const auto& c : cases) {
    Response r = Call("POST", "/v1/signers/register", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Err(r), c.error) << c.body;
  }
  // A refused body must leave no signer behind, or its id would clash with a later registration
  // under a proper key.
  EXPECT_TRUE(signers_.List().empty());
}

// Three phones try a token in turn: a wrong one with no root, the right one with no root, and a
// fresh one once a root exists. The wrong try comes first to show that it does not use up tok-1.
TEST_F(OnboardTest, EnrolmentTokenMakesOneRootOnce) {
  gate_.Mint("tok-1");
  // A wrong token while no root exists: rejected, pending.
  Response wrong = Register("phone-w", PeerKey::Ed25519(3), ",\"enroll_token\":\"tok-2\"");
  // A wrong token does not fail the call. The phone is registered as an ordinary pending signer
  // and the refusal shows in the log.
  EXPECT_EQ(Body(wrong)["status"], "registered");
  EXPECT_TRUE(Logged("enroll_token_rejected"));

  Response root = Register("phone-r", PeerKey::Ed25519(4), ",\"enroll_token\":\"tok-1\"");
  ASSERT_EQ(root.status, 200);
  // Comparing the raw text also fixes the key order and the closing newline. No code or expiry is
  // returned, since the phone is already approved.
  EXPECT_EQ(root.body, "{\"approved\":true,\"role\":\"root\",\"signer_id\":\"phone-r\",\"status\":\"approved\"}\n");
  auto s = signers_.Get("phone-r");
  EXPECT_TRUE(s->Approved);
  EXPECT_EQ(s->Role, "root");
  EXPECT_EQ(s->ApprovedBy, "phone-r");
  EXPECT_TRUE(s->VerificationCode.empty());
  // One acquisition for the wrong token and one for the right one. The same count is expected
  // again after the third phone.
  EXPECT_EQ(guard_.acquired.load(), 2);
  auto entries = audit_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "PROMOTE");
  EXPECT_EQ(entries[0].ResourceType, "admin");
  EXPECT_EQ(entries[0].Payload,
            "{\"name\":\"Phone phone-r\",\"previous_role\":\"user\",\"target_key_id\":\"phone-r\",\"target_role\":"
            "\"root\",\"via\":\"enroll_token\"}");
  EXPECT_TRUE(Logged("root_bootstrapped"));

  // With a root, any token is ignored and the guard is not even taken.
  gate_.Mint("tok-3");
  Response later = Register("phone-l", PeerKey::Ed25519(5), ",\"enroll_token\":\"tok-3\"");
  EXPECT_EQ(Body(later)["status"], "registered");
  EXPECT_TRUE(Logged("enroll_token_ignored"));
  EXPECT_EQ(guard_.acquired.load(), 2);
  EXPECT_FALSE(AllLogs().find("tok-1") != std::string::npos);
}

TEST_F(OnboardTest, ReviewTokenIsExact) {
  cfg_.ReviewToken = "review-secret";
  // The gateway is built after cfg_ changes and before the first registration. The same order is
  // kept below when the token is cleared.
  Build();
  struct Case {
    const char* id;
    const char* token;  // nullptr: none sent
    bool approved;
  };
  // Each wrong token is one character away: the last letter's case, one letter missing, one extra.
  // A comparison that ignored case or looked at a prefix would let one of them through.
  const Case cases[] = {
      {"rv-exact", "review-secret", true},  {"rv-off", "review-secreT", false},
      {"rv-short", "review-secre", false},  {"rv-long", "review-secret!", false},
      {"rv-none", nullptr, false},
  };
  // Counts up from 10 so that each phone has its own key.
  uint8_t seed = 10;
  for (const auto& c : cases) {
    const std::string extra = c.token ? StrCat(",\"review_token\":\"", c.token, "\"") : "";
    json::Value b = Body(Register(c.id, PeerKey::Ed25519(seed++), extra));
    EXPECT_EQ(b["approved"], c.approved) << c.id;
    EXPECT_EQ(signers_.Get(c.id)->Role, c.approved ? "super_admin" : "user") << c.id;
  }
  auto entries = audit_.Entries();
  // Five phones registered but one was promoted, so the four pending ones must add no entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "PROMOTE");
  EXPECT_NE(entries[0].Payload.find("\"target_role\":\"super_admin\",\"via\":\"review_token\""), std::string::npos);
  EXPECT_EQ(AllLogs().find("review-secret"), std::string::npos);

  // Unset on the gateway: never honoured.
  cfg_.ReviewToken.clear();
  Build();
  EXPECT_EQ(Body(Register("rv-unset", PeerKey::Ed25519(30), ",\"review_token\":\"\""))["approved"], false);
}

// All steps work on one pending signer, so approval is not needed for push settings. Each check
// after a call depends on what the last accepted call stored.
TEST_F(OnboardTest, PushSettings) {
  const PeerKey k = PeerKey::Ed25519(50);
  AddSigner("phone-p", k, "user", /*approved=*/false);
  const PeerKey point = PeerKey::P256();
  const std::string hex = base::HexEncode(point.pub());
  auto send = [&](const std::string& body) { return Call("POST", "/v1/signers/push_token", body, "phone-p", &k); };
  ASSERT_EQ(send(StrCat("{\"push_token\":\"aaaabbbbcccc\",\"push_pubkey\":\"", hex, "\"}")).status, 200);
  EXPECT_EQ(signers_.Get("phone-p")->PushPubKey, point.pub());
  EXPECT_EQ(signers_.Get("phone-p")->PushToken, "aaaabbbbcccc");
  // null and absent keep the key.
  ASSERT_EQ(send("{\"push_token\":\"t2t2t2t2t2\",\"push_pubkey\":null,\"is_sandbox\":true}").status, 200);
  EXPECT_EQ(signers_.Get("phone-p")->PushPubKey, point.pub());
  EXPECT_TRUE(signers_.Get("phone-p")->PushSandbox);
  // 64 bytes of valid hex: refused, the token not stored.
  Response bad = send(StrCat("{\"push_token\":\"t3t3t3t3t3\",\"push_pubkey\":\"", hex.substr(0, 128), "\"}"));
  // The point is 65 bytes, or 130 hex digits. Cutting at 128 digits leaves text that still
  // decodes, so the refusal has to come from the check of the point itself.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Err(bad), "push_pubkey must be a hex-encoded uncompressed P-256 point");
  EXPECT_EQ(signers_.Get("phone-p")->PushToken, "t2t2t2t2t2");
  // An empty text clears it.
  ASSERT_EQ(send("{\"push_token\":\"t2t2t2t2t2\",\"push_pubkey\":\"\"}").status, 200);
  EXPECT_TRUE(signers_.Get("phone-p")->PushPubKey.empty());
  // The token is logged shortened.
  EXPECT_NE(AllLogs().find("t2t2\xe2\x80\xa6t2t2"), std::string::npos);
  // The token has ten characters. The log shows the first four and the last four around an
  // ellipsis, so the whole token must not be found.
  EXPECT_EQ(AllLogs().find("t2t2t2t2t2"), std::string::npos);
  EXPECT_EQ(Call("POST", "/v1/signers/push_token", "{}").status, 401);
}

TEST_F(OnboardTest, AdminsWithPushTokensAreToldOfPendingSigners) {
  AddSigner("adm-push", PeerKey::Ed25519(51), "admin");
  AddSigner("usr-push", PeerKey::Ed25519(52), "user");
  ASSERT_TRUE(signers_.SetPushToken("adm-push", "admintoken").ok());
  // Both signers hold a push token, so the role alone decides which of them is told.
  ASSERT_TRUE(signers_.SetPushToken("usr-push", "usertoken").ok());
  // The body carries JSON escapes, which decode to a bell and two tabs. The expected label is "Bob
  // phone": the bell and the outer blanks go, and the two tabs become one space.
  Register("new-one", PeerKey::Ed25519(53), ",\"name\":\"\\u0007 Bob\\t\\tphone \"");
  ASSERT_TRUE(push_.WaitFor(1));
  // The label is cleaned of control characters and runs of blanks.
  EXPECT_EQ(push_.Sent(), std::vector<std::string>{"admintoken|signer_pending|Bob phone wants to join \xe2\x80\x94 tap to review"});
}

TEST_F(OnboardTest, RequestKeys) {
  const PeerKey enrol = PeerKey::Ed25519(80);
  AddSigner("rk-1", enrol, "user", /*approved=*/false);  // a pending signer may register one
  const PeerKey rk = PeerKey::P256();
  auto send = [&](const Bytes& key, int64_t ts, const PeerKey& signer) {
    // The signature binds the signer id, the key and the time together, so none of them can be
    // swapped under an old signature. Call() gets no signer here, which leaves this signature as
    // the request's proof.
    const std::string sig = signer.Sign(core::sig::RequestKeyBinding("rk-1", key, ts));
    return Call("POST", "/v1/signers/request_key",
                StrCat("{\"signer_id\":\"rk-1\",\"request_key\":\"", base::Base64Encode(key), "\",\"ts\":", ts,
                       ",\"signature\":\"", sig, "\"}"));
  };
  Bytes off_curve = rk.pub();
  // An uncompressed P-256 point is a marker byte, 32 bytes of X and 32 of Y. Flipping the lowest
  // bit of byte 64 changes Y by one, so the length stays right but the point leaves the curve.
  off_curve[64] ^= 1;
  const Bytes short_key(rk.pub().begin(), rk.pub().end() - 1);
  struct Case {
    const char* name;
    Bytes key;
    int64_t skew;
    bool right_signer;
    int status;
    const char* error;
  };
  // The time limit lies between 290 and 310 seconds on either side of the clock, and a time too
  // far ahead gets the same "too old" text. Apart from the stranger's row, the signatures match
  // their contents, so the named defect is what causes each refusal.
  const Case cases[] = {
      {"310 s old", rk.pub(), -310, true, 400, "timestamp too old"},
      {"310 s ahead", rk.pub(), 310, true, 400, "timestamp too old"},
      {"64 bytes", short_key, 0, true, 400, "signer_id, request_key (P-256 point) and signature are required"},
      {"off the curve", off_curve, 0, true, 400, "signer_id, request_key (P-256 point) and signature are required"},
      {"other signer's key", rk.pub(), 0, false, 401, "invalid signature"},
      {"290 s old", rk.pub(), -290, true, 200, nullptr},
      {"290 s ahead", rk.pub(), 290, true, 200, nullptr},
  };
  const PeerKey stranger = PeerKey::Ed25519(81);
  for (const auto& c : cases) {
    Response r = send(c.key, Now() + c.skew, c.right_signer ? enrol : stranger);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.error != nullptr) {
      EXPECT_EQ(Err(r), c.error) << c.name;
    }
  }
  EXPECT_EQ(signers_.Get("rk-1")->RequestKey, rk.pub());
  Response unknown = Call("POST", "/v1/signers/request_key",
                          StrCat("{\"signer_id\":\"nobody\",\"request_key\":\"", base::Base64Encode(rk.pub()),
                                 "\",\"ts\":", Now(), ",\"signature\":\"AAAA\"}"));
  // The key and time are good and the signature is not, yet the error names the signer: an unknown
  // id is reported ahead of a bad signature.
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(Err(unknown), "unknown signer");
  EXPECT_EQ(Err(Call("POST", "/v1/signers/request_key", std::string(5000, ' '))), "invalid request body");
}

TEST_F(OnboardTest, CrossKindIdsNeedTheSameKey) {
  const PeerKey k = PeerKey::Ed25519(100);
  AddDevice("shared", k, false);
  // The same id and key as a device: allowed.
  EXPECT_EQ(Register("shared", k).status, 200);
  // Another key under a device's id, and a device under a signer's id.
  EXPECT_EQ(Register("dev-only", PeerKey::Ed25519(101)).status, 200);
  // "dev-only" was just registered as a signer, despite its name, while "dev-x" is a device. The
  // two clashes below thus cover both directions.
  AddDevice("dev-x", PeerKey::Ed25519(102), false);
  Response a = Register("dev-x", PeerKey::Ed25519(103));
  EXPECT_EQ(a.status, 409);
  auto enroll = [&](const std::string& id, const PeerKey& key) {
    return Call("POST", "/v1/devices/enroll",
                StrCat("{\"device_id\":\"", id, "\",\"public_key\":\"", base::Base64Encode(key.pub()), "\"}"));
  };
  Response b = enroll("dev-only", PeerKey::Ed25519(104));
  EXPECT_EQ(b.status, 409);
  EXPECT_EQ(Err(b), "identity already registered with a different key \xe2\x80\x94 ask an admin to revoke the old one first");
  // The refused enrolment must not leave a device record beside the signer.
  EXPECT_FALSE(devices_.Get("dev-only"));
  EXPECT_EQ(enroll("shared", k).status, 200);
}

TEST_F(DeviceTest, HeartbeatTouchesTheSigner) {
  const Time before = signers_.Get("usr")->LastSeen;
  clock_.Advance(Duration::Seconds(30));
  EXPECT_EQ(Call("POST", "/v1/heartbeat", "{\"device_id\":\"usr\"}").body, "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(signers_.Get("usr")->LastSeen.After(before));
  cfg_.RequireSignedRequests = true;
  Build();
  // Read again after Build() and before the clock moves, so that any later touch would show as a
  // difference of 30 seconds.
  const Time seen = signers_.Get("usr")->LastSeen;
  clock_.Advance(Duration::Seconds(30));
  // With signed requests required, an unsigned call is still answered 200 but no longer moves
  // LastSeen. Otherwise anyone who knew the id could make the phone look active.
  EXPECT_EQ(Call("POST", "/v1/read-receipt", "{\"device_id\":\"usr\"}").status, 200);
  EXPECT_TRUE(signers_.Get("usr")->LastSeen.Equal(seen));
  EXPECT_EQ(Call("POST", "/v1/heartbeat", "garbage").status, 200);
}

}  // namespace
}  // namespace kovrin::api::testing_families
