// The hub behind the real HTTP server, with the test CA service as peer:
// admission, the hello, registration and replacement, status, keep-alive,
// and a real certificate signed by ssh-keygen.
#include "adapter/castore/hub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "adapter/castore/hub_harness.h"
#include "adapter/httpapi/common.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/httpapi/tls.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "support/ca_peer/test_ca.h"
#include "support/fake_http_server.h"
#include "support/run_command.h"

namespace kovrin::adapter::castore {
namespace {

using base::StrCat;
using kovrin::testing::TestCA;
using kovrin::testing::TestCAOptions;
using testing::WaitableSink;

class HubTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) (void)server_->Shutdown(base::Duration::Seconds(5));
    if (hub_) (void)hub_->Close();
  }

  // The hub on "GET /v1/ca/ws" of a server on 127.0.0.1 (TLS with client
  // certificates asked for when `pki` is given).
  void Start(HubOptions o, const kovrin::testing::TestPki* pki = nullptr) {
    sink_ = std::make_shared<WaitableSink>();
    logger_ = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_);
    o.logger = logger_;
    o.clock = &clock_;
    hub_ = std::make_unique<Hub>(std::move(o));
    hub_->SetOnCAReady([this] {
      std::lock_guard lock(mu_);
      ++ready_;
      cv_.notify_all();
    });
    router_ = std::make_unique<httpapi::Router>();
    ASSERT_TRUE(router_->Handle("GET /v1/ca/ws", hub_->Handler()).ok());
    httpapi::ServerOptions so;
    so.addr = "127.0.0.1:0";
    so.logger = logger_;
    if (pki != nullptr) {
      httpapi::TLSSettings t;
      t.cert_file = pki->server_cert_file;
      t.key_file = pki->server_key_file;
      t.client_ca_file = pki->ca_cert_file;
      auto tls = httpapi::NewTLSContext(t);
      ASSERT_TRUE(tls.ok()) << tls.error().message();
      so.tls = *tls;
    }
    server_ = std::make_unique<httpapi::Server>(so, httpapi::RequestLog(logger_, router_->AsHandler()));
    ASSERT_TRUE(server_->Start().ok());
    url_ = StrCat(pki ? "wss" : "ws", "://127.0.0.1:", server_->Port(), "/v1/ca/ws");
  }

  TestCAOptions CA(std::string ca_id) const {
    TestCAOptions o;
    o.url = url_;
    o.token = "tok";
    o.ca_id = std::move(ca_id);
    return o;
  }

  // Connects a CA and waits until the hub has registered it.
  std::unique_ptr<TestCA> Connect(TestCAOptions o) {
    size_t want;
    {
      std::lock_guard lock(mu_);
      want = ++expected_;
    }
    auto ca = std::make_unique<TestCA>(std::move(o));
    Status st = ca->Start();
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(ca->acked()) << ca->first_reply();
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, testing::kBound.chrono(), [&] { return ready_ >= want; }));
    return ca;
  }

  kovrin::testing::FakeClock clock_;
  std::shared_ptr<WaitableSink> sink_;
  logging::Logger logger_;
  std::unique_ptr<httpapi::Router> router_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<httpapi::Server> server_;
  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ready_ = 0;
  size_t expected_ = 0;
};

