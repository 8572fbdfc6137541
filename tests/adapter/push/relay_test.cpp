/*
 * Exercises the push relay sender and the gateway registrar over local HTTP against a scripted
 * server, comparing request bytes, retry waits, log events and reported states. The fixture
 * replaces time: the sender's sleep hook records the wait and moves a fake clock forward, so long
 * deadlines pass at once. Sealed notices are opened by a separate Python program, which checks the
 * sealing against another implementation. A typical test queues answers, calls the sender, then
 * reads the requests the server recorded. Queued answers are used up one per request, so they must
 * be in place before the call that consumes them.
 */
#include "adapter/push/relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "adapter/push/approval_body.h"
#include "adapter/push/registrar.h"
#include "base/strings.h"
#include "crypto/keys.h"
#include "json/reader.h"
#include "push_test_util.h"
#include "support/fake_http_server.h"
#include "support/run_command.h"
#include "support/test_env.h"
#include "support/test_signer.h"

namespace kovrin::adapter::push {
namespace {

using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponse;

// 64 hex characters. Log records are expected to show only the first four and the last four,
// "a1b2…8f90", so changing either end here also changes those expectations.
constexpr std::string_view kDevice = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
// Expected back as "Bearer relay-token-1" on pushes, status checks, withdrawals and archive reads.
// Registration carries no such header.
constexpr std::string_view kCredential = "relay-token-1";
// The phone's push key: a fixed scalar, so the phone's side (Python) can
// open what was sealed to it.
const std::string kPhoneScalar = "0badc0de" + std::string(56, '7');

// The phone opens notices: one "scalar sealed-hex" per line in, the
// plaintext as hex per line out.
constexpr const char* kPhoneProgram = R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF
for line in sys.stdin:
    scalar, sealed = line.split()
    priv = ec.derive_private_key(int(scalar, 16), ec.SECP256R1())
    sealed = bytes.fromhex(sealed)
    eph = sealed[:65]
    z = priv.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), eph))
    d = X963KDF(algorithm=hashes.SHA256(), length=32, sharedinfo=eph).derive(z)
    print(AESGCM(d[:16]).decrypt(d[16:], sealed[65:], None).hex())
)";

// Derives the public half from kPhoneScalar in Python, so both sides of the test share one key.
// The static local runs Python once per process, and its initialization is thread-safe should a
// lookup call this from another thread. The result is an uncompressed X9.62 point, 65 bytes.
Bytes PhonePublicKey() {
  static const Bytes pub = [] {
    const auto out = testing::RunPython(R"(
import sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import ec
k = ec.derive_private_key(int(sys.stdin.read(), 16), ec.SECP256R1())
print(k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
)",
                                        kPhoneScalar);
    // Tested before decoding, because the dereference below assumes that Python printed valid hex.
    // The newline added by print has to be trimmed first, as it is not a hex digit.
    KOVRIN_CHECK(out.exit_code == 0);
    return *base::HexDecode(base::TrimSpace(out.out));
  }();
  return pub;
}

// Opens a batch in one Python run and returns the plaintexts in input order. A sealed value is a
// 65-byte ephemeral point followed by the AES-GCM output. The KDF yields 32 bytes, the first 16 as
// key and the last 16 as nonce, with the ephemeral point as shared info. A wrong key or a changed
// byte makes decrypt raise, Python exits nonzero, and the check below fails.
std::vector<std::string> PhoneOpens(const std::vector<std::string>& sealed_b64) {
  std::string input;
  // The sender emits base64 while the Python side splits on whitespace and reads hex, hence the
  // conversion.
  for (const auto& s : sealed_b64) input += StrCat(kPhoneScalar, " ", base::HexEncode(*base::Base64Decode(s)), "\n");
  const auto out = testing::RunPython(kPhoneProgram, input);
  KOVRIN_CHECK(out.exit_code == 0);
  std::vector<std::string> plain;
  for (auto line : base::Split(base::TrimSpace(out.out), "\n")) {
    plain.emplace_back(base::AsText(*base::HexDecode(line)));
  }
  return plain;
}

// A relay that answers from a script, then 200.
class ScriptedRelay {
 public:
  // The handler captures this, so the object must stay at one address; its mutex member already
  // rules out copying and moving.
  explicit ScriptedRelay(std::optional<testing::FakeTlsConfig> tls = std::nullopt)
      : server_([this](const HttpRequest&) { return Next(); }, std::move(tls)) {}
  // Replaces the queue instead of appending, so answers left over from an earlier case cannot leak
  // into the next one. The fallback set by Always is untouched.
  void Script(std::vector<HttpResponse> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  // Stays in force until replaced, and there is no call that unsets it. Tests that install a
  // failing fallback put a default-constructed response back afterwards.
  void Always(HttpResponse answer) {
    std::lock_guard lock(mu_);
    always_ = std::move(answer);
  }
  FakeHttpServer& server() { return server_; }
  std::string URL() const { return server_.URL(); }

 private:
  // Picks the answer for one request: the queue first, in order, then always_ if set, then a 200
  // with status "ok". With two 503 answers queued and no fallback, three requests get 503, 503,
  // 200. The lock is needed because the server calls this while the test may be setting answers.
  HttpResponse Next() {
    std::lock_guard lock(mu_);
    if (script_.empty()) return always_.value_or(HttpResponse{.body = R"({"status":"ok"})"});
    HttpResponse r = script_.front();
    script_.pop_front();
    return r;
  }
  std::mutex mu_;
  std::deque<HttpResponse> script_;
  std::optional<HttpResponse> always_;
  // Declared last so that the queue, the fallback and the mutex exist before the server can call
  // Next, and so that the server is destroyed before they are.
  FakeHttpServer server_;
};

// Without a word the body is empty, so the sender has no status text to report; with one it is
// {"status":"word"}. The word is pasted in unescaped and must not contain quotes or backslashes.
HttpResponse Answer(int status, std::string_view word = "") {
  return HttpResponse{.status = status, .body = word.empty() ? "" : StrCat(R"({"status":")", word, R"("})")};
}

// googletest builds a fresh fixture for each test, so the clock starts at the same instant and the
// request count at zero. Senders made here hold pointers to the clock and the gateway key and call
// hooks that use this, so they must be gone before the fixture is.
class RelayTest : public ::testing::Test {
 protected:
  // Returned by value, so a test can swap in its own logger and still share the fake clock and the
  // recorded waits.
  RelayOptions Options() {
    RelayOptions o;
    o.Clock = &clock_;
    // Advancing the clock is what ends a retry loop: against a relay that keeps answering 503, a
    // deadline measured on clock_ would never arrive if the sleep only returned. The recorded
    // durations let tests compare the backoff schedule exactly.
    o.Sleep = [this](Duration d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      clock_.Advance(d);
    };
    o.Logger = log_.logger;
    return o;
  }

