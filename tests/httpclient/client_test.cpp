#include "httpclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/strings.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace kovrin::httpclient {
namespace {

using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponse;

std::unique_ptr<Client> NewClient(Options options = {}) {
  auto c = Client::New(std::move(options));
  if (!c) {
    ADD_FAILURE() << "Client::New: " << c.error().message();
    return nullptr;
  }
  return std::move(*c);
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// A loopback port that refuses connections: bound, never listening, held for
// the life of the object so that nothing else takes it.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot reserve a port";
    }
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string URL() const { return StrCat("http://127.0.0.1:", port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ClientExchange, GetSendsExactlyWhatWasAskedAndReturnsTheAnswer) {
  FakeHttpServer server([](const HttpRequest&) {
    return HttpResponse{.status = 200,
                        .headers = {{"Content-Type", "application/json"}, {"X-Multi", "a"}, {"x-multi", "b"}},
                        .body = R"({"components":{}})"};
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  Request req = Get(server.URL() + "/downloads/latest.json?x=1&y=%2F");
  req.headers = {{"Authorization", "Bearer tok"}, {"X-Empty", ""}};
  auto resp = client->Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->reason, "OK");
  EXPECT_EQ(resp->protocol, "HTTP/1.1");
  EXPECT_EQ(resp->Header("content-type"), "application/json");
  EXPECT_EQ(resp->Header("X-MULTI"), "a");
  EXPECT_EQ(resp->Header("X-Absent"), "");
  EXPECT_EQ(resp->body, R"({"components":{}})");
  EXPECT_FALSE(resp->truncated);

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const HttpRequest& r = seen[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/downloads/latest.json?x=1&y=%2F");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.HeaderCount("X-Empty"), 1u);
  EXPECT_EQ(r.Header("User-Agent"), "kovrin-gateway");
  EXPECT_EQ(r.Header("Host"), StrCat("127.0.0.1:", server.port()));
  // Nothing the caller did not ask for: no Accept, no Expect, no body framing,
  // no compression.
  for (const char* name : {"Accept", "Expect", "Content-Type", "Content-Length", "Accept-Encoding", "Cookie"}) {
    EXPECT_EQ(r.HeaderCount(name), 0u) << name;
  }
  EXPECT_EQ(r.body, "");
}

TEST(ClientExchange, PostBodyArrivesByteForByte) {
  FakeHttpServer server([](const HttpRequest& r) { return HttpResponse{.status = 201, .body = r.body}; });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  std::string body;
  // NULs and every other byte value; large enough that libcurl would ask
  // for "100-continue" on its own.
  for (int i = 0; i < 1200000; ++i) body.push_back(static_cast<char>(i % 251));
  Request req{.method = "POST",
              .url = server.URL() + "/v1/audit",
              .headers = {{"Content-Type", "application/json"}, {"User-Agent", "zor-gateway-notify/1"}},
              .body = body,
              .max_body_bytes = 2 << 20};
  auto resp = client->Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, body);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].HeaderCount("User-Agent"), 1u);
  EXPECT_EQ(seen[0].Header("User-Agent"), "zor-gateway-notify/1");
  EXPECT_EQ(seen[0].HeaderCount("Expect"), 0u);
}

TEST(ClientExchange, MethodsAndBodyFraming) {
  struct Case {
    const char* method;
    std::string body;
    const char* content_length;  // nullptr: no Content-Length header
  };
  const Case cases[] = {
      {"POST", "", "0"},  // a POST without body still says so
      {"PUT", "x", "1"},
      {"PATCH", "{}", "2"},
      {"DELETE", "", nullptr},
      {"GET", "", nullptr},
  };
  FakeHttpServer server([](const HttpRequest& r) { return HttpResponse{.body = "answer to " + r.method}; });
  auto client = NewClient({.user_agent = ""});
  ASSERT_NE(client, nullptr);
  for (const auto& c : cases) {
    auto resp = client->Do({.method = c.method, .url = server.URL() + "/m", .body = c.body});
    ASSERT_TRUE(resp) << c.method << ": " << resp.error().message();
    EXPECT_EQ(resp->body, StrCat("answer to ", c.method));
    HttpRequest r = server.Requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body) << c.method;
    if (c.content_length == nullptr) {
      EXPECT_EQ(r.HeaderCount("Content-Length"), 0u) << c.method;
    } else {
      EXPECT_EQ(r.Header("Content-Length"), c.content_length) << c.method;
    }
    EXPECT_EQ(r.HeaderCount("Content-Type"), 0u) << c.method;
    EXPECT_EQ(r.HeaderCount("User-Agent"), 0u) << c.method;
  }
  auto head = client->Do({.method = "HEAD", .url = server.URL() + "/m"});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(server.Requests().back().method, "HEAD");
}

