#include "adapter/httpapi/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/gate.h"
#include "adapter/httpapi/log_capture.h"
#include "adapter/httpapi/raw_client.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/websocket.h"
#include "adapter/httpapi/worker_pool.h"
#include "base/strings.h"

namespace kovrin::adapter::httpapi {
namespace {

using base::StrCat;
using testing::Gate;
using testing::RawConn;
using testing::RawResponse;

// An answer larger than the server's largest send buffer (4 MiB here) and a
// client's fixed receive buffer together, so that it cannot go out in one
// write; sanitizer builds copy it slowly, hence the longer read limit.
constexpr size_t kLargerThanTheSocketTakes = 8 << 20;
constexpr int kSmallReceiveBuffer = 128 << 10;
constexpr int kLargeAnswerReadLimit = 60;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<testing::CaptureSink>();
    logger_ = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_);
    ASSERT_TRUE(router_
                    .Handle("GET /hello",
                            [](Request& r) {
                              Response res;
                              res.headers.Set("Content-Type", "text/plain");
                              res.body = StrCat("hello ", r.remote_addr, " ", r.Query("q"));
                              return res;
                            })
                    .ok());
    ASSERT_TRUE(router_
                    .Handle("POST /echo",
                            [](Request& r) {
                              JSONObject o;
                              o.Set("len", static_cast<int64_t>(r.body.size()));
                              return WriteJSON(200, o);
                            })
                    .ok());
    ASSERT_TRUE(router_
                    .Handle("GET /slow",
                            [this](Request&) {
                              gate_.Arrive();
                              if (!gate_.WaitOpen()) return Response::Text(500, "gate never opened");
                              return Response::Text(200, "slow done");
                            })
                    .ok());
    ASSERT_TRUE(router_.Handle("GET /panic", [](Request&) -> Response { throw std::logic_error("boom"); }).ok());
    ASSERT_TRUE(router_.Handle("GET /abort", [](Request&) { return Response::Abort(); }).ok());
  }
  void TearDown() override {
    gate_.Open();
    if (server_) (void)server_->Shutdown(base::Duration::Seconds(5));
  }

  void Start(ServerOptions opts = {}) {
    if (opts.addr == ":8443") opts.addr = "127.0.0.1:0";
    opts.logger = logger_;
    opts.min_workers = 2;
    server_ = std::make_unique<Server>(opts, RequestLog(logger_, Recover(router_.AsHandler())), check_);
    ASSERT_TRUE(server_->Start().ok());
    port_ = server_->Port();
  }

  Router router_;
  BlockingCheck check_;  // none: every request on the pool
  Gate gate_;
  std::shared_ptr<testing::CaptureSink> sink_;
  logging::Logger logger_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

// Runs a test twice: every request on the worker pool, then every request
// but "/slow" on its connection's I/O thread.
class BothWaysTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (GetParam()) {
      check_ = [](const Request& r) { return r.path == "/slow" ? Blocking::kMay : Blocking::kNever; };
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Handlers, BothWaysTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "OnTheIOThread" : "OnThePool"; });

TEST_F(ServerTest, KeepAliveHeadAndPeerAddress) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(testing::Get("/hello?q=a%20b")));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_TRUE(r1->body.starts_with("hello 127.0.0.1:")) << r1->body;
  EXPECT_TRUE(r1->body.ends_with(" a b"));
  EXPECT_FALSE(r1->Header("date").empty());
  EXPECT_EQ(r1->Header("x-trace-id").size(), 16u);

  ASSERT_TRUE(c.Send(testing::Get("/nothing")));
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 404);
  EXPECT_EQ(r3->body, "404 page not found\n");

  // Two requests in one write are answered in order.
  ASSERT_TRUE(c.Send(testing::Get("/hello?q=1") + testing::Get("/hello?q=2")));
  auto p1 = c.Read();
  auto p2 = c.Read();
  ASSERT_TRUE(p1 && p2);
  EXPECT_TRUE(p1->body.ends_with(" 1"));
  EXPECT_TRUE(p2->body.ends_with(" 2"));
}

TEST_P(BothWaysTest, HeadSendsLengthButNoBody) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(testing::Get("/hello")));
  auto get = c.Read();
  ASSERT_TRUE(get);
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("content-length"), std::to_string(get->body.size()));
  // Nothing but the next answer follows the HEAD head.
  ASSERT_TRUE(c.Send(testing::Get("/hello?q=next")));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->body.ends_with(" next"));
}

// The server frames the answer itself: handler headers that would break the
// framing or add lines of their own do not reach the wire as given.
TEST_F(ServerTest, HandlerHeadersCannotBreakTheFraming) {
  ASSERT_TRUE(router_
                  .Handle("GET /headers",
                          [](Request& r) {
                            Response res;
                            res.status = r.Query("status").empty() ? 200 : std::stoi(r.Query("status"));
                            res.headers.Add("X-Split", "a\r\nSet-Cookie: injected");
                            res.headers.Add("Content-Length", "999");
                            res.headers.Add("Transfer-Encoding", "chunked");
                            res.headers.Add("Bad Name", "dropped");
                            res.headers.Add("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
                            if (!r.Query("close").empty()) res.headers.Add("Connection", "close");
                            res.body = "body";
                            return res;
                          })
                  .ok());
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(testing::Get("/headers")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("x-split"), "a  Set-Cookie: injected");
  EXPECT_EQ(r->headers.count("set-cookie"), 0u);
  EXPECT_EQ(r->Header("content-length"), "4");
  EXPECT_EQ(r->headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(r->headers.count("bad name"), 0u);
  EXPECT_EQ(r->Header("date"), "Tue, 01 Jan 2030 00:00:00 GMT");
  EXPECT_EQ(r->body, "body");

  // No body and no length for 204; the connection goes on.
  ASSERT_TRUE(c.Send(testing::Get("/headers?status=204")));
  auto none = c.Read();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->headers.count("content-length"), 0u);
  ASSERT_TRUE(c.Send(testing::Get("/hello?q=after")));
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->body.ends_with(" after")) << after->body;

  // A handler's "Connection: close" is honoured.
  ASSERT_TRUE(c.Send(testing::Get("/headers?close=1")));
  auto closing = c.Read();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->Header("connection"), "close");
  EXPECT_TRUE(c.ReadEOF());

  // HTTP/1.0 asking for keep-alive gets it, and says so.
  RawConn old(port_);
  ASSERT_TRUE(old.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto o1 = old.Read();
  ASSERT_TRUE(o1);
  EXPECT_EQ(o1->Header("connection"), "keep-alive");
  ASSERT_TRUE(old.Send("GET /hello?q=again HTTP/1.0\r\n\r\n"));
  auto o2 = old.Read();
  ASSERT_TRUE(o2);
  EXPECT_TRUE(o2->body.ends_with(" again")) << o2->body;
  EXPECT_TRUE(old.ReadEOF());
}

