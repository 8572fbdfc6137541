// Delivery to channel peers started in-process: exact requests, the
// connect-time guard, health moved through recorded attempts on both
// databases, the dispatch rules and the janitor.
#include "adapter/notify/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "notify_test_util.h"
#include "support/db_backend.h"

namespace kovrin::adapter::notify {
namespace {

namespace cn = core::notify;
using testing::HttpResponse;

// Stored as a telegram channel's bot_token, which the dispatcher puts into the request path. It is
// therefore a secret in the URL itself, and any log line or failure reason that quoted the URL
// would leak it.
constexpr const char* kBotToken = "123456789:AAE1secretPART_of-the-token0123456789ab";
// The part of kBotToken after the colon. The leak test searches for this alone, so a leak is
// caught even where the numeric prefix was cut off or masked. The two constants must be changed
// together, or that search proves nothing.
constexpr const char* kTokenSecret = "AAE1secretPART_of-the-token0123456789ab";

// Without an expiry argument the event carries a zero Time, which the dispatcher takes as no
// expiry, not as long past: most tests here rely on that to get a delivery. The Content strings
// are distinctive on purpose, as the delivery test looks for them in what was sent.
cn::Event Requested(std::string id, Time expires = Time()) {
  cn::Event e;
  e.Kind = std::string(cn::kApprovalRequested);
  e.ID = std::move(id);
  e.Step = 1;
  e.ExpiresAt = expires;
  e.Content = {"Access to db-7", "alice wants root on db-7", "db-7.corp.internal", "root-user-x", "alice.requester"};
  return e;
}

// Proxy variables naming a trap that must never be reached.
class ProxyTrap {
 public:
  // trap_ is constructed before this body runs, so its URL is already known. The variables hold
  // for the whole process, and the final 1 overwrites values that are already set.
  ProxyTrap() {
    for (const char* v : kVars) setenv(v, trap_.URL().c_str(), 1);
  }
  // The body runs before trap_ is destroyed, so the variables never name a server that is gone.
  ~ProxyTrap() {
    for (const char* v : kVars) unsetenv(v);
  }
  size_t Connections() const { return trap_.ConnectionCount(); }

 private:
  // Upper and lower case are both set, so that a client honouring either spelling would be caught.
  static constexpr const char* kVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                          "all_proxy"};
  testing::FakeHttpServer trap_;
};

// The headers that must arrive, and nothing else.
void ExpectOnlyTheFourHeaders(const testing::HttpRequest& r, const std::string& host) {
  // Names are folded to lower case for the comparison, which merges two headers that differ only
  // in case. The count of 4 on the unfolded headers below catches that.
  std::set<std::string> names;
  for (const auto& [k, v] : r.headers) names.insert(base::ToLowerASCII(k));
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-length", "content-type", "user-agent"}));
  EXPECT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.Header("Host"), host);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "zor-gateway-notify/1");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.method, "POST");
}

