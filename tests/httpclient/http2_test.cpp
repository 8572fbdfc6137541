// HTTP/2 answers, and how many connections a client keeps for callers that
// run at the same time.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/strings.h"
#include "httpclient/client.h"
#include "support/fake_apns.h"
#include "support/test_env.h"

namespace kovrin::httpclient {
namespace {

using testing::ApnsAnswer;
using testing::FakeApns;

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testing::MakeTestPki(dir_.path().string());
    ASSERT_TRUE(pki) << pki.error().message();
    ca_file_ = pki->ca_cert_file;
    apns_ = std::make_unique<FakeApns>(pki->ServerTls(), 2);
  }

  std::unique_ptr<Client> NewClient(int max_idle) {
    auto c = Client::New({.ca_file = ca_file_, .prefer_http2 = true, .max_idle_connections = max_idle});
    KOVRIN_CHECK(c.ok());
    return std::move(*c);
  }

  Result<Response> Post(const Client& c, std::string_view token) {
    return c.Do({.method = "POST", .url = StrCat(apns_->URL(), "/3/device/", token), .body = "{}"});
  }

  // `n` requests at once: each is held by the service until all have
  // arrived, so each needs a connection of its own.
  void RoundOfHeld(const Client& c, size_t n) {
    const size_t before = apns_->RequestCount();
    std::vector<std::thread> callers;
    std::vector<int> status(n);
    for (size_t i = 0; i < n; ++i) {
      callers.emplace_back([&, i] {
        auto r = Post(c, "4e1d");
        status[i] = r ? r->status : -1;
      });
    }
    const bool all = apns_->WaitForRequests(before + n, base::Duration::Seconds(20));
    apns_->ReleaseHeld();
    for (auto& t : callers) t.join();
    ASSERT_TRUE(all);
    for (int s : status) EXPECT_EQ(s, 200);
  }

  testing::TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<FakeApns> apns_;
};

TEST_F(Http2Test, AnswersOverHTTP2WithStatusLines) {
  auto c = NewClient(0);
  struct Case {
    std::string_view token;
    int status;
    std::string line;
    std::string body;
  } cases[] = {
      {FakeApns::kTokenOK, 200, "200 OK", ""},
      {FakeApns::kTokenGone, 410, "410 Gone", R"({"reason":"Unregistered"})"},
      {FakeApns::kTokenBadDevice, 400, "400 Bad Request", R"({"reason":"BadDeviceToken"})"},
  };
  for (const Case& k : cases) {
    auto r = Post(*c, k.token);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->protocol, "HTTP/2");
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->reason, "");
    EXPECT_EQ(r->StatusLine(), k.line);
    EXPECT_EQ(r->body, k.body);
  }
  // One caller after the other: one connection carries them all.
  EXPECT_EQ(apns_->ConnectionCount(), 1u);
  const auto reqs = apns_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].alpn_offered, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(reqs[0].protocol, "h2");
}

TEST_F(Http2Test, KeepsAsManyConnectionsAsAllowed) {
  apns_->SetAnswer("4e1d", ApnsAnswer{.hold = true});
  struct Case {
    int max_idle;
    size_t connections_after_two_rounds;
  } cases[] = {
      {8, 8},    // the second round reuses all eight
      {0, 12},   // the default keeps four: four more are opened
      {2, 14},
  };
  size_t opened = 0;
  for (const Case& k : cases) {
    auto c = NewClient(k.max_idle);
    RoundOfHeld(*c, 8);
    RoundOfHeld(*c, 8);
    EXPECT_EQ(apns_->ConnectionCount() - opened, k.connections_after_two_rounds) << k.max_idle;
    opened = apns_->ConnectionCount();
  }
}

}  // namespace
}  // namespace kovrin::httpclient