  // Installs the gateway key and the retired-token hook but no audit key and no push key lookup.
  // Tests that expect sealed or archived content must set those themselves; otherwise requests
  // carry routing fields only.
  std::unique_ptr<RelaySender> NewSender(std::string url, std::string token = std::string(kCredential),
                                         std::string ca = "") {
    auto s = NewRelay(std::move(url), std::move(token), std::move(ca), Options());
    // A googletest ASSERT returns void from the enclosing function and so cannot be used in one
    // that returns a value.
    KOVRIN_CHECK(s.ok());
    (*s)->SetGatewayKey(gateway_key_.get());
    (*s)->SetOnUnregistered([this](std::string_view t) { retired_.emplace_back(t); });
    return std::move(*s);
  }

  // Copies under the lock, so the caller can compare the list without holding mu_.
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  testing::TempDir dir_;
  // Expected strings in the tests are worked out from this instant: sent_at is 08:00:00Z and the
  // sample approval expires at 08:10:00Z. Moving it means rewriting those literals.
  testing::FakeClock clock_{Time::FromUnix(1767254400)};  // 2026-01-01T08:00:00Z
  CapturedLog log_;
  // The fixed seed gives the same key on each run. Senders and registrars receive the raw pointer
  // while the fixture keeps ownership.
  std::unique_ptr<testing::TestSigner> gateway_key_ = testing::TestSigner::FromSeed(Bytes(32, 0x42));
  std::mutex mu_;
  std::vector<Duration> waits_;  // guarded by mu_
  // Device tokens handed to the unregistered hook, in call order.
  std::vector<std::string> retired_;
  ScriptedRelay relay_;
};

// The approval's expiry: ten minutes on, in the gateway's own zone.
port::ApprovalPushPayload Approval(const Clock& clock) {
  port::ApprovalPushPayload p = SamplePayload("Primary DB");
  // The offset is 5 × 3600 + 1800 = 19800 seconds, or +05:30. An expiry of 08:10 UTC therefore
  // reads 13:40+05:30 in local form, which lets a test tell whether a field was converted to UTC
  // or kept the gateway's zone.
  p.ExpiresAt = clock.Now().Add(Duration::Minutes(10)).In(5 * 3600 + 1800);
  return p;
}

// Follows one approval through its three readers: the relay sees routing fields, the phone opens
// the signed body, and the audit key opens the archive record. Ciphertexts use fresh ephemeral
// keys and differ between runs, so they are cut out of the request and spliced into the expected
// text.
TEST_F(RelayTest, ApprovalRequestBytesAndWhatThePhoneAndTheArchiveOpen) {
  KOVRIN_REQUIRE_PYTHON();
  auto s = NewSender(relay_.URL() + "/");  // the trailing "/" changes no path
  // A new key pair per run; the test keeps the private half, which is what lets it open the record
  // later.
  auto audit = AuditKey::FromPrivateKey(*crypto::GenerateP256Key());
  ASSERT_TRUE(audit.ok());
  s->SetAuditKey(*audit);
  std::vector<std::string> looked_up;
  s->SetPushPubKeyLookup([&](std::string_view t) -> Result<Bytes> {
    looked_up.emplace_back(t);
    return PhonePublicKey();
  });
  const port::ApprovalPushPayload p = Approval(clock_);
  // The final argument becomes "sandbox":true in the request; passing std::nullopt, as other tests
  // do, comes out as false. The call has to finish its HTTP exchange before returning, since the
  // requests are read straight after it.
  s->SendApprovalPush(kDevice, p, true);

  const auto reqs = relay_.server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/push");
  EXPECT_EQ(r.Header("authorization"), StrCat("Bearer ", kCredential));
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // One lookup for one push, made with the full device token and not the shortened form used in
  // logs.
  EXPECT_EQ(looked_up, std::vector<std::string>{std::string(kDevice)});
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok());
  const std::string ct = (*v)["ciphertext_b64"].get<std::string>();
  const std::string ab = (*v)["audit_b64"].get<std::string>();
  // Comparing text instead of parsed JSON also pins the field order and the absence of extra
  // fields. The collapse id is the request id, and the expiry has been converted to UTC.
  EXPECT_EQ(r.body, StrCat(R"({"device_token":")", kDevice,
                           R"(","sandbox":true,"kind":"approval","collapse_id":"req-7f3a",)"
                           R"("expires_at":"2026-01-01T08:10:00Z","ciphertext_b64":")",
                           ct, R"(","audit_b64":")", ab, R"("})"));

  // The phone gets the signed body byte for byte (the signature is
  // deterministic, so the same body is built again here).
  const SignedApprovalBody want = BuildSignedApprovalBody(gateway_key_.get(), log_.logger, p, clock_);
  EXPECT_EQ(PhoneOpens({ct}), std::vector<std::string>{want.JSON});
  // The signed body keeps the gateway's offset although the routing field uses UTC: 13:40 minus
  // 5:30 is the same 08:10.
  EXPECT_NE(want.JSON.find(R"("expires_at":"2026-01-01T13:40:00+05:30")"), std::string::npos);

  auto rec = audit->Open(*base::Base64Decode(ab));
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  AuditRecord expected;
  expected.V = 1;
  expected.RequestID = "req-7f3a";
  expected.Kind = "approval";
  // No retry happened, so the fake clock still shows the moment of sending.
  expected.SentAt = clock_.Now().UTC();
  // Angle brackets and the ampersand must survive JSON encoding, sealing and opening unchanged.
  expected.Requester = "<a&b>";
  expected.TargetHost = "db1.example.com";
  expected.TargetUser = "root";
  expected.CurrentStep = 2;
  EXPECT_EQ(*rec, expected);
  // A delivered push leaves no log record at all; the sink's text is printed only if this fails.
  EXPECT_TRUE(log_.Events().empty()) << log_.sink->Text();
}