TEST_F(HubTest, AdmissionByToken) {
  struct Case {
    const char* name;
    std::string configured;
    std::string presented;
    int want;
  };
  const std::vector<Case> cases = {
      {"right token", "tok", "tok", 101},
      {"wrong token of the same length", "tok", "tak", 401},
      {"longer token", "tok", "tok2", 401},
      {"no token presented", "tok", "", 401},
      {"no token configured", "", "anything", 401},
      {"neither configured nor presented", "", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubOptions o;
    o.token = c.configured;
    if (server_) (void)server_->Shutdown(base::Duration::Seconds(1));
    server_.reset();
    Start(o);
    TestCAOptions co = CA("a");
    co.token = c.presented;
    TestCA ca(co);
    (void)ca.Start();
    EXPECT_EQ(ca.handshake_status(), c.want);
    if (c.want == 401) {
      EXPECT_EQ(ca.handshake_body(), "unauthorized\n");
      auto rec = sink_->capture.Records("ca_ws_auth_rejected");
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ(rec[0]["component"], "ca_ws");
      EXPECT_EQ(rec[0]["reason"], "bad X-CA-Token \xE2\x80\x94 token mismatch");
      EXPECT_FALSE(rec[0].contains("ws_session_id"));
    } else {
      EXPECT_TRUE(ca.acked());
    }
  }
}

TEST_F(HubTest, AdmissionByClientCertificate) {
  kovrin::testing::TempDir dir;
  auto pki = kovrin::testing::MakeTestPki(dir.Sub(""));
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  HubOptions o;
  o.require_client_cert = true;  // and no token: the certificate alone admits
  Start(o, &*pki);
  TestCAOptions without = CA("a");
  without.token = "";
  without.tls_ca_file = pki->ca_cert_file;
  TestCA refused(without);
  (void)refused.Start();
  EXPECT_EQ(refused.handshake_status(), 401);
  EXPECT_EQ(refused.handshake_body(), "client certificate required\n");
  auto rej = sink_->capture.Records("ca_ws_rejected");
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0]["reason"], "mTLS required but no client cert presented");

  TestCAOptions with = without;
  with.tls_cert_file = pki->client_cert_file;
  with.tls_key_file = pki->client_key_file;
  auto ca = Connect(with);
  auto ok = sink_->capture.Records("ca_ws_mtls_verified");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["cn"], "kovrin test client");
  EXPECT_TRUE(hub_->IsConnected());
}

TEST_F(HubTest, RefusedTokensAreLoggedAtMostEvery30Seconds) {
  Start(HubOptions{.token = "tok"});
  auto refuse = [&] {
    httpapi::Request r;
    r.method = "GET";
    r.remote_addr = "10.0.0.1:1";
    r.headers.Set("X-CA-Token", "bad");
    EXPECT_EQ(hub_->Handler()(r).status, 401);
  };
  refuse();
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(base::Duration::Seconds(1));
    refuse();
  }
  EXPECT_EQ(sink_->capture.Records("ca_ws_auth_rejected").size(), 1u);
  clock_.Advance(base::Duration::Seconds(10));  // 30 s after the logged one
  refuse();
  auto recs = sink_->capture.Records("ca_ws_auth_rejected");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["suppressed"], 20);
  EXPECT_EQ(recs[1]["remote"], "10.0.0.1:1");
  EXPECT_FALSE(recs[0].contains("suppressed"));
}

TEST_F(HubTest, HelloRefusals) {
  struct Case {
    const char* name;
    bool send_hello;
    std::string hello_json;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no hello in time", false, "", "read hello failed"},
      {"not JSON", true, "hello?", "read hello failed"},
      {"a JSON array", true, "[1]", "read hello failed"},
      {"wrong type", true, R"({"type":"ca_sign_response","ca_id":"x"})", "expected ca_hello"},
      {"no type", true, R"({"ca_id":"x"})", "expected ca_hello"},
  };
  HubOptions o;
  o.token = "tok";
  o.hello_timeout = base::Duration::Milliseconds(200);
  Start(o);
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCAOptions co = CA("a");
    co.send_hello = c.send_hello;
    co.hello_json = c.hello_json;
    TestCA ca(co);
    ASSERT_TRUE(ca.Start().ok());
    ASSERT_TRUE(ca.WaitClosed());
    EXPECT_EQ(ca.first_reply(), "");
    ASSERT_TRUE(sink_->WaitFor("ca_ws_rejected", ++n));
    auto rec = sink_->capture.Records("ca_ws_rejected")[n - 1];
    EXPECT_EQ(rec["reason"], c.reason);
    EXPECT_TRUE(rec.contains("ws_session_id"));
    EXPECT_EQ(rec["component"], "ca_ws");
  }
  auto recs = sink_->capture.Records("ca_ws_rejected");
  EXPECT_EQ(recs[0]["error"], "i/o timeout");
  EXPECT_EQ(recs[3]["got"], "ca_sign_response");
  EXPECT_EQ(recs[4]["got"], "null");
  EXPECT_FALSE(hub_->IsConnected());
}