// One event fans out to three channels: the plain peer stands in for the webhook target and the
// Bot API, the TLS peer for Slack. Bodies are compared with what the dispatcher itself renders, so
// this test pins the transport and the absence of private content, not the wording of messages.
TEST(Delivery, EachKindGetsExactlyItsRequest) {
  testing::TempDir dir;
  auto pki = testing::MakeTestPki(dir.path().string());
  ASSERT_TRUE(pki) << pki.error().message();
  // Must exist before the dispatcher sends anything and stay until the connection count is read at
  // the end.
  ProxyTrap trap;
  ScriptedPeer plain;
  ScriptedPeer tls(pki->ServerTls());
  SQLiteStore db;
  testing::FakeClock clock;

  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_web", "webhook", {{"url", plain.URL("/hooks/ops?k=1")}})));
  ASSERT_TRUE(db.store->SaveNotifyChannel(
      NewChannel("nc_slack", "slack", {{"url", tls.URL("/services/T0/B0/x")}})));
  ASSERT_TRUE(db.store->SaveNotifyChannel(
      NewChannel("nc_tg", "telegram", {{"bot_token", kBotToken}, {"chat_id", "-1001234"}})));

  Settings s;
  s.gateway_key_id = "key-1";
  s.console_url = "https://console.example.org";
  s.gateway_url = "https://gw.example.org";
  s.allow_private_targets = true;
  // The base ends in a slash, and the path expected below is "/tg/bot...", so joining must not
  // double it.
  s.telegram_api = plain.URL("/tg/");
  // Makes the certificate of the TLS peer verifiable; without it the Slack delivery fails in the
  // handshake, as the next test shows.
  s.ca_file = pki->ca_cert_file;
  auto d = Dispatcher::New(*db.store, s, logging::Logger(), {.clock = &clock});
  const cn::Event event = Requested("req-1", clock.Now().Add(Duration::Minutes(30)));
  d->Notify(event);
  // Notify only queues the event. Wait blocks until the queued deliveries are finished and
  // recorded, so peers, attempts and health can be read without a race from here on.
  d->Wait();

  // The same event without its Content. The delivered event had it filled in, so equal bodies
  // prove that Content does not influence what is sent. Rendering afterwards gives the same
  // timestamps because the fake clock does not move by itself.
  cn::Event bare = event;
  bare.Content = {};
  // RequestsTo goes by the path without the query; the check on target then shows that "?k=1" was
  // passed on unchanged.
  const auto hooks = plain.RequestsTo("/hooks/ops");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].target, "/hooks/ops?k=1");
  EXPECT_EQ(hooks[0].body, *d->Render("webhook", clock.Now(), bare));
  ExpectOnlyTheFourHeaders(hooks[0], StrCat("127.0.0.1:", plain.port()));

  const auto slack = tls.RequestsTo("/services/T0/B0/x");
  ASSERT_EQ(slack.size(), 1u);
  EXPECT_EQ(slack[0].body, *d->Render("slack", clock.Now(), bare));
  ExpectOnlyTheFourHeaders(slack[0], StrCat("127.0.0.1:", tls.port()));

  // For telegram the destination is built from telegram_api and the token, while chat_id travels
  // in the body.
  const auto tg = plain.RequestsTo(StrCat("/tg/bot", kBotToken, "/sendMessage"));
  ASSERT_EQ(tg.size(), 1u);
  EXPECT_EQ(tg[0].body, d->TelegramMessage("-1001234", bare));
  ExpectOnlyTheFourHeaders(tg[0], StrCat("127.0.0.1:", plain.port()));

  // Who asked for what on which host stays inside the gateway.
  for (const auto& r : {hooks[0], slack[0], tg[0]}) {
    for (const char* secret : {"Access to db-7", "alice", "db-7", "root-user-x"}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
    }
  }
  // Three channels and one event give three requests in total, so nothing was sent twice or to
  // another path.
  EXPECT_EQ(plain.RequestCount() + tls.RequestCount(), 3u);
  EXPECT_EQ(trap.Connections(), 0u);

  const auto attempts = Attempts(*db.db);
  ASSERT_EQ(attempts.size(), 3u);
  for (const auto& a : attempts) {
    EXPECT_TRUE(a.ok) << a.channel_id;
    EXPECT_EQ(a.event_id, "req-1");
    EXPECT_EQ(a.reason, "");
    // The attempt carries the time of the injected clock as RFC 3339 text, not the time of the
    // machine.
    EXPECT_EQ(a.at, clock.Now().RFC3339());
  }
  const auto all = db.store->ListNotifyChannels();
  ASSERT_TRUE(all);
  for (const auto& c : *all) {
    EXPECT_EQ(c.Health, "ok") << c.ID;
    EXPECT_EQ(c.LastOKAt, clock.Now()) << c.ID;
  }
}

TEST(Delivery, SlackOverTLSNeedsATrustedCertificate) {
  testing::TempDir dir;
  auto pki = testing::MakeTestPki(dir.path().string());
  ASSERT_TRUE(pki) << pki.error().message();
  ScriptedPeer tls(pki->ServerTls());
  SQLiteStore db;
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_slack", "slack", {{"url", tls.URL("/s")}})));
  // The system roots only: the test CA is unknown.
  auto d = Dispatcher::New(*db.store, {.allow_private_targets = true}, logging::Logger());
  d->Notify(Requested("req-1"));
  d->Wait();
  // The handshake fails after the TCP connection is made, so it is the request count that has to
  // be zero here, not the connection count.
  EXPECT_EQ(tls.RequestCount(), 0u);
  const auto attempts = Attempts(*db.db);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_FALSE(attempts[0].ok);
  // No "permanent: " prefix: a failure to send may pass, so it counts towards the streak without
  // killing the channel at once.
  EXPECT_TRUE(attempts[0].reason.starts_with("send: ")) << attempts[0].reason;
  EXPECT_EQ((*db.store->GetNotifyChannel("nc_slack"))->Health, "unknown");  // transient, streak 1
}