TEST_P(BothWaysTest, BodyLimitAnswers413AndClosesCleanly) {
  ServerOptions o;
  o.max_body_bytes = 1024;
  Start(o);
  struct Case {
    const char* name;
    std::string request;
  };
  const std::string big(2000, 'x');
  const Case cases[] = {
      {"content-length", StrCat("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n", big)},
      {"chunked",
       StrCat("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n", big, "\r\n0\r\n\r\n")},
      {"expect", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\nExpect: 100-continue\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request)) << tc.name;
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 413) << tc.name;  // for "expect": no 100 Continue first
    EXPECT_EQ(r->Header("content-type"), "application/json") << tc.name;
    EXPECT_EQ(r->body, "{\"error\":\"request body too large\"}\n") << tc.name;
    EXPECT_EQ(r->Header("connection"), "close") << tc.name;
    EXPECT_TRUE(c.ReadEOF()) << tc.name;
  }
  // At the limit: served, and the connection stays usable.
  RawConn c(port_);
  ASSERT_TRUE(c.Send(StrCat("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n", std::string(1024, 'y'))));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"len\":1024}\n");
  ASSERT_TRUE(c.Send(testing::Get("/hello")));
  auto again = c.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_P(BothWaysTest, ExpectContinueThenBody) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("abcde"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"len\":5}\n");

  RawConn odd(port_);
  ASSERT_TRUE(odd.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nExpect: something\r\n\r\nx"));
  auto refused = odd.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 417);
}

TEST_F(ServerTest, MalformedAndOversizedHeads) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  Start(o);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"header limit", testing::Get("/hello", StrCat("X-Big: ", std::string(2000, 'a'), "\r\n")), 431},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad escape", "GET /hello%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},  // no h2c either
  };
  for (const auto& tc : cases) {
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request)) << tc.name;
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_TRUE(c.ReadEOF()) << tc.name;
  }
  // HTTP/1.0 is served, and closes without keep-alive.
  RawConn old(port_);
  ASSERT_TRUE(old.Send("GET /hello HTTP/1.0\r\n\r\n"));
  auto r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(old.ReadEOF());
}

// Framing found when the server was probed from outside. Each request is
// refused with an answer and the connection closed: nothing after it is read
// as a request (behind a proxy it would be a request the proxy never saw),
// no handler runs, and the server goes on serving.
TEST_F(ServerTest, HostileFramingIsRefusedAndTheServerStays) {
  Start();  // the default limits: 64 KiB of head
  const std::string smuggled = testing::Get("/hello?q=smuggled");
  auto post = [&](std::string_view fields, std::string_view body) {
    return StrCat("POST /echo HTTP/1.1\r\nHost: t\r\n", fields, "\r\n", body, smuggled);
  };
  const std::string big(70000, 'a');
  const std::string last_chunk = "5\r\nhello\r\n0\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      // These ended the process: the parser threw on a trailer field of
      // 64 KiB or more, on an I/O thread.
      {"trailer value of 64 KiB",
       post("Transfer-Encoding: chunked\r\n", StrCat(last_chunk, "X-Big: ", big, "\r\n\r\n")), 431},
      {"trailer name of 64 KiB", post("Transfer-Encoding: chunked\r\n", StrCat(last_chunk, big, ": x\r\n\r\n")), 431},
      // These were read as requests without a body, and the body served as
      // the next request.
      {"gzip", post("Transfer-Encoding: gzip\r\n", ""), 400},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n", ""), 400},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", ""), 400},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", StrCat(last_chunk, "\r\n")), 501},
      {"two hosts", post("Host: other\r\nContent-Length: 0\r\n", ""), 400},
      {"length and chunked", post("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", StrCat(last_chunk, "\r\n")),
       400},
      {"two lengths", post("Content-Length: 0\r\nContent-Length: 4\r\n", "abcd"), 400},
  };
  for (const auto& tc : cases) {
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request)) << tc.name;
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name << ": " << r->body;
    EXPECT_EQ(r->Header("connection"), "close") << tc.name;
    EXPECT_TRUE(c.ReadEOF()) << tc.name;  // and no second answer
  }
  EXPECT_TRUE(sink_->Records("http_request").empty());  // no handler ran
  RawConn after(port_);
  ASSERT_TRUE(after.Send(testing::Get("/hello?q=alive")));
  auto r = after.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.ends_with(" alive")) << r->body;
}