TEST_F(HubTest, HelloWithoutSSHKeyIsSightedThenRefusedWith1008) {
  Start(HubOptions{.token = "tok"});
  std::vector<std::string> sighted;
  std::mutex m;
  hub_->SetOnCASighting([&](std::string v) {
    std::lock_guard lock(m);
    sighted.push_back(v);
  });
  TestCAOptions co = CA("old");
  co.ssh_public_key_b64 = "";
  co.version = "0.9";
  TestCA ca(co);
  ASSERT_TRUE(ca.Start().ok());
  ASSERT_TRUE(ca.WaitClosed());
  EXPECT_EQ(ca.first_reply(), R"({"error":"CA must advertise ssh_public_key_b64; upgrade the CA app","type":"error"})");
  EXPECT_EQ(ca.close_code(), 1008);
  EXPECT_EQ(ca.close_reason(), "ssh public key required");
  auto rec = sink_->capture.Records("ca_ws_rejected");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["reason"], "hello has no ssh_public_key_b64 (old CA build?)");
  EXPECT_EQ(rec[0]["ca_id"], "old");
  std::lock_guard lock(m);
  EXPECT_EQ(sighted, std::vector<std::string>{"0.9"});
}

TEST_F(HubTest, RegistrationRootCertificatesAndStatus) {
  Start(HubOptions{.token = "tok"});
  std::promise<std::vector<Bytes>> roots;
  hub_->SetOnRootCerts([&](std::vector<Bytes> r) { roots.set_value(std::move(r)); });
  TestCAOptions b = CA("b");
  b.ssh_key_type = "P256";  // not exactly "p256": an Ed25519 line
  b.root_certs_b64 = {base::Base64Encode(base::AsBytes("root-1")), "not base64!", "",
                      base::Base64Encode(base::AsBytes("root-2"))};
  auto cb = Connect(b);
  auto got = roots.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<Bytes>{base::ToBytes("root-1"), base::ToBytes("root-2")}));
  auto connected = sink_->capture.Records("ca_connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["root_certs"], 2);
  EXPECT_EQ(connected[0]["total_cas"], 1);
  EXPECT_EQ(connected[0]["ca_id"], "b");

  clock_.Advance(base::Duration::Seconds(5));
  TestCAOptions a = CA("a");
  a.ssh_key_type = "nistp256";
  auto ca = Connect(a);  // no root certificates: the callback is not started again
  port::CAStatusView st = hub_->CAStatus();
  ASSERT_EQ(st.CAs.size(), 2u);
  EXPECT_EQ(st.CAs[0].CAID, "a");
  EXPECT_EQ(st.CAs[0].SSHAuthorizedLine, StrCat("ecdsa-sha2-nistp256 ", ca->ssh_public_key_b64(), " ca@a"));
  EXPECT_EQ(st.CAs[1].SSHAuthorizedLine, StrCat("ssh-ed25519 ", cb->ssh_public_key_b64(), " ca@b"));
  const std::string json = json::Encode(st);
  EXPECT_TRUE(json.starts_with("{\"ca_count\":2,\"ca_id\":\"a\",\"cas\":[{\"ca_id\":\"a\",\"connected_at\":\"2026-01-01T00:00:05Z\""))
      << json;
  EXPECT_EQ(json::Encode(port::CAStatusView{}), "{\"ca_count\":0,\"connected\":false}");
}

TEST_F(HubTest, ANewerSessionReplacesTheOlderOne) {
  Start(HubOptions{.token = "tok"});
  auto first = Connect(CA(""));  // an empty CA id is a key like any other
  auto second = Connect(CA(""));
  ASSERT_TRUE(first->WaitClosed());  // the hub dropped the older connection
  ASSERT_TRUE(sink_->WaitFor("ca_disconnected"));
  EXPECT_EQ(sink_->capture.Records("ca_ws_replacing_connection").size(), 1u);
  // The older session's end left the newer registration alone.
  EXPECT_TRUE(hub_->IsConnected());
  ASSERT_EQ(hub_->CAStatus().CAs.size(), 1u);
  protocol::CASignRequest req = testing::SignRequest("r");
  auto r = hub_->SignCert(req);
  EXPECT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(second->Requests().size(), 1u);
}