// Both notice types tell the relay just "kind":"admin"; the precise kind, title and text appear
// only inside the sealed parts. A web action adds its id as collapse_id, an admin notice has none,
// and neither sends expires_at.
TEST_F(RelayTest, NoticeRequestsAndTheirSealedNotices) {
  KOVRIN_REQUIRE_PYTHON();
  auto s = NewSender(relay_.URL());
  auto audit = AuditKey::FromPrivateKey(*crypto::GenerateP256Key());
  s->SetAuditKey(*audit);
  s->SetPushPubKeyLookup([](std::string_view) -> Result<Bytes> { return PhonePublicKey(); });
  s->SendAdminNotify(kDevice, false, "signer_pending", "New signer", "Bob <b@x> waits");
  s->SendWebActionPush(kDevice, true, "act-42", "Approve change", "Delete rule r1");
  const auto reqs = relay_.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> sealed;
  std::vector<std::string> want_bodies = {
      StrCat(R"({"device_token":")", kDevice, R"(","sandbox":false,"kind":"admin","ciphertext_b64":")"),
      StrCat(R"({"device_token":")", kDevice, R"(","sandbox":true,"kind":"admin","collapse_id":"act-42","ciphertext_b64":")"),
  };
  // Requests are recorded in sending order, so index 0 is the admin notice and index 1 the web
  // action.
  for (size_t i = 0; i < 2; ++i) {
    auto v = *json::Parse(reqs[i].body);
    sealed.push_back(v["ciphertext_b64"].get<std::string>());
    EXPECT_EQ(reqs[i].body, StrCat(want_bodies[i], sealed.back(), R"(","audit_b64":")",
                                   v["audit_b64"].get<std::string>(), R"("})"));
  }
  EXPECT_EQ(PhoneOpens(sealed),
            (std::vector<std::string>{
                R"({"body":"Bob \u003cb@x\u003e waits","kind":"signer_pending","title":"New signer","type":"admin_notify"})",
                R"({"body":"Delete rule r1","kind":"web_action","title":"Approve change","type":"web_action"})"}));
  auto a0 = audit->Open(*base::Base64Decode((*json::Parse(reqs[0].body))["audit_b64"].get<std::string>()));
  auto a1 = audit->Open(*base::Base64Decode((*json::Parse(reqs[1].body))["audit_b64"].get<std::string>()));
  ASSERT_TRUE(a0.ok() && a1.ok());
  // The archive record has its own layout: fixed field order beginning with v, the text under
  // "message" instead of "body", and no request_id for an admin notice because it has no id. Empty
  // fields are left out instead of being written as empty strings.
  EXPECT_EQ(json::Encode(*a0), R"({"v":1,"kind":"signer_pending","sent_at":"2026-01-01T08:00:00Z","title":"New signer",)"
                               R"("message":"Bob \u003cb@x\u003e waits"})");
  EXPECT_EQ(json::Encode(*a1), R"({"v":1,"request_id":"act-42","kind":"web_action","sent_at":"2026-01-01T08:00:00Z",)"
                               R"("title":"Approve change","message":"Delete rule r1"})");
}

// When a notice cannot be sealed, the push still goes out so the phone is alerted, but with
// routing fields alone. Having no lookup or no key is an ordinary state and stays silent; a
// failing lookup or an unusable key logs one error. The last case has the length and the 0x04
// prefix of an uncompressed point, so only a check of the point itself can reject it.
TEST_F(RelayTest, NoticeIsNeverSentInClear) {
  struct Case {
    std::string name;
    PushKeyLookup lookup;
    std::string error;  // of "relay_seal_failed"; empty: none logged
  } cases[] = {
      {"no lookup", nullptr, ""},
      {"no key", [](std::string_view) -> Result<Bytes> { return Bytes{}; }, ""},
      {"signers disagree",
       [](std::string_view) -> Result<Bytes> { return Error("push token held by more than one signer"); },
       "push token held by more than one signer"},
      {"not a point", [](std::string_view) -> Result<Bytes> { return Bytes(65, 0x04); },
       "push: device key is not a valid P-256 public key: "},
  };
  for (const Case& c : cases) {
    // A log per case keeps the record counts below from including earlier cases.
    CapturedLog log;
    RelayOptions o = Options();
    o.Logger = log.logger;
    auto s = NewRelay(relay_.URL(), std::string(kCredential), "", o);
    ASSERT_TRUE(s.ok());
    (*s)->SetPushPubKeyLookup(c.lookup);
    // The server's request list grows across the loop, so the case is measured as a difference and
    // its request is the last one.
    const size_t before = relay_.server().RequestCount();
    (*s)->SendApprovalPush(kDevice, Approval(clock_), std::nullopt);
    const auto reqs = relay_.server().Requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    // Neither ciphertext_b64 nor audit_b64 is present; no audit key was set on this sender.
    EXPECT_EQ(reqs.back().body, StrCat(R"({"device_token":")", kDevice,
                                       R"(","sandbox":false,"kind":"approval","collapse_id":"req-7f3a",)"
                                       R"("expires_at":"2026-01-01T08:10:00Z"})"))
        << c.name;
    const auto failed = log.sink->Records("relay_seal_failed");
    ASSERT_EQ(failed.size(), c.error.empty() ? 0u : 1u) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(failed[0]["level"], "ERROR");
      EXPECT_EQ(failed[0]["component"], "push_relay");
      EXPECT_EQ(failed[0]["token"], "a1b2…8f90");
      // A prefix comparison, because the case with the invalid point fixes only the text up to the
      // colon and leaves the detail after it free.
      EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with(c.error)) << failed[0].dump();
    }
  }
}

