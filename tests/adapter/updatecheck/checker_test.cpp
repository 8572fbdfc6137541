#include "adapter/updatecheck/checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "json/writer.h"
#include "support/capture_sink.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace kovrin::adapter::updatecheck {
namespace {

using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponse;

std::string Index(std::string_view gateway_version, std::string_view more = "") {
  return StrCat(R"({"released":"2026-01-01","components":{"gateway":{"version":")", gateway_version,
                R"(","notes":"x"})", more, "}}");
}

TEST(Versions, ReleaseAndOrder) {
  for (const char* v : {"0.29.0", "1", "+1.2", "-1.0", "10.20.30.40"}) EXPECT_TRUE(IsReleaseVersion(v)) << v;
  for (const char* v : {"", "0.29.0-dev", "v1.0", "1..2", "1.", ".1", "1.2 ", "1.x", "99999999999999999999.1"}) {
    EXPECT_FALSE(IsReleaseVersion(v)) << v;
  }
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"0.30.0", "0.29.0", true}, {"0.29.0", "0.30.0", false}, {"0.29", "0.29.0", false},
      {"0.29.0", "0.29", false},  {"1.10", "1.9", true},       {"1.9", "1.10", false},
      {"1.2.1", "1.2", true},     {"2", "1.99.99", true},      {"1.2.x", "1.2.0", false},
      {"0.29.0", "0.29.0-dev", false},  // the suffixed part counts as 0
      {"0.29.1", "0.29.0-dev", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testing::MakeTestPki(dir_.path().string());
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
    server_ = std::make_unique<FakeHttpServer>(
        [this](const HttpRequest& r) {
          std::lock_guard lock(mu_);
          return handler_(r);
        },
        pki_.ServerTls());
    Answer(200, Index("0.29.0"));
  }

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    handler_ = [status, body](const HttpRequest&) { return HttpResponse{.status = status, .body = body}; };
  }
  void SetHandler(std::function<HttpResponse(const HttpRequest&)> h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  std::string IndexURL() const { return server_->URL() + "/downloads/latest.json"; }

  std::unique_ptr<Checker> Make(std::string current = "0.29.0", bool enabled = true, std::string url = "",
                                base::Duration timeout = base::Duration::Seconds(10)) {
    TestOptions opts;
    opts.ca_file = pki_.ca_cert_file;
    opts.timeout = timeout;
    opts.clock = &clock_;
    return Checker::New(std::move(current), url.empty() ? IndexURL() : url, enabled, log_, opts);
  }

  testing::TempDir dir_;
  testing::TestPki pki_;
  std::mutex mu_;
  std::function<HttpResponse(const HttpRequest&)> handler_;  // guarded by mu_
  std::unique_ptr<FakeHttpServer> server_;
  testing::FakeClock clock_{Time::FromUnix(1767225600, 250000000).In(3600)};
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  logging::Logger log_ = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_)
                             .With({{"component", "update_check"}});
};

TEST_F(CheckerTest, StatusFromTheIndex) {
  struct Case {
    std::string name;
    std::string current;
    int status;
    std::string body;
    std::string state;
    std::string latest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"newer", "0.29.0", 200, Index(" 0.30.0\\t "), "update_available", "0.30.0", ""},
      {"same, shorter", "0.29.0", 200, Index("0.29"), "up_to_date", "0.29", ""},
      {"older", "0.29.0", 200, Index("0.28.5"), "up_to_date", "0.28.5", ""},
      {"dev build", "0.30.0-dev", 200, Index("0.31.0"), "dev_build", "0.31.0", ""},
      {"no gateway", "0.29.0", 200, R"({"components":{"cli":{"version":"1.0.0"}}})", "unknown", "",
       "release index has no gateway entry"},
      {"empty version", "0.29.0", 200, Index("  "), "unknown", "", "release index has no gateway entry"},
      {"no components", "0.29.0", 200, "{}", "unknown", "", "release index has no gateway entry"},
      {"missing", "0.29.0", 404, "not here", "unknown", "", IndexURL() + " returned HTTP 404"},
      {"server error", "0.29.0", 503, Index("0.30.0"), "unknown", "", IndexURL() + " returned HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.body);
    auto checker = Make(c.current);
    checker->CheckOnce();
    const port::UpdateStatus s = checker->Status().value();
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Current, c.current);
    EXPECT_EQ(s.Latest, c.latest);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(s.Command, c.state == "update_available" ? std::string(kInstallCommand) : "");
    ASSERT_TRUE(s.CheckedAt.has_value());
    EXPECT_EQ(*s.CheckedAt, clock_.Now().UTC());
  }
}

