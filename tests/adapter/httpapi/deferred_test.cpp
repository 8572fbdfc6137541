// Deferred answers on the real server: a parked request holds no worker,
// is answered from another thread, and is cancelled at once when its client
// goes away, when nobody answers within the write time-out, or when a
// shutdown cuts it after the grace.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/log_capture.h"
#include "adapter/httpapi/raw_client.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "adapter/httpapi/tls.h"
#include "base/strings.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::adapter::httpapi {
namespace {

using base::StrCat;
using testing::RawConn;

constexpr auto kWait = std::chrono::seconds(10);

// The requests parked by "GET /park?i=<n>" under their n (the arrival
// order without it), and how many of them were cancelled.
class Parked {
 public:
  void Add(std::shared_ptr<DeferredAnswer> d, const std::string& i) {
    std::lock_guard lock(mu_);
    d->OnCancel([this] {
      std::lock_guard inner(mu_);
      ++cancelled_;
      cv_.notify_all();
    });
    const size_t at = i.empty() ? answers_.size() : std::stoul(i);
    answers_[at] = std::move(d);
    cv_.notify_all();
  }
  bool WaitParked(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return answers_.size() >= n; });
  }
  bool WaitCancelled(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return cancelled_ >= n; });
  }
  int cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  std::shared_ptr<DeferredAnswer> At(size_t i) {
    std::lock_guard lock(mu_);
    return answers_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<size_t, std::shared_ptr<DeferredAnswer>> answers_;
  int cancelled_ = 0;
};

class DeferredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<testing::CaptureSink>();
    logger_ = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_);
    ASSERT_TRUE(router_.Handle("GET /park", [this](Request& r) {
      auto d = std::make_shared<DeferredAnswer>();
      parked_.Add(d, r.Query("i"));
      return Response::Defer(d);
    }).ok());
    // Answered before the handler returns, from the handler's own thread.
    ASSERT_TRUE(router_.Handle("GET /at-once", [](Request&) {
      auto d = std::make_shared<DeferredAnswer>();
      EXPECT_TRUE(d->Complete(Response::Text(201, "at once")));
      return Response::Defer(d);
    }).ok());
    ASSERT_TRUE(router_.Handle("GET /hello", [](Request&) { return Response::Text(200, "hello"); }).ok());
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown(base::Duration::Seconds(5));
  }

  void Start(ServerOptions opts = {}) {
    opts.addr = "127.0.0.1:0";
    opts.logger = logger_;
    server_ = std::make_unique<Server>(opts, RequestLog(logger_, Recover(router_.AsHandler())));
    ASSERT_TRUE(server_->Start().ok());
    port_ = server_->Port();
  }

  Router router_;
  Parked parked_;
  std::shared_ptr<testing::CaptureSink> sink_;
  logging::Logger logger_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(DeferredTest, ParkedRequestsHoldNoWorker) {
  // Two workers at most: if a parked request held one, the plain request
  // below would wait behind forty of them.
  ServerOptions o;
  o.min_workers = 1;
  o.max_workers = 2;
  Start(o);
  constexpr int kParked = 40;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kParked; ++i) {
    conns.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(conns.back()->Send(testing::Get(StrCat("/park?i=", i))));
  }
  ASSERT_TRUE(parked_.WaitParked(kParked));
  RawConn plain(port_);
  ASSERT_TRUE(plain.Send(testing::Get("/hello")));
  auto r = plain.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello\n");

  // Answered from other threads, each on its own connection.
  std::vector<std::thread> answerers;
  for (int i = 0; i < kParked; ++i) {
    answerers.emplace_back([this, i] { EXPECT_TRUE(parked_.At(i)->Complete(Response::Text(200, StrCat("n", i)))); });
  }
  for (auto& t : answerers) t.join();
  for (int i = 0; i < kParked; ++i) {
    auto a = conns[i]->Read();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, StrCat("n", i, "\n"));
    EXPECT_EQ(a->Header("x-trace-id").size(), 16u);
  }
  EXPECT_EQ(parked_.cancelled(), 0);
  // A second answer is refused.
  EXPECT_FALSE(parked_.At(0)->Complete(Response::Text(200, "again")));
}

TEST_F(DeferredTest, KeepAliveAndPipelinedRequestsStayInOrder) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(testing::Get("/at-once")));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body, "at once\n");

  // The next request arrives while the deferred one waits; it is read
  // but answered only after it.
  ASSERT_TRUE(c.Send(testing::Get("/park")));
  ASSERT_TRUE(parked_.WaitParked(1));
  ASSERT_TRUE(c.Send(testing::Get("/hello")));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the pipelined bytes reach the server
  ASSERT_TRUE(parked_.At(0)->Complete(Response::Text(202, "late")));
  auto late = c.Read();
  auto hello = c.Read();
  ASSERT_TRUE(late && hello);
  EXPECT_EQ(late->status, 202);
  EXPECT_EQ(late->body, "late\n");
  EXPECT_EQ(hello->body, "hello\n");
  EXPECT_EQ(parked_.cancelled(), 0);

  // The access log saw both deferred answers with their own status.
  auto records = sink_->Records("http_request");
  int deferred_201 = 0, deferred_202 = 0;
  for (const auto& rec : records) {
    if (rec.value("status", 0) == 201) ++deferred_201;
    if (rec.value("status", 0) == 202) ++deferred_202;
  }
  EXPECT_EQ(deferred_201, 1);
  EXPECT_EQ(deferred_202, 1);
}