// An empty credential means not yet approved, which is not an error: pushes are dropped with a
// warning, and the other calls succeed without touching the network.
TEST_F(RelayTest, WithoutACredentialNothingIsSent) {
  auto s = NewSender(relay_.URL(), "");
  EXPECT_FALSE(s->Enabled());
  EXPECT_EQ(s->State(), "unregistered");
  s->SendApprovalPush(kDevice, Approval(clock_), std::nullopt);
  s->SendAdminNotify(kDevice, false, "k", "t", "b");
  s->SendApprovalPush("", Approval(clock_), std::nullopt);  // an empty token: not even a log
  EXPECT_EQ(relay_.server().RequestCount(), 0u);
  const auto recs = log_.sink->Records("relay_awaiting_approval");
  // Three sends but two records, since the push with the empty device token returns before the
  // warning.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["kind"], "approval");
  EXPECT_EQ(recs[1]["kind"], "admin");
  EXPECT_EQ(recs[0]["note"],
            "this gateway has registered with the relay but Harbrane has not approved it yet; the notification was "
            "not sent");
  // Not approved is reported as a successful result holding false, so callers can poll without
  // treating this state as a failure.
  auto r = s->CheckApproval();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(s->Withdraw().ok());
  EXPECT_EQ(relay_.server().RequestCount(), 0u);
}

// Waits start at 250 ms and double. Without an expiry the limit is 30 s: attempts fall at 0, 0.25,
// 0.75, 1.75, 3.75, 7.75 and 15.75 s, and the next would come at 31.75 s, so there are seven
// attempts and six waits. Only 429, 502, 503 and 504 are retried in this table; the other statuses
// end after one attempt.
TEST_F(RelayTest, RetriesUntilTheDeadline) {
  const Duration ms250 = Duration::Milliseconds(250);
  struct Case {
    std::string name;
    std::vector<HttpResponse> script;  // then "always"
    std::optional<HttpResponse> always;
    bool approval;
    // Kept as an offset and turned into an instant inside the loop, because earlier cases move the
    // shared clock. The first two alone advance it by 0.75 + 15.75 = 16.5 s.
    Duration expiry_in;  // approval pushes
    // Counts the first attempt too, so it is one more than the number of waits.
    size_t attempts;
    std::vector<Duration> waits;
    // One relay_retrying per failed attempt that could be retried, including the last one, after
    // which no wait follows.
    std::vector<std::string> events;
  } cases[] = {
      {"503 503 200", {Answer(503, "busy"), Answer(503, "busy")}, std::nullopt, false, {}, 3, {ms250, ms250 * 2},
       {"relay_retrying", "relay_retrying"}},
      {"no expiry: 30 s", {}, Answer(503), false, {}, 7,
       {ms250, ms250 * 2, ms250 * 4, ms250 * 8, ms250 * 16, ms250 * 32},
       std::vector<std::string>(7, "relay_retrying")},
      {"expired approval", {}, Answer(503), true, -Duration::Seconds(1), 1, {}, {"relay_retrying"}},
      // Attempts at 0, 0.25, 0.75, 1.75 and 3.75 s; the next would be at 7.75 s.
      {"approval until its expiry", {}, Answer(503), true, Duration::Seconds(4), 5,
       {ms250, ms250 * 2, ms250 * 4, ms250 * 8}, std::vector<std::string>(5, "relay_retrying")},
      {"429", {Answer(429)}, std::nullopt, false, {}, 2, {ms250}, {"relay_retrying"}},
      {"502", {Answer(502)}, std::nullopt, false, {}, 2, {ms250}, {"relay_retrying"}},
      {"504", {Answer(504)}, std::nullopt, false, {}, 2, {ms250}, {"relay_retrying"}},
      {"400", {Answer(400, "bad_token")}, std::nullopt, false, {}, 1, {}, {"relay_push_refused"}},
      {"401", {Answer(401, "pending")}, std::nullopt, false, {}, 1, {}, {"relay_auth_rejected"}},
      {"403", {Answer(403)}, std::nullopt, false, {}, 1, {}, {"relay_auth_rejected"}},
      {"413", {Answer(413)}, std::nullopt, false, {}, 1, {}, {"relay_payload_too_large"}},
      {"500", {Answer(500)}, std::nullopt, false, {}, 1, {}, {"relay_misconfigured"}},
      {"418", {Answer(418, "teapot")}, std::nullopt, false, {}, 1, {}, {"relay_unexpected_status"}},
      {"410 unregistered", {Answer(410, "unregistered")}, std::nullopt, false, {}, 1, {}, {"relay_token_retired"}},
      {"410 other", {Answer(410, "gone")}, std::nullopt, false, {}, 1, {}, {}},
      {"200", {}, std::nullopt, false, {}, 1, {}, {}},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    RelayOptions o = Options();
    o.Logger = log.logger;
    auto made = NewRelay(relay_.URL(), std::string(kCredential), "", o);
    ASSERT_TRUE(made.ok());
    auto& s = *made;
    s->SetOnUnregistered([this](std::string_view t) { retired_.emplace_back(t); });
    relay_.Script(c.script);
    // Must be set in each round: the fallback of the previous case would otherwise stay and turn
    // an expected 200 into another 503.
    relay_.Always(c.always.value_or(HttpResponse{}));
    {
      std::lock_guard lock(mu_);
      // The sleep hook appends to the same vector for all senders of this fixture, so it is
      // emptied before the case runs.
      waits_.clear();
    }
    retired_.clear();
    const size_t before = relay_.server().RequestCount();
    if (c.approval) {
      port::ApprovalPushPayload p = Approval(clock_);
      // Overrides the usual ten minutes. With −1 s the approval has already expired, yet one
      // attempt is still expected; the expiry limits retries, not the first send.
      p.ExpiresAt = clock_.Now().Add(c.expiry_in);
      s->SendApprovalPush(kDevice, p, std::nullopt);
    } else {
      s->SendAdminNotify(kDevice, false, "k", "t", "b");
    }
    EXPECT_EQ(relay_.server().RequestCount() - before, c.attempts) << c.name;
    EXPECT_EQ(Waits(), c.waits) << c.name;
    EXPECT_EQ(log.Events(), c.events) << c.name;
    // Only a 410 whose body says "unregistered" retires the device token. A 410 with another word
    // ends the push without a retry, a hook call or a log record.
    EXPECT_EQ(retired_, c.name == "410 unregistered" ? std::vector<std::string>{std::string(kDevice)}
                                                     : std::vector<std::string>{})
        << c.name;
    const auto recs = log.sink->Records();
    if (!recs.empty() && recs[0]["msg"] == "relay_retrying") {
      EXPECT_EQ(recs[0]["attempt"], 1);
      // Reading always is valid here: a first record of relay_retrying with an empty script can
      // only come from a case that set a fallback.
      EXPECT_EQ(recs[0]["code"], c.script.empty() ? c.always->status : c.script[0].status) << c.name;
      // The first case is the only retried one whose answer has a body, so the others must log an
      // empty status.
      EXPECT_EQ(recs[0]["status"], c.name == "503 503 200" ? "busy" : "") << c.name;
      EXPECT_EQ(recs[0]["level"], "WARN");
    }
    if (c.name == "400") {
      EXPECT_EQ(recs[0]["status"], "bad_token");
      EXPECT_EQ(recs[0]["token"], "a1b2…8f90");
      EXPECT_EQ(recs[0]["hint"], "check the per-device sandbox flag and the relay's bundle id");
    }
    if (c.name == "418") {
      EXPECT_EQ(recs[0]["code"], 418);
      EXPECT_EQ(recs[0]["status"], "teapot");
    }
  }
  relay_.Always(HttpResponse{});
}

