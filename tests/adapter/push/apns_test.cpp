#include "adapter/push/apns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "adapter/push/approval_body.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "json/reader.h"
#include "protocol/canonical.h"
#include "push_test_util.h"
#include "support/fake_apns.h"
#include "support/fake_http_server.h"
#include "support/run_command.h"
#include "support/test_env.h"
#include "support/test_signer.h"

namespace kovrin::adapter::push {
namespace {

using testing::ApnsAnswer;
using testing::ApnsRequest;
using testing::FakeApns;

constexpr std::string_view kTeam = "TEAM123456";
constexpr std::string_view kKeyID = "KEY7654321";
constexpr std::string_view kTopic = "com.example.approver";

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testing::MakeTestPki(dir_.path().string());
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
    apns_ = std::make_unique<FakeApns>(pki_.ServerTls());
    apple_key_ = *crypto::GenerateP256Key();
    key_path_ = WritePrivateKeyPEM(dir_.Sub("apns.p8"), apple_key_);
  }

  // Production at 127.0.0.1, sandbox at localhost: the same fake, told apart
  // by the authority.
  SenderOptions Options() {
    SenderOptions o;
    o.TeamID = kTeam;
    o.KeyID = kKeyID;
    o.KeyPath = key_path_;
    o.Topic = kTopic;
    o.ProductionURL = apns_->URL();
    o.SandboxURL = StrCat("https://localhost:", apns_->port());
    o.CAFile = pki_.ca_cert_file;
    o.Clock = &clock_;
    o.Logger = log_.logger;
    return o;
  }

  std::unique_ptr<Sender> NewSender(SenderOptions o) {
    auto s = New(std::move(o));
    KOVRIN_CHECK(s.ok());
    (*s)->SetGatewayKey(gateway_key_.get());
    (*s)->SetOnUnregistered([this](std::string_view t) { retired_.emplace_back(t); });
    return std::move(*s);
  }

  std::unique_ptr<Sender> NewSender() { return NewSender(Options()); }

  // Checks the provider token's form and signature; gives its claims.
  json::Value VerifyJWT(const std::string& authorization) {
    EXPECT_TRUE(authorization.starts_with("bearer ")) << authorization;
    const std::string jwt = authorization.substr(7);
    const auto parts = base::Split(jwt, ".");
    EXPECT_EQ(parts.size(), 3u);
    if (parts.size() != 3) return {};
    EXPECT_EQ(base::AsText(Base64URLDecode(parts[0])), StrCat(R"({"alg":"ES256","kid":")", kKeyID, R"("})"));
    const Bytes raw = Base64URLDecode(parts[2]);
    EXPECT_EQ(raw.size(), 64u);
    const auto digest = crypto::Sha256(StrCat(parts[0], ".", parts[1]));
    const Bytes der = crypto::ECDSASignatureDER(ByteView(raw).first(32), ByteView(raw).subspan(32));
    EXPECT_TRUE(crypto::ECDSAVerifyDigest(apple_key_, digest, der));
    return *json::Parse(base::AsText(Base64URLDecode(parts[1])));
  }

  std::vector<std::string> Authorizations() {
    std::vector<std::string> out;
    for (const auto& r : apns_->Requests()) out.push_back(r.Header("authorization"));
    return out;
  }

  testing::TempDir dir_;
  testing::TestPki pki_;
  std::unique_ptr<FakeApns> apns_;
  crypto::Key apple_key_;
  std::string key_path_;
  testing::FakeClock clock_{Time::FromUnix(1767225600)};
  CapturedLog log_;
  std::unique_ptr<testing::TestSigner> gateway_key_ = testing::TestSigner::FromSeed(Bytes(32, 0x42));
  std::vector<std::string> retired_;
};