// With a header limit above 64 KiB, fields that long are served, where
// Beast's own field container would throw.
TEST_F(ServerTest, FieldsOf64KiBWithinALargeLimit) {
  ServerOptions o;
  o.max_header_bytes = 1 << 20;
  Start(o);
  RawConn c(port_);
  const std::string big(70000, 'v');
  ASSERT_TRUE(c.Send(testing::Get("/hello?q=big", StrCat("X-Big: ", big, "\r\n", std::string(70000, 'N'), ": x\r\n"))));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(c.Send(StrCat(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Big: ", big, "\r\n\r\n")));
  auto echo = c.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "{\"len\":2}\n");
}

// Clients that send each request as soon as the last answer is in: the
// worker that answered reads the next one itself, also when a body comes
// in several reads or two requests come in one write.
TEST_P(BothWaysTest, QuickKeepAliveClientsAreAnsweredInOrder) {
  Start();
  constexpr int kClients = 4;
  constexpr int kRequests = 200;
  const size_t sizes[] = {0, 100, 600, 5000, 70000};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      RawConn c(port_);
      if (!c.connected()) {
        ++wrong;
        return;
      }
      for (int i = 0; i < kRequests; ++i) {
        const size_t len = sizes[(i + t) % std::size(sizes)];
        std::string wire =
            StrCat("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: ", len, "\r\n\r\n", std::string(len, 'x'));
        const bool pair = i % 25 == 0;
        if (pair) wire += testing::Get(StrCat("/hello?q=", t, "-", i));
        if (!c.Send(wire)) {
          ++wrong;
          return;
        }
        auto echo = c.Read();
        if (!echo || echo->status != 200 || echo->body != StrCat("{\"len\":", len, "}\n")) ++wrong;
        if (pair) {
          auto hello = c.Read();
          if (!hello || !hello->body.ends_with(StrCat(" ", t, "-", i))) ++wrong;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A request pipelined behind another is read and served by the worker that
// answered the first, with the socket out of its I/O thread's watch; the
// third is then handed back in each way there is. Every case ends with the
// same connection answering again, or with it closed as the case says, and
// the server leaves no descriptor open.
TEST_P(BothWaysTest, PipelinedRequestsGoBackToTheirIOThreadInEveryWay) {
  const std::string pair = testing::Get("/hello?q=a") + testing::Get("/hello?q=b");
  const std::string echo5 = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n";
  struct Case {
    const char* name;
    std::string first;   // sent at once
    std::string second;  // sent after a pause, when not empty
    std::vector<int> statuses;
    bool closes;
    bool late_reader = false;  // reads only after a while
  };
  const Case cases[] = {
      {"a pause before the next", pair, testing::Get("/hello?q=c"), {200, 200, 200}, false},
      {"a body still on its way", pair + echo5 + "\r\nab", "cde", {200, 200, 200}, false},
      {"a request waiting for 100 Continue",
       pair + echo5 + "Expect: 100-continue\r\n\r\n",
       "abcde",
       {200, 200, 100, 200},
       false},
      {"a malformed request", pair + "NOT HTTP AT ALL\r\n\r\n", "", {200, 200, 400}, true},
      {"an answer that asks to close",
       pair + testing::Get("/hello", "Connection: close\r\n"),
       "",
       {200, 200, 200},
       true},
      {"a handler that aborts", pair + testing::Get("/abort"), "", {200, 200}, true},
      {"an answer larger than the socket takes", pair + testing::Get("/big"), "", {200, 200, 200}, false, true},
  };
  // Owned by the handler too: a failed assertion may leave it running.
  const auto big = std::make_shared<const std::string>(kLargerThanTheSocketTakes, 'x');
  ASSERT_TRUE(router_.Handle("GET /big", [big](Request&) { return Response::Text(200, *big); }).ok());
  const size_t before = OpenDescriptors();
  Start();
  for (const auto& tc : cases) {
    RawConn c(port_);
    if (tc.late_reader) {
      ASSERT_TRUE(c.FixReceiveBuffer(kSmallReceiveBuffer));
      c.SetReadLimit(kLargeAnswerReadLimit);
    }
    ASSERT_TRUE(c.Send(tc.first)) << tc.name;
    if (tc.late_reader) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t read = 0;
    for (; read < tc.statuses.size(); ++read) {
      if (!tc.second.empty() && read == 2) {
        if (tc.statuses[2] == 100) {
          auto cont = c.Read();
          ASSERT_TRUE(cont) << tc.name;
          EXPECT_EQ(cont->status, 100) << tc.name;
          ++read;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(c.Send(tc.second)) << tc.name;
      }
      auto r = c.Read();
      ASSERT_TRUE(r) << tc.name << ": answer " << read;
      EXPECT_EQ(r->status, tc.statuses[read]) << tc.name << ": answer " << read;
      if (tc.late_reader && read == 2) {
        EXPECT_EQ(r->body.size(), big->size() + 1) << tc.name;
      }
    }
    if (tc.closes) {
      EXPECT_TRUE(c.ReadEOF()) << tc.name;
      continue;
    }
    ASSERT_TRUE(c.Send(pair)) << tc.name;
    for (const char* q : {" a", " b"}) {
      auto r = c.Read();
      ASSERT_TRUE(r) << tc.name;
      EXPECT_TRUE(r->body.ends_with(q)) << tc.name << ": " << r->body;
    }
  }
  // A client that goes while the worker still has its connection.
  {
    RawConn c(port_);
    ASSERT_TRUE(c.Send(pair));
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.Read());
    EXPECT_TRUE(c.Read());
    EXPECT_TRUE(c.ReadEOF());
  }
  // A shutdown that cuts a connection whose worker runs a handler.
  RawConn busy(port_);
  ASSERT_TRUE(busy.Send(testing::Get("/hello") + testing::Get("/slow")));
  ASSERT_TRUE(gate_.WaitArrived(1));
  auto done = std::async(std::launch::async, [&] { return server_->Shutdown(base::Duration::Milliseconds(100)); });
  ASSERT_TRUE(busy.Read());
  // Cut without the second answer, at the end of the grace: long before the
  // handler gives up waiting.
  pollfd pfd{busy.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 5000), 1);
  EXPECT_TRUE(busy.ReadEOF());
  gate_.Open();
  EXPECT_FALSE(done.get().ok());
  server_.reset();
  EXPECT_EQ(OpenDescriptors(), before + 1);  // `busy` itself
}

// An answer the socket does not take at once (the client reads late) goes
// out whole, and the connection goes on after it.
TEST_P(BothWaysTest, AnAnswerLargerThanTheSocketTakesIsWrittenWhole) {
  auto bytes = std::make_shared<std::string>(kLargerThanTheSocketTakes, '\0');
  std::string& big = *bytes;
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  ASSERT_TRUE(router_.Handle("GET /big", [bytes](Request&) { return Response::Text(200, *bytes); }).ok());
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.FixReceiveBuffer(kSmallReceiveBuffer));
  c.SetReadLimit(kLargeAnswerReadLimit);
  ASSERT_TRUE(c.Send(testing::Get("/big")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(r->body.size(), big.size() + 1);  // Text adds a line feed
  EXPECT_TRUE(r->body.compare(0, big.size(), big) == 0);
  ASSERT_TRUE(c.Send(testing::Get("/hello?q=after")));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->body.ends_with(" after"));
}

// A shutdown while clients keep sending, with time to finish (connections
// drained) or none (connections cut while workers send): each request is
// answered or the connection ends; nothing hangs and the shutdown completes.
class ShutdownUnderLoadTest : public ServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ShutdownUnderLoadTest, WhileClientsKeepSending) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop) {
        RawConn c(port_);
        if (!c.connected()) return;  // the listener has closed
        for (int i = 0; i < 1000 && !stop; ++i) {
          if (!c.Send(testing::Get("/hello?q=k"))) break;
          auto r = c.Read();
          if (!r) break;  // closed by the shutdown
          if (r->status != 200 || !r->body.ends_with(" k")) ++wrong;
          ++answered;
          if (r->Header("connection") == "close") break;
        }
      }
    });
  }
  while (answered < 500) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Status st = server_->Shutdown(base::Duration::Milliseconds(GetParam()));
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  if (GetParam() > 0) {
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(Grace, ShutdownUnderLoadTest, ::testing::Values(5000, 0));

TEST_F(ServerTest, SlowHandlersDoNotBlockOthers) {
  ServerOptions o;
  o.io_threads = 1;
  Start(o);
  constexpr int kSlow = 24;  // far more than I/O threads and the pool's minimum
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(slow.back()->Send(testing::Get("/slow")));
  }
  // Every slow handler runs at the same time: none waits behind another.
  ASSERT_TRUE(gate_.WaitArrived(kSlow));
  RawConn fast(port_);
  ASSERT_TRUE(fast.Send(testing::Get("/hello")));
  auto r = fast.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  gate_.Open();
  for (auto& c : slow) {
    auto s = c->Read();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, "slow done\n");
  }
}