// A refused connection follows the same 30 s schedule as a 503, seven attempts in total, but is
// logged as relay_unreachable with the transport error.
TEST_F(RelayTest, UnreachableRelayIsRetried) {
  // A port held bound but never listening: connections are refused, and no
  // other test's server can be given the port meanwhile (a stopped server's
  // port can be, and would then answer).
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The address was bound with port 0, which lets the kernel choose a free one; this reads back
  // the choice.
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Keeps the port held until the test ends, also when an ASSERT below returns early. It is
  // declared before the sender, so the sender is destroyed first.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{held};
  const std::string url = StrCat("http://127.0.0.1:", ntohs(addr.sin_port));
  auto s = NewSender(url);
  s->SendAdminNotify(kDevice, false, "k", "t", "b");
  const auto recs = log_.sink->Records("relay_unreachable");
  ASSERT_EQ(recs.size(), 7u);
  // Attempt numbers start at 1.
  EXPECT_EQ(recs[6]["attempt"], 7);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_FALSE(recs[0]["error"].get<std::string>().empty());
}

// Retrying stops once the request has been settled elsewhere. The approval lives for ten minutes,
// so its expiry cannot be what ends the retries after two attempts.
TEST_F(RelayTest, SettledApprovalsAreNotRetried) {
  relay_.Always(Answer(503));
  auto s = NewSender(relay_.URL());
  std::vector<std::pair<std::string, int64_t>> asked;
  // The post-decrement in the lookup sees 3, 2 and 1, which mean pending, then 0, so the fourth
  // question is answered with settled.
  int pending_answers = 3;
  s->SetPendingLookup([&](std::string_view id, int64_t step) {
    asked.emplace_back(id, step);
    return pending_answers-- > 0;
  });
  s->SendApprovalPush(kDevice, Approval(clock_), std::nullopt);
  // Asked before and after each wait: pending, pending (wait 1), pending, settled.
  EXPECT_EQ(relay_.server().RequestCount(), 2u);
  EXPECT_EQ(asked.size(), 4u);
  for (const auto& a : asked) EXPECT_EQ(a, (std::pair<std::string, int64_t>("req-7f3a", 2)));
  const auto dropped = log_.sink->Records("relay_retry_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "DEBUG");
  EXPECT_EQ(dropped[0]["request_id"], "req-7f3a");
  // The number of the last attempt made; the drop happens after the second wait and before a third
  // request.
  EXPECT_EQ(dropped[0]["attempt"], 2);
  // Notices have no request to look up.
  const size_t before = relay_.server().RequestCount();
  s->SendAdminNotify(kDevice, false, "k", "t", "b");
  // The full seven attempts of a push without expiry, although the lookup would by now answer
  // settled.
  EXPECT_EQ(relay_.server().RequestCount() - before, 7u);
  EXPECT_EQ(asked.size(), 4u);
  relay_.Always(HttpResponse{});
}

// Walks one sender through its states. A push refused with 401 keeps it awaiting approval, while a
// push answered 500 makes it active: the expected state does not depend on the push having been
// delivered.
TEST_F(RelayTest, StatesFromPushesAndStatusChecks) {
  auto s = NewSender(relay_.URL());
  int gone = 0;
  s->SetOnGone([&] { ++gone; });
  EXPECT_TRUE(s->Enabled());
  EXPECT_EQ(s->State(), "awaiting_approval");
  relay_.Script({Answer(401)});
  s->SendAdminNotify(kDevice, false, "k", "t", "b");
  EXPECT_EQ(s->State(), "awaiting_approval");
  relay_.Script({Answer(500)});
  s->SendAdminNotify(kDevice, false, "k", "t", "b");
  EXPECT_EQ(s->State(), "active");

  // Rows run in order on the same sender, so a state can be carried over from the row before;
  // reordering them may change what they prove. Of the words, "pending" and "disabled" appear as
  // the detail, an unrecognized word gives an empty detail, and "unknown" means removed for both
  // 401 and 403.
  struct Check {
    HttpResponse answer;
    // Compared only when error is empty; for failing rows it has no meaning.
    bool approved;
    std::string error;
    std::string state, detail;
  } checks[] = {
      {Answer(403, "pending"), false, "", "awaiting_approval", "pending"},
      {Answer(200), true, "", "active", ""},
      {Answer(401, "disabled"), false, "", "awaiting_approval", "disabled"},
      {Answer(403, "whatever"), false, "", "awaiting_approval", ""},
      {Answer(404), false, "push relay: this relay has no status endpoint", "awaiting_approval", ""},
      {Answer(500), false, "push relay: status answered 500 Internal Server Error", "awaiting_approval", ""},
      {Answer(403, "unknown"), false, "", "removed", ""},
      {Answer(401, "unknown"), false, "", "removed", ""},
  };
  for (const Check& c : checks) {
    relay_.Script({c.answer});
    const size_t before = relay_.server().RequestCount();
    auto r = s->CheckApproval();
    ASSERT_EQ(relay_.server().RequestCount(), before + 1);
    const HttpRequest last = relay_.server().Requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.target, "/v1/status");
    EXPECT_EQ(last.Header("authorization"), StrCat("Bearer ", kCredential));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.approved);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // The 404 gets an error kind of its own, so a caller can tell a relay without a status
      // endpoint from one that failed.
      EXPECT_EQ(r.error().Is(ErrNoStatusEndpoint()), c.answer.status == 404);
    }
    EXPECT_EQ(s->State(), c.state) << c.answer.body;
    EXPECT_EQ(s->Detail(), c.detail) << c.answer.body;
  }
  // A push result changes the state, not the detail.
  relay_.Script({Answer(200)});
  // The last check left the state at "removed", and an accepted push brings it back to "active".
  s->SendAdminNotify(kDevice, false, "k", "t", "b");
  EXPECT_EQ(s->State(), "active");

  // After retirement the sender reports the same state as one created without a credential.
  s->Retire();
  EXPECT_TRUE(s->Retired());
  EXPECT_FALSE(s->Enabled());
  EXPECT_EQ(s->State(), "unregistered");
  // The counter was declared after the sender and would be destroyed before it, so ending the
  // sender here also keeps the hook from outliving the counter.
  s.reset();  // waits for the gone hook
  // Two checks in a row answered "unknown" and Retire followed, yet the hook may run only once.
  EXPECT_EQ(gone, 1);
}