TEST_F(HubTest, BadFramesAreSkippedOrEndTheSession) {
  HubOptions o;
  o.token = "tok";
  o.max_message_bytes = 4096;
  Start(o);
  TestCAOptions co = CA("a");
  co.sign = TestCAOptions::Mode::kManual;
  auto ca = Connect(co);
  auto pending = std::async(std::launch::async, [&] { return hub_->SignCert(testing::SignRequest("r1")); });
  ASSERT_TRUE(ca->WaitRequests(1));
  ASSERT_TRUE(ca->Send(R"({"type":"something_else","request_id":"r1"})").ok());
  ASSERT_TRUE(ca->Send(R"({"no_type":1})").ok());
  ASSERT_TRUE(ca->Send(R"({"type":"ca_sign_response","request_id":"r1","certificate":"***"})").ok());
  ASSERT_TRUE(ca->Send(R"({"type":"identity_cert_validate_response","valid":"yes"})").ok());
  ASSERT_TRUE(ca->Send(testing::SignAnswer("r1", "good")).ok());
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(base::AsText(r.answer->Certificate), "good");
  EXPECT_EQ(sink_->capture.Records("ca_ws_bad_sign_response").size(), 1u);
  EXPECT_EQ(sink_->capture.Records("ca_ws_bad_cert_validate_response").size(), 1u);
  // Too large for the limit: the session ends.
  ASSERT_TRUE(ca->Send(std::string(5000, 'x')).ok());
  ASSERT_TRUE(ca->WaitClosed());
  EXPECT_EQ(ca->close_code(), 1009);
  ASSERT_TRUE(sink_->WaitFor("ca_disconnected"));
  EXPECT_EQ(sink_->capture.Records("ca_ws_read_failed").size(), 1u);
  EXPECT_FALSE(hub_->IsConnected());

  // Not JSON after the hello: the session ends too.
  auto again = Connect(co);
  ASSERT_TRUE(again->Send("not json").ok());
  ASSERT_TRUE(again->WaitClosed());
  ASSERT_TRUE(sink_->WaitFor("ca_disconnected", 2));
}

TEST_F(HubTest, AWaiterLearnsAtOnceThatItsCADropped) {
  Start(HubOptions{.token = "tok"});  // sign time-out 30 s
  TestCAOptions co = CA("a");
  co.sign = TestCAOptions::Mode::kManual;
  auto ca = Connect(co);
  auto pending = std::async(std::launch::async, [&] { return hub_->SignCert(testing::SignRequest("r1")); });
  ASSERT_TRUE(ca->WaitRequests(1));
  ca->Drop();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = pending.get();
  EXPECT_EQ(r.status.error().message(), "all 1 CA(s) failed: CA error: CA disconnected");
}