// With every worker of a bounded pool held by a handler that blocks (and one
// more such request waiting in line), the routes that never block are still
// answered: on the I/O thread, a deferred answer included. What may block
// waits for the pool and runs there, never on the I/O thread.
TEST_F(ServerTest, NeverBlockingRoutesAreAnsweredWhileEveryWorkerIsBlocked) {
  std::mutex mu;
  std::vector<std::thread::id> blocked_on;  // guarded by mu
  std::thread::id quick_on;                 // guarded by mu
  std::shared_ptr<DeferredAnswer> parked;   // guarded by mu
  std::condition_variable parked_cv;
  ASSERT_TRUE(router_
                  .Handle("GET /block",
                          [&](Request&) {
                            {
                              std::lock_guard lock(mu);
                              blocked_on.push_back(std::this_thread::get_id());
                            }
                            gate_.Arrive();
                            if (!gate_.WaitOpen()) return Response::Text(500, "gate never opened");
                            return Response::Text(200, "unblocked");
                          })
                  .ok());
  ASSERT_TRUE(router_
                  .Handle(
                      "GET /quick",
                      [&](Request&) {
                        std::lock_guard lock(mu);
                        quick_on = std::this_thread::get_id();
                        return Response::Text(200, "quick");
                      },
                      Blocking::kNever)
                  .ok());
  ASSERT_TRUE(router_
                  .Handle(
                      "GET /park",
                      [&](Request&) {
                        auto d = std::make_shared<DeferredAnswer>();
                        std::lock_guard lock(mu);
                        parked = d;
                        parked_cv.notify_all();
                        return Response::Defer(d);
                      },
                      Blocking::kNever)
                  .ok());
  check_ = [this](const Request& r) { return router_.Blocks(r); };
  ServerOptions o;
  o.io_threads = 1;
  o.max_workers = 2;  // Start keeps two
  Start(o);

  std::vector<std::unique_ptr<RawConn>> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(blocked.back()->Send(testing::Get("/block")));
  }
  ASSERT_TRUE(gate_.WaitArrived(2));  // both workers held; the third waits in line

  RawConn c(port_);
  ASSERT_TRUE(c.Send(testing::Get("/quick") + testing::Get("/nothing/here") + "POST /quick HTTP/1.1\r\nHost: t\r\n"
                     "Content-Length: 0\r\n\r\n" + testing::Get("/park")));
  auto quick = c.Read();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "quick\n");
  auto missing = c.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto wrong_method = c.Read();
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  std::shared_ptr<DeferredAnswer> d;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(parked_cv.wait_for(lock, std::chrono::seconds(10), [&] { return parked != nullptr; }));
    d = parked;
  }
  std::thread([d] { EXPECT_TRUE(d->Complete(Response::Text(200, "woken"))); }).join();
  auto woken = c.Read();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->body, "woken\n");

  // All the while the pool stayed full: the third blocking request has not
  // run, neither on the pool nor on the I/O thread.
  EXPECT_EQ(gate_.arrived(), 2);
  gate_.Open();
  for (auto& b : blocked) {
    auto r = b->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "unblocked\n");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(blocked_on.size(), 3u);
  for (const auto& id : blocked_on) EXPECT_NE(id, quick_on);  // the one I/O thread ran /quick
}

// A check that throws, or that says "may block", sends the request to the
// pool; the connection goes on either way.
TEST_F(ServerTest, ACheckThatThrowsSendsTheRequestToThePool) {
  std::mutex mu;
  std::vector<std::thread::id> ran_on;  // guarded by mu
  ASSERT_TRUE(router_
                  .Handle("GET /where",
                          [&](Request&) {
                            std::lock_guard lock(mu);
                            ran_on.push_back(std::this_thread::get_id());
                            return Response::Text(200, "here");
                          })
                  .ok());
  check_ = [](const Request& r) -> Blocking {
    if (r.Query("check") == "throw") throw std::runtime_error("check failed");
    return r.Query("check") == "never" ? Blocking::kNever : Blocking::kMay;
  };
  ServerOptions o;
  o.io_threads = 1;
  Start(o);
  RawConn c(port_);
  for (const char* q : {"never", "throw", "may"}) {
    ASSERT_TRUE(c.Send(testing::Get(StrCat("/where?check=", q))));
    auto r = c.Read();
    ASSERT_TRUE(r) << q;
    EXPECT_EQ(r->body, "here\n") << q;
  }
  // A worker that served a request goes on with the ones that follow at
  // once on its connection: the last one comes on a fresh connection.
  RawConn fresh(port_);
  ASSERT_TRUE(fresh.Send(testing::Get("/where?check=never")));
  auto last = fresh.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "here\n");
  std::lock_guard lock(mu);
  ASSERT_EQ(ran_on.size(), 4u);
  EXPECT_EQ(ran_on[0], ran_on[3]);  // the I/O thread, both times
  EXPECT_NE(ran_on[1], ran_on[0]);
  EXPECT_NE(ran_on[2], ran_on[0]);
}