// A 401 counts as success, because a credential the relay no longer accepts leaves nothing to
// withdraw. A 403 is still an error.
TEST_F(RelayTest, Withdraw) {
  struct Case {
    HttpResponse answer;
    std::string error;
  } cases[] = {
      {Answer(200), ""},
      {Answer(401), ""},
      {Answer(403), "push relay: withdraw answered 403 Forbidden"},
      {Answer(500), "push relay: withdraw answered 500 Internal Server Error"},
  };
  auto s = NewSender(relay_.URL());
  for (const Case& c : cases) {
    relay_.Script({c.answer});
    auto st = s->Withdraw();
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
    const HttpRequest last = relay_.server().Requests().back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.target, "/v1/withdraw");
    // The bearer credential alone identifies the gateway; nothing is sent in the body.
    EXPECT_EQ(last.body, "");
    EXPECT_EQ(last.Header("authorization"), StrCat("Bearer ", kCredential));
  }
  EXPECT_EQ(s->State(), "awaiting_approval");  // a withdrawal leaves the state as it was
  EXPECT_TRUE(s->Enabled());
}

// Covers reading the archive back: unreadable records are skipped with a warning, so one bad entry
// cannot hide the rest of a page, while a bad status or malformed page fails the whole call.
TEST_F(RelayTest, ArchivePages) {
  auto s = NewSender(relay_.URL());
  // No audit key is set yet, so the call fails with an error that says why there is nothing to
  // read.
  auto none = s->FetchArchive("2026-01-01", 0, 10);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "push relay: no audit key configured, so nothing was ever archived");

  auto audit = AuditKey::FromPrivateKey(*crypto::GenerateP256Key());
  auto other = AuditKey::FromPrivateKey(*crypto::GenerateP256Key());
  s->SetAuditKey(*audit);
  AuditRecord a;
  a.Kind = "approval";
  a.RequestID = "r1";
  a.SentAt = Time::FromUnix(1767254400, 5);
  AuditRecord b = a;
  b.RequestID = "r2";
  // Four records: 11 and 14 open with the configured key, 12 is not base64, and 13 is sealed to a
  // different key. Only r1 and r2 may come back.
  const std::string page = StrCat(
      R"({"records":[{"id":11,"day":"2026-01-01","sealed_b64":")", base::Base64Encode(*audit->Seal(a)),
      R"("},{"id":12,"day":"2026-01-01","sealed_b64":"not base64!"},)",
      R"({"id":13,"day":"2026-01-02","sealed_b64":")", base::Base64Encode(*other->Seal(a)), R"("},)",
      R"({"id":14,"day":"2026-01-02","sealed_b64":")", base::Base64Encode(*audit->Seal(b)),
      R"("}],"next_after":14})");

  struct Case {
    // Values from 1 to 500 pass through; anything outside becomes 200. So 501 turns into 200 and
    // is not cut down to 500.
    int64_t limit;
    std::string query_limit;
  } limits[] = {{0, "200"}, {501, "200"}, {-3, "200"}, {1, "1"}, {500, "500"}, {37, "37"}};
  for (const auto& l : limits) {
    relay_.Script({HttpResponse{.body = page}});
    // The space and the ampersand test query encoding. They must arrive as "+" and "%26", or the
    // text after the ampersand would be read as a separate parameter.
    auto got = s->FetchArchive("2026-01-01 a&b", 9, l.limit);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(relay_.server().Requests().back().target,
              StrCat("/v1/audit?from=2026-01-01+a%26b&after=9&limit=", l.query_limit));
    EXPECT_EQ(relay_.server().Requests().back().Header("authorization"), StrCat("Bearer ", kCredential));
    ASSERT_EQ(got->Records.size(), 2u);
    EXPECT_EQ(got->Records[0].RequestID, "r1");
    EXPECT_EQ(got->Records[0].V, 1);
    EXPECT_EQ(got->Records[1].RequestID, "r2");
    // Taken from the page, not from the last record that opened, so paging moves past skipped
    // records too.
    EXPECT_EQ(got->NextAfter, 14);
  }
  const auto not_b64 = log_.sink->Records("archive_record_not_base64");
  const auto closed = log_.sink->Records("archive_record_will_not_open");
  // Each fetch of the page warns once per bad record, giving one record of either kind for each
  // limit tried.
  ASSERT_EQ(not_b64.size(), std::size(limits));
  ASSERT_EQ(closed.size(), std::size(limits));
  EXPECT_EQ(not_b64[0]["id"], 12);
  EXPECT_EQ(not_b64[0]["level"], "WARN");
  EXPECT_EQ(closed[0]["id"], 13);
  EXPECT_EQ(closed[0]["day"], "2026-01-02");
  EXPECT_TRUE(closed[0]["error"].get<std::string>().starts_with("push: audit record does not open with this key"));

  // Three ways for a page to fail: an error status, a body that is not JSON, and valid JSON in
  // which records has the wrong type.
  relay_.Script({Answer(503)});
  auto bad = s->FetchArchive("x", 0, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "push relay: fetch archive: 503 Service Unavailable");
  relay_.Script({HttpResponse{.body = "{not json"}});
  bad = s->FetchArchive("x", 0, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("push relay: decode archive: invalid JSON")) << bad.error().message();
  relay_.Script({HttpResponse{.body = R"({"records":"x"})"}});
  bad = s->FetchArchive("x", 0, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("push relay: decode archive: ")) << bad.error().message();
}