TEST_F(SenderTest, ApprovalPushCarriesExactlyTheFiveHeadersAndTheSignedBody) {
  auto s = NewSender();
  ASSERT_TRUE(s->Enabled());
  for (const std::string name : {"", "Primary DB"}) {
    s->SendApprovalPush(FakeApns::kTokenOK, SamplePayload(name), false);
  }
  const auto reqs = apns_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    const ApnsRequest& r = reqs[i];
    EXPECT_EQ(r.protocol, "h2");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, StrCat("/3/device/", FakeApns::kTokenOK));
    EXPECT_EQ(r.authority, StrCat("127.0.0.1:", apns_->port()));
    ASSERT_EQ(r.headers.size(), 6u) << ::testing::PrintToString(r.headers);
    EXPECT_EQ(r.headers[0].first, "authorization");
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>("apns-topic", std::string(kTopic))));
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>("apns-push-type", "alert")));
    EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>("apns-priority", "10")));
    EXPECT_EQ(r.headers[4], (std::pair<std::string, std::string>("content-type", "application/json")));
    // The HTTP/2 framing's length, which the library adds for every body.
    EXPECT_EQ(r.headers[5], (std::pair<std::string, std::string>("content-length", StrCat(r.body.size()))));
    const json::Value claims = VerifyJWT(r.headers[0].second);
    EXPECT_EQ(claims.dump(), StrCat(R"({"iat":1767225600,"iss":")", kTeam, R"("})"));

    auto payload = json::Parse(r.body);
    ASSERT_TRUE(payload.ok());
    const json::Value& aps = (*payload)["aps"];
    EXPECT_EQ(aps["alert"]["title"], "New approval request");
    EXPECT_EQ(aps["alert"]["subtitle"], i == 0 ? "root@db1.example.com" : "root@db1.example.com (Primary DB)");
    EXPECT_EQ(aps["alert"]["body"], "From <a&b> — tap to review");
    EXPECT_EQ(aps["sound"], "default");
    EXPECT_EQ(aps["mutable-content"], 1);
    EXPECT_EQ(aps["interruption-level"], "time-sensitive");
    EXPECT_EQ(payload->contains("target_name"), i == 1);
    EXPECT_EQ((*payload)["expires_at"], "2026-01-01T12:00:00+05:30");
    EXPECT_NE(r.body.find(R"("requester":"\u003ca\u0026b\u003e")"), std::string::npos) << r.body;

    // The phone's check: the body is every member but "aps"; the signature
    // covers its canonical form without "gateway_sig".
    json::Value body = *payload;
    body.erase("aps");
    const std::string canonical = protocol::CanonicalJSON(body);
    const json::Value& sig = body["gateway_sig"];
    EXPECT_EQ(sig["signer_id"], gateway_key_->KeyID());
    EXPECT_EQ(sig["key_type"], "ed25519");
    EXPECT_EQ(sig["source"], "file");
    EXPECT_EQ(sig["signed_at"], "2026-01-01T00:00:00Z");
    auto sig_bytes = base::Base64Decode(sig["signature"].get<std::string>());
    ASSERT_TRUE(sig_bytes.ok());
    const auto hash = crypto::Sha256(canonical);
    EXPECT_TRUE(testing::VerifyEd25519(gateway_key_->PublicKey(), hash, *sig_bytes));
  }
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);  // one connection carries both
}

TEST_F(SenderTest, NoticePayloads) {
  auto s = NewSender();
  s->SendAdminNotify(FakeApns::kTokenOK, false, "signer_pending", "New signer", "Bob's <phone> waits");
  s->SendWebActionPush(FakeApns::kTokenOK, true, "act-42", "Approve change", "Delete rule r1");
  const auto reqs = apns_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"aps":{"alert":{"body":"Bob's \u003cphone\u003e waits","title":"New signer"},)"
            R"("interruption-level":"time-sensitive","sound":"default"},"kind":"signer_pending","type":"admin_notify"})");
  EXPECT_EQ(reqs[1].body,
            R"({"action_id":"act-42","aps":{"alert":{"body":"Delete rule r1","title":"Approve change"},)"
            R"("interruption-level":"time-sensitive","sound":"default"},"type":"web_action"})");
  EXPECT_EQ(reqs[0].authority, StrCat("127.0.0.1:", apns_->port()));
  EXPECT_EQ(reqs[1].authority, StrCat("localhost:", apns_->port()));
  for (const auto& r : reqs) EXPECT_EQ(r.Header("apns-push-type"), "alert");
}