// Private destinations refused at connect time: the same loopback peer is the
// target each time.
TEST(Guard, PrivateDestinationsAreRefusedBeforeConnecting) {
  ScriptedPeer peer;
  const std::string port = std::to_string(peer.port());
  struct Case {
    const char* name;
    std::string url;
    // The address the refusal has to name. For a literal it is the one in the URL, and for a host
    // name the one it resolved to, which shows that the guard judges the resolved address and not
    // the text of the URL.
    std::string address;
  } cases[] = {
      {"loopback literal", peer.URL("/hook"), "127.0.0.1"},
      {"mapped literal", StrCat("http://[::ffff:127.0.0.1]:", port, "/hook"), "::ffff:127.0.0.1"},
      {"a name that resolves to loopback", StrCat("http://hooks.example.test:", port, "/hook"), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // Each case gets its own store and log sink, because one refusal already turns the channel
    // dead and the checks count exactly one attempt and one log record.
    SQLiteStore db;
    auto sink = std::make_shared<testing::CaptureSink>();
    ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_1", "webhook", {{"url", c.url}})));
    // Empty settings leave private targets refused. The resolve entry has the form
    // host:port:address and answers for the test name without any DNS lookup; the two literal
    // cases do not use it.
    auto d = Dispatcher::New(*db.store, {}, CapturingLogger(sink),
                             {.resolve = {StrCat("hooks.example.test:", port, ":127.0.0.1")}});
    d->Notify(Requested("req-1"));
    d->Wait();
    const auto attempts = Attempts(*db.db);
    ASSERT_EQ(attempts.size(), 1u) << c.name;
    EXPECT_FALSE(attempts[0].ok) << c.name;
    EXPECT_EQ(attempts[0].reason, "permanent: destination is a private or reserved address: " + c.address) << c.name;
    const auto ch = *db.store->GetNotifyChannel("nc_1");
    EXPECT_EQ(ch->Health, "dead") << c.name;
    ASSERT_EQ(sink->Records("notify_channel_dead").size(), 1u) << c.name;
  }
  // Connections are counted, not requests: a guard that acted only after connecting would still
  // leave the request count at zero.
  EXPECT_EQ(peer.ConnectionCount(), 0u);

  // Allowed, the mapped name reaches the peer.
  SQLiteStore db;
  ASSERT_TRUE(db.store->SaveNotifyChannel(
      NewChannel("nc_1", "webhook", {{"url", StrCat("http://hooks.example.test:", port, "/hook")}})));
  auto d = Dispatcher::New(*db.store, {.allow_private_targets = true}, logging::Logger(),
                           {.resolve = {StrCat("hooks.example.test:", port, ":127.0.0.1")}});
  d->Notify(Requested("req-2"));
  d->Wait();
  ASSERT_EQ(peer.RequestCount(), 1u);
  // The Host header keeps the name from the URL, although the connection goes to the address it
  // was mapped to.
  EXPECT_EQ(peer.Requests()[0].Header("Host"), StrCat("hooks.example.test:", port));
  EXPECT_EQ((*db.store->GetNotifyChannel("nc_1"))->Health, "ok");
}

TEST(Guard, RedirectsAreNotFollowed) {
  ScriptedPeer peer;
  // The Location points back at the same peer, so a followed redirect would show up as a second
  // request, to "/new".
  peer.Script("/old", {HttpResponse{.status = 302, .headers = {{"Location", peer.URL("/new")}}, .body = "moved"}});
  SQLiteStore db;
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_1", "webhook", {{"url", peer.URL("/old")}})));
  auto d = Dispatcher::New(*db.store, {.allow_private_targets = true}, logging::Logger());
  d->Notify(Requested("req-1"));
  d->Wait();
  EXPECT_EQ(peer.RequestCount(), 1u);
  EXPECT_TRUE(peer.RequestsTo("/new").empty());
  const auto attempts = Attempts(*db.db);
  ASSERT_EQ(attempts.size(), 1u);
  // The reason is put together from the permanent mark, the status, the body of the answer and a
  // hint that is added for redirects.
  EXPECT_EQ(attempts[0].reason, "permanent: HTTP 302: moved (redirects are not followed; use the final URL)");
  EXPECT_EQ((*db.store->GetNotifyChannel("nc_1"))->Health, "dead");
}

// These deliveries fail before any connection is attempted, yet each one is recorded like a
// refused one, so the operator sees the cause on the channel. nc_mail has a well-formed URL, which
// leaves its kind as the only thing to object to.
TEST(Guard, UnbuildableRequestsArePermanent) {
  SQLiteStore db;
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_bad", "webhook", {{"url", "not a url"}})));
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_ftp", "webhook", {{"url", "ftp://files.example/x"}})));
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_mail", "email", {{"url", "https://x.example/"}})));
  auto d = Dispatcher::New(*db.store, {}, logging::Logger());
  d->Notify(Requested("req-1"));
  d->Wait();
  std::map<std::string, std::string> reasons;
  for (const auto& a : Attempts(*db.db)) reasons[a.channel_id] = a.reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"nc_bad", "permanent: bad url"},
                                                         {"nc_ftp", "permanent: bad url"},
                                                         {"nc_mail", "permanent: unknown channel kind \"email\""}}));
}

// Health as the store moves it, on both databases.
class Health : public testing::BackendTest {
 protected:
  // A skip or a fatal failure in the base SetUp only marks the test and returns, so it has to be
  // checked here before a database is opened. The same goes for the ASSERT on db_, which returns
  // before db_ is dereferenced.
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = OpenDB("notify.db");
    ASSERT_NE(db_, nullptr);
    auto s = repo::NewNotifyStore(*db_, TestBox());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  // The dispatcher works on store_ and clock_ by reference. Tests keep it in a local variable, so
  // it is gone before the fixture's members are destroyed.
  std::unique_ptr<Dispatcher> NewDispatcher(Settings s = {.allow_private_targets = true}) {
    return Dispatcher::New(*store_, std::move(s), CapturingLogger(sink_), {.clock = &clock_});
  }