TEST(ClientExchange, BadRequestsAreRefusedBeforeAnythingIsSent) {
  FakeHttpServer server;
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  const std::string base = server.URL();
  struct Case {
    Request req;
    const char* want;
  };
  const Case cases[] = {
      {{.method = "GE T", .url = base}, "invalid HTTP method"},
      {{.method = "", .url = base}, "invalid HTTP method"},
      {{.method = "GET\r\nX: y", .url = base}, "invalid HTTP method"},
      {{.url = base, .headers = {{"X-Token", "a\r\nInjected: 1"}}}, "invalid header field value for \"X-Token\""},
      {{.url = base, .headers = {{"X-Token", std::string("a\0b", 3)}}}, "invalid header field value for \"X-Token\""},
      {{.url = base, .headers = {{"Bad Name", "v"}}}, "invalid header field name \"Bad Name\""},
      {{.url = base, .headers = {{"X:Y", "v"}}}, "invalid header field name \"X:Y\""},
      {{.url = base, .headers = {{"content-length", "5"}}}, "header \"content-length\" is set by the client"},
      {{.url = base, .headers = {{"Transfer-Encoding", "chunked"}}}, "header \"Transfer-Encoding\" is set by the client"},
      {{.method = "HEAD", .url = base, .body = "x"}, "a HEAD request has no body"},
      {{.url = "file:///etc/passwd"}, "unsupported URL scheme \"file\""},
      {{.url = StrCat("ftp://127.0.0.1:", server.port(), "/x")}, "unsupported URL scheme \"ftp\""},
      {{.url = StrCat("gopher://127.0.0.1:", server.port(), "/x")}, "unsupported URL scheme \"gopher\""},
      {{.url = StrCat("127.0.0.1:", server.port(), "/x")}, "invalid URL"},
      {{.url = "not a url"}, "invalid URL"},
      {{.url = ""}, "invalid URL"},
      {{.url = base + "/a b"}, "invalid URL"},
      {{.url = base + std::string("/a\0b", 4)}, "invalid URL"},
  };
  for (const auto& c : cases) {
    auto resp = client->Do(c.req);
    ASSERT_FALSE(resp) << c.want;
    EXPECT_EQ(resp.error().message(), c.want);
    EXPECT_EQ(resp.error().Kind(), base::ErrorKind::kInvalid) << c.want;
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(ClientExchange, RedirectsAreReturnedNotFollowed) {
  FakeHttpServer server;
  server.SetHandler([&server](const HttpRequest& r) {
    if (r.Path() == "/target") return HttpResponse{.body = "followed"};
    int code = std::atoi(r.Path().substr(1).c_str());
    return HttpResponse{.status = code, .headers = {{"Location", server.URL() + "/target"}}, .body = "moved"};
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  for (int code : {301, 302, 303, 307, 308}) {
    auto resp = client->Do({.method = "POST", .url = StrCat(server.URL(), "/", code), .body = "{}"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, code);
    EXPECT_EQ(resp->Header("Location"), server.URL() + "/target");
    EXPECT_EQ(resp->body, "moved");
  }
  for (const auto& r : server.Requests()) EXPECT_NE(r.Path(), "/target");
}

TEST(ClientExchange, AnyStatusIsAResponseWithItsStatusLine) {
  struct Case {
    HttpResponse answer;
    int status;
    std::string status_line;
    std::string header;  // value of Retry-After
    std::string body;
  };
  const Case cases[] = {
      {{.status = 404, .body = "no such thing"}, 404, "404 Not Found", "", "no such thing"},
      {{.status = 503, .headers = {{"Retry-After", "7"}}}, 503, "503 Service Unavailable", "7", ""},
      {{.raw = "HTTP/1.1 299 Custom Thing\r\nContent-Length: 2\r\n\r\nhi"}, 299, "299 Custom Thing", "", "hi"},
      // no reason phrase: the standard one stands in
      {{.raw = "HTTP/1.1 202\r\nContent-Length: 0\r\n\r\n"}, 202, "202 Accepted", "", ""},
      {{.raw = "HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n"}, 599, "599", "", ""},
      // an interim answer does not leak into the final one
      {{.raw = "HTTP/1.1 100 Continue\r\nRetry-After: 1\r\n\r\n"
               "HTTP/1.1 429 Too Many Requests\r\nRetry-After:  30 \r\nContent-Length: 4\r\n\r\nslow"},
       429, "429 Too Many Requests", "30", "slow"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const HttpRequest&) { return c.answer; });
    auto client = NewClient();
    ASSERT_NE(client, nullptr);
    auto resp = client->Do(Get(server.URL() + "/"));
    ASSERT_TRUE(resp) << c.status_line << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->StatusLine(), c.status_line);
    EXPECT_EQ(resp->Header("Retry-After"), c.header) << c.status_line;
    EXPECT_EQ(resp->body, c.body);
  }
}

TEST(ClientExchange, TransportFailuresAreErrors) {
  ClosedPort closed;
  FakeHttpServer short_body([](const HttpRequest&) {
    return HttpResponse{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"};
  });
  FakeHttpServer garbage([](const HttpRequest&) { return HttpResponse{.raw = "SSH-2.0-OpenSSH_9.2\r\n"}; });
  FakeHttpServer header_flood([](const HttpRequest&) {
    HttpResponse r;
    for (int i = 0; i < 20000; ++i) r.headers.emplace_back(StrCat("X-Flood-", i), std::string(60, 'f'));
    return r;
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  for (const std::string& url :
       {closed.URL() + "/", short_body.URL() + "/", garbage.URL() + "/", header_flood.URL() + "/"}) {
    auto resp = client->Do(Get(url));
    ASSERT_FALSE(resp) << url << " gave status " << resp->status;
    EXPECT_FALSE(resp.error().message().empty());
    EXPECT_FALSE(resp.error().Is(ErrTimeout()));
    EXPECT_FALSE(resp.error().Is(ErrBlockedDestination()));
    // The peer is down or broken: worth trying again later.
    EXPECT_EQ(resp.error().Wrap("relay admin").Kind(), base::ErrorKind::kUnavailable) << resp.error().message();
  }
}

TEST(ClientExchange, ProxyVariablesAreIgnored) {
  FakeHttpServer server;
  ClosedPort proxy;
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) setenv(var, proxy.URL().c_str(), 1);
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  auto resp = client->Do(Get(server.URL() + "/direct"));
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(server.Requests().at(0).target, "/direct");
}

TEST(ClientLimits, TimeOutEndsTheRequestWithinItsBound) {
  FakeHttpServer server([](const HttpRequest&) { return HttpResponse{.stall = true}; });
  struct Case {
    Options options;
    std::optional<base::Duration> request_timeout;
  };
  const Case cases[] = {
      {{.timeout = base::Duration::Milliseconds(300)}, std::nullopt},
      {{.timeout = base::Duration::Seconds(60)}, base::Duration::Milliseconds(300)},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.options);
    ASSERT_NE(client, nullptr);
    Request req = Get(server.URL() + "/slow");
    req.timeout = c.request_timeout;
    auto start = std::chrono::steady_clock::now();
    auto resp = client->Do(req);
    double took = SecondsSince(start);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrTimeout())) << resp.error().message();
    EXPECT_EQ(resp.error().Kind(), base::ErrorKind::kUnavailable);
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 5.0);
  }
}

TEST(ClientLimits, BodyLimitFailsOrTruncatesAsAsked) {
  struct Case {
    size_t body_size;
    std::optional<size_t> limit;  // nullopt: the client's default of 1 MiB
    OverLimit mode;
    bool ok;
    size_t kept;
  };
  const size_t mib = size_t{1} << 20;
  const Case cases[] = {
      {mib, std::nullopt, OverLimit::kFail, true, mib},
      {mib + 1, std::nullopt, OverLimit::kFail, false, 0},
      {257, 256, OverLimit::kFail, false, 0},
      {256, 256, OverLimit::kFail, true, 256},
      {10000, 4096, OverLimit::kTruncate, true, 4096},
      {4096, 4096, OverLimit::kTruncate, true, 4096},
      {10, 0, OverLimit::kTruncate, true, 0},
      {0, 0, OverLimit::kFail, true, 0},
  };
  for (const auto& c : cases) {
    std::string body(c.body_size, 'x');
    for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
    FakeHttpServer server([&](const HttpRequest&) { return HttpResponse{.body = body}; });
    auto client = NewClient();
    ASSERT_NE(client, nullptr);
    Request req = Get(server.URL() + "/big");
    req.max_body_bytes = c.limit;
    req.over_limit = c.mode;
    auto resp = client->Do(req);
    SCOPED_TRACE(StrCat("body ", c.body_size, " limit ", c.limit.value_or(mib)));
    if (!c.ok) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().Is(ErrBodyTooLarge()));
      EXPECT_EQ(resp.error().Kind(), base::ErrorKind::kUnavailable);
      EXPECT_EQ(resp.error().message(), StrCat("response body exceeds ", c.limit.value_or(mib), " bytes"));
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, body.substr(0, c.kept));
    EXPECT_EQ(resp->truncated, c.kept < c.body_size);
  }
}