TEST_F(SenderTest, SandboxFlagOrTheConfiguredEnvironment) {
  struct Case {
    bool use_sandbox;
    std::optional<bool> flag;
    bool sandbox;
  } cases[] = {
      {false, std::nullopt, false}, {true, std::nullopt, true}, {false, true, true},
      {true, false, false},         {true, true, true},         {false, false, false},
  };
  for (const Case& c : cases) {
    SenderOptions o = Options();
    o.UseSandbox = c.use_sandbox;
    auto s = NewSender(o);
    const size_t before = apns_->Requests().size();
    s->SendApprovalPush(FakeApns::kTokenOK, SamplePayload(), c.flag);
    const auto reqs = apns_->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().authority, StrCat(c.sandbox ? "localhost:" : "127.0.0.1:", apns_->port()))
        << c.use_sandbox << " " << c.flag.value_or(false);
  }
}

TEST_F(SenderTest, ProviderTokenLivesThirtyMinutes) {
  auto s = NewSender();
  s->SendApprovalPush(FakeApns::kTokenOK, SamplePayload(), std::nullopt);
  clock_.Advance(Duration::Minutes(29));
  s->SendApprovalPush(FakeApns::kTokenOK, SamplePayload(), std::nullopt);
  clock_.Advance(Duration::Minutes(2));  // 31 minutes after the token was made
  s->SendApprovalPush(FakeApns::kTokenOK, SamplePayload(), std::nullopt);
  const auto auth = Authorizations();
  ASSERT_EQ(auth.size(), 3u);
  EXPECT_EQ(auth[0], auth[1]);
  EXPECT_NE(auth[1], auth[2]);
  EXPECT_EQ(VerifyJWT(auth[2])["iat"], 1767225600 + 31 * 60);
}

TEST_F(SenderTest, ConcurrentFirstSendsMakeOneToken) {
  auto s = NewSender();
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] { s->SendApprovalPush(FakeApns::kTokenOK, SamplePayload(), std::nullopt); });
  }
  for (auto& t : callers) t.join();
  const auto auth = Authorizations();
  ASSERT_EQ(auth.size(), 16u);
  EXPECT_EQ(std::set<std::string>(auth.begin(), auth.end()).size(), 1u);
  VerifyJWT(auth[0]);
}

TEST_F(SenderTest, RefusedProviderTokenIsRenewedAtMostEveryTwentyMinutes) {
  auto s = NewSender();
  apns_->SetAnswer("1111111111111111", ApnsAnswer{403, "InvalidProviderToken"});
  auto send = [&](std::string_view token) { s->SendApprovalPush(token, SamplePayload(), std::nullopt); };
  send(FakeApns::kTokenExpiredJWT);  // token A, refused at once: too young to renew
  send(FakeApns::kTokenOK);
  clock_.Advance(Duration::Minutes(21));
  send(FakeApns::kTokenExpiredJWT);  // A again, refused: dropped
  send(FakeApns::kTokenOK);          // B
  send("1111111111111111");          // B refused as invalid: too young
  send(FakeApns::kTokenOK);
  clock_.Advance(Duration::Minutes(20));
  send("1111111111111111");  // B dropped
  send(FakeApns::kTokenOK);  // C
  const auto a = Authorizations();
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0], a[1]);
  EXPECT_EQ(a[1], a[2]);
  EXPECT_NE(a[2], a[3]);
  EXPECT_EQ(a[3], a[4]);
  EXPECT_EQ(a[4], a[5]);
  EXPECT_EQ(a[5], a[6]);
  EXPECT_NE(a[6], a[7]);
  EXPECT_EQ(VerifyJWT(a[3])["iat"], 1767225600 + 21 * 60);
  EXPECT_EQ(VerifyJWT(a[7])["iat"], 1767225600 + 41 * 60);

  // Refusals of one token at once renew it once.
  clock_.Advance(Duration::Minutes(25));
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { send(FakeApns::kTokenExpiredJWT); });
  for (auto& t : callers) t.join();
  send(FakeApns::kTokenOK);
  send(FakeApns::kTokenOK);
  const auto b = Authorizations();
  ASSERT_EQ(b.size(), 18u);
  EXPECT_EQ(b[8], a[7]);
  EXPECT_NE(b[16], a[7]);
  EXPECT_EQ(b[16], b[17]);
}