  // Keeps overwriting the result while walking the rows, so the last matching row in the order of
  // Attempts wins. Empty when the channel has no attempt.
  std::optional<AttemptRow> LastAttempt(const std::string& channel_id) {
    std::optional<AttemptRow> last;
    for (auto& a : Attempts(*db_)) {
      if (a.channel_id == channel_id) last = std::move(a);
    }
    return last;
  }

  // Declared before store_, which works on it: members are destroyed in reverse order, so the
  // store goes first.
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<repo::NotifyStore> store_;
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  testing::FakeClock clock_;
  ScriptedPeer peer_;
};

// Each row becomes a channel with its own path on the peer, and a single event reaches them all.
// Statuses 408, 425, 429 and 5xx are transient and leave a new channel "unknown" after one
// failure; the other failing statuses in the table are permanent and make it "dead" at once.
TEST_P(Health, StatusTable) {
  // Longer than the 256 characters of an answer that a reason keeps: of these 300, the "long" row
  // expects 256 after "HTTP 500: ".
  const std::string x300(300, 'x');
  struct Case {
    const char* name;
    HttpResponse answer;
    bool ok;
    std::string health;
    // The answer's body is trimmed and made printable before it is stored. In the "invalid-utf-8"
    // row the bytes FF and C3 each become U+FFFD (EF BF BD) while the "(" after them survives, and
    // a NUL is replaced in the same way. An empty body leaves out the colon as well.
    std::string reason;
  } cases[] = {
      {"200", {.status = 200, .body = "fine"}, true, "ok", ""},
      {"204", {.status = 204}, true, "ok", ""},
      {"301", {.status = 301}, false, "dead", "permanent: HTTP 301 (redirects are not followed; use the final URL)"},
      {"404", {.status = 404, .body = "  no such hook \n"}, false, "dead", "permanent: HTTP 404: no such hook"},
      {"400", {.status = 400, .body = "invalid_payload"}, false, "dead", "permanent: HTTP 400: invalid_payload"},
      {"408", {.status = 408}, false, "unknown", "HTTP 408"},
      {"425", {.status = 425}, false, "unknown", "HTTP 425"},
      {"429", {.status = 429, .body = "rate_limited"}, false, "unknown", "HTTP 429: rate_limited"},
      {"500", {.status = 500}, false, "unknown", "HTTP 500"},
      {"503", {.status = 503, .body = "later"}, false, "unknown", "HTTP 503: later"},
      {"long", {.status = 500, .body = x300}, false, "unknown", "HTTP 500: " + std::string(256, 'x')},
      {"invalid-utf-8", {.status = 400, .body = "bad \xFF\xC3("}, false, "dead",
       "permanent: HTTP 400: bad \xEF\xBF\xBD\xEF\xBF\xBD("},
      {"nul", {.status = 500, .body = std::string("a\0b", 3)}, false, "unknown", "HTTP 500: a\xEF\xBF\xBD" "b"},
  };
  auto d = NewDispatcher();
  for (const auto& c : cases) {
    // The case name goes into both the path and the channel ID, which is how the second loop finds
    // the result of each row.
    const std::string path = StrCat("/hook/", c.name);
    peer_.Script(path, {c.answer});
    const std::string id = StrCat("nc_", c.name);
    ASSERT_TRUE(store_->SaveNotifyChannel(NewChannel(id, "webhook", {{"url", peer_.URL(path)}})));
  }
  d->Notify(Requested("req-table"));
  d->Wait();
  for (const auto& c : cases) {
    const std::string id = StrCat("nc_", c.name);
    const auto a = LastAttempt(id);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->ok, c.ok) << c.name;
    EXPECT_EQ(a->reason, c.reason) << c.name;
    const auto ch = *store_->GetNotifyChannel(id);
    EXPECT_EQ(ch->Health, c.health) << c.name;
    EXPECT_EQ(ch->HealthReason, c.reason) << c.name;
    // A permanent failure counts in the streak too, so dead channels stand at 1 here just like the
    // transient ones.
    EXPECT_EQ(ch->FailStreak, c.ok ? 0 : 1) << c.name;
  }
}

TEST_P(Health, InterimAnswersAreTransient) {
  // A peer that answers only "102 Processing" and hangs up.
  peer_.Script("/slow", {HttpResponse{.raw = "HTTP/1.1 102 Processing\r\n\r\n"}});
  ASSERT_TRUE(store_->SaveNotifyChannel(NewChannel("nc_1", "webhook", {{"url", peer_.URL("/slow")}})));
  auto d = NewDispatcher();
  d->Notify(Requested("req-1"));
  d->Wait();
  const auto a = LastAttempt("nc_1");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  // Only the missing permanent mark is pinned; the wording of the reason is left open.
  EXPECT_FALSE(a->reason.starts_with("permanent: ")) << a->reason;
  EXPECT_EQ((*store_->GetNotifyChannel("nc_1"))->Health, "unknown");
}

