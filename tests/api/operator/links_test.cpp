// The channel, archive and relay-console routes in process: who may use
// them, what reaches the fakes behind them, and what their failures answer.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "api/common/links_fixture.h"

namespace kovrin::api::testing_families {
namespace {

// Sends requests to the channel, archive and relay-console routes and compares three things: the
// answer, what the fakes behind the routes received, and what was logged. Each fake can be loaded
// with data or told to fail, and keeps a list of its calls, which is how a test proves that a
// refused request went no further. Calls and log records pile up within a test, so counts and
// indexes depend on the order of the requests above them.
TEST_F(LinksTest, OnlyRootReachesChannelsArchiveAndRelayConsole) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* refusal;
  };
  const char* relay_refusal = "only root can approve relay customers (it decides whose gateway may make phones ring)";
  const Case cases[] = {
      {"GET", "/v1/notify/channels", "", "only root can manage notification channels"},
      {"POST", "/v1/notify/test", R"({"channel_id":"ch-1"})", "only root can manage notification channels"},
      {"GET", "/v1/admin/audit", "",
       "only root can read the notification archive (it shows every request, over months)"},
      {"GET", "/v1/admin/relay/customers", "", relay_refusal},
      {"POST", "/v1/admin/relay/customers/approve", R"({"id":"c1"})", relay_refusal},
  };
  for (const auto& c : cases) {
    Response r = Call(c.method, c.target, "super-1", c.body);
    EXPECT_EQ(r.status, 403) << c.target;
    EXPECT_EQ(Body(r), json::Value({{"error", c.refusal}})) << c.target;
    // The same request without a signer gets 401, so a missing identity is told apart from a role
    // that is too low.
    Request anon = MakeRequest(c.method, c.target, c.body);
    EXPECT_EQ(Serve(anon).status, 401) << c.target;
  }
  // Neither the 403s nor the 401s may touch the fakes: access is decided before any of them is
  // called.
  EXPECT_TRUE(relay_.Calls().empty());
  EXPECT_TRUE(archive_.Fetches().empty());
  EXPECT_TRUE(console_.Tests().empty());
}

TEST_F(LinksTest, MissingCollaboratorsAnswerWithTheirOwnRefusals) {
  // Switched off before Build, so the API comes up without the three collaborators.
  with_console_ = with_archive_ = with_relay_ = false;
  Build();
  for (const char* path : {"GET /v1/notify/channels", "POST /v1/notify/test"}) {
    const std::string p(path);
    // Each entry holds method and path in one string, split at the first blank. "GET
    // /v1/notify/channels" gives sp = 3, so the path starts at 4.
    const size_t sp = p.find(' ');
    Response r = Call(p.substr(0, sp), p.substr(sp + 1), "root-1", R"({"channel_id":"ch-1"})");
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(Body(r)["error"], "notification channels are not available on this gateway");
  }
  Response audit = Call("GET", "/v1/admin/audit", "root-1");
  // The archive and the relay answer 404 with a hint, while the channel routes answer 501 without
  // one. The bodies are compared whole, so the wording is part of the check.
  EXPECT_EQ(audit.status, 404);
  EXPECT_EQ(Body(audit), json::Value({{"error", "no notification archive on this gateway"},
                                      {"hint",
                                       "set audit_key_path under [push_relay] to start keeping one; records begin from "
                                       "then, not before"}}));
  for (const char* path : {"GET /v1/admin/relay/customers", "POST /v1/admin/relay/customers/approve"}) {
    const std::string p(path);
    const size_t sp = p.find(' ');
    Response r = Call(p.substr(0, sp), p.substr(sp + 1), "root-1", R"({"id":"c1"})");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(Body(r), json::Value({{"error", "this gateway does not operate a push relay"},
                                    {"hint",
                                     "only the gateway holding the relay's operator token ([relay_admin] in "
                                     "its config) can answer this"}}));
  }
  // The role comes first: a super_admin hears 403 even where nothing is wired.
  EXPECT_EQ(Call("GET", "/v1/admin/audit", "super-1").status, 403);
  EXPECT_EQ(Call("GET", "/v1/admin/relay/customers", "super-1").status, 403);
}

