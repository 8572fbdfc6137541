// The routed signer between two gateways on the shared Redis server (own
// key prefix per test): A has no CA, B has one (a fake CA signer); the
// approval state is the shared Redis store.
#include "adapter/castore/routed_signer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "adapter/state/state_store.h"
#include "base/strings.h"
#include "core/access/approval_request.h"
#include "json/writer.h"
#include "redis/client.h"
#include "redis/test_server.h"
#include "support/capture_sink.h"
#include "support/fake_ca_signer.h"
#include "support/test_env.h"

namespace kovrin::adapter::castore {
namespace {

using base::Duration;
using base::StrCat;
using protocol::CASignRequest;

class RoutedSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto addr = kovrin::testing::ServerEnv("KOVRIN_TEST_REDIS");
    if (!addr) {
      if (kovrin::testing::InCI()) FAIL() << "KOVRIN_TEST_REDIS is not set, but CI=true needs the server";
      GTEST_SKIP() << "KOVRIN_TEST_REDIS is not set; scripts/test starts this test server";
    }
    redis::Options o;
    o.Addr = *addr;
    rdb_ = std::make_shared<redis::Client>(o);
    prefix_ = kovrin::testing::UniqueRedisPrefix();
    state_ = state::NewRedisStore(rdb_, prefix_);
    no_ca_.Close().ok();  // A's hub: no CA connected
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    if (rdb_) (void)rdb_->Do({"DEL", queue_key()});
  }

  RoutedSignerOptions Options(Duration timeout = Duration::Seconds(5)) {
    RoutedSignerOptions o;
    o.prefix = StrCat(prefix_, ":ca");
    o.sign_timeout = timeout;
    o.queue_wait = Duration::Milliseconds(100);
    o.idle_pause = Duration::Milliseconds(20);
    o.logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_);
    return o;
  }
  void StartA(Duration timeout = Duration::Seconds(5)) {
    a_ = std::make_unique<RoutedSigner>(no_ca_, rdb_, *state_, Options(timeout));
  }
  void StartB() { b_ = std::make_unique<RoutedSigner>(ca_, rdb_, *state_, Options()); }
  std::string queue_key() const { return StrCat(prefix_, ":ca:queue"); }
  int64_t QueueLength() { return rdb_->Do({"LLEN", queue_key()})->integer(); }

  // A request the shared state holds as approved, with its ephemeral key.
  CASignRequest Approved(const std::string& id) {
    core::access::ApprovalRequest r;
    r.RequestID = id;
    r.Status = std::string(core::access::kStatusApproved);
    r.TargetHost = "db1.example";
    r.TargetUser = "deploy";
    EXPECT_TRUE(state_->PutRequest(id, r).ok());
    CASignRequest req;
    req.RequestID = id;
    req.PublicKey = Bytes(32, static_cast<uint8_t>(id.size()));
    req.Principal = "deploy";
    req.TargetHost = "db1.example";
    req.ValidSeconds = 300;
    EXPECT_TRUE(state_->PutEphemeralKey(id, req.PublicKey).ok());
    return req;
  }

  // An element as a gateway queues it, with the given deadline.
  void Enqueue(const CASignRequest& req, base::Time deadline) {
    std::string text = json::Encode(req);
    json::Writer w;
    w.Time(deadline.UTC());
    text.pop_back();
    text += StrCat(",\"deadline\":", w.Take(), "}");
    ASSERT_TRUE(rdb_->Do({"RPUSH", queue_key(), text}).ok());
  }

  // Waits (at most 10 s) for a log record `msg` about `request_id`.
  std::string Logged(std::string_view msg, const std::string& request_id) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& r : sink_->Records(msg)) {
        if (r.value("request_id", "") == request_id) return r.value("reason", r.value("error", ""));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "<not logged>";
  }

  std::shared_ptr<redis::Client> rdb_;
  std::string prefix_;
  std::unique_ptr<port::StateStore> state_;
  kovrin::testing::FakeCASigner no_ca_, ca_;
  std::shared_ptr<kovrin::testing::CaptureSink> sink_ = std::make_shared<kovrin::testing::CaptureSink>();
  std::unique_ptr<RoutedSigner> a_, b_;
};