TEST_P(Health, ThreeTransientFailuresDegradeAndASuccessHeals) {
  peer_.Script("/hook", {HttpResponse{.status = 429}, HttpResponse{.status = 429}, HttpResponse{.status = 429},
                         HttpResponse{.status = 429}, HttpResponse{.status = 200}});
  ASSERT_TRUE(store_->SaveNotifyChannel(NewChannel("nc_1", "webhook", {{"url", peer_.URL("/hook")}})));
  auto d = NewDispatcher();
  // Health after each of the five answers. The third 429 in a row degrades the channel, the fourth
  // changes nothing, and a single 200 brings it back to "ok".
  const std::vector<std::string> health_after = {"unknown", "unknown", "degraded", "degraded", "ok"};
  for (size_t i = 0; i < health_after.size(); ++i) {
    d->Notify(Requested(StrCat("req-", i)));
    // Waiting in every round keeps one delivery at a time, so the scripted answers and the streak
    // advance in step with i.
    d->Wait();
    const auto ch = *store_->GetNotifyChannel("nc_1");
    EXPECT_EQ(ch->Health, health_after[i]) << i;
    // For i = 0 to 3 the streak is i + 1, that is 1 to 4; the success at i = 4 resets it to 0.
    EXPECT_EQ(ch->FailStreak, i < 4 ? static_cast<int64_t>(i + 1) : 0) << i;
    // Checked inside the loop to show that the record appears with the third failure itself. The
    // count after the loop then shows that the fourth did not log it again.
    if (i == 2) {
      EXPECT_EQ(sink_->Records("notify_channel_degraded").size(), 1u);
    }
  }
  const auto degraded = sink_->Records("notify_channel_degraded");
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_EQ(degraded[0]["level"], "ERROR");
  EXPECT_EQ(degraded[0]["fail_streak"], 3);
  EXPECT_EQ(degraded[0]["reason"], "HTTP 429");
  // Event numbers start at 0, so the third failure belongs to "req-2".
  EXPECT_EQ(degraded[0]["event_id"], "req-2");
  EXPECT_EQ(degraded[0]["component"], "notify");
  EXPECT_EQ(degraded[0]["channel_id"], "nc_1");
  EXPECT_EQ(degraded[0]["channel"], "nc_1 name");
  EXPECT_EQ(degraded[0]["kind"], "webhook");
  const auto failed = sink_->Records("notify_failed");
  // The third failure is missing here because it was logged as notify_channel_degraded instead.
  // Only the first failure of a streak is a WARN, so a channel that stays broken does not flood
  // the log.
  ASSERT_EQ(failed.size(), 3u);  // streaks 1, 2 and 4
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[1]["level"], "DEBUG");
  EXPECT_EQ(failed[1]["fail_streak"], 2);
  EXPECT_EQ(failed[2]["fail_streak"], 4);
  ASSERT_EQ(sink_->Records("notify_sent").size(), 1u);
  EXPECT_EQ(sink_->Records("notify_sent")[0]["level"], "DEBUG");
  const auto ch = *store_->GetNotifyChannel("nc_1");
  EXPECT_EQ(ch->HealthReason, "");
  EXPECT_EQ(ch->LastOKAt, clock_.Now());
}

TEST_P(Health, TheBotTokenIsInNoReasonAndNoLogLine) {
  // The Bot API refusing, unreachable, and refused by the guard.
  peer_.Script(StrCat("/bot", kBotToken, "/sendMessage"),
               {HttpResponse{.status = 401, .body = R"({"ok":false,"error_code":401,"description":"Unauthorized"})"}});
  ASSERT_TRUE(store_->SaveNotifyChannel(
      NewChannel("nc_tg", "telegram", {{"bot_token", kBotToken}, {"chat_id", "42"}})));
  // Takes a free port and gives it up again when the lambda returns, so that a connection to it is
  // refused.
  const std::string refused_port = [] {
    testing::FakeHttpServer gone;
    return std::to_string(gone.port());
  }();
  // The first round gets the scripted 401, the second finds nobody listening. They cover a reason
  // built from an answer and one built from a connection error.
  for (const std::string& api : {peer_.URL(), StrCat("http://127.0.0.1:", refused_port)}) {
    auto d = NewDispatcher({.allow_private_targets = true, .telegram_api = api});
    d->Notify(Requested("req-1"));
    d->Wait();
  }
  // Without allow_private_targets the loopback API is refused by the guard, a third way for a
  // reason to be made.
  auto guarded = NewDispatcher({.telegram_api = peer_.URL()});
  guarded->Notify(Requested("req-2"));
  guarded->Wait();
  // Test hands the failure straight back to its caller, and that message must be as free of the
  // token as the stored ones.
  ASSERT_TRUE(guarded->Test({}, "nc_tg", "", {}).error().message().starts_with("permanent: destination"));

  const auto attempts = Attempts(*db_);
  // Two from the loop, one from the queued "req-2" and one from the Test call, which records its
  // attempt as well.
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_EQ(attempts[0].reason, R"(permanent: HTTP 401: {"ok":false,"error_code":401,"description":"Unauthorized"})");
  for (const auto& a : attempts) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.reason.find(kTokenSecret), std::string::npos) << a.reason;
  }
  const std::string logged = sink_->Text();
  // An empty log would pass the searches below without proving anything.
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(logged.find(kTokenSecret), std::string::npos) << logged;
  // "sendMessage" is the last part of the request path, so finding it would mean that the URL had
  // been logged, even with the token masked.
  EXPECT_EQ(logged.find("sendMessage"), std::string::npos) << logged;
  EXPECT_EQ((*store_->GetNotifyChannel("nc_tg"))->HealthReason.find(kTokenSecret), std::string::npos);
}