TEST_F(LinksTest, ChannelListAndItsReadFailure) {
  // With no channels the answer is an empty array, not null or a missing key.
  EXPECT_EQ(Body(Call("GET", "/v1/notify/channels", "root-1")), json::Value({{"channels", json::Value::array()}}));
  port::ChannelView v;
  v.ID = "ch-1";
  v.Kind = "webhook";
  v.Name = "ops";
  // The escaped bytes form one UTF-8 character outside ASCII, which has to come through the JSON
  // answer unchanged.
  v.Target = "https://hooks.example.com/\xE2\x80\xA6";
  console_.Put(v);
  json::Value b = Body(Call("GET", "/v1/notify/channels", "root-1"));
  ASSERT_EQ(b["channels"].size(), 1u);
  EXPECT_EQ(b["channels"][0]["id"], "ch-1");
  EXPECT_EQ(b["channels"][0]["target"], v.Target);

  console_.FailRead("database is locked");
  Response r = Call("GET", "/v1/notify/channels", "root-1");
  EXPECT_EQ(r.status, 500);
  // The caller gets a general message; the cause of the failure appears only in the log record
  // checked below.
  EXPECT_EQ(Body(r), json::Value({{"error", "could not read notification channels"}}));
  auto logs = sink_->Records("notify_channels_read_failed");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["component"], "notify");
  EXPECT_EQ(logs[0]["error"], "database is locked");
}

TEST_F(LinksTest, ChannelTestBodiesAndWhatReachesTheConsole) {
  const std::string required = "channel_id, or kind + a destination (url, or bot_token and chat_id), is required";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // An absent, malformed, mistyped or too long body is "invalid request body"; one that parses but
  // names no channel or destination gets the longer message. A destination of blanks counts as
  // missing.
  const Case refused[] = {
      {"", 400, "invalid request body"},
      {"not json", 400, "invalid request body"},
      {R"({"channel_id": 5})", 400, "invalid request body"},
      {R"({"channel_id":"ch-1","name":")" + std::string(8192, 'x') + "\"}", 400, "invalid request body"},
      {"{}", 400, required},
      {R"({"kind":"webhook","url":"   ","bot_token":" ","chat_id":""})", 400, required},
  };
  for (const auto& c : refused) {
    Response r = Call("POST", "/v1/notify/test", "root-1", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(Body(r), json::Value({{"error", c.error}})) << c.body.substr(0, 40);
  }
  EXPECT_TRUE(console_.Tests().empty());

  // Just under the bound is read.
  std::string padded = R"({"channel_id":"ch-1","name":")";
  // Subtracts the opening text and the two closing characters. The opening is 29 bytes long, so
  // 8161 filler characters bring the body to exactly 8192, the largest size accepted.
  padded += std::string(8192 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 8192u);
  EXPECT_EQ(Call("POST", "/v1/notify/test", "root-1", padded).status, 200);

  // The SECRETPATH and SECRETBOT markers are there so that the log can be searched for them at the
  // end.
  const std::string secret_url = "https://hooks.example.com/services/T000/SECRETPATH";
  // Blanks around the values and an empty url are sent on purpose: the console must get the
  // trimmed values and no url key.
  Response ok = Call("POST", "/v1/notify/test", "root-1",
                     R"({"kind":"telegram","bot_token":"  123:SECRETBOT ","chat_id":" -100200 ","url":""})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Body(ok), json::Value({{"ok", true}}));
  console_.FailTest("permanent: webhook answered 404 Not Found");
  Response bad = Call("POST", "/v1/notify/test", "root-1", R"({"kind":"webhook","url":")" + secret_url + "\"}");
  // A failed delivery is reported in the body as ok false with the console's own error text,
  // unlike a failed read of the channel list.
  EXPECT_EQ(Body(bad), json::Value({{"ok", false}, {"error", "permanent: webhook answered 404 Not Found"}}));

  auto tests = console_.Tests();
  // The padded body, the telegram test and the webhook test, in that order; the log records below
  // follow the same order.
  ASSERT_EQ(tests.size(), 3u);
  EXPECT_EQ(tests[0].ChannelID, "ch-1");
  // A test by channel id carries no destination of its own.
  EXPECT_TRUE(tests[0].Config.empty());
  EXPECT_EQ(tests[1].Kind, "telegram");
  EXPECT_EQ(tests[1].Config, (core::notify::ChannelConfig{{"bot_token", "123:SECRETBOT"}, {"chat_id", "-100200"}}));
  EXPECT_EQ(tests[2].Config, (core::notify::ChannelConfig{{"url", secret_url}}));

  auto logs = sink_->Records("notify_channel_tested");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[2]["component"], "notify");
  EXPECT_EQ(logs[2]["kind"], "webhook");
  EXPECT_EQ(logs[2]["signer_id"], "root-1");
  EXPECT_EQ(logs[2]["ok"], false);
  EXPECT_EQ(logs[2]["via"], "phone");
  EXPECT_EQ(logs[1]["ok"], true);
  // A destination's secrets never reach the log.
  EXPECT_TRUE(sink_->Matching("SECRETPATH").empty());
  EXPECT_TRUE(sink_->Matching("SECRETBOT").empty());
}