TEST_P(BothWaysTest, GracefulShutdownDrainsTheRequestInFlight) {
  Start();
  RawConn idle(port_);
  ASSERT_TRUE(idle.Send(testing::Get("/hello")));
  ASSERT_TRUE(idle.Read());
  RawConn busy(port_);
  ASSERT_TRUE(busy.Send(testing::Get("/slow")));
  ASSERT_TRUE(gate_.WaitArrived(1));

  auto done = std::async(std::launch::async, [&] { return server_->Shutdown(base::Duration::Seconds(10)); });
  EXPECT_TRUE(idle.ReadEOF());  // idle keep-alive connections close at once
  gate_.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "slow done\n");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(busy.ReadEOF());
  Status s = done.get();
  EXPECT_TRUE(s.ok()) << s.error().message();
  RawConn after(port_);
  EXPECT_FALSE(after.connected());
  server_->Wait();  // returns: the server has ended
}

TEST_F(ServerTest, ShutdownCutsWhatOutlastsTheGrace) {
  Start();
  RawConn busy(port_);
  ASSERT_TRUE(busy.Send(testing::Get("/slow")));
  ASSERT_TRUE(gate_.WaitArrived(1));
  auto done = std::async(std::launch::async, [&] { return server_->Shutdown(base::Duration::Milliseconds(100)); });
  EXPECT_TRUE(busy.ReadEOF());  // cut without an answer
  gate_.Open();                 // the handler still returns; Shutdown waits for it
  Status s = done.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "shutdown: 1 connections cut after 100ms");
  Status again = server_->Shutdown(base::Duration::Seconds(1));
  EXPECT_FALSE(again.ok());  // the first call's result
}

TEST_P(BothWaysTest, IdleAndReadTimeouts) {
  ServerOptions o;
  o.idle_timeout = base::Duration::Milliseconds(150);
  o.read_timeout = base::Duration::Milliseconds(150);
  Start(o);
  RawConn kept(port_);
  ASSERT_TRUE(kept.Send(testing::Get("/hello")));
  ASSERT_TRUE(kept.Read());
  EXPECT_TRUE(kept.ReadEOF());  // closed after the idle time-out

  RawConn slowloris(port_);
  ASSERT_TRUE(slowloris.Send("GET /hello HTTP/1.1\r\nHost: t\r\n"));  // the head never ends
  EXPECT_TRUE(slowloris.ReadEOF());
}

// A connection's deadline moves with each phase while its timer is armed
// rarely: a client that keeps a connection busy for several time-outs is
// never cut for it, and one that trickles bytes is cut all the same, at the
// deadline its request began with.
TEST_P(BothWaysTest, TimeOutsHoldWhileTheDeadlineMoves) {
  using Clock = std::chrono::steady_clock;
  const auto timeout = std::chrono::milliseconds(500);
  ServerOptions o;
  o.idle_timeout = base::Duration::Milliseconds(500);
  o.read_timeout = base::Duration::Milliseconds(500);
  o.write_timeout = base::Duration::Milliseconds(500);
  Start(o);

  // Busy for four idle time-outs, each pause shorter than one: every request
  // is answered; then the connection is closed one idle time-out after the
  // last answer, not sooner.
  RawConn busy(port_);
  const auto busy_until = Clock::now() + 4 * timeout;
  int answered = 0;
  Clock::time_point last_answer;
  while (Clock::now() < busy_until) {
    ASSERT_TRUE(busy.Send(testing::Get("/hello"))) << answered;
    auto r = busy.Read();
    ASSERT_TRUE(r) << "cut after " << answered << " answers";
    last_answer = Clock::now();
    ++answered;
    std::this_thread::sleep_for(timeout / 10);
  }
  EXPECT_GE(answered, 8);
  EXPECT_TRUE(busy.ReadEOF());
  EXPECT_GE(Clock::now() - last_answer, timeout - std::chrono::milliseconds(50));

  // A head sent a byte at a time, each soon after the one before, is cut
  // once the request's read time-out has passed since its first byte.
  RawConn trickle(port_);
  const std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(200, 'p');
  const auto start = Clock::now();
  size_t sent = 0;
  while (sent < head.size() && trickle.Send(head.substr(sent, 1))) {
    ++sent;
    pollfd p{trickle.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) break;  // closed (or answered, which would be wrong)
  }
  EXPECT_TRUE(trickle.ReadEOF());
  const auto cut_after = Clock::now() - start;
  EXPECT_GE(cut_after, timeout - std::chrono::milliseconds(50));
  EXPECT_LT(sent, head.size()) << "the trickle was never cut";

  // The same for a body.
  RawConn body(port_);
  ASSERT_TRUE(body.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
  size_t body_sent = 0;
  while (body_sent < 1000 && body.Send("b")) {
    ++body_sent;
    pollfd p{body.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) break;
  }
  EXPECT_TRUE(body.ReadEOF());
  EXPECT_LT(body_sent, 1000u) << "the trickle was never cut";
}

// An answer the client does not read is cut at the write time-out: the
// client finds less than the answer's length, then the end.
TEST_P(BothWaysTest, AnAnswerNobodyReadsIsCutAtTheWriteTimeout) {
  const std::string big(16 << 20, 'w');
  ASSERT_TRUE(router_.Handle("GET /big", [&big](Request&) { return Response::Text(200, big); }).ok());
  ServerOptions o;
  o.write_timeout = base::Duration::Milliseconds(300);
  Start(o);
  RawConn c(port_);
  // A receive buffer of a fixed size, so that the answer cannot all be
  // sent; large enough that what was sent drains quickly afterwards.
  int room = 256 << 10;
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  ASSERT_TRUE(c.Send(testing::Get("/big")));
  // Not read for well past the time-out; then everything that came.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  std::string got = c.ReadBytes(big.size() + 4096);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), big.size());
  EXPECT_TRUE(c.ReadEOF());
}

TEST_P(BothWaysTest, PanicIsAnsweredAndTheConnectionGoesOn) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(testing::Get("/panic")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"internal server error\"}\n");
  ASSERT_TRUE(c.Send(testing::Get("/hello")));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);

  RawConn cut(port_);
  ASSERT_TRUE(cut.Send(testing::Get("/abort")));
  EXPECT_TRUE(cut.ReadEOF());

  auto recs = sink_->Records("http_request");
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0]["status"], 500);
  EXPECT_EQ(recs[0]["path"], "/panic");
  EXPECT_TRUE(recs[0]["remote"].get<std::string>().starts_with("127.0.0.1:"));
}

