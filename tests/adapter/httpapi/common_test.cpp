/*
 * Exercises the shared HTTP helpers: JSON replies, the access log and exception recovery around a
 * handler, the WebSocket handshake, clock skew, device lookup by header, and the parsing of
 * queries, headers and peer addresses. The access log tests share one fixture that sends a request
 * through the real chain, with the log outside the recovery, and reads the records back from a
 * capturing sink. Durations in those records come from a fake clock that the handlers and the
 * session advance themselves. The remaining tests call the helpers directly and share no state.
 */
#include "adapter/httpapi/common.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapter/httpapi/log_capture.h"
#include "adapter/httpapi/websocket.h"
#include "base/strings.h"
#include "support/test_env.h"

namespace kovrin::adapter::httpapi {
namespace {

using kovrin::testing::FakeClock;

struct Item {
  std::string Name;
  std::vector<std::string> Tags;
};
// Because this overload lives in the unnamed namespace, a plain call to WriteJSON stops its lookup
// here. That is why the tests spell out httpapi::WriteJSON when they want the reply builder.
void WriteJSON(json::Writer& w, const Item& i) {
  w.BeginObject();
  w.Field("name", i.Name);
  w.Field("tags", i.Tags);
  w.EndObject();
}

// The members are set in the order zeta, items, bytes, nested and expected back in key order, so
// the order of the Set calls must not show in the reply.
TEST(WriteJSONTest, TopLevelListsNeverFilledAreEmptyListsAndKeysSorted) {
  JSONObject o;
  std::vector<Item> none;
  o.Set("zeta", std::string("z<&>"));
  o.Set("items", none);
  o.Set("bytes", base::Bytes{});
  JSONObject nested;
  nested.Set("inner", std::vector<int>{});
  o.Set("nested", nested);
  // The reply body ends in a newline, which json::Encode on the same object does not add.
  Response r = httpapi::WriteJSON(201, o);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // Only the top level is normalised; bytes stay null; HTML-safe escapes.
  EXPECT_EQ(r.body, "{\"bytes\":null,\"items\":[],\"nested\":{\"inner\":null},\"zeta\":\"z\\u003c\\u0026\\u003e\"}\n");
  // The caller's value is unchanged: written nested, the list is still null.
  EXPECT_EQ(json::Encode(o), "{\"bytes\":null,\"items\":null,\"nested\":{\"inner\":null},\"zeta\":\"z\\u003c\\u0026\\u003e\"}");
}

// An empty list inside a record stays null even when the record is the whole body: turning null
// into [] applies to the direct members of a JSONObject, not to the fields a type writes itself.
TEST(WriteJSONTest, RecordsKeepTheirOwnForm) {
  Response r = httpapi::WriteJSON(200, Item{"a", {}});
  EXPECT_EQ(r.body, "{\"name\":\"a\",\"tags\":null}\n");
  Response m = httpapi::WriteJSON(200, std::map<std::string, int>{{"b", 2}, {"a", 1}});
  EXPECT_EQ(m.body, "{\"a\":1,\"b\":2}\n");
}

// The code member appears only when a third argument is given, and key order then puts it before
// error.
TEST(WriteJSONTest, ErrorBody) {
  EXPECT_EQ(ErrorJSON(401, "authentication required").body, "{\"error\":\"authentication required\"}\n");
  EXPECT_EQ(ErrorJSON(503, "system is frozen", "system_frozen").body,
            "{\"code\":\"system_frozen\",\"error\":\"system is frozen\"}\n");
}

// Holds the clock, sink and logger that one test's requests share. The sink keeps the records of
// every Run in the test, so a test that runs several requests has to pick out the latest.
class AccessLogTest : public ::testing::Test {
 protected:
  // The level has to be debug, because successful polls such as /v1/health are logged at DEBUG and
  // the tests expect to find them in the sink.
  AccessLogTest() : sink_(std::make_shared<testing::CaptureSink>()), logger_(logging::Level::kDebug, logging::Format::kJSON, sink_) {}

  Response Run(Handler h, Request req) {
    // Recover sits inside RequestLog, so an exception has already become a 500 reply when the log
    // sees it. The other way round, the exception would pass through the log before any status
    // existed.
    Handler chain = RequestLog(logger_, Recover(std::move(h)), clock_);
    return chain(req);
  }
  static Request Req(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = path;
    r.raw_path = path;
    r.remote_addr = "192.0.2.7:51234";
    return r;
  }