TEST_F(LinksTest, ArchivePagingNumbersReachTheReaderAsGoWouldParseThem) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* query;
    kovrin::testing::FakeArchiveReader::Fetch want;
  };
  // Text that is not a number becomes 0, and a value out of range is clamped to the nearest limit,
  // so 9223372036854775808 turns into kMax. Of a repeated parameter the first value counts.
  const Case cases[] = {
      {"", {"", 0, 0}},
      {"?from=2026-03-01&after=42&limit=7", {"2026-03-01", 42, 7}},
      {"?after=abc&limit=12x", {"", 0, 0}},
      {"?after=%2B5&limit=-3", {"", 5, -3}},
      {"?after=+5&limit=-", {"", 0, 0}},  // "+" is a blank in a query
      {"?after=9223372036854775807&limit=9223372036854775808", {"", kMax, kMax}},
      {"?after=-9223372036854775808&limit=-9223372036854775809", {"", kMin, kMin}},
      {"?after=99999999999999999999999&limit=-99999999999999999999", {"", kMax, kMin}},
      // The overflowing digit decides before the stray character is seen.
      {"?after=99999999999999999999x&limit=9223372036854775808x", {"", kMax, 0}},
      {"?from=a%26b&after=1&after=2", {"a&b", 1, 0}},
  };
  for (const auto& c : cases) {
    // Bad paging numbers are not refused: each query answers 200 and still reaches the reader.
    ASSERT_EQ(Call("GET", std::string("/v1/admin/audit") + c.query, "root-1").status, 200) << c.query;
    ASSERT_FALSE(archive_.Fetches().empty());
    EXPECT_EQ(archive_.Fetches().back(), c.want) << c.query;
  }
}

TEST_F(LinksTest, ArchiveAnswersRecordsAndItsFailure) {
  // An empty archive still sends both keys, with an empty array and a 0.
  EXPECT_EQ(Body(Call("GET", "/v1/admin/audit", "root-1")),
            json::Value({{"records", json::Value::array()}, {"next_after", 0}}));
  port::ArchivePage page;
  // Only some fields are filled in. The comparison of the whole object below shows that the others
  // are left out of the answer.
  port::AuditRecord rec;
  rec.V = 1;
  rec.RequestID = "req-1";
  rec.Kind = "approval";
  // The fixture's clock has not been advanced in this test, so the time is its starting second,
  // written without a fraction.
  rec.SentAt = clock_.Now();
  rec.TargetHost = "db1.example.test";
  rec.CurrentStep = 2;
  page.Records.push_back(rec);
  page.NextAfter = 77;
  archive_.SetPage(page);
  // The raw text is kept for the check on key order at the end of this part.
  const std::string text = Call("GET", "/v1/admin/audit", "root-1").body;
  json::Value b = Body(Call("GET", "/v1/admin/audit", "root-1"));
  EXPECT_EQ(b["next_after"], 77);
  ASSERT_EQ(b["records"].size(), 1u);
  EXPECT_EQ(b["records"][0], json::Value({{"v", 1},
                                          {"request_id", "req-1"},
                                          {"kind", "approval"},
                                          {"sent_at", "2026-01-01T00:00:00Z"},
                                          {"target_host", "db1.example.test"},
                                          {"current_step", 2}}));
  EXPECT_LT(text.find("\"v\""), text.find("\"request_id\""));  // the record's own order

  // An archive failure answers 502 with a fixed sentence, while the upstream text goes to the log
  // as a warning.
  archive_.Fail(Error("push relay: fetch archive: 503 Service Unavailable"));
  Response r = Call("GET", "/v1/admin/audit", "root-1");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Body(r), json::Value({{"error", "could not reach the archive right now"}}));
  auto logs = sink_->Records("archive_fetch_failed");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["component"], "archive");
  EXPECT_EQ(logs[0]["level"], "WARN");
  EXPECT_EQ(logs[0]["error"], "push relay: fetch archive: 503 Service Unavailable");
}

TEST_F(LinksTest, RelayCustomersPassTheStateAndReportFailures) {
  EXPECT_EQ(Body(Call("GET", "/v1/admin/relay/customers", "root-1")),
            json::Value({{"customers", json::Value::array()}}));
  relay_.SetCustomers({{"acme", "pending", "https://gw.acme.test", "ab12", 100, "2026-01-01T00:00:00Z", ""}});
  json::Value b = Body(Call("GET", "/v1/admin/relay/customers?state=pending", "root-1"));
  ASSERT_EQ(b["customers"].size(), 1u);
  EXPECT_EQ(b["customers"][0]["id"], "acme");
  EXPECT_FALSE(b["customers"][0].contains("last_active_day"));
  auto calls = relay_.Calls();
  // Both requests reach the relay. The one without a state passes an empty argument instead of
  // being refused.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Arg, "");
  EXPECT_EQ(calls[1].Arg, "pending");

  relay_.FailCustomers(Error("relay admin: console answered 500 Internal Server Error"));
  Response r = Call("GET", "/v1/admin/relay/customers", "root-1");
  EXPECT_EQ(r.status, 502);
  // Here the relay's error text goes to the caller word for word, unlike the archive's.
  EXPECT_EQ(Body(r), json::Value({{"error", "relay admin: console answered 500 Internal Server Error"}}));
  auto logs = sink_->Records("relay_customers_failed");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["component"], "relay_console");
}