// A server left to choose runs as many I/O threads as the cores it may use
// (at least two), not as the machine's: started from a thread that may run on
// one core, it deals its connections out to two threads; on three cores
// (where the machine has them), to three.
TEST_F(ServerTest, IOThreadsFollowTheCoresTheProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<std::pair<int, size_t>> cases = {{1, 2}};
  if (CPU_COUNT(&saved) >= 3) cases.emplace_back(3, 3);
  std::mutex mu;
  std::set<std::thread::id> io_threads;
  ASSERT_TRUE(router_
                  .Handle("GET /where",
                          [&](Request&) {
                            std::lock_guard lock(mu);
                            io_threads.insert(std::this_thread::get_id());
                            return Response::Text(200, "here");
                          })
                  .ok());
  check_ = [](const Request&) { return Blocking::kNever; };  // answered on the connection's I/O thread
  for (const auto& [cores, want] : cases) {
    SCOPED_TRACE(StrCat(cores, " cores"));
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(UsableCores(), static_cast<size_t>(cores));
    Start();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    for (int i = 0; i < 9; ++i) {
      RawConn c(port_);
      ASSERT_TRUE(c.Send(testing::Get("/where")));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    ASSERT_TRUE(server_->Shutdown(base::Duration::Seconds(5)).ok());
    server_.reset();
    std::lock_guard lock(mu);
    EXPECT_EQ(io_threads.size(), want);
    io_threads.clear();
  }
}

TEST_F(ServerTest, PortInUseIsAStartError) {
  Start();
  ServerOptions o;
  o.addr = StrCat("127.0.0.1:", port_);
  Server second(o, router_.AsHandler());
  Status s = second.Start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), StrCat("listen tcp 127.0.0.1:", port_, ": bind: Address already in use"));

  ServerOptions bad;
  bad.addr = "127.0.0.1";
  Server third(bad, router_.AsHandler());
  Status missing = third.Start();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

// The listen address is split as Go's net.Listen splits it: every refusal
// comes before anything is bound, the text naming the address.
TEST_F(ServerTest, ListenAddressForms) {
  struct Bad {
    std::string addr, why;
  };
  const Bad bad[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"", "address : missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"::1:0", "address ::1:0: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:0", "address [::1]x:0: missing port in address"},
      {"127.0.0.1:http", "address http: invalid port"},
      {"127.0.0.1:65536", "address 65536: invalid port"},
      {"127.0.0.1:-1", "address -1: invalid port"},
      {"127.0.0.1: 80", "address  80: invalid port"},
      // Malformed, refused before any port is read or any name is looked up.
      {"[::1]:0:0", "address [::1]:0:0: too many colons in address"},
      {"127.0.0.1]:0", "address 127.0.0.1]:0: unexpected ']' in address"},
      {"a[b]:0", "address a[b]:0: unexpected '[' in address"},
  };
  for (const Bad& c : bad) {
    ServerOptions o;
    o.addr = c.addr;
    o.logger = logger_;
    Server s(o, router_.AsHandler());
    Status st = s.Start();
    ASSERT_FALSE(st.ok()) << c.addr;
    EXPECT_EQ(st.error().message(), StrCat("listen tcp ", c.addr, ": ", c.why));
  }
  // An empty port is port 0; an IPv4 host may stand in brackets.
  for (const char* addr : {"127.0.0.1:0", "127.0.0.1:", "[127.0.0.1]:0", "127.0.0.1:00"}) {
    ServerOptions o;
    o.addr = addr;
    o.logger = logger_;
    Server s(o, router_.AsHandler());
    ASSERT_TRUE(s.Start().ok()) << addr;
    EXPECT_TRUE(s.Addr().starts_with("127.0.0.1:")) << addr << " -> " << s.Addr();
    EXPECT_NE(s.Port(), 0) << addr;
    EXPECT_TRUE(s.Shutdown(base::Duration::Seconds(5)).ok());
  }
}

TEST_F(ServerTest, EmptyHostListensDualStackAndUnmapsIPv4) {
  ServerOptions o;
  o.addr = ":0";
  Start(o);
  EXPECT_TRUE(server_->Addr().starts_with("[::]:")) << server_->Addr();
  RawConn v4(port_);
  ASSERT_TRUE(v4.connected());
  ASSERT_TRUE(v4.Send(testing::Get("/hello")));
  auto r = v4.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with("hello 127.0.0.1:")) << r->body;
  RawConn v6(port_, true);
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6.Send(testing::Get("/hello")));
  auto r6 = v6.Read();
  ASSERT_TRUE(r6);
  EXPECT_TRUE(r6->body.starts_with("hello [::1]:")) << r6->body;
}

// The client half of a WebSocket, enough to talk to the server.
std::string ClientFrame(std::string_view payload, uint8_t opcode = 0x1) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  for (uint8_t m : mask) f.push_back(static_cast<char>(m));
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// One unmasked server frame: opcode and payload (payloads under 126 bytes).
std::pair<int, std::string> ReadServerFrame(RawConn& c) {
  std::string h = c.ReadBytes(2);
  if (h.size() < 2) return {-1, ""};
  size_t len = static_cast<uint8_t>(h[1]) & 0x7f;
  return {static_cast<uint8_t>(h[0]) & 0x0f, c.ReadBytes(len)};
}

constexpr const char* kHandshake =
    "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

