// SignCert and ValidateIdentityCert over in-memory CA sessions: rotation,
// fail-over, time-outs, verdicts.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "adapter/castore/hub.h"
#include "adapter/castore/hub_harness.h"
#include "base/bytes.h"
#include "port/cert_validator.h"

namespace kovrin::adapter::castore {
namespace {

using testing::Answering;
using testing::FakeWS;
using testing::Harness;
using testing::SignRequest;

std::string CertOf(const port::SignCertResult& r) {
  return r.answer ? std::string(base::AsText(r.answer->Certificate)) : std::string("<none>");
}

TEST(HubSignTest, RotatesInCAIdOrderAndIdentityChecksShiftTheRotation) {
  Harness h;
  // Registered in descending order: the rotation still follows the ids.
  h.Register("b", Answering("b"));
  h.Register("a", Answering("a"));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto r = h.hub->SignCert(SignRequest("r" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << r.status.error().message();
    got.push_back(CertOf(r));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "a"}));
  // A check without a request id takes the next counter value (4) and moves
  // the next signing one position on: to "a" again instead of "b".
  protocol::IdentityCertValidateRequest check;
  auto v = h.hub->ValidateIdentityCert(check);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(check.RequestID, "certval-4");
  auto r = h.hub->SignCert(SignRequest("r3"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(CertOf(r), "a");
}

TEST(HubSignTest, NoCAConnected) {
  Harness h;
  auto r = h.hub->SignCert(SignRequest("r"));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(r.status.error().message(), "no CA connected");
  protocol::IdentityCertValidateRequest check;
  auto v = h.hub->ValidateIdentityCert(check);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "no CA connected");
  EXPECT_EQ(r.status.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_EQ(v.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_EQ(check.RequestID, "");
}

// "a" is asked first; how it fails decides whether "b" is asked.
TEST(HubSignTest, FailOverTable) {
  struct Case {
    const char* name;
    std::function<void(FakeWS&)> setup;  // on a's connection before the request
    std::function<void(FakeWS&, const std::string&)> a;  // a's behaviour
    std::string want_error;  // "" = b's answer
    std::string want_cert;
  };
  const std::vector<Case> cases = {
      {"write fails", [](FakeWS& ws) { ws.FailWrites(); }, nullptr, "", "b"},
      {"connection drops", nullptr, [](FakeWS& ws, const std::string&) { ws.Close(); }, "", "b"},
      {"answers CA disconnected", nullptr,
       [](FakeWS& ws, const std::string& f) { ws.Push(testing::SignAnswer(testing::RequestID(f), "", "CA disconnected")); },
       "", "b"},
      {"answers another error", nullptr,
       [](FakeWS& ws, const std::string& f) { ws.Push(testing::SignAnswer(testing::RequestID(f), "", "no such principal")); },
       "CA error: no such principal", "<none>"},
      {"never answers", nullptr, [](FakeWS&, const std::string&) {}, "CA a sign timeout (200ms)", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubOptions o;
    o.sign_timeout = base::Duration::Milliseconds(200);
    Harness h(o);
    FakeWS& a = h.Register("a", c.a);
    FakeWS& b = h.Register("b", Answering("b"));
    if (c.setup) c.setup(a);
    auto r = h.hub->SignCert(SignRequest("req-1"));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status.error().message();
      EXPECT_EQ(CertOf(r), c.want_cert);
      EXPECT_EQ(h.sink->capture.Records("ca_unavailable_failover").size(), 1u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status.error().message(), c.want_error);
      // An error answer comes back with the error; a time-out without one.
      EXPECT_EQ(r.answer.has_value(), c.want_error.starts_with("CA error"));
      EXPECT_EQ(b.Written().size(), 1u);  // the hello ack only: b was never asked
    }
  }
}

TEST(HubSignTest, ASingleCAThatDropsFailsAtOnceWithTheWrappedDisconnect) {
  Harness h;  // sign time-out 30 s: the drop must not wait for it
  h.Register("solo", [](FakeWS& ws, const std::string&) { ws.Close(); });
  auto r = h.hub->SignCert(SignRequest("req-1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "all 1 CA(s) failed: CA error: CA disconnected");
  EXPECT_FALSE(r.answer);
}

TEST(HubSignTest, TheFrameHasThirteenMembersInKeyOrder) {
  Harness h;
  FakeWS& a = h.Register("a", nullptr);
  protocol::CASignRequest req = SignRequest("req-7");
  req.PublicKey = Bytes(32, 0);
  req.PublicKey[0] = 0xAB;
  req.CertPool = {base::ToBytes("c1"), base::ToBytes("c2")};
  req.RuleBytes = base::ToBytes("rule");
  req.GatewaySig.SignerID = "gw";  // never sent on this link
  auto pending = std::async(std::launch::async, [&] { return h.hub->SignCert(req); });
  ASSERT_TRUE(a.WaitWritten(2));
  const std::string frame = a.Written()[1];
  EXPECT_EQ(frame,
            "{\"approval_chain\":null,\"cert_pool\":[\"YzE=\",\"YzI=\"],\"device_cert\":null,"
            "\"device_signature\":null,\"principal\":\"alice\",\"public_key\":\"ab" +
                std::string(62, '0') +
                "\",\"request_id\":\"req-7\",\"rule_bytes\":\"cnVsZQ==\",\"rule_cert\":null,"
                "\"rule_signature\":null,\"target_host\":\"\",\"type\":\"ca_sign_request\",\"valid_seconds\":300}");
  a.Push(testing::SignAnswer("req-7", "cert"));
  auto r = pending.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(CertOf(r), "cert");
}

TEST(HubSignTest, ASecondSigningOfTheSameIdIsRefusedAndALateAnswerIsDropped) {
  HubOptions o;
  o.sign_timeout = base::Duration::Milliseconds(300);
  Harness h(o);
  FakeWS& a = h.Register("a", nullptr);
  auto first = std::async(std::launch::async, [&] { return h.hub->SignCert(SignRequest("dup")); });
  ASSERT_TRUE(a.WaitWritten(2));
  auto second = h.hub->SignCert(SignRequest("dup"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status.error().message(), "request dup is already waiting for CA a");
  EXPECT_EQ(second.status.error().Kind(), base::ErrorKind::kConflict);
  auto r = first.get();  // the first one keeps waiting, and times out
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "CA a sign timeout (300ms)");
  // The late answer finds nobody waiting; the session goes on.
  a.Push(testing::SignAnswer("dup", "late"));
  auto again = std::async(std::launch::async, [&] { return h.hub->SignCert(SignRequest("next")); });
  ASSERT_TRUE(a.WaitWritten(3));
  a.Push(testing::SignAnswer("next", "fresh"));  // after the late one: the order of reading
  auto r2 = again.get();
  ASSERT_TRUE(r2.ok()) << r2.status.error().message();
  EXPECT_EQ(CertOf(r2), "fresh");
}

TEST(HubSignTest, CloseReleasesWaitersAndRefusesNewSessions) {
  Harness h;
  FakeWS& a = h.Register("a", nullptr);
  auto pending = std::async(std::launch::async, [&] { return h.hub->SignCert(SignRequest("r")); });
  ASSERT_TRUE(a.WaitWritten(2));
  ASSERT_TRUE(h.hub->Close().ok());
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "all 1 CA(s) failed: CA error: CA disconnected");
  EXPECT_FALSE(h.hub->IsConnected());
  EXPECT_EQ(h.hub->SignCert(SignRequest("r2")).status.error().message(), "no CA connected");
  httpapi::Request req = h.UpgradeRequest();
  httpapi::Response res = h.hub->Handler()(req);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.upgrade, nullptr);
  EXPECT_TRUE(h.hub->Close().ok());  // idempotent
}

// Identity checks: every capable CA is asked at once; the first valid answer
// wins, else the first invalid one with a reason code.
TEST(HubSignTest, IdentityCheckVerdicts) {
  using Answer = std::pair<bool, std::string>;  // valid, reason code; "-" = no answer
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // in order of arrival, one per CA
    std::string want;  // reason code of the verdict, or the error
  };
  const std::vector<Case> cases = {
      {"invalid, valid, invalid", {{false, "revoked"}, {true, "ok"}, {false, "expired"}}, "ok"},
      {"revoked before key_mismatch", {{false, "revoked"}, {false, "key_mismatch"}}, "revoked"},
      {"invalid without code counts as no answer", {{false, ""}, {false, "expired"}}, "expired"},
      {"nobody answers", {{false, ""}, {false, "-"}}, "no CA answered the identity cert check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubOptions o;
    o.cert_timeout = base::Duration::Milliseconds(300);
    Harness h(o);
    std::vector<FakeWS*> cas;
    for (size_t i = 0; i < c.answers.size(); ++i) cas.push_back(&h.Register(std::string(1, char('a' + i)), nullptr));
    protocol::IdentityCertValidateRequest check;
    check.SignerID = "s1";
    auto pending = std::async(std::launch::async, [&] { return h.hub->ValidateIdentityCert(check); });
    for (FakeWS* ws : cas) ASSERT_TRUE(ws->WaitWritten(2));
    // Every CA got the same id, and the type the hub sets.
    std::string id;
    for (FakeWS* ws : cas) {
      auto v = json::Parse(ws->Written()[1]);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ((*v)["type"], "identity_cert_validate_request");
      EXPECT_TRUE(v->contains("gateway_sig"));
      if (id.empty()) id = (*v)["request_id"];
      EXPECT_EQ((*v)["request_id"], id);
    }
    EXPECT_EQ(id, "certval-1");
    for (size_t i = 0; i < cas.size(); ++i) {
      if (c.answers[i].second != "-") cas[i]->Push(testing::CertAnswer(id, c.answers[i].first, c.answers[i].second));
      // Answers reach the hub in this order.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    auto r = pending.get();
    if (c.want.starts_with("no CA")) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->ReasonCode, c.want);
    }
    EXPECT_EQ(check.RequestID, "certval-1");
    EXPECT_EQ(check.Type, "");  // the caller's record keeps its own type
  }
}

TEST(HubSignTest, IdentityCheckWithoutCapableCA) {
  Harness h;
  FakeWS& plain = h.Register("plain", nullptr, {});
  protocol::IdentityCertValidateRequest check;
  auto never = h.hub->ValidateIdentityCert(check);
  ASSERT_FALSE(never.ok());
  EXPECT_TRUE(never.error().Is(port::ErrNoCertCapableCA()));
  EXPECT_EQ(never.error().message(), "no CA advertises identity_cert_validate");
  EXPECT_EQ(never.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_EQ(check.RequestID, "");

  // Once a capable CA has been seen, its absence is another error.
  FakeWS& capable = h.Register("capable", Answering("capable"));
  auto ok = h.hub->ValidateIdentityCert(check);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(ok->Valid);
  capable.Close();
  ASSERT_TRUE(h.sink->WaitFor("ca_disconnected"));
  protocol::IdentityCertValidateRequest again;
  auto gone = h.hub->ValidateIdentityCert(again);
  ASSERT_FALSE(gone.ok());
  EXPECT_FALSE(gone.error().Is(port::ErrNoCertCapableCA()));
  EXPECT_EQ(gone.error().message(), "no connected CA advertises identity_cert_validate");
  EXPECT_EQ(gone.error().Kind(), base::ErrorKind::kUnavailable);
  (void)plain;
}

}  // namespace
}  // namespace kovrin::adapter::castore