TEST_F(SenderTest, AnswersAreLoggedAndGoneTokensHandedToTheHook) {
  struct Case {
    std::string_view token;
    std::vector<std::string> events;
    int status;
    std::string reason;
    bool hook;
  } cases[] = {
      {FakeApns::kTokenOK, {"apns_delivered"}, 200, "", false},
      {FakeApns::kTokenBadDevice, {"apns_rejected", "apns_config_mismatch"}, 400, "BadDeviceToken", false},
      {FakeApns::kTokenExpiredJWT, {"apns_rejected"}, 403, "ExpiredProviderToken", false},
      {FakeApns::kTokenGone, {"apns_rejected", "apns_token_retired"}, 410, "Unregistered", true},
      {FakeApns::kTokenServerError, {"apns_rejected"}, 500, "InternalServerError", false},
  };
  auto s = NewSender();
  for (const Case& c : cases) {
    CapturedLog log;
    SenderOptions o = Options();
    o.Logger = log.logger;
    auto sender = NewSender(o);
    retired_.clear();
    sender->SendAdminNotify(c.token, false, "k", "t", "b");
    EXPECT_EQ(log.Events(), c.events) << c.token;
    EXPECT_EQ(retired_, c.hook ? std::vector<std::string>{std::string(c.token)} : std::vector<std::string>{});
    const auto recs = log.sink->Records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0]["component"], "push");
    EXPECT_EQ(recs[0]["token"], ShortToken(c.token));
    if (c.status == 200) {
      EXPECT_EQ(recs[0]["level"], "DEBUG");
      EXPECT_EQ(recs[0]["context"], "admin_notify:k");
      continue;
    }
    EXPECT_EQ(recs[0]["level"], "WARN");
    EXPECT_EQ(recs[0]["status"], c.status);
    EXPECT_EQ(recs[0]["reason"], c.reason);
    EXPECT_EQ(recs[0]["body"], StrCat(R"({"reason":")", c.reason, R"("})"));
    EXPECT_EQ(recs[0]["context"], "admin_notify:k");
    if (c.status == 400) {
      EXPECT_EQ(recs[1]["level"], "ERROR");
      EXPECT_EQ(recs[1]["hint"],
                "check the sandbox flag against the APNs environment, and the topic against the app bundle ID");
    }
    if (c.hook) {
      EXPECT_EQ(recs[1]["level"], "INFO");
      EXPECT_EQ(recs[1]["reason"], "Unregistered");
    }
  }
}

TEST_F(SenderTest, GoneWithoutAHookOnlyLogsTheRefusal) {
  auto o = Options();
  auto s = New(o);
  ASSERT_TRUE(s.ok());
  (*s)->SendWebActionPush(FakeApns::kTokenGone, false, "a1", "t", "b");
  EXPECT_EQ(log_.Events(), (std::vector<std::string>{"apns_rejected"}));
}

TEST_F(SenderTest, AStalledAnswerEndsAfterTenSeconds) {
  auto s = NewSender();
  const auto start = std::chrono::steady_clock::now();
  s->SendApprovalPush(FakeApns::kTokenStall, SamplePayload(), std::nullopt);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 11.9);  // the fake would answer at 12 s
  const auto recs = log_.sink->Records("apns_send_error");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["token"], ShortToken(FakeApns::kTokenStall));
  EXPECT_EQ(log_.Events(), (std::vector<std::string>{"apns_send_error"}));
}