// The sender and the registrar must apply the same rule: https to any host, plain http only to
// localhost, ::1 or a full dotted address in 127/8. The scheme is matched without regard to case.
// Shortened and octal spellings are refused even though some resolvers read them as loopback, and
// so is a URL whose host is empty after the "@".
TEST_F(RelayTest, URLsMustBeHttpsUnlessLoopback) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://relay.example.com", true},
      {"HTTPS://relay.example.com/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.8.7", true},
      {"http://localhost:1/", true},
      {"http://[::1]:8080", true},
      {"http://user@127.0.0.1:9", true},
      {"http://relay.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://10.0.0.1", false},
      {"http://[::2]", false},
      {"http://evil.com@", false},
      {"http://127.0.0.1@relay.example.com/", false},  // the host is after the last "@"
      {"http://relay.example.com/127.0.0.1", false},
      {"http://[::1", false},
      {"http://[::ffff:127.0.0.1]/", false},  // only 127/8, ::1 and localhost
      {"http://[::1%25lo]/", false},
      {"http://127.1/", false},
      {"http://0177.0.0.1/", false},
      // Text that no URL reader takes for a loopback address.
      {"http://[::1]x/", false},
      {"http://localhost:80:90/", false},
      {"http://localhost:port/", false},
      {"ftp://127.0.0.1", false},
      {"relay.example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto s = NewRelay(c.url, "t", "", Options());
    auto r = NewRegistrar(c.url, "", dir_.Sub("token"), gateway_key_.get());
    EXPECT_EQ(s.ok(), c.ok) << c.url;
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    // The same message is expected for wrong schemes, unparsable hosts and the empty string.
    if (!c.ok) {
      EXPECT_EQ(s.error().message(), "push relay: url must use https");
      EXPECT_EQ(r.error().message(), "push relay: url must use https");
    }
  }
}