TEST_F(RoutedSignerTest, LocalCASignsWithoutRedis) {
  StartB();
  auto ok = b_->SignCert(Approved("r-local"));
  ASSERT_TRUE(ok.ok()) << ok.status.error().message();
  EXPECT_EQ(ok.answer->Certificate, Bytes({'c', 'e', 'r', 't', ':', 'r', '-', 'l', 'o', 'c', 'a', 'l'}));
  // A local failure is returned, never routed.
  ca_.SetAnswer([](const CASignRequest&) { return kovrin::testing::FakeCASigner::Failure(Error("CA x down")); });
  auto failed = b_->SignCert(Approved("r-local-2"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status.error().message(), "CA x down");
  EXPECT_EQ(QueueLength(), 0);
  EXPECT_TRUE(b_->IsConnected());
}

TEST_F(RoutedSignerTest, GatewayWithoutCASignsThroughTheOther) {
  StartA();
  StartB();
  EXPECT_FALSE(a_->IsConnected());
  const CASignRequest req = Approved("r-routed");
  auto r = a_->SignCert(req);
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.answer->RequestID, "r-routed");
  EXPECT_EQ(std::string(r.answer->Certificate.begin(), r.answer->Certificate.end()), "cert:r-routed");
  ASSERT_EQ(ca_.Requests().size(), 1u);
  EXPECT_EQ(ca_.Requests()[0], req);  // the request travelled whole
  EXPECT_EQ(QueueLength(), 0);

  // B's CA failing without an answer: the answer carries the text.
  ca_.SetAnswer([](const CASignRequest&) {
    return kovrin::testing::FakeCASigner::Failure(Error("CA ca-1 sign timeout (30s)"));
  });
  auto failed = a_->SignCert(Approved("r-failing"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status.error().message(), "CA error: CA ca-1 sign timeout (30s)");
  ASSERT_TRUE(failed.answer);
  EXPECT_EQ(failed.answer->RequestID, "r-failing");
  EXPECT_TRUE(failed.answer->Type.empty());

  // Identity checks never leave the gateway.
  protocol::IdentityCertValidateRequest check;
  auto v = a_->ValidateIdentityCert(check);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(port::ErrNoCertCapableCA()));
}

TEST_F(RoutedSignerTest, NobodyAnswersWithinTheTimeout) {
  StartA(Duration::Milliseconds(300));
  auto r = a_->SignCert(Approved("r-lonely"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "CA sign routing timeout (300ms) \xE2\x80\x94 no gateway with a CA answered");
  EXPECT_EQ(QueueLength(), 1);  // left for a gateway with a CA

  // Its deadline has passed: a CA that comes now does not sign it.
  StartB();
  EXPECT_EQ(Logged("ca_router_dropped_request", "r-lonely"), "expired");
  EXPECT_TRUE(ca_.Requests().empty());
}

TEST_F(RoutedSignerTest, OnlyApprovedRequestsAreSigned) {
  StartB();
  const base::Time later = base::Time::Now().Add(Duration::Seconds(30));
  struct Case {
    std::string id;
    std::function<CASignRequest()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"r-unknown", [] {
         CASignRequest r;
         r.RequestID = "r-unknown";
         r.PublicKey = Bytes(32, 1);
         return r;
       },
       "unknown request"},
      {"r-other-key", [&] {
         CASignRequest r = Approved("r-other-key");
         r.PublicKey = Bytes(32, 0xee);
         return r;
       },
       "not the approved key"},
      {"r-other-user", [&] {
         CASignRequest r = Approved("r-other-user");
         r.Principal = "root";
         return r;
       },
       "not the approved request"},
      {"r-pending", [&] {
         CASignRequest r = Approved("r-pending");
         auto stored = state_->GetRequest("r-pending");
         core::access::ApprovalRequest copy = **stored;
         copy.Status = "pending";
         EXPECT_TRUE(state_->PutRequest("r-pending", copy).ok());
         return r;
       },
       "not approved"},
      {"r-replayed", [&] {
         CASignRequest r = Approved("r-replayed");
         EXPECT_TRUE(state_->PutCert("r-replayed", Bytes{1, 2, 3}).ok());
         return r;
       },
       "already signed"},
  };
  for (const Case& c : cases) {
    Enqueue(c.make(), later);
    EXPECT_EQ(Logged("ca_router_dropped_request", c.id), c.reason) << c.id;
  }
  // Past its deadline, and without one.
  Enqueue(Approved("r-expired"), base::Time::Now().Add(-Duration::Seconds(1)));
  EXPECT_EQ(Logged("ca_router_dropped_request", "r-expired"), "expired");
  ASSERT_TRUE(rdb_->Do({"RPUSH", queue_key(), json::Encode(Approved("r-no-deadline"))}).ok());
  EXPECT_EQ(Logged("ca_router_dropped_request", "r-no-deadline"), "no deadline");
  // Not a request at all.
  ASSERT_TRUE(rdb_->Do({"RPUSH", queue_key(), "[1,2"}).ok());
  for (int i = 0; i < 2000 && sink_->Records("ca_router_bad_queued_request").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sink_->Records("ca_router_bad_queued_request").size(), 1u);
  EXPECT_TRUE(ca_.Requests().empty());
  // Nothing was answered either.
  EXPECT_EQ(rdb_->Do({"EXISTS", StrCat(prefix_, ":ca:resp:r-unknown")})->integer(), 0);
}

}  // namespace
}  // namespace kovrin::adapter::castore