TEST_F(SenderTest, AnAnswerNotOverHTTP2IsASendError) {
  testing::FakeHttpServer h1(nullptr, pki_.ServerTls());
  auto o = Options();
  o.ProductionURL = h1.URL();
  auto s = NewSender(o);
  s->SendApprovalPush(FakeApns::kTokenOK, SamplePayload(), false);
  EXPECT_EQ(h1.RequestCount(), 1u);
  const auto recs = log_.sink->Records("apns_send_error");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["error"], "the push service answered over HTTP/1.1, not HTTP/2");
  EXPECT_EQ(log_.Events(), (std::vector<std::string>{"apns_send_error"}));
}

TEST_F(SenderTest, HostileTokensSendNothing) {
  auto s = NewSender();
  const std::string tokens[] = {
      "abc",                  // short: sent whole in the log
      "0a0a0a0a/../../x",     // a path
      "0a0a0a0a?x=1",         // a query
      "0a0a0a0a\r\nx-evil: 1",  // a header
      "0a0a0a0a 0a0a0a0a",
      "zzzzzzzzzzzz",
      std::string(201, 'a'),
      "0a0a0a0a#frag",
  };
  for (const std::string& t : tokens) {
    s->SendApprovalPush(t, SamplePayload(), std::nullopt);
    s->SendAdminNotify(t, false, "k", "t", "b");
  }
  EXPECT_EQ(apns_->RequestCount(), 0u);
  const auto recs = log_.sink->Records();
  ASSERT_EQ(recs.size(), 2 * std::size(tokens));
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i]["msg"], "apns_request_build_error");
    EXPECT_EQ(recs[i]["level"], "ERROR");
    EXPECT_EQ(recs[i]["token"], ShortToken(tokens[i / 2]));
  }
  EXPECT_EQ(recs[0]["token"], "abc");
  EXPECT_EQ(recs[2]["token"], "0a0a…../x");
  // The bounds themselves are accepted.
  EXPECT_TRUE(IsDeviceToken("0123abCD"));
  EXPECT_TRUE(IsDeviceToken(std::string(200, 'f')));
  EXPECT_FALSE(IsDeviceToken("0123abc"));
}

TEST_F(SenderTest, EmptyTokenAndDisabledSenderSendNothing) {
  auto s = NewSender();
  s->SendApprovalPush("", SamplePayload(), std::nullopt);
  s->SendAdminNotify("", false, "k", "t", "b");
  s->SendWebActionPush("", false, "a", "t", "b");
  auto o = Options();
  o.Topic.clear();
  auto off = NewSender(o);
  EXPECT_FALSE(off->Enabled());
  off->SendApprovalPush(FakeApns::kTokenOK, SamplePayload(), std::nullopt);
  off->SendAdminNotify(FakeApns::kTokenOK, false, "k", "t", "b");
  off->SendWebActionPush(FakeApns::kTokenOK, false, "a", "t", "b");
  EXPECT_EQ(apns_->RequestCount(), 0u);
  EXPECT_EQ(log_.Events(), (std::vector<std::string>{"apns_disabled"}));
}

TEST_F(SenderTest, FailingGatewayKeyStillSendsWithTheZeroSignature) {
  auto s = NewSender();
  ASSERT_TRUE(gateway_key_->Close().ok());  // every signature fails from now on
  s->SendApprovalPush(FakeApns::kTokenOK, SamplePayload(), std::nullopt);
  const auto reqs = apns_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("gateway_sig":{"key_type":"","signature":null,"signed_at":"0001-01-01T00:00:00Z",)"
                              R"("signer_id":"","source":""})"),
            std::string::npos)
      << reqs[0].body;
  const auto warn = log_.sink->Records("gateway_sign_error");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["component"], "push");
  EXPECT_EQ(warn[0]["request_id"], "req-7f3a");
  EXPECT_EQ(warn[0]["error"], "sign: gateway key is closed");
  EXPECT_EQ(warn[0]["note"], "continuing unsigned");

  const SignedApprovalBody b = BuildSignedApprovalBody(gateway_key_.get(), log_.logger, SamplePayload());
  EXPECT_EQ(b.JSON,
            R"({"type":"approval_push","request_id":"req-7f3a","target_host":"db1.example.com","target_user":"root",)"
            R"("requester":"\u003ca\u0026b\u003e","expires_at":"2026-01-01T12:00:00+05:30","current_step":2,)"
            R"("gateway_sig":{"signer_id":"","signature":null,"signed_at":"0001-01-01T00:00:00Z","key_type":"",)"
            R"("source":""}})");
}