// A CA that is gone but whose TCP connection stays (nothing read, pings
// unanswered) is dropped by the keep-alive, one and a half sign time-outs
// after the last frame it sent.
TEST_F(HubTest, AHalfOpenCAIsDroppedByTheKeepAlive) {
  HubOptions o;
  o.token = "tok";
  o.sign_timeout = base::Duration::Milliseconds(300);  // keep-alive 450 ms
  Start(o);
  TestCAOptions co = CA("a");
  co.sign = TestCAOptions::Mode::kManual;
  auto ca = Connect(co);
  ca->StopReading();  // no pongs from now on; the TCP connection stays
  ASSERT_TRUE(sink_->WaitFor("ca_disconnected"));
  EXPECT_FALSE(hub_->IsConnected());
  auto failed = sink_->capture.Records("ca_ws_read_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "websocket: The socket was closed due to a timeout");
  auto r = hub_->SignCert(testing::SignRequest("r1"));
  EXPECT_EQ(r.status.error().message(), "no CA connected");
}

TEST_F(HubTest, AnIdleCAThatAnswersPingsStays) {
  HubOptions o;
  o.token = "tok";
  o.sign_timeout = base::Duration::Milliseconds(200);  // keep-alive 300 ms
  Start(o);
  TestCAOptions co = CA("a");
  co.sign = TestCAOptions::Mode::kFixed;
  auto ca = Connect(co);
  // Several keep-alive time-outs pass (the hub pings, the CA answers); the
  // CA is still there to sign.
  EXPECT_FALSE(ca->WaitClosed(base::Duration::Milliseconds(1200)));
  auto r = hub_->SignCert(testing::SignRequest("r1"));
  EXPECT_TRUE(r.ok()) << r.status.error().message();
}

// A single-threaded CA reads nothing while it signs, pings included; a
// signature may take up to the sign time-out (30 s). One that holds a request
// for 25 s without reading, then answers, stays connected and its answer
// counts. Real time on purpose: the standard time-outs are what a CA meets.
TEST_F(HubTest, ABusyCAIsKeptWhileItWorksOnARequest) {
  Start(HubOptions{.token = "tok"});
  TestCAOptions co = CA("a");
  co.sign = TestCAOptions::Mode::kManual;
  auto ca = Connect(co);
  auto pending = std::async(std::launch::async, [&] { return hub_->SignCert(testing::SignRequest("r1")); });
  ASSERT_TRUE(ca->WaitRequests(1));
  ca->StopReading();
  EXPECT_FALSE(ca->WaitClosed(base::Duration::Seconds(25)));
  ASSERT_TRUE(ca->Send(testing::SignAnswer("r1", "cert-after-25s")).ok());
  ca->ResumeReading();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(base::AsText(r.answer->Certificate), "cert-after-25s");
  EXPECT_TRUE(hub_->IsConnected());
  EXPECT_TRUE(sink_->capture.Records("ca_disconnected").empty());
}

// The whole signing road with the test CA's ssh-keygen, checked by
// `ssh-keygen -L`.
TEST_F(HubTest, SignsARealCertificateThroughTheTestCA) {
  Start(HubOptions{.token = "tok"});
  auto ca = Connect(CA("ca-1"));
  kovrin::testing::TempDir dir;
  const std::string user = dir.Sub("user");
  ASSERT_EQ(kovrin::testing::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", user}).exit_code, 0);
  // The 32 key bytes: the last 32 of the wire form in the .pub line.
  const std::string pub = kovrin::testing::Slurp(user + ".pub");
  auto fields = base::Split(base::TrimSpace(pub), " ");
  ASSERT_GE(fields.size(), 2u);
  auto wire = base::Base64Decode(fields[1]);
  ASSERT_TRUE(wire.ok());
  protocol::CASignRequest req = testing::SignRequest("req-42");
  req.PublicKey = Bytes(wire->end() - 32, wire->end());
  req.Principal = "alice";
  req.ValidSeconds = 600;
  auto r = hub_->SignCert(req);
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  const std::string cert_file = user + "-cert.pub";
  {
    std::ofstream f(cert_file, std::ios::binary);
    f << base::AsText(r.answer->Certificate);
  }
  ::setenv("TZ", "UTC", 1);
  auto out = kovrin::testing::RunCommand({"ssh-keygen", "-L", "-f", cert_file});
  ASSERT_EQ(out.exit_code, 0) << out.out;
  EXPECT_NE(out.out.find("Type: ssh-ed25519-cert-v01@openssh.com user certificate"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("Key ID: \"req-42\""), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("Principals: \n                alice\n"), std::string::npos) << out.out;
  auto fp = kovrin::testing::RunCommand({"ssh-keygen", "-l", "-f", user + ".pub"});
  auto key_fp = base::Split(fp.out, " ");
  ASSERT_GE(key_fp.size(), 2u);
  EXPECT_NE(out.out.find(StrCat("Public key: ED25519-CERT ", key_fp[1])), std::string::npos) << out.out;
  // Valid for exactly the seconds asked.
  size_t at = out.out.find("Valid: from ");
  ASSERT_NE(at, std::string::npos);
  auto from = base::Time::ParseRFC3339(StrCat(out.out.substr(at + 12, 19), "Z"));
  auto to = base::Time::ParseRFC3339(StrCat(out.out.substr(at + 12 + 19 + 4, 19), "Z"));
  ASSERT_TRUE(from.ok() && to.ok()) << out.out;
  EXPECT_EQ(to->Sub(*from), base::Duration::Seconds(600));
}

}  // namespace
}  // namespace kovrin::adapter::castore