// TEST_P only defines the test bodies; they run once they are instantiated, here for each
// database.
KOVRIN_BOTH_BACKENDS(Health);

TEST(Dispatch, ExpiredEventsAreDroppedWithoutARecord) {
  ScriptedPeer peer;
  SQLiteStore db;
  testing::FakeClock clock;
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_1", "webhook", {{"url", peer.URL("/hook")}})));
  auto d = Dispatcher::New(*db.store, {.allow_private_targets = true}, logging::Logger(), {.clock = &clock});
  d->Notify(Requested("req-past", clock.Now().Add(-Duration::Seconds(1))));
  d->Notify(Requested("req-now", clock.Now()));  // expires after now, not at it
  d->Wait();
  EXPECT_EQ(peer.RequestCount(), 1u);
  const auto attempts = Attempts(*db.db);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].event_id, "req-now");
}

TEST(Dispatch, DisabledAndUnreadableChannelsAreSkippedWhateverTheHealth) {
  ScriptedPeer peer;
  SQLiteStore db;
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_on", "webhook", {{"url", peer.URL("/on")}})));
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_off", "webhook", {{"url", peer.URL("/off")}}, false)));
  auto dead = NewChannel("nc_dead", "webhook", {{"url", peer.URL("/dead")}});
  // Starts the channel off as dead with a long streak. It must still be tried, since a successful
  // delivery is what brings it back to "ok" in the last check.
  dead.Health = "dead";
  dead.FailStreak = 7;
  ASSERT_TRUE(db.store->SaveNotifyChannel(dead));
  {
    // Sealed under another key: reads back without configuration.
    auto other = repo::NewNotifyStore(*db.db, TestBox(0x17));
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->SaveNotifyChannel(NewChannel("nc_lost", "webhook", {{"url", peer.URL("/lost")}})));
  }
  auto d = Dispatcher::New(*db.store, {.allow_private_targets = true}, logging::Logger());
  d->Notify(Requested("req-1"));
  d->Wait();
  std::set<std::string> reached;
  for (const auto& r : peer.Requests()) reached.insert(r.Path());
  EXPECT_EQ(reached, (std::set<std::string>{"/on", "/dead"}));
  std::set<std::string> recorded;
  for (const auto& a : Attempts(*db.db)) recorded.insert(a.channel_id);
  // The disabled and the unreadable channel have no attempt at all: being skipped is not a failure
  // and must not move their health.
  EXPECT_EQ(recorded, (std::set<std::string>{"nc_on", "nc_dead"}));
  EXPECT_EQ((*db.store->GetNotifyChannel("nc_dead"))->Health, "ok");
}