std::string GenPKey(const std::string& dir, const std::string& name, std::vector<std::string> args) {
  const std::string path = StrCat(dir, "/", name);
  std::vector<std::string> argv = {"openssl", "genpkey", "-quiet", "-out", path};
  argv.insert(argv.end(), args.begin(), args.end());
  KOVRIN_CHECK(testing::RunCommand(argv).exit_code == 0);
  return path;
}

TEST_F(SenderTest, Construction) {
  const std::string dir = dir_.path().string();
  const std::string rsa = GenPKey(dir, "rsa.pem", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  const std::string p384 = GenPKey(dir, "p384.pem", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
  const std::string ed = GenPKey(dir, "ed.pem", {"-algorithm", "ed25519"});
  const std::string not_pem = dir_.Sub("not.pem");
  const std::string bad_der = dir_.Sub("bad.pem");
  {
    FILE* f = std::fopen(not_pem.c_str(), "w");
    std::fputs("just text\n", f);
    std::fclose(f);
    f = std::fopen(bad_der.c_str(), "w");
    std::fputs(crypto::EncodePEM("PRIVATE KEY", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}).c_str(), f);
    std::fclose(f);
  }
  struct Case {
    std::string name;
    std::function<void(SenderOptions&)> change;
    std::string error;  // empty: built; "disabled": built disabled
  } cases[] = {
      {"complete", [](SenderOptions&) {}, ""},
      {"no team", [](SenderOptions& o) { o.TeamID.clear(); }, "disabled"},
      {"no key id", [](SenderOptions& o) { o.KeyID.clear(); }, "disabled"},
      {"no key path", [](SenderOptions& o) { o.KeyPath.clear(); }, "disabled"},
      {"no topic", [](SenderOptions& o) { o.Topic.clear(); }, "disabled"},
      {"missing file", [&](SenderOptions& o) { o.KeyPath = dir_.Sub("nope.p8"); },
       StrCat("read APNs key ", dir_.Sub("nope.p8"), ": open ", dir_.Sub("nope.p8"), ": no such file or directory")},
      {"no PEM", [&](SenderOptions& o) { o.KeyPath = not_pem; }, StrCat("APNs key ", not_pem, " is not PEM")},
      {"bad PKCS#8", [&](SenderOptions& o) { o.KeyPath = bad_der; }, "parse APNs key: "},
      {"RSA", [&](SenderOptions& o) { o.KeyPath = rsa; }, "APNs key is not ECDSA"},
      {"Ed25519", [&](SenderOptions& o) { o.KeyPath = ed; }, "APNs key is not ECDSA"},
      {"P-384", [&](SenderOptions& o) { o.KeyPath = p384; }, "APNs key is not P-256"},
      {"CA file", [&](SenderOptions& o) { o.CAFile = not_pem; },
       StrCat("http2 configure: ", not_pem, " holds no usable certificate")},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    SenderOptions o = Options();
    o.Logger = log.logger;
    c.change(o);
    auto s = New(o);
    if (c.error.empty() || c.error == "disabled") {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
      EXPECT_EQ((*s)->Enabled(), c.error.empty()) << c.name;
      if (!c.error.empty()) {
        const auto recs = log.sink->Records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0]["msg"], "apns_disabled");
        EXPECT_EQ(recs[0]["level"], "INFO");
        EXPECT_EQ(recs[0]["component"], "push");
        EXPECT_EQ(recs[0]["reason"], "missing team_id/key_id/key_path/topic");
      }
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << c.name << ": " << s.error().message();
  }
}

}  // namespace
}  // namespace kovrin::adapter::push