TEST_F(ServerTest, WebSocketEchoOutlivesTheHTTPTimeouts) {
  std::promise<std::string> outcome;
  ASSERT_TRUE(router_
                  .Handle("GET /ws",
                          [&](Request& r) {
                            return UpgradeWebSocket(r, [&](WebSocketConn& ws) {
                              auto msg = ws.ReadMessage(base::Duration::Seconds(5));
                              if (!msg) return outcome.set_value("read: " + msg.error().message());
                              if (Status s = ws.WriteText("echo " + *msg, base::Duration::Seconds(5)); !s.ok()) {
                                return outcome.set_value("write: " + s.error().message());
                              }
                              // Longer than every HTTP time-out below: the connection must still be
                              // open, so this read ends by its own deadline.
                              auto none = ws.ReadMessage(base::Duration::Milliseconds(400));
                              outcome.set_value(none ? "unexpected message" : none.error().message());
                            });
                          })
                  .ok());
  ServerOptions o;
  o.read_timeout = base::Duration::Milliseconds(100);
  o.write_timeout = base::Duration::Milliseconds(100);
  o.idle_timeout = base::Duration::Milliseconds(100);
  Start(o);
  RawConn c(port_);
  ASSERT_TRUE(c.Send(kHandshake));
  auto r = c.Read();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 101);
  EXPECT_EQ(r->Header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  ASSERT_TRUE(c.Send(ClientFrame("hi")));
  auto [op, payload] = ReadServerFrame(c);
  EXPECT_EQ(op, 1);
  EXPECT_EQ(payload, "echo hi");
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "i/o timeout");
  EXPECT_TRUE(c.ReadEOF());  // a time-out closes the connection
  (void)server_->Shutdown(base::Duration::Seconds(5));
  auto recs = sink_->Records("http_request");
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["status"], 101);
  EXPECT_GE(recs.back()["dur_ms"].get<int64_t>(), 400);
}

TEST_F(ServerTest, WebSocketCloseFrameAndShutdownCut) {
  std::promise<std::string> closed_by_peer;
  Gate reading;
  ASSERT_TRUE(router_
                  .Handle("GET /ws",
                          [&](Request& r) {
                            return UpgradeWebSocket(r, [&](WebSocketConn& ws) {
                              auto first = ws.ReadMessage(base::Duration());
                              if (first && *first == "bye") {
                                (void)ws.CloseWithFrame(1008, "ssh public key required", base::Duration::Seconds(1));
                                return;
                              }
                              reading.Arrive();
                              auto m = ws.ReadMessage(base::Duration());  // no deadline: only the cut ends it
                              closed_by_peer.set_value(m ? "message" : "error");
                            });
                          })
                  .ok());
  Start();
  RawConn a(port_);
  ASSERT_TRUE(a.Send(kHandshake));
  ASSERT_TRUE(a.Read());
  ASSERT_TRUE(a.Send(ClientFrame("bye")));
  auto [op, payload] = ReadServerFrame(a);
  EXPECT_EQ(op, 8);
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]), 1008);
  EXPECT_EQ(payload.substr(2), "ssh public key required");

  RawConn b(port_);
  ASSERT_TRUE(b.Send(kHandshake));
  ASSERT_TRUE(b.Read());
  ASSERT_TRUE(b.Send(ClientFrame("stay")));
  ASSERT_TRUE(reading.WaitArrived(1));
  // Shutdown does not wait the grace for a WebSocket session: no HTTP request
  // is in flight, so the drain is over at once and the session is cut.
  Status s = server_->Shutdown(base::Duration::Seconds(30));
  EXPECT_TRUE(s.ok());
  auto f = closed_by_peer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(f.get(), "error");
  EXPECT_TRUE(b.ReadEOF());
}

TEST_F(ServerTest, WebSocketSendTextQueuesInOrderAndFailsOnceClosed) {
  std::promise<std::string> outcome;
  ASSERT_TRUE(router_
                  .Handle("GET /ws",
                          [&](Request& r) {
                            return UpgradeWebSocket(r, [&](WebSocketConn& ws) {
                              for (int i = 0; i < 3; ++i) {
                                if (!ws.SendText("m" + std::to_string(i)).ok()) return outcome.set_value("send failed");
                              }
                              auto m = ws.ReadMessage(base::Duration::Seconds(5));  // the peer's close
                              ws.Close();
                              Status after = ws.SendText("late");
                              outcome.set_value(StrCat(m ? "message" : m.error().message(), " / ",
                                                       after.ok() ? "sent" : after.error().message()));
                            });
                          })
                  .ok());
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(kHandshake));
  ASSERT_EQ(c.Read()->status, 101);
  for (int i = 0; i < 3; ++i) {
    auto [op, payload] = ReadServerFrame(c);
    EXPECT_EQ(op, 1);
    EXPECT_EQ(payload, "m" + std::to_string(i));
  }
  ASSERT_TRUE(c.Send(ClientFrame(std::string("\x03\xe8", 2), 0x8)));  // close 1000
  EXPECT_EQ(ReadServerFrame(c).first, 8);                             // the server's answering close
  ::shutdown(c.fd(), SHUT_WR);
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: close 1000 / websocket: use of closed connection");
}

// ReadEach: what was read ahead first, then each message as it comes, on the
// I/O thread; Close from inside ends it, and nothing is delivered after it
// returned.
TEST_F(ServerTest, WebSocketReadEachDeliversInOrderUntilClosed) {
  std::promise<std::string> outcome;
  Gate first_read;
  ASSERT_TRUE(router_
                  .Handle("GET /ws",
                          [&](Request& r) {
                            return UpgradeWebSocket(r, [&](WebSocketConn& ws) {
                              auto hello = ws.ReadMessage(base::Duration::Seconds(5));
                              first_read.Arrive();
                              std::vector<std::string> got;
                              std::atomic<bool> returned{false};
                              std::atomic<bool> late{false};
                              Error end = ws.ReadEach([&](std::string m) {
                                if (returned.load()) late.store(true);
                                got.push_back(m);
                                if (m == "stop") ws.Close();
                              });
                              returned.store(true);
                              std::string text = StrCat(hello ? *hello : "?", ":");
                              for (const auto& m : got) text += m + ",";
                              outcome.set_value(StrCat(text, " ", end.message(), late.load() ? " late" : ""));
                            });
                          })
                  .ok());
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(kHandshake));
  ASSERT_EQ(c.Read()->status, 101);
  // Sent together: "b" and "c" are read ahead before ReadEach starts.
  ASSERT_TRUE(c.Send(ClientFrame("a") + ClientFrame("b") + ClientFrame("c")));
  ASSERT_TRUE(first_read.WaitArrived(1));
  ASSERT_TRUE(c.Send(ClientFrame("d") + ClientFrame("stop") + ClientFrame("after")));
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "a:b,c,d,stop, websocket: use of closed connection");
}