// An event must not be served from a channel list that was read before it was queued, or it could
// miss a channel added in between. Events that pile up during a listing may share the following
// one. The test holds the first listing open to force this overlap.
TEST(Dispatch, EventsQueuedDuringAListingShareTheNextFreshOne) {
  ScriptedPeer peer;
  SQLiteStore db;
  FaultyStore store(*db.store);
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_a", "webhook", {{"url", peer.URL("/a")}})));
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;     // guarded by mu
  bool released = false;  // guarded by mu
  // Set before the dispatcher is created, so no thread of it can see the hook change. It runs on
  // the dispatcher's side after a list was read, and blocks only the first time; later listings
  // pass through.
  store.after_list = [&] {
    std::unique_lock lock(mu);
    if (store.lists != 1) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  auto d = Dispatcher::New(store, {.allow_private_targets = true}, logging::Logger());
  d->Notify(Requested("req-1"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  // The first list is read; a channel and three events come after it.
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_b", "webhook", {{"url", peer.URL("/b")}})));
  for (const char* id : {"req-2", "req-3", "req-4"}) d->Notify(Requested(id));
  {
    std::lock_guard lock(mu);
    // Changed under mu, so that the waiting hook cannot check the flag, miss the notification and
    // then sleep on.
    released = true;
  }
  cv.notify_all();
  d->Wait();

  // One listing for req-1 and a single one for the three events that queued up behind it.
  EXPECT_EQ(store.lists.load(), 2);
  std::map<std::string, std::set<std::string>> reached;
  for (const auto& a : Attempts(*db.db)) reached[a.channel_id].insert(a.event_id);
  // nc_b was saved after the first list was read, so req-1 goes to nc_a only. That makes 4 + 3 = 7
  // requests.
  EXPECT_EQ(reached, (std::map<std::string, std::set<std::string>>{
                         {"nc_a", {"req-1", "req-2", "req-3", "req-4"}}, {"nc_b", {"req-2", "req-3", "req-4"}}}));
  EXPECT_EQ(peer.RequestCount(), 7u);
}

TEST(Dispatch, StoreFailuresAreLogged) {
  ScriptedPeer peer;
  peer.Script("/hook", {HttpResponse{.status = 404}});
  SQLiteStore db;
  FaultyStore faulty(*db.store);
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_1", "webhook", {{"url", peer.URL("/hook")}})));
  auto sink = std::make_shared<testing::CaptureSink>();
  auto d = Dispatcher::New(faulty, {.allow_private_targets = true}, CapturingLogger(sink));

  // The fault switches are changed only while the dispatcher is idle, before the first Notify or
  // after a Wait.
  faulty.fail_list = true;
  d->Notify(Requested("req-1"));
  d->Wait();
  EXPECT_EQ(peer.RequestCount(), 0u);
  const auto unreadable = sink->Records("notify_channels_unreadable");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0]["level"], "ERROR");
  EXPECT_EQ(unreadable[0]["event"], "approval_requested");
  EXPECT_EQ(unreadable[0]["event_id"], "req-1");
  EXPECT_EQ(unreadable[0]["error"], "database is locked");

  faulty.fail_list = false;
  faulty.fail_record = true;
  d->Notify(Requested("req-2"));
  d->Wait();
  // Still one request in total: req-1, whose listing failed, is not caught up on once the store
  // answers again.
  EXPECT_EQ(peer.RequestCount(), 1u);
  const auto unrecorded = sink->Records("notify_attempt_unrecorded");
  ASSERT_EQ(unrecorded.size(), 1u);
  EXPECT_EQ(unrecorded[0]["channel_id"], "nc_1");
  EXPECT_EQ(unrecorded[0]["event_id"], "req-2");
  EXPECT_EQ(unrecorded[0]["error"], "database is locked");
  // The failure is still logged, with the streak taken as 0.
  const auto failed = sink->Records("notify_failed");
  // A recorded permanent failure is logged as notify_channel_dead when it kills the channel. Here
  // the store returned no new health, so the failure appears as an ordinary notify_failed.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["reason"], "permanent: HTTP 404");
  EXPECT_TRUE(Attempts(*db.db).empty());
}

TEST(Dispatch, APermanentFailureLogsTheDeadChannelOnce) {
  ScriptedPeer peer;
  peer.Script("/hook", {HttpResponse{.status = 410, .body = "gone"}});
  SQLiteStore db;
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_1", "webhook", {{"url", peer.URL("/hook")}})));
  auto sink = std::make_shared<testing::CaptureSink>();
  auto d = Dispatcher::New(*db.store, {.allow_private_targets = true}, CapturingLogger(sink));
  // The second event is tried although the first has already made the channel dead. Only the
  // change to dead is an ERROR; the repeat goes out as notify_failed at DEBUG with a streak of 2.
  for (int i = 0; i < 2; ++i) {
    d->Notify(Requested(StrCat("req-", i)));
    d->Wait();
  }
  const auto dead = sink->Records("notify_channel_dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["level"], "ERROR");
  EXPECT_EQ(dead[0]["reason"], "permanent: HTTP 410: gone");
  EXPECT_EQ(dead[0]["hint"], "fix or delete the channel in the web-admin console");
  EXPECT_EQ(dead[0]["event_id"], "req-0");
  const auto later = sink->Records("notify_failed");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["level"], "DEBUG");
  EXPECT_EQ(later[0]["fail_streak"], 2);
}

// A leader elector whose answer the test sets.
class SwitchLeader final : public port::LeaderElector {
 public:
  // Atomic because the janitor's own thread reads it through IsLeader while the test may set it.
  std::atomic<bool> leads{false};
  bool IsLeader() const override { return leads; }
  void Start() override {}
  void Stop() override {}
};

TEST(Janitor, OnlyTheLeaderPrunes) {
  SQLiteStore db;
  FaultyStore faulty(*db.store);
  testing::FakeClock clock;
  auto sink = std::make_shared<testing::CaptureSink>();
  auto d = Dispatcher::New(faulty, {}, CapturingLogger(sink), {.clock = &clock});
  const Duration month = Duration::Hours(24 * 30);
  // Ages on both sides of the 30 day limit: the rows of 40 and 31 days must go, those of 29 and 1
  // must stay. The event ID carries the age, so the rows left over can be told apart.
  for (int64_t days : {40, 31, 29, 1}) {
    ASSERT_TRUE(db.store->RecordNotifyAttempt("nc_1", StrCat("ev-", days), true, false, "",
                                              clock.Now().Add(-Duration::Hours(24 * days))));
  }
  SwitchLeader leader;
  // JanitorTick does its work on the calling thread, so the result can be checked at once. A tick
  // without leadership does not even ask the store to prune.
  d->JanitorTick(&leader, month);
  EXPECT_TRUE(faulty.Prunes().empty());
  EXPECT_EQ(Attempts(*db.db).size(), 4u);

  leader.leads = true;
  d->JanitorTick(&leader, month);
  ASSERT_EQ(faulty.Prunes().size(), 1u);
  EXPECT_EQ(faulty.Prunes()[0], clock.Now().Add(-month));
  std::set<std::string> left;
  for (const auto& a : Attempts(*db.db)) left.insert(a.event_id);
  EXPECT_EQ(left, (std::set<std::string>{"ev-29", "ev-1"}));
  const auto pruned = sink->Records("notify_pruned");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0]["rows"], 2);
  EXPECT_EQ(pruned[0]["level"], "DEBUG");

  d->JanitorTick(nullptr, month);  // no elector: always prunes; nothing left to delete, nothing logged
  // The store was asked again, but zero deleted rows produce no log record.
  EXPECT_EQ(faulty.Prunes().size(), 2u);
  EXPECT_EQ(sink->Records("notify_pruned").size(), 1u);

  faulty.fail_prune = true;
  d->JanitorTick(&leader, month);
  const auto failed = sink->Records("notify_prune_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["error"], "database is locked");
}

