#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "httpclient/client.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace kovrin::httpclient {
namespace {

using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponse;

// One client shared by many threads, over plain HTTP and TLS (one shared
// trust store): every caller gets its own answer, and cancelling one caller's
// request leaves the others alone.
TEST(ClientConcurrency, SharedClientKeepsExchangesApart) {
  testing::TempDir dir;
  auto pki = testing::MakeTestPki(dir.path().string());
  ASSERT_TRUE(pki) << pki.error().message();
  std::promise<void> held;
  auto echo = [&held](const HttpRequest& r) {
    if (r.Path() == "/hold") {
      held.set_value();
      return HttpResponse{.stall = true};
    }
    return HttpResponse{.headers = {{"X-Target", r.target}}, .body = "echo:" + r.body};
  };
  FakeHttpServer plain(echo);
  FakeHttpServer tls(echo, pki->ServerTls());
  auto client = Client::New({.timeout = base::Duration::Seconds(120), .ca_file = pki->ca_cert_file});
  ASSERT_TRUE(client) << client.error().message();

  constexpr int kThreads = 8;
  constexpr int kRequests = 10;
  std::atomic<int> failures{0};
  std::stop_source stop;
  std::atomic<bool> held_ended{false};
  std::thread holder([&] {
    // Only the stop may end it, however slow a loaded machine makes the rest.
    auto r = (*client)->Do(
        {.url = plain.URL() + "/hold", .timeout = base::Duration::Seconds(280), .cancel = stop.get_token()});
    if (r || !r.error().Is(ErrCanceled())) failures++;
    held_ended = true;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string base = t % 2 == 0 ? plain.URL() : tls.URL();
      for (int i = 0; i < kRequests; ++i) {
        std::string body = StrCat("thread ", t, " request ", i);
        std::string target = StrCat("/r/", t, "/", i);
        auto r = (*client)->Do({.method = "POST", .url = base + target, .body = body});
        if (!r || r->body != "echo:" + body || r->Header("X-Target") != target) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  held.get_future().wait();
  EXPECT_FALSE(held_ended.load());
  stop.request_stop();
  holder.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(plain.RequestCount() + tls.RequestCount(), size_t{kThreads * kRequests + 1});
}

}  // namespace
}  // namespace kovrin::httpclient