// Keep-alive: the server pings a silent peer; one that answers stays
// connected however long it is otherwise silent, one that does not (a
// half-open connection) is dropped and the session's read fails.
TEST_F(ServerTest, WebSocketKeepAliveDropsAPeerThatStopsAnswering) {
  constexpr auto kIdle = base::Duration::Milliseconds(300);
  std::promise<std::string> outcome;
  ASSERT_TRUE(router_
                  .Handle("GET /ws",
                          [&](Request& r) {
                            return UpgradeWebSocket(
                                r,
                                [&](WebSocketConn& ws) {
                                  auto m = ws.ReadMessage(base::Duration());  // no deadline of its own
                                  outcome.set_value(m ? "message " + *m : m.error().message());
                                },
                                WebSocketOptions{.idle_timeout = kIdle});
                          })
                  .ok());
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(kHandshake));
  ASSERT_EQ(c.Read()->status, 101);
  // Three pings answered span more than the idle time-out: the connection
  // stays.
  for (int i = 0; i < 3; ++i) {
    auto [op, payload] = ReadServerFrame(c);
    ASSERT_EQ(op, 9) << "ping " << i;
    ASSERT_TRUE(c.Send(ClientFrame(payload, 0xA)));
  }
  auto f = outcome.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Now the peer goes quiet: the next ping is left unanswered.
  auto [op, payload] = ReadServerFrame(c);
  ASSERT_EQ(op, 9);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: The socket was closed due to a timeout");
  EXPECT_TRUE(c.ReadEOF());
}

// The idle time-out is a floor: wherever the peer's last frame falls between
// two pings (here a pong that comes late, as from a peer busy when the ping
// came), the peer is dropped only once nothing at all has come from it for
// the whole of it.
TEST_F(ServerTest, WebSocketKeepAliveDropsOnlyAfterAWholeIdleTimeOut) {
  constexpr auto kIdle = base::Duration::Milliseconds(400);
  std::promise<std::string> outcome;
  ASSERT_TRUE(router_
                  .Handle("GET /ws",
                          [&](Request& r) {
                            return UpgradeWebSocket(
                                r,
                                [&](WebSocketConn& ws) {
                                  Result<std::string> m = std::string();
                                  while (m) m = ws.ReadMessage(base::Duration());
                                  outcome.set_value(m.error().message());
                                },
                                WebSocketOptions{.idle_timeout = kIdle});
                          })
                  .ok());
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(kHandshake));
  ASSERT_EQ(c.Read()->status, 101);
  // A quarter of the time-out after a ping, its pong; then silence, pings
  // left unanswered.
  auto [op, payload] = ReadServerFrame(c);
  ASSERT_EQ(op, 9);
  std::this_thread::sleep_for(kIdle.chrono() / 4);
  ASSERT_TRUE(c.Send(ClientFrame(payload, 0xA)));
  const auto last = std::chrono::steady_clock::now();
  while (ReadServerFrame(c).first == 9) {
  }
  EXPECT_GE(std::chrono::steady_clock::now() - last, kIdle.chrono());
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: The socket was closed due to a timeout");
}

TEST_F(ServerTest, WebSocketWithoutKeepAliveSendsNoPings) {
  std::promise<std::string> outcome;
  ASSERT_TRUE(router_
                  .Handle("GET /ws",
                          [&](Request& r) {
                            return UpgradeWebSocket(r, [&](WebSocketConn& ws) {
                              auto m = ws.ReadMessage(base::Duration::Milliseconds(400));
                              outcome.set_value(m ? "message " + *m : m.error().message());
                            });
                          })
                  .ok());
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.Send(kHandshake));
  ASSERT_EQ(c.Read()->status, 101);
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "i/o timeout");
  // Nothing but the end of the connection came: no ping frame.
  EXPECT_TRUE(c.ReadEOF());
}

// An exception in a connection's handling, on its I/O thread or its worker,
// fails that connection and is logged; the process and the other
// connections go on.
TEST_F(ServerTest, AnExceptionFailsOneConnectionNotTheServer) {
  ASSERT_TRUE(router_
                  .Handle("GET /ws",
                          [](Request& r) {
                            return UpgradeWebSocket(r,
                                                    [](WebSocketConn&) { throw std::runtime_error("session broke"); });
                          })
                  .ok());
  ServerOptions o;
  o.max_header_bytes = 1 << 20;
  Start(o);
  RawConn idle(port_);
  ASSERT_TRUE(idle.Send(testing::Get("/hello")));
  ASSERT_TRUE(idle.Read());

  // On a worker: the WebSocket session throws.
  RawConn ws(port_);
  ASSERT_TRUE(ws.Send(kHandshake));
  auto up = ws.Read();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 101);
  EXPECT_TRUE(ws.ReadEOF());

  // On the I/O thread: Beast's handshake message cannot hold a field of
  // 64 KiB, and throws while the connection is handed to the WebSocket.
  RawConn big(port_);
  std::string handshake = kHandshake;
  handshake.insert(handshake.size() - 2, StrCat("X-Big: ", std::string(70000, 'a'), "\r\n"));
  ASSERT_TRUE(big.Send(handshake));
  EXPECT_TRUE(big.ReadEOF());

  ASSERT_TRUE(idle.Send(testing::Get("/hello?q=still")));
  auto r = idle.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.ends_with(" still"));
  (void)server_->Shutdown(base::Duration::Seconds(5));
  std::vector<std::string> where;
  for (const auto& rec : sink_->Records("http_internal_exception")) where.push_back(rec["where"]);
  EXPECT_THAT(where, ::testing::UnorderedElementsAre("websocket session", "http connection"));
}

}  // namespace
}  // namespace kovrin::adapter::httpapi