TEST(ClientLimits, StopTokenCancelsARunningRequest) {
  std::promise<void> arrived;
  FakeHttpServer server([&](const HttpRequest&) {
    arrived.set_value();
    return HttpResponse{.stall = true};
  });
  auto client = NewClient({.timeout = base::Duration::Seconds(60)});
  ASSERT_NE(client, nullptr);

  std::stop_source stop;
  Request req = Get(server.URL() + "/hold");
  req.cancel = stop.get_token();
  std::optional<Result<Response>> result;
  std::thread caller([&] { result.emplace(client->Do(req)); });
  arrived.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  caller.join();
  EXPECT_LT(SecondsSince(start), 5.0);  // against a 60 s time limit
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().Is(ErrCanceled()));

  // Already stopped: nothing is sent.
  auto again = client->Do(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCanceled()));
  EXPECT_EQ(again.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_EQ(server.RequestCount(), 1u);

  // The client still works after a cancelled exchange.
  server.SetHandler([](const HttpRequest&) { return HttpResponse{.body = "fine"}; });
  auto ok = client->Do(Get(server.URL() + "/after"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "fine");
}

TEST(ClientPrivateDestinations, LoopbackIsRefusedAtConnectTime) {
  FakeHttpServer server;
  auto refusing = NewClient({.refuse_private = true});
  ASSERT_NE(refusing, nullptr);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string address;  // "" for a host name whose address may come out either way
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/hook", "127.0.0.1"},
      {"http://[::ffff:127.0.0.1]:" + port + "/hook", "::ffff:127.0.0.1"},
      {"http://localhost:" + port + "/hook", ""},  // refused after name resolution
      {"http://[::1]:" + port + "/hook", "::1"},
  };
  for (const auto& c : cases) {
    auto resp = refusing->Do({.method = "POST", .url = c.url, .body = "{}"});
    ASSERT_FALSE(resp) << c.url;
    EXPECT_TRUE(resp.error().Is(ErrBlockedDestination())) << resp.error().message();
    EXPECT_EQ(resp.error().Kind(), base::ErrorKind::kForbidden);
    if (!c.address.empty()) {
      EXPECT_EQ(resp.error().message(), "destination is a private or reserved address: " + c.address);
    } else {
      EXPECT_TRUE(resp.error().message().starts_with("destination is a private or reserved address: "));
    }
  }
  EXPECT_EQ(server.RequestCount(), 0u);

  // The same destination is reached by a client that allows private ones.
  auto allowing = NewClient();
  ASSERT_NE(allowing, nullptr);
  auto resp = allowing->Do(Get("http://localhost:" + port + "/hook"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(ClientPrivateDestinations, MappedNamesAreJudgedByTheirAddress) {
  FakeHttpServer server;
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> resolve = {"hooks.example.test:" + port + ":127.0.0.1"};
  const std::string url = "http://hooks.example.test:" + port + "/hook";

  auto refusing = NewClient({.refuse_private = true, .resolve = resolve});
  ASSERT_NE(refusing, nullptr);
  auto refused = refusing->Do({.method = "POST", .url = url, .body = "{}"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "destination is a private or reserved address: 127.0.0.1");
  EXPECT_EQ(server.RequestCount(), 0u);

  auto allowing = NewClient({.resolve = resolve});
  ASSERT_NE(allowing, nullptr);
  auto reached = allowing->Do({.method = "POST", .url = url, .body = "{}"});
  ASSERT_TRUE(reached) << reached.error().message();
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "hooks.example.test:" + port);
}

TEST(ClientSecrets, ErrorsNeverCarryTheURL) {
  const std::string secret = "123456:SECRETTOKENabcdefghijklmnopqrstuvwxyz";
  const std::string path = "/bot" + secret + "/sendMessage?key=" + secret;
  ClosedPort closed;
  FakeHttpServer stall([](const HttpRequest&) { return HttpResponse{.stall = true}; });
  FakeHttpServer short_body([](const HttpRequest&) {
    return HttpResponse{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"};
  });
  testing::TempDir dir;
  auto pki = testing::MakeTestPki(dir.path().string());
  ASSERT_TRUE(pki) << pki.error().message();
  FakeHttpServer tls(nullptr, pki->ServerTls());

  auto plain = NewClient({.timeout = base::Duration::Milliseconds(300)});
  auto refusing = NewClient({.refuse_private = true});
  ASSERT_TRUE(plain && refusing);
  struct Case {
    const Client* client;
    std::string url;
  };
  const Case cases[] = {
      {plain.get(), closed.URL() + path},
      {plain.get(), stall.URL() + path},
      {plain.get(), short_body.URL() + path},
      {plain.get(), tls.URL() + path},
      {plain.get(), "http://user:" + secret + "@127.0.0.1:1" + path},
      {refusing.get(), closed.URL() + path},
  };
  for (const auto& c : cases) {
    auto resp = c.client->Do({.method = "POST", .url = c.url, .headers = {{"X-Secret", secret}}, .body = secret});
    ASSERT_FALSE(resp) << c.url;
    EXPECT_EQ(resp.error().message().find("SECRETTOKEN"), std::string::npos) << resp.error().message();
    EXPECT_EQ(resp.error().message().find("sendMessage"), std::string::npos) << resp.error().message();
  }
}

TEST(RedactURL, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.telegram.org/bot123:ABC/sendMessage", "https://api.telegram.org/…"},
      {"https://hooks.slack.com", "https://hooks.slack.com"},
      {"https://hooks.slack.com/", "https://hooks.slack.com"},
      {"https://example.com/?token=secret", "https://example.com"},
      {"https://example.com?token=secret", "https://example.com"},
      {"https://example.com#frag", "https://example.com"},
      {"http://user:pass@siem.internal:8080/v1/audit?x=1", "http://siem.internal:8080/…"},
      {"http://[::1]:8443/a", "http://[::1]:8443/…"},
      {"http://10.1.2.3", "http://10.1.2.3"},
      {"not a url", "(invalid url)"},
      {"", "(invalid url)"},
      {"/relative/path", "(invalid url)"},
      {"https://", "(invalid url)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

TEST(SplitURL, PartsAsTheClientReadsThem) {
  struct Case {
    const char* url;
    std::optional<URLParts> want;
  };
  const Case cases[] = {
      {"https://hooks.slack.com/services/T0/B0/x?y=1", URLParts{"https", "hooks.slack.com", "", "/services/T0/B0/x"}},
      {"HTTP://Example.COM:8080", URLParts{"http", "Example.COM", "8080", "/"}},
      {"http://[::1]:8443/a", URLParts{"http", "::1", "8443", "/a"}},
      {"http://10.1.2.3/", URLParts{"http", "10.1.2.3", "", "/"}},
      {"http://[::ffff:10.1.2.3]/", URLParts{"http", "::ffff:10.1.2.3", "", "/"}},
      {"https://u@[2001:db8::1]", URLParts{"https", "2001:db8::1", "", "/", true}},
      {"https://user:pw@h.example/x", URLParts{"https", "h.example", "", "/x", true}},
      {"https://:pw@h.example/x", URLParts{"https", "h.example", "", "/x", true}},
      {"ftp://files.example/x", URLParts{"ftp", "files.example", "", "/x"}},
      {"hooks.slack.com/services/x", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = SplitURL(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.want->scheme) << c.url;
    EXPECT_EQ(got->host, c.want->host) << c.url;
    EXPECT_EQ(got->port, c.want->port) << c.url;
    EXPECT_EQ(got->path, c.want->path) << c.url;
    EXPECT_EQ(got->has_credentials, c.want->has_credentials) << c.url;
  }
}

}  // namespace
}  // namespace kovrin::httpclient