TEST(Janitor, TicksUntilStopped) {
  SQLiteStore db;
  FaultyStore faulty(*db.store);
  SwitchLeader leader;
  leader.leads = true;
  // A period of one millisecond lets several ticks happen quickly; the production default is used
  // further down.
  auto d = Dispatcher::New(faulty, {}, logging::Logger(), {.janitor_period = Duration::Milliseconds(1)});
  d->StartJanitor(&leader, Duration::Hours(24 * 30));
  d->StartJanitor(nullptr, Duration::Hours(1));  // only the first start counts
  // Waits for ticks to be counted instead of sleeping for a fixed time; the 30 seconds are only an
  // upper bound for a slow machine.
  ASSERT_TRUE(faulty.WaitForPrunes(3, Duration::Seconds(30)));
  d->StopJanitor();
  // StopJanitor returns once no tick can run any more, so this count is final. The second stop
  // must be harmless and leave it unchanged.
  const size_t after_stop = faulty.Prunes().size();
  d->StopJanitor();
  EXPECT_EQ(faulty.Prunes().size(), after_stop);

  // The hourly janitor's first tick is an hour away; stopping does not wait for it.
  auto hourly = Dispatcher::New(faulty, {}, logging::Logger());
  hourly->StartJanitor(&leader, Duration::Hours(24 * 30));
  hourly->StopJanitor();
  EXPECT_EQ(faulty.Prunes().size(), after_stop);
}

TEST(Lifetime, DestroyingCutsDeliveriesShort) {
  // A peer that never answers: the destructor must not wait out the 5 s limit
  // for each of the queued events.
  ScriptedPeer peer;
  // The request is accepted but never answered, which keeps the delivery threads busy until
  // something interrupts them.
  peer.Script("/hook", {HttpResponse{.stall = true}});
  SQLiteStore db;
  ASSERT_TRUE(db.store->SaveNotifyChannel(NewChannel("nc_1", "webhook", {{"url", peer.URL("/hook")}})));
  // The time limit is set far above what the test should take, so a destructor that waited for it
  // would be plain to see.
  auto d = Dispatcher::New(*db.store, {.allow_private_targets = true, .timeout = Duration::Seconds(60)},
                           logging::Logger());
  for (int i = 0; i < 50; ++i) d->Notify(Requested(StrCat("req-", i)));
  // Runs the destructor while the peer and the database still exist, so the cancelled deliveries
  // can be recorded and then inspected.
  d.reset();
  // Only deliveries that were under way were tried, each cut short and
  // recorded as such (not as having run into its time limit).
  EXPECT_LE(peer.RequestCount(), kDeliveryThreads);
  const auto attempts = Attempts(*db.db);
  EXPECT_LE(attempts.size(), kDeliveryThreads);
  for (const auto& a : attempts) EXPECT_EQ(a.reason, "send: request canceled");
}

}  // namespace
}  // namespace kovrin::adapter::notify