// Construction must report an unreadable or unusable CA file at once, before any connection is
// tried. A good file then makes the difference between a failed handshake and a delivered push.
TEST_F(RelayTest, CAFileIsAddedToTheSystemRoots) {
  auto pki = testing::MakeTestPki(dir_.path().string());
  ASSERT_TRUE(pki.ok());
  ScriptedRelay tls_relay(pki->ServerTls());
  const std::string garbage = dir_.Sub("garbage.pem");
  {
    FILE* f = std::fopen(garbage.c_str(), "w");
    // Proper PEM markers around content that is no certificate, so finding the markers is not
    // enough to accept the file.
    std::fputs("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(NewRelay(tls_relay.URL(), "t", dir_.Sub("missing.pem"), Options()).error().message(),
            StrCat("push relay: read ca_cert: open ", dir_.Sub("missing.pem"), ": no such file or directory"));
  EXPECT_EQ(NewRelay(tls_relay.URL(), "t", garbage, Options()).error().message(),
            StrCat("push relay: ca_cert ", garbage, " holds no usable certificate"));
  EXPECT_EQ(NewRegistrar(tls_relay.URL(), garbage, dir_.Sub("t"), nullptr).error().message(),
            StrCat("push relay: ca_cert ", garbage, " holds no usable certificate"));

  // Without the CA file the relay's certificate does not verify.
  auto plain = NewSender(tls_relay.URL());
  plain->SendAdminNotify(kDevice, false, "k", "t", "b");
  // The handshake fails before HTTP begins, so the server records no request, while the sender
  // logs seven failed attempts as for a refused connection.
  EXPECT_EQ(tls_relay.server().RequestCount(), 0u);
  EXPECT_EQ(log_.sink->Records("relay_unreachable").size(), 7u);

  auto s = NewSender(tls_relay.URL(), std::string(kCredential), pki->ca_cert_file);
  s->SendAdminNotify(kDevice, false, "k", "t", "b");
  ASSERT_EQ(tls_relay.server().RequestCount(), 1u);
  // Both protocols are offered during the TLS handshake, with h2 preferred.
  EXPECT_EQ(tls_relay.server().Requests()[0].alpn_offered, (std::vector<std::string>{"h2", "http/1.1"}));
  // The status check must trust the CA file too; the default 200 answer counts as approved.
  auto ok = s->CheckApproval();
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(*ok);
}

// A gateway key held by a TPM: P-256.
class P256Key final : public port::PayloadSigner {
 public:
  Status Close() override { return Ok(); }
  Bytes CryptoPublicKey() const override { return {}; }
  std::string KeyID() const override { return std::string(64, 'e'); }
  // The refusal message quotes this text, and it is the key type, not a failed signature, that
  // decides the refusal.
  std::string KeyType() const override { return "p256"; }
  Bytes PublicKey() const override { return Bytes(33, 2); }
  // Fails if reached, so registration has to turn this key down before it tries to sign anything.
  Result<Bytes> Sign(ByteView) const override { return Error("not here"); }
  std::string Source() const override { return "tpm"; }
};

// Runs the whole life of a token: none saved, several refusals, a saved token, its replacement and
// its removal.
TEST_F(RelayTest, Registration) {
  // The two parent directories do not exist yet, so saving the token also has to create them.
  const std::string token_path = dir_.Sub("state/relay/relay_token");
  auto reg = NewRegistrar(relay_.URL() + "//", "", token_path, gateway_key_.get());
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ((*reg)->SavedToken(), "");
  EXPECT_TRUE((*reg)->Forget().ok());  // nothing to forget

  struct Case {
    HttpResponse answer;
    std::string error;  // empty: registered
    bool name_taken = false;
  } cases[] = {
      {Answer(409, "name_taken"), R"(push relay: that name is registered to another gateway: "acme-gw")", true},
      {Answer(409, "conflict"), "push relay: registration refused (409 Conflict): conflict"},
      {Answer(202, "pending"), "push relay: registration refused (202 Accepted): pending"},
      {HttpResponse{.status = 202, .body = "not json"}, "push relay: registration refused (202 Accepted): "},
      {Answer(500), "push relay: registration refused (500 Internal Server Error): "},
      {HttpResponse{.status = 202, .body = R"({"status":"pending","token":"tok-9","note":"wait"})"}, ""},
  };
  // The successful row must stay last, because the refused rows assert that no token has been
  // saved. A 202 alone is not enough: without a token in the body it counts as a refusal.
  for (const Case& c : cases) {
    relay_.Script({c.answer});
    auto r = (*reg)->Register("acme-gw", "https://gw.example.com///");
    const HttpRequest last = relay_.server().Requests().back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.target, "/v1/register");
    // A gateway that is registering has no credential yet; it identifies itself by id and public
    // key.
    EXPECT_EQ(last.Header("authorization"), "");
    EXPECT_EQ(last.Header("content-type"), "application/json");
    // The three trailing slashes given to Register have been stripped from public_url.
    EXPECT_EQ(last.body, StrCat(R"({"id":"acme-gw","public_key_b64":")", base::Base64Encode(gateway_key_->PublicKey()),
                                R"(","public_url":"https://gw.example.com"})"));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // Requires the word "name_taken" as well as the 409; a 409 with "conflict" is an ordinary
      // refusal.
      EXPECT_EQ(r.error().Is(ErrNameTaken()), c.name_taken);
      EXPECT_EQ((*reg)->SavedToken(), "");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "tok-9");
  }
  // The file ends in a newline, which SavedToken strips again.
  EXPECT_EQ(testing::Slurp(token_path), "tok-9\n");
  EXPECT_EQ(testing::ModeOf(token_path) & 0777, 0600u);
  // POSIX can report the umask only by setting it, so it is set to 0 and put back at once. The
  // directory's expected mode depends on it: with 022 it stays 0750, with 077 it becomes 0700.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(testing::ModeOf(dir_.Sub("state/relay")) & 0777, 0750u & ~mask);
  EXPECT_EQ((*reg)->SavedToken(), "tok-9");
  // No temporary file may remain beside the token once it is saved.
  EXPECT_FALSE(std::filesystem::exists(token_path + ".tmp"));
  // A second registration replaces the token whole.
  relay_.Script({HttpResponse{.status = 202, .body = R"({"token":"tok-10"})"}});
  ASSERT_TRUE((*reg)->Register("acme-gw", "https://gw.example.com").ok());
  EXPECT_EQ(testing::Slurp(token_path), "tok-10\n");
  EXPECT_TRUE((*reg)->Forget().ok());
  EXPECT_FALSE(std::filesystem::exists(token_path));
}

// Both refusals come from Register and not from the constructor: a registrar can be created with
// no key or an unsuitable one. Only the key type problem carries the error kind that callers can
// test for.
TEST_F(RelayTest, RegistrationRefusedBeforeAnyRequest) {
  P256Key tpm;
  struct Case {
    const port::PayloadSigner* key;
    std::string error;
    bool needs_ed25519;
  } cases[] = {
      {nullptr, "push relay: no gateway key to register with", false},
      {&tpm,
       "push relay: self-registration needs an ed25519 gateway key (this one is p256): ask Harbrane for a token "
       "issued by hand",
       true},
  };
  for (const Case& c : cases) {
    auto reg = NewRegistrar(relay_.URL(), "", dir_.Sub("t"), c.key);
    ASSERT_TRUE(reg.ok());
    auto r = (*reg)->Register("acme-gw", "https://gw.example.com");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().Is(ErrNeedsEd25519Key()), c.needs_ed25519);
  }
  EXPECT_EQ(relay_.server().RequestCount(), 0u);
}

TEST_F(RelayTest, RegistrationThatCannotSaveItsToken) {
  // A regular file used as a parent directory makes saving fail even for root, which a
  // permission-based setup would not.
  const std::string blocker = dir_.Sub("file");
  {
    FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
  }
  auto reg = NewRegistrar(relay_.URL(), "", blocker + "/relay_token", gateway_key_.get());
  ASSERT_TRUE(reg.ok());
  // The relay grants the token, so the failure happens after registration succeeded on its side.
  // The message says so, and the caller still gets an error.
  relay_.Script({HttpResponse{.status = 202, .body = R"({"token":"tok"})"}});
  auto r = (*reg)->Register("acme-gw", "https://gw.example.com");
  ASSERT_FALSE(r.ok());
  // Only the prefix with the path is fixed; the system's reason follows the colon.
  EXPECT_TRUE(r.error().message().starts_with(
      StrCat("push relay: registered but could not save the token to ", blocker, "/relay_token: ")))
      << r.error().message();
}

}  // namespace
}  // namespace kovrin::adapter::push