  FakeClock clock_;
  // Must stay declared before logger_: members are initialised in declaration order, and the
  // logger is built from this sink.
  std::shared_ptr<testing::CaptureSink> sink_;
  logging::Logger logger_;
};

TEST_F(AccessLogTest, RecordCarriesTheRequestFieldsInOrder) {
  std::string seen_trace;
  Handler h = [&](Request& r) {
    seen_trace = logging::TraceID(r.ctx);
    MarkSig(r, "signed");
    // 1500.9 ms is expected as 1500 in the record, so the duration is cut to whole milliseconds,
    // not rounded.
    clock_.Advance(base::Duration::Milliseconds(1500) + base::Duration::Microseconds(900));
    Response res;
    res.status = 202;
    res.body = "12345";
    return res;
  };
  Request req = Req("POST", "/v1/cert/request");
  req.headers.Add("X-Trace-ID", "caller-chosen");
  req.headers.Add("User-Agent", "curl/8");
  // Both client headers are sent; the record must take this one, and User-Agent serves only when
  // it is absent, as the next test shows.
  req.headers.Add("X-ZOR-Client", "zor-cli/1.2");
  Response res = Run(h, req);

  ASSERT_EQ(seen_trace.size(), 16u);
  EXPECT_EQ(seen_trace.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(res.headers.Get("X-Trace-ID"), seen_trace);  // the incoming one is not used

  auto recs = sink_->Records("http_request");
  ASSERT_EQ(recs.size(), 1u);
  const auto& rec = recs[0];
  EXPECT_EQ(rec["level"], "INFO");
  EXPECT_EQ(rec["trace_id"], seen_trace);
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["path"], "/v1/cert/request");
  EXPECT_EQ(rec["status"], 202);
  EXPECT_EQ(rec["dur_ms"], 1500);
  EXPECT_EQ(rec["bytes"], 5);
  EXPECT_EQ(rec["remote"], "192.0.2.7:51234");
  EXPECT_EQ(rec["client"], "zor-cli/1.2");
  EXPECT_EQ(rec["sig"], "signed");
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts members; check the order in the raw line instead.
  std::string line = sink_->Lines().back();
  // Zero works as the start because the raw line opens with a brace, so even the first key is
  // found beyond it. Each key must then stand strictly after the one before.
  size_t last = 0;
  for (const char* k : {"\"trace_id\"", "\"method\"", "\"path\"", "\"status\"", "\"dur_ms\"", "\"bytes\"",
                        "\"remote\"", "\"client\"", "\"sig\""}) {
    size_t at = line.find(k);
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
}

// Successful polls of the quiet paths drop to DEBUG, but a failure there still shows as WARN or
// ERROR. The path must match in full: /v1/health/x is logged at INFO. A handler that leaves the
// status at 0 is logged as 200.
TEST_F(AccessLogTest, LevelsAndDefaults) {
  struct Case {
    const char* path;
    int status;
    const char* level;
  };
  const Case cases[] = {
      {"/v1/changes", 200, "DEBUG"}, {"/v1/changes", 503, "ERROR"}, {"/v1/changes", 429, "WARN"},
      {"/v1/health", 200, "DEBUG"},  {"/v1/heartbeat", 200, "DEBUG"}, {"/v1/web/changes", 200, "DEBUG"},
      {"/v1/health/x", 200, "INFO"}, {"/v1/servers", 404, "WARN"},    {"/v1/servers", 0, "INFO"},
  };
  for (const auto& c : cases) {
    int status = c.status;
    Handler h = [status](Request&) {
      Response r;
      r.status = status;
      return r;
    };
    Request req = Req("GET", c.path);
    req.headers.Add("User-Agent", "ua/1");
    (void)Run(h, req);
    // The sink still holds the records of the earlier cases, so the last one belongs to this
    // request.
    auto rec = sink_->Records("http_request").back();
    EXPECT_EQ(rec["level"], c.level) << c.path << " " << c.status;
    EXPECT_EQ(rec["status"], status == 0 ? 200 : status);
    EXPECT_EQ(rec["client"], "ua/1");
    EXPECT_FALSE(rec.contains("sig"));
  }
}

TEST_F(AccessLogTest, PanicAnswers500AndIsLoggedWithTheTraceID) {
  // The return type is written out because a body that only throws would be deduced as void, which
  // does not convert to Handler.
  Handler h = [](Request&) -> Response { throw std::runtime_error("nil map"); };
  Response res = Run(h, Req("GET", "/v1/servers"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"internal server error\"}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");

  auto panics = sink_->Records("panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["level"], "ERROR");
  EXPECT_EQ(panics[0]["panic"], "nil map");
  EXPECT_EQ(panics[0]["method"], "GET");
  EXPECT_EQ(panics[0]["path"], "/v1/servers");
  EXPECT_TRUE(panics[0]["stack"].is_string());
  EXPECT_EQ(panics[0]["trace_id"], res.headers.Get("X-Trace-ID"));
  auto access = sink_->Records("http_request");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0]["status"], 500);
  EXPECT_EQ(access[0]["level"], "ERROR");
}

// The access record is tied to the life of the upgrade, not to the return of the handler, so its
// duration covers the whole session.
TEST_F(AccessLogTest, WebSocketIsLoggedWhenTheSessionEnds) {
  Handler h = [&](Request& r) {
    r.headers.Set("Connection", "Upgrade");
    r.headers.Set("Upgrade", "websocket");
    r.headers.Set("Sec-WebSocket-Version", "13");
    r.headers.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    return UpgradeWebSocket(r, [&](WebSocketConn&) { clock_.Advance(base::Duration::Seconds(7)); });
  };
  Response res = Run(h, Req("GET", "/v1/ca/ws"));
  ASSERT_TRUE(res.upgrade);
  EXPECT_TRUE(sink_->Records("http_request").empty());
  // Stands in for the socket. The session never touches it and only moves the clock, so the stubs
  // just need to satisfy the interface.
  struct NoConn final : WebSocketConn {
    Result<std::string> ReadMessage(base::Duration) override { return Error("closed"); }
    Status WriteText(std::string, base::Duration) override { return Ok(); }
    Status SendText(std::string) override { return Ok(); }
    Error ReadEach(std::function<void(std::string)>) override { return Error("closed"); }
    Status CloseWithFrame(uint16_t, std::string, base::Duration) override { return Ok(); }
    void Close() override {}
    const std::string& RemoteAddr() const override { return addr; }
    std::string addr;
  } conn;
  res.upgrade->session(conn);
  EXPECT_TRUE(sink_->Records("http_request").empty());  // still held by the server
  // Dropping the upgrade is what writes the record. Its 7000 ms are the seven seconds the session
  // added to the clock.
  res.upgrade.reset();
  auto recs = sink_->Records("http_request");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["status"], 101);
  EXPECT_EQ(recs[0]["dur_ms"], 7000);
}

TEST(WebSocketUpgradeTest, RefusesWhatIsNoHandshake) {
  Request r;
  r.method = "GET";
  EXPECT_EQ(UpgradeWebSocket(r, [](WebSocketConn&) {}).status, 400);
  // Upgrade is one entry in a comma-separated list here, and the next header uses mixed case; both
  // must be accepted, so that only the version is left to refuse.
  r.headers.Set("Connection", "keep-alive, Upgrade");
  r.headers.Set("Upgrade", "WebSocket");
  r.headers.Set("Sec-WebSocket-Version", "8");
  r.headers.Set("Sec-WebSocket-Key", "k");
  Response v = UpgradeWebSocket(r, [](WebSocketConn&) {});
  EXPECT_EQ(v.status, 426);
  EXPECT_EQ(v.headers.Get("Sec-WebSocket-Version"), "13");
  r.headers.Set("Sec-WebSocket-Version", "13");
  Response ok = UpgradeWebSocket(r, [](WebSocketConn&) {});
  EXPECT_EQ(ok.status, 101);
  EXPECT_TRUE(ok.upgrade);
}

TEST(SkewTest, WithinSkewAndFreshUnix) {
  // The quarter second makes the two edges differ: a stamp 300 s ahead in whole seconds is within
  // the bound, one 300 s behind is just outside it.
  const base::Time now = base::Time::FromUnix(1767225600, 250000000);
  const auto skew = base::Duration::Seconds(300);
  EXPECT_TRUE(WithinSkew(now.Unix() - 299, skew, now));
  EXPECT_TRUE(WithinSkew(now.Unix() + 300, skew, now));  // 299.75 s ahead
  EXPECT_FALSE(WithinSkew(now.Unix() - 300, skew, now));  // 300.25 s behind
  EXPECT_TRUE(WithinSkew(now.Unix() - 300, skew, base::Time::FromUnix(now.Unix())));  // exactly the bound
  EXPECT_FALSE(WithinSkew(now.Unix() + 301, skew, now));
  // This is 9,460,800,000 s, about 9.46e18 ns, more than a signed 64-bit count of nanoseconds can
  // hold (about 9.22e18). The allowed skew of a million hours is about 114 years, so the answer
  // must be no however the difference is computed.
  const int64_t years300 = int64_t{300} * 365 * 24 * 3600;
  EXPECT_FALSE(WithinSkew(now.Unix() + years300, base::Duration::Hours(1000000), now));
  // Subtracting this stamp from the current time would overflow even in whole seconds.
  EXPECT_FALSE(WithinSkew(INT64_MIN, base::Duration::Hours(1000000), now));

  struct Case {
    std::string text;
    bool want;
  };
  const std::string t = std::to_string(now.Unix());
  // A leading plus is accepted, but blanks, trailing text and numbers too large for 64 bits are
  // refused. The negated stamp is a valid number that simply lies far in the past.
  const Case cases[] = {
      {t, true},           {"+" + t, true},   {t + "x", false}, {"", false},
      {" " + t, false},    {"99999999999999999999", false},      {std::to_string(now.Unix() + 301), false},
      {"-" + t, false},
  };
  for (const auto& c : cases) EXPECT_EQ(FreshUnix(c.text, skew, now), c.want) << base::Quote(c.text);
}

struct Signer {
  std::string ID;
  bool Approved = false;
};
// Offers just the Get by id that the header lookups need; an unknown id gives a null pointer.
struct Registry {
  std::map<std::string, std::shared_ptr<Signer>> m;
  std::shared_ptr<Signer> Get(const std::string& id) const {
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
  }
};

TEST(ActorTest, OnlyAnApprovedRecordNamedByTheHeader) {
  Registry reg;
  reg.m["approved"] = std::make_shared<Signer>(Signer{"approved", true});
  reg.m["pending"] = std::make_shared<Signer>(Signer{"pending", false});
  Request r;
  EXPECT_EQ(ActorFromHeader(r, reg), nullptr);
  r.headers.Set("x-device-key-id", "pending");
  EXPECT_EQ(ActorFromHeader(r, reg), nullptr);
  // Replaces the lower-case entry set above, since header names are matched without regard to
  // case.
  r.headers.Set("X-Device-Key-ID", "unknown");
  EXPECT_EQ(DeviceFromHeader(r, reg), nullptr);
  r.headers.Set("X-Device-Key-ID", "approved");
  ASSERT_NE(ActorFromHeader(r, reg), nullptr);
  EXPECT_EQ(ActorFromHeader(r, reg).get(), reg.m["approved"].get());  // the live record
}

TEST(MessageTest, QueryAndHeaders) {
  // A pair with a broken escape or a semicolon is dropped whole while the others survive, a
  // repeated name yields its first value, and a name without an equals sign still counts as
  // present.
  Params q = ParseQuery("a=1&b=x+y%21&a=2&bad=%zz&semi=1;2&&flag");
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Get("b"), "x y!");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("semi"));
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(PercentDecode("%2"), std::nullopt);
  Headers h;
  h.Add("Set-Cookie", "a");
  h.Add("set-cookie", "b");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  // Set removes both values added under different spellings and leaves one entry.
  h.Set("Set-Cookie", "c");
  EXPECT_EQ(h.Get("set-cookie"), "c");
  EXPECT_EQ(h.size(), 1u);
}

// Only the port and brackets are taken off: a zone such as %eth0 and the ::ffff: form stay as
// written. A bare address with several colons, such as ::1, is not mistaken for a host and port.
TEST(MessageTest, RemoteIPIsThePeerHostWithoutBrackets) {
  struct Case {
    std::string remote, ip;
  };
  const Case cases[] = {
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"192.0.2.1:80", "192.0.2.1"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0"},
      {"[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1"},
      {"[::1]:", "::1"},
      {"[]:80", ""},
      {":80", ""},
      {"host:http", "host"},
      // Without a port.
      {"[::1]", "::1"},
      {"192.0.2.1", "192.0.2.1"},
      {"", ""},
      {"::1", "::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      // Text that does not split is kept whole.
      {"[::1", "[::1"},
      {"[::1]:80:90", "[::1]:80:90"},
      {"192.0.2.1:80:90", "192.0.2.1:80:90"},
  };
  for (const Case& c : cases) {
    Request r;
    r.remote_addr = c.remote;
    EXPECT_EQ(r.RemoteIP(), c.ip) << c.remote;
  }
}

}  // namespace
}  // namespace kovrin::adapter::httpapi
