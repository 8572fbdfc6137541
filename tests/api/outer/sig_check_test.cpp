// The request-signature check of the outer chain, in process: what it signs,
// what it refuses and how, and the replay guard behind it.
#include <atomic>
#include <thread>

#include "api/common/family_fixture.h"

namespace kovrin::api::testing_families {
namespace {

// A handler behind the signature check that keeps what reached it.
class SigCheckTest : public FamiliesTest {
 protected:
  void SetUp() override {
    FamiliesTest::SetUp();
    // Wraps the signature check alone, without the router or the version gate. A 200 in these
    // tests therefore means the request was handed on, and reached_ counts how often that
    // happened.
    handler_ = api_->outer().WithRequestSig([this](Request& req) {
      ++reached_;
      body_seen_ = req.body;
      return Response();
    });
  }
  // Gives the request a logger that writes to sink_, where the tests look up the reason for a
  // refusal. The request is taken by reference so that its sig_mark can be read afterwards.
  Response Check(Request& req) {
    req.ctx = logging::WithLogger(req.ctx, logging::New("debug", "json", sink_));
    return handler_(req);
  }
  Handler handler_;
  int reached_ = 0;
  std::string body_seen_;
};

TEST_F(SigCheckTest, BodyUpToOneMebibyteIsSignedAndHandedOnIntact) {
  const PeerKey k = PeerKey::Ed25519(6);
  AddDevice("dev-1", k);
  std::string body(api::outer::kMaxSignedBody, 'a');
  // Scatters changing digits through the body, 0 at byte 0, 9 at 4099, 8 at 8198, so that a lost
  // or misplaced piece would show in the comparison.
  for (size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('0' + i % 10);
  Request ok = MakeRequest("POST", "/v1/cert/request", body);
  SignRequest(ok, "dev-1", k, Now(), NextNonce());
  EXPECT_EQ(Check(ok).status, 200);
  EXPECT_EQ(ok.sig_mark->v, "signed");
  EXPECT_EQ(body_seen_, body);

  // One byte over the limit and correctly signed, so nothing but the size can be the cause of the
  // refusal.
  Request big = MakeRequest("POST", "/v1/cert/request", body + "x");
  SignRequest(big, "dev-1", k, Now(), NextNonce());
  Response r = Check(big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"body too large to sign\"}\n");
  EXPECT_EQ(big.sig_mark->v, "bad");
  // Still 1 from the first request: the oversized one did not reach the handler.
  EXPECT_EQ(reached_, 1);
  auto logs = sink_->Records("native_request_sig_rejected");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["reason"], "body too large to sign");
  EXPECT_EQ(logs[0]["key_id"], "dev-1");
}

TEST_F(SigCheckTest, RefusalsGiveNoDetailAndUseNoNonce) {
  const PeerKey k = PeerKey::Ed25519(7);
  AddSigner("phone-1", k, "admin");
  struct Case {
    const char* name;
    std::function<void(Request&)> damage;
    const char* reason;
  };
  // Each row damages a request after it was signed. An overlong nonce is logged like a missing
  // one, and a time that is no number is logged like a stale one.
  const Case cases[] = {
      {"ts not a number", [](Request& r) { r.headers.Set("X-Sig-Ts", "12a"); }, "stale or malformed ts"},
      {"nonce 129 bytes", [](Request& r) { r.headers.Set("X-Sig-Nonce", std::string(129, 'n')); },
       "missing ts or nonce"},
      {"no nonce", [](Request& r) { r.headers.Del("X-Sig-Nonce"); }, "missing ts or nonce"},
      {"sig not base64", [](Request& r) { r.headers.Set("X-Sig", "***"); }, "signature not base64"},
      {"body changed", [](Request& r) { r.body += " "; }, "signature mismatch"},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("POST", "/v1/rules", "{}");
    // The same nonce is used in every row on purpose. If a refusal recorded it, the good request
    // at the end would fail as a replay.
    SignRequest(req, "phone-1", k, Now(), "fixed-nonce");
    c.damage(req);
    Response r = Check(req);
    EXPECT_EQ(r.status, 401) << c.name;
    // The client gets the same text for every kind of damage; the reason goes to the log alone.
    EXPECT_EQ(r.body, "{\"code\":\"unauthorized\",\"error\":\"invalid request signature\"}\n") << c.name;
    auto logs = sink_->Records("native_request_sig_rejected");
    ASSERT_FALSE(logs.empty());
    // The sink keeps the records of earlier rows, so the last one belongs to this row.
    EXPECT_EQ(logs.back()["reason"], c.reason) << c.name;
  }
  // None of them used the nonce up.
  Request good = MakeRequest("POST", "/v1/rules", "{}");
  SignRequest(good, "phone-1", k, Now(), "fixed-nonce");
  EXPECT_EQ(Check(good).status, 200);
  EXPECT_EQ(reached_, 1);
}

TEST_F(SigCheckTest, TimestampIsSignedAsParsedAndSkewBoundIsInclusive) {
  const PeerKey k = PeerKey::Ed25519(8);
  AddDevice("dev-2", k);
  struct Case {
    std::string header;  // sent
    int64_t signed_ts;   // in the signed text
    int status;
  };
  const int64_t now = Now();
  // The text that is checked holds the parsed number, so "+N" and "000N" both verify against a
  // signature over N. The bound is 300 seconds either way: 300 passes and 301 is refused.
  const Case cases[] = {
      {"+" + std::to_string(now), now, 200},
      {"000" + std::to_string(now), now, 200},
      {"+" + std::to_string(now), now, 200},
      {std::to_string(now + 300), now + 300, 200},
      {std::to_string(now - 300), now - 300, 200},
      {std::to_string(now + 301), now + 301, 401},
      {std::to_string(now - 301), now - 301, 401},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("POST", "/v1/heartbeat");
    SignRequest(req, "dev-2", k, c.signed_ts, NextNonce());
    // Replaces the header after signing, so that the sent spelling can differ from the signed
    // number.
    req.headers.Set("X-Sig-Ts", c.header);
    EXPECT_EQ(Check(req).status, c.status) << c.header;
  }
  // Half a second past the bound is outside it.
  clock_.Advance(Duration::Milliseconds(500));
  // The time is 300.5 seconds old now, so the skew is measured in fractions and not cut to whole
  // seconds, which would give 300 and pass.
  Request late = MakeRequest("POST", "/v1/heartbeat");
  SignRequest(late, "dev-2", k, now - 300, NextNonce());
  EXPECT_EQ(Check(late).status, 401);
}

TEST_F(SigCheckTest, RequestKeyThenEnrolmentKey) {
  const PeerKey enrol = PeerKey::Ed25519(9);
  const PeerKey request_key = PeerKey::P256();
  const PeerKey stranger = PeerKey::P256();
  // This signer has two keys, the enrolment key and a separate request key, and a signature by
  // either one is accepted. phone-p256 has only its enrolment key.
  AddSigner("phone-rk", enrol, "admin", true, "", request_key.pub());
  const PeerKey p256_enrol = PeerKey::P256();
  AddSigner("phone-p256", p256_enrol, "user");
  struct Case {
    const char* id;
    const PeerKey* key;
    int status;
  };
  // The stranger's key is P-256 like the request key, so it is refused for being the wrong key and
  // not for its type.
  const Case cases[] = {
      {"phone-rk", &request_key, 200}, {"phone-rk", &enrol, 200},      {"phone-rk", &stranger, 401},
      {"phone-p256", &p256_enrol, 200}, {"phone-p256", &stranger, 401},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("GET", "/v1/signers/me");
    SignRequest(req, c.id, *c.key, Now(), NextNonce());
    EXPECT_EQ(Check(req).status, c.status) << c.id;
  }
}

TEST_F(SigCheckTest, MarksAndUnsignedRequests) {
  const PeerKey k = PeerKey::Ed25519(10);
  AddSigner("phone-2", k, "user", /*approved=*/false);
  AddDevice("dev-3", k, /*approved=*/false);
  struct Case {
    const char* path;
    const char* id;
    const char* sig;
    int status;
    const char* mark;
  };
  // A 200 here only says that the request was handed on; the mark tells later code what was
  // established. An unknown id cannot be checked and passes as unverifiable. An unsigned device
  // passes with its own mark, but an unsigned signer is stopped under /v1/, approved or not.
  // Outside /v1/, or with no id, the mark stays empty.
  const Case cases[] = {
      {"/v1/servers", "nobody", "junk", 200, "unverifiable"},
      {"/v1/servers", "dev-3", "", 200, "unsigned_device"},
      {"/v1/servers", "phone-2", "", 401, "unsigned"},
      {"/v1/web/session", "phone-2", "", 401, "unsigned"},
      {"/v2/other", "phone-2", "", 200, ""},
      {"/v1/servers", "", "junk", 200, ""},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("GET", c.path);
    // An empty string in the table means that the header is left out, not sent empty.
    if (*c.id != '\0') req.headers.Set("X-Device-Key-ID", c.id);
    if (*c.sig != '\0') req.headers.Set("X-Sig", c.sig);
    Response r = Check(req);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.id;
    EXPECT_EQ(req.sig_mark->v, c.mark) << c.path << " " << c.id;
    if (std::string_view(c.mark) == "unsigned") {
      EXPECT_EQ(r.body,
                "{\"code\":\"unauthorized\",\"error\":\"request signature required \xe2\x80\x94 update the app\"}\n");
    }
  }
}

TEST_F(SigCheckTest, NonceIsHeldForElevenMinutes) {
  const PeerKey k = PeerKey::Ed25519(11);
  AddDevice("dev-4", k);
  // Signs with the same nonce on each call, so only the time and the clock decide the outcome.
  auto send = [&](int64_t ts) {
    Request req = MakeRequest("POST", "/v1/heartbeat");
    SignRequest(req, "dev-4", k, ts, "n-1");
    return Check(req).status;
  };
  // First accepted at the far edge of the skew, then replayed while its time
  // is still acceptable: the whole way it stays refused.
  const int64_t ts = Now() + 300;
  EXPECT_EQ(send(ts), 200);
  clock_.Advance(Duration::Seconds(599));
  EXPECT_EQ(send(ts), 401);
  clock_.Advance(Duration::Seconds(1));
  EXPECT_EQ(send(ts), 401);  // 600 s on: the time is at the edge, the nonce still held
  clock_.Advance(Duration::Seconds(61));
  // Signed with the current time, because the old one is 361 seconds past by now and would be
  // refused for that alone.
  EXPECT_EQ(send(Now()), 200);  // 661 s on the nonce is free again
}

// Sixteen threads send the same signed request. Looking up the nonce and recording it must be one
// step in the guard, or two copies could both find it free.
TEST_F(SigCheckTest, ConcurrentCopiesPassOnce) {
  const PeerKey k = PeerKey::Ed25519(12);
  AddDevice("dev-5", k);
  Request proto = MakeRequest("POST", "/v1/cert/request", "{\"a\":1}");
  SignRequest(proto, "dev-5", k, Now(), "same");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      Request req = proto;
      // Copying a Request copies the pointer to its mark, so without a new one the threads would
      // write to the same SigMark.
      req.sig_mark = std::make_shared<SigMark>();
      if (handler_(req).status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
}

TEST_F(SigCheckTest, WithoutASessionStoreEverySignedRequestIsAReplay) {
  adapter::repo::SignerRegistry no_signers(clock_);
  port::NoNonceGuard no_guard;
  port::NoClientPolicyConsole no_policy;
  api::common::ClientRegistry tally;
  // Uses the fixture's device registry, so that AddDevice below is seen by this chain too. The
  // other parts are declared before it and so are destroyed after it.
  api::outer::Chain bare({}, {.signers = no_signers,
                              .devices = devices_,
                              .nonces = no_guard,
                              .client_policy = no_policy,
                              .clients = tally,
                              .clock = clock_});
  const PeerKey k = PeerKey::Ed25519(13);
  AddDevice("dev-6", k);
  Handler h = bare.WithRequestSig([](Request&) { return Response(); });
  Request req = MakeRequest("POST", "/v1/heartbeat");
  SignRequest(req, "dev-6", k, Now(), NextNonce());
  // The signature is right and the nonce is fresh, yet without a guard that can vouch for the
  // nonce the request is refused.
  EXPECT_EQ(h(req).status, 401);
}

// A guard whose store is down: never a pass.
class BrokenGuard final : public NonceGuard {
 public:
  // Returns an error rather than false, which would mean a replay. The check answers the two
  // differently: 503 here, 401 for a replay.
  Result<bool> Use(std::string_view, std::string_view, int64_t, Duration) override {
    return Error("replay check: connection refused");
  }
};

TEST_F(SigCheckTest, ReplayStoreFailureIs503) {
  BrokenGuard broken;
  nonces_ = &broken;
  Build();
  // Makes handler_ anew, since the one from the first SetUp was wrapped by the chain built before
  // the broken guard was set.
  SetUp();
  const PeerKey k = PeerKey::Ed25519(14);
  AddDevice("dev-7", k);
  Request req = MakeRequest("POST", "/v1/heartbeat");
  SignRequest(req, "dev-7", k, Now(), NextNonce());
  Response r = Check(req);
  EXPECT_EQ(r.status, 503);
  // The guard's own error text stays out of the answer.
  EXPECT_EQ(r.body, "{\"error\":\"replay check unavailable\"}\n");
  EXPECT_EQ(reached_, 0);
}

}  // namespace
}  // namespace kovrin::api::testing_families