TEST_F(CheckerTest, MalformedAnswersAreNotValidJSON) {
  const std::vector<std::string> bodies = {
      "{not json",
      "",
      R"({"components":{"gateway":{"version":30}}})",
      R"({"components":["gateway"]})",
      // Cut short by the 64 KiB limit.
      StrCat(R"({"pad":")", std::string(kMaxIndexBytes, 'p'), R"(","components":{"gateway":{"version":"0.30.0"}}})"),
  };
  for (const auto& body : bodies) {
    Answer(200, body);
    auto checker = Make();
    checker->CheckOnce();
    const port::UpdateStatus s = checker->Status().value();
    EXPECT_EQ(s.State, "unknown");
    EXPECT_TRUE(s.Error.starts_with("release index is not valid JSON: ")) << s.Error;
  }
  // A member whose name differs only in case still counts; blanks after the
  // index within the limit do not hurt.
  Answer(200, R"({"Components":{"gateway":{"VERSION":"0.30.0"}}})" + std::string(1000, ' '));
  auto checker = Make();
  checker->CheckOnce();
  EXPECT_EQ(checker->Status().value().State, "update_available");
}

TEST_F(CheckerTest, RedirectIsNotFollowed) {
  SetHandler([](const HttpRequest& r) {
    if (r.Path() == "/downloads/latest.json") {
      return HttpResponse{.status = 302, .headers = {{"Location", "/elsewhere.json"}}};
    }
    return HttpResponse{.status = 200, .body = Index("0.30.0")};
  });
  auto checker = Make();
  checker->CheckOnce();
  EXPECT_EQ(checker->Status().value().Error, IndexURL() + " returned HTTP 302");
  EXPECT_EQ(server_->RequestCount(), 1u);
  const auto req = server_->Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/downloads/latest.json");
}

TEST_F(CheckerTest, TimeOutAndUntrustedCertificateFail) {
  SetHandler([](const HttpRequest&) { return HttpResponse{.stall = true}; });
  auto slow = Make("0.29.0", true, "", base::Duration::Milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  slow->CheckOnce();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(slow->Status().value().State, "unknown");
  EXPECT_FALSE(slow->Status().value().Error.empty());

  Answer(200, Index("0.30.0"));
  // Without the test CA the fake index's certificate does not verify.
  auto strict = Checker::New("0.29.0", IndexURL(), true, log_, TestOptions{.clock = &clock_});
  strict->CheckOnce();
  EXPECT_EQ(strict->Status().value().State, "unknown");
  EXPECT_FALSE(strict->Status().value().Error.empty());
}

TEST_F(CheckerTest, ReleasedVersions) {
  Answer(200, Index("0.30.0", R"(,"cli":{"version":" 2.1.0 "},"agent":{"version":"2.1.0-beta"})"));
  auto checker = Make();
  EXPECT_EQ(checker->Released("cli"), "");  // before the first check
  checker->CheckOnce();
  EXPECT_EQ(checker->Released("cli"), "2.1.0");
  EXPECT_EQ(checker->Released("agent"), "");
  EXPECT_EQ(checker->Released("nope"), "");
  EXPECT_EQ(checker->Released("gateway"), "0.30.0");
  // A failed check hides the last dictionary; a later success brings a new one.
  Answer(500, "");
  checker->CheckOnce();
  EXPECT_EQ(checker->Released("cli"), "");
  EXPECT_EQ(checker->Status().value().Latest, "");
  Answer(200, Index("0.30.0", R"(,"cli":{"version":"2.2.0"})"));
  checker->CheckOnce();
  EXPECT_EQ(checker->Released("cli"), "2.2.0");
}

TEST_F(CheckerTest, BeforeTheFirstCheck) {
  auto checker = Make();
  const port::UpdateStatus s = checker->Status().value();
  EXPECT_EQ(json::Encode(s), R"({"state":"unknown","current":"0.29.0","error":"not checked yet"})");
  EXPECT_EQ(server_->RequestCount(), 0u);  // New fetches nothing
}

TEST_F(CheckerTest, StatusJSON) {
  Answer(200, Index("0.30.0"));
  auto checker = Make();
  checker->CheckOnce();
  EXPECT_EQ(json::Encode(checker->Status().value()),
            StrCat(R"({"state":"update_available","current":"0.29.0","latest":"0.30.0",)",
                   R"("checked_at":"2026-01-01T00:00:00.25Z","command":")", kInstallCommand, R"("})"));
  EXPECT_EQ(kInstallCommand, "curl -fsSL https://downloads.harbrane.com/downloads/install.sh | sudo sh");
}

TEST_F(CheckerTest, Disabled) {
  auto checker = Make("0.29.0", false);
  checker->Start();
  checker->Start();
  checker->CheckOnce();
  EXPECT_EQ(json::Encode(checker->Status().value()), R"({"state":"disabled","current":"0.29.0"})");
  EXPECT_EQ(checker->Released("gateway"), "");
  EXPECT_EQ(server_->RequestCount(), 0u);
  const auto recs = sink_->Records("update_check_disabled");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["component"], "update_check");
  EXPECT_EQ(recs[0]["note"], "not checking for newer gateway releases");
  checker->Stop();
}