TEST_F(DeferredTest, ClientThatGoesAwayCancelsAtOnce) {
  Start();
  {
    RawConn closes(port_);
    ASSERT_TRUE(closes.Send(testing::Get("/park")));
    ASSERT_TRUE(parked_.WaitParked(1));
  }  // an orderly close
  ASSERT_TRUE(parked_.WaitCancelled(1));
  EXPECT_TRUE(parked_.At(0)->Cancelled());
  EXPECT_FALSE(parked_.At(0)->Complete(Response::Text(200, "too late")));

  {
    RawConn resets(port_);
    ASSERT_TRUE(resets.Send(testing::Get("/park")));
    ASSERT_TRUE(parked_.WaitParked(2));
    linger l{1, 0};  // close with a reset
    ::setsockopt(resets.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ASSERT_TRUE(parked_.WaitCancelled(2));

  {
    RawConn half(port_);
    ASSERT_TRUE(half.Send(testing::Get("/park")));
    ASSERT_TRUE(parked_.WaitParked(3));
    ::shutdown(half.fd(), SHUT_WR);  // the client will send no more
    ASSERT_TRUE(parked_.WaitCancelled(3));
    EXPECT_TRUE(half.ReadEOF());
  }

  // A cancelled request is logged as one that wrote nothing.
  bool logged = false;
  for (const auto& rec : sink_->Records("http_request")) {
    if (rec.value("path", "") == "/park" && rec.value("status", 0) == 200 && rec.value("bytes", -1) == 0) logged = true;
  }
  EXPECT_TRUE(logged);
  // A callback set after the cancellation runs at once.
  bool ran = false;
  parked_.At(0)->OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(DeferredTest, UnansweredRequestEndsAtTheWriteTimeout) {
  ServerOptions o;
  o.write_timeout = base::Duration::Milliseconds(200);
  Start(o);
  RawConn c(port_);
  ASSERT_TRUE(c.Send(testing::Get("/park")));
  ASSERT_TRUE(parked_.WaitParked(1));
  EXPECT_TRUE(c.ReadEOF());
  ASSERT_TRUE(parked_.WaitCancelled(1));
}

TEST_F(DeferredTest, ShutdownLetsSourcesAnswerThenCutsTheRest) {
  Start();
  constexpr int kAnswered = 5;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i <= kAnswered; ++i) {
    conns.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(conns.back()->Send(testing::Get("/park")));
    ASSERT_TRUE(parked_.WaitParked(i + 1));
  }
  auto done = std::async(std::launch::async, [&] { return server_->Shutdown(base::Duration::Milliseconds(500)); });
  // Until the listener has closed: the shutdown has begun.
  for (int i = 0; i < 10000; ++i) {
    RawConn probe(port_);
    if (!probe.connected()) break;
  }
  // The source answers the first five while the shutdown waits; the last
  // one nobody answers.
  for (int i = 0; i < kAnswered; ++i) ASSERT_TRUE(parked_.At(i)->Complete(Response::Text(200, "bye")));
  for (int i = 0; i < kAnswered; ++i) {
    auto r = conns[i]->Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "bye\n");
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(conns[i]->ReadEOF());
  }
  EXPECT_TRUE(conns[kAnswered]->ReadEOF());
  ASSERT_TRUE(parked_.WaitCancelled(1));
  Status s = done.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "shutdown: 1 connections cut after 500ms");
  EXPECT_EQ(parked_.cancelled(), 1);
}

// Over TLS the client's end comes as a close_notify alert before the FIN.
TEST_F(DeferredTest, TLSClientThatClosesCancels) {
  kovrin::testing::TempDir dir;
  const std::string cert = dir.Sub("cert.pem"), key = dir.Sub("key.pem");
  auto made = kovrin::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                           "-subj", "/CN=localhost", "-days", "2"});
  ASSERT_EQ(made.exit_code, 0);
  auto tls = LoadTLSFiles(cert, key);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  ServerOptions o;
  o.tls = *tls;
  Start(o);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  RawConn c(port_);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c.fd());
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string req = testing::Get("/park");
  ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
  ASSERT_TRUE(parked_.WaitParked(1));
  SSL_shutdown(ssl);  // close_notify; the TCP connection stays open
  ASSERT_TRUE(parked_.WaitCancelled(1));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace kovrin::adapter::httpapi