TEST_F(LinksTest, RelayDecisionsWordsBodiesAndOutcomes) {
  // Near misses of the accepted words: decisions are matched exactly, including case, and an
  // unknown one answers 404 although the body is valid.
  for (const char* word : {"approved", "Approve", "remove", "disabled"}) {
    Response r = Call("POST", std::string("/v1/admin/relay/customers/") + word, "root-1", R"({"id":"c1"})");
    EXPECT_EQ(r.status, 404) << word;
    EXPECT_EQ(Body(r), json::Value({{"error", "unknown decision"}})) << word;
  }
  // All six bodies get the same answer. The last has a proper id, but its padding takes it past
  // 4096 bytes, so its length alone is the reason.
  for (const std::string& body :
       {std::string(), std::string("nope"), std::string("{}"), std::string(R"({"id":""})"), std::string(R"({"id":7})"),
        R"({"id":"c1","pad":")" + std::string(4096, 'x') + "\"}"}) {
    Response r = Call("POST", "/v1/admin/relay/customers/approve", "root-1", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 30);
    EXPECT_EQ(Body(r), json::Value({{"error", "id is required"}}));
  }
  // Neither an unknown word nor a bad body may get as far as the relay.
  EXPECT_TRUE(relay_.Calls().empty());

  for (const char* word : {"approve", "disable", "delete"}) {
    Response r = Call("POST", std::string("/v1/admin/relay/customers/") + word, "root-1", R"({"id":"c1"})");
    EXPECT_EQ(r.status, 200) << word;
    EXPECT_EQ(Body(r), json::Value({{"id", "c1"}, {"decision", word}}));
  }
  auto calls = relay_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // Approve and disable share one operation and differ in its flag, while delete is an operation
  // of its own.
  EXPECT_EQ(calls[0].Op, "decide");
  EXPECT_TRUE(calls[0].Approve);
  EXPECT_EQ(calls[1].Op, "decide");
  EXPECT_FALSE(calls[1].Approve);
  EXPECT_EQ(calls[2].Op, "delete");
  EXPECT_EQ(calls[2].Arg, "c1");
  auto done = sink_->Records("relay_decision");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[2]["by"], "root-1");
  EXPECT_EQ(done[2]["decision"], "delete");
  EXPECT_EQ(done[2]["customer"], "c1");

  // The relay's refusal to delete a customer still enabled is a conflict;
  // any other failure is the relay's.
  const Error& fixed = port::ErrRelayDeleteNeedsDisabled();
  // The text is built around the fixed error's message, and the wrapped error still counts as that
  // error. The 409 therefore has to survive extra wording such as " (active)".
  const std::string refusal = StrCat("relay admin: ", fixed.message(), " (active)");
  relay_.FailDelete(fixed.WrapAs(refusal));
  relay_.FailDecide(Error("relay admin: customer not found"));
  Response conflict = Call("POST", "/v1/admin/relay/customers/delete", "root-1", R"({"id":"c1"})");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(Body(conflict), json::Value({{"error", refusal}}));
  Response other = Call("POST", "/v1/admin/relay/customers/disable", "root-1", R"({"id":"c1"})");
  EXPECT_EQ(other.status, 502);
  EXPECT_EQ(Body(other), json::Value({{"error", "relay admin: customer not found"}}));
  // The same route and id now fail with an ordinary error and answer 502, so the conflict depends
  // on the kind of error and not on the delete itself.
  relay_.FailDelete(Error("relay admin: connection refused"));
  EXPECT_EQ(Call("POST", "/v1/admin/relay/customers/delete", "root-1", R"({"id":"c1"})").status, 502);
  auto failed = sink_->Records("relay_decision_failed");
  // The conflict is logged as a failure too, along with the two 502s, in request order.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0]["component"], "relay_console");
  EXPECT_EQ(failed[0]["decision"], "delete");
  EXPECT_EQ(failed[1]["customer"], "c1");
  // Still the three successes from before: a failed decision is never logged as one that was made.
  EXPECT_EQ(sink_->Records("relay_decision").size(), 3u);
}

}  // namespace
}  // namespace kovrin::api::testing_families