TEST_F(CheckerTest, LogRecords) {
  Answer(200, Index("0.30.0"));
  auto checker = Make();
  checker->CheckOnce();
  auto recs = sink_->Records("update_available");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["component"], "update_check");
  EXPECT_EQ(recs[0]["current"], "0.29.0");
  EXPECT_EQ(recs[0]["latest"], "0.30.0");

  // Credentials and the query of the URL never show.
  const std::string url = StrCat("https://reader:s3cret@127.0.0.1:", server_->port(), "/downloads/latest.json?key=k3y");
  Answer(404, "");
  auto failing = Make("0.29.0", true, url);
  failing->CheckOnce();
  recs = sink_->Records("update_check_failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["url"], IndexURL());
  EXPECT_EQ(recs[0]["error"], IndexURL() + " returned HTTP 404");
  EXPECT_EQ(recs[0]["hint"], "set enabled = false under [update_check] if this gateway has no internet access");
  EXPECT_EQ(failing->Status().value().Error, IndexURL() + " returned HTTP 404");
  EXPECT_EQ(sink_->Text().find("s3cret"), std::string::npos);
  EXPECT_EQ(sink_->Text().find("k3y"), std::string::npos);
}

TEST_F(CheckerTest, TaskChecksAtOnceThenPeriodically) {
  TestOptions opts;
  opts.ca_file = pki_.ca_cert_file;
  opts.interval = base::Duration::Milliseconds(5);
  opts.clock = &clock_;
  auto checker = Checker::New("0.29.0", IndexURL(), true, log_, opts);
  checker->Start();
  checker->Start();  // only the first call starts anything
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_->RequestCount() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  checker->Stop();
  EXPECT_GE(server_->RequestCount(), 3u);
  const size_t after_stop = server_->RequestCount();
  checker->Stop();
  checker->Start();  // nothing starts after Stop
  checker->CheckOnce();  // an explicit check still runs
  EXPECT_EQ(server_->RequestCount(), after_stop + 1);
  EXPECT_EQ(checker->Status().value().State, "up_to_date");
}

TEST_F(CheckerTest, StopWaitsOnlyForTheRunningCheck) {
  std::atomic<bool> seen{false};
  SetHandler([&seen](const HttpRequest&) {
    seen = true;
    return HttpResponse{.stall = true};
  });
  auto checker = Make("0.29.0", true, "", base::Duration::Milliseconds(500));
  checker->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const auto started = std::chrono::steady_clock::now();
  checker->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The check in progress was finished, not dropped.
  EXPECT_EQ(checker->Status().value().State, "unknown");
  EXPECT_NE(checker->Status().value().Error, "not checked yet");
}

TEST_F(CheckerTest, ReadersDuringChecks) {
  std::atomic<int> n{0};
  SetHandler([&n](const HttpRequest&) {
    const int i = n.fetch_add(1);
    return i % 2 == 0 ? HttpResponse{.status = 200, .body = Index("0.30.0", R"(,"cli":{"version":"2.1.0"})")}
                      : HttpResponse{.status = 500};
  });
  auto checker = Make();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const port::UpdateStatus s = checker->Status().value();
        const std::string cli = checker->Released("cli");
        if (s.State != "unknown" && s.State != "update_available") bad.fetch_add(1);
        if (!cli.empty() && cli != "2.1.0") bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 10; ++i) checker->CheckOnce();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kovrin::adapter::updatecheck
