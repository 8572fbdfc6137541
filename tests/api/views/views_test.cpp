// The read-only views in process: the two ledger views with their limits,
// visibility and the statuses of finished requests; the shared chain check;
// server info and health.
#include <thread>

#include "api/common/operator_fixture.h"

namespace kovrin::api::testing_families {
namespace {

// The two refusals stand apart: a request without a signer gets 401, one made as user-1 is
// recognised but lacks the role and gets 403. Looping over both paths keeps the two views under
// the same rule and the same error texts.
TEST_F(OperatorViewsTest, AdminViewsRefuseStrangersAndUsers) {
  for (const char* path : {"/v1/admin/logs", "/v1/admin/approval-logs"}) {
    Request anon = MakeRequest("GET", path);
    Response r = Serve(anon);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(Body(r)["error"], "authentication required");
    Response u = Get(path, "user-1");
    EXPECT_EQ(u.status, 403) << path;
    EXPECT_EQ(Body(u)["error"], "admin role required");
  }
}

TEST_F(OperatorViewsTest, LimitsFallBackToTheirDefaultsOnBothViews) {
  // 600 entries are more than the largest accepted limit of 500, so the row counts below come from
  // the limit and not from the ledger running out. They are session CREATE entries, so each can
  // also be a row of the approval view.
  for (int i = 0; i < 600; ++i) Entry("CREATE", "session", "req-" + std::to_string(i), R"({"target_host":"h"})");
  struct Case {
    const char* limit;
    size_t logs;     // admin log
    size_t approvals;  // approval log
  };
  // "+" in a query is a space; "%2B" is the sign, which decimal numbers may carry.
  const Case cases[] = {{"0", 50, 100},  {"501", 50, 100}, {"abc", 50, 100}, {"+5", 50, 100}, {"%2B5", 5, 5},
                        {"-3", 50, 100}, {"", 50, 100},    {"500", 500, 500}};
  // A bad limit is replaced, not clamped: "501" gives 50 and 100 rows, not 500. Zero, negative,
  // empty and non-numeric values take the same path, while "500" itself is still accepted.
  for (const auto& c : cases) {
    const std::string q = std::string("?limit=") + c.limit;
    Response logs = Get("/v1/admin/logs" + q);
    ASSERT_EQ(logs.status, 200);
    json::Value b = Body(logs);
    EXPECT_EQ(b["total"], 600) << c.limit;
    EXPECT_EQ(b["entries"].size(), c.logs) << c.limit;
    // Newest first: sequences start at 1, so the head of 600 entries has sequence 600 whatever the
    // limit.
    EXPECT_EQ(b["entries"][0]["sequence"], 600);
    Response approvals = Get("/v1/admin/approval-logs" + q);
    ASSERT_EQ(approvals.status, 200);
    json::Value a = Body(approvals);
    EXPECT_EQ(a["logs"].size(), c.approvals) << c.limit;
    // The two totals differ in meaning. The admin log counts every matching entry, here 600, while
    // the approval view counts the rows it returned, so "abc" gives 100 there.
    EXPECT_EQ(a["total"], static_cast<int64_t>(c.approvals));
  }
}

TEST_F(OperatorViewsTest, AdminLogWalksFromTheHeadAndFiltersByType) {
  // Entries 3, 6 and 9 become rule updates and the other seven session creates; only the tenth has
  // a payload. That gives the type filter three matches and the payload checks one entry of each
  // kind.
  for (int i = 1; i <= 10; ++i) {
    Entry(i % 3 == 0 ? "UPDATE" : "CREATE", i % 3 == 0 ? "rule" : "session", "r" + std::to_string(i),
          i == 10 ? R"({"a":1})" : "");
    // Entry i is written (i - 1) * 1.5 seconds after the start, so the tenth falls at 13.5
    // seconds. The half second shows that the timestamp is cut to 13 and not rounded to 14.
    clock_.Advance(Duration::Milliseconds(1500));
  }
  json::Value b = Body(Get("/v1/admin/logs"));
  EXPECT_EQ(b["total"], 10);
  ASSERT_EQ(b["entries"].size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b["entries"][i]["sequence"], 10 - i);
  // The payload as text, the time in whole seconds, no payload member when empty.
  const json::Value& head = b["entries"][0];
  EXPECT_EQ(head["payload"], R"({"a":1})");
  EXPECT_EQ(head["timestamp"], "2026-01-01T00:00:13Z");
  EXPECT_FALSE(b["entries"][1].contains("payload"));
  // Member order is checked on the raw body, because looking members up in the parsed value would
  // not reveal it.
  const std::string text = Get("/v1/admin/logs").body;
  EXPECT_LT(text.find("\"sequence\""), text.find("\"action\""));  // record order, not sorted

  // The filter runs before the limit and the total ignores the limit: r3, r6 and r9 match, so the
  // total is 3, while the two rows returned are the newest, r9 and r6.
  json::Value typed = Body(Get("/v1/admin/logs?resource_type=rule&limit=2"));
  EXPECT_EQ(typed["total"], 3);
  ASSERT_EQ(typed["entries"].size(), 2u);
  EXPECT_EQ(typed["entries"][0]["resource_id"], "r9");
  EXPECT_EQ(typed["entries"][1]["resource_id"], "r6");
  json::Value none = Body(Get("/v1/admin/logs?resource_type=nothing"));
  EXPECT_EQ(none["total"], 0);
  // No match still yields an empty array, so a client can iterate over the member without checking
  // for null.
  EXPECT_EQ(none["entries"], json::Value::array());
}

TEST_F(OperatorViewsTest, PendingRequestsShowOnlyToTheirApproversAndDoNotUseTheLimit) {
  Entry("CREATE", "session", "older", R"({"target_host":"db1.example.test","principal":"root"})");
  // The newest entry, with its principal left empty so that the value in the row can only come
  // from the engine's view.
  Entry("CREATE", "session", "live", R"({"target_host":"db1.example.test","principal":""})");
  port::ApprovalRequestView view;
  view.DeviceHostname = "laptop.example.test";
  view.SourceIP = "192.0.2.7";
  view.TargetUser = "deploy";
  view.CreatedAt = clock_.Now();
  view.ExpiresAt = clock_.Now().Add(Duration::Minutes(5));
  // This chain step is what makes approver-1 an approver of the request, and so lets that signer
  // see it while it is pending.
  view.Chain.push_back({1, "approver-1", "Ann", "waiting", std::nullopt});
  engine_.Put(Held("live", "pending"), view);

  // With a limit of 1 the hidden "live" request would use up the only place if rows were counted
  // before the visibility check. Getting "older" back proves that the walk skips it and goes on.
  json::Value outsider = Body(Get("/v1/admin/approval-logs?limit=1"));
  ASSERT_EQ(outsider["logs"].size(), 1u);
  EXPECT_EQ(outsider["logs"][0]["request_id"], "older");
  // The engine holds nothing for "older" and no later entry mentions it; a create in that state
  // reads as signed.
  EXPECT_EQ(outsider["logs"][0]["status"], "signed");

  json::Value own = Body(Get("/v1/admin/approval-logs?limit=1", "approver-1"));
  ASSERT_EQ(own["logs"].size(), 1u);
  const json::Value& row = own["logs"][0];
  EXPECT_EQ(row["request_id"], "live");
  EXPECT_EQ(row["status"], "pending");
  EXPECT_EQ(row["principal"], "deploy");  // from the live view when the entry has none
  EXPECT_EQ(row["device_hostname"], "laptop.example.test");
  EXPECT_EQ(row["source_ip"], "192.0.2.7");
  EXPECT_EQ(row["chain"][0]["state"], "waiting");
  EXPECT_EQ(row["chain"][0]["signer_name"], "Ann");
  EXPECT_TRUE(row.contains("created_at"));

  // Same id and same view, only the state changes. Once the request is no longer pending, the
  // caller who was refused it above sees it, and the status follows the engine.
  engine_.Put(Held("live", "approved"), view);
  json::Value after = Body(Get("/v1/admin/approval-logs?limit=1"));
  EXPECT_EQ(after["logs"][0]["request_id"], "live");
  EXPECT_EQ(after["logs"][0]["status"], "approved");
}

// Apart from the server record used for the target name, everything here comes from ledger
// entries: the engine gets no requests, so each status must be derived from the create and the
// entries that follow it under the same id.
TEST_F(OperatorViewsTest, FinishedRequestsTellHowTheyEnded) {
  servers_.AddGroup({"g1", "G1", clock_.Now(), "test"});
  core::server::Server srv;
  srv.ID = "s1";
  srv.GroupID = "g1";
  srv.Name = "Primary DB";
  // The case differs from the target_host in the entries on purpose: the row must still find this
  // server and show "Primary DB" as its target name.
  srv.Hostname = "DB1.example.test";
  ASSERT_TRUE(servers_.AddServer(srv).ok());
  const std::string create = R"({"target_host":"db1.example.test","principal":"root"})";
  // The step is spliced in as raw JSON, so a caller can pass a number such as 1 or a quoted string
  // such as "x". The entry is written as approver-1, which the chain later shows as signer_id.
  const auto decision = [&](const std::string& id, const std::string& d, const std::string& step) {
    Entry("UPDATE", "approval", id, R"({"decision":")" + d + R"(","signer_name":"Ann","step":)" + step + "}",
          "approver-1");
  };
  Entry("CREATE", "session", "signed", create);
  decision("signed", "approve", "1");
  Entry("CREATE", "session", "denied", create);
  // The steps are written in the order 2, "x", 1 so that the sorted chain differs from the ledger
  // order. The deny sits between two approvals, so the status cannot simply follow the last
  // decision.
  decision("denied", "approve", "2");
  decision("denied", "deny", R"("x")");
  decision("denied", "approve", "1");
  Entry("CREATE", "session", "timed-out", create);
  Entry("UPDATE", "session", "timed-out",
        R"({"timeout":"step","step":1,"status":"denied","reason":"no response from the approver"})", "system");
  Entry("CREATE", "session", "ca-failed", create);
  // The approval comes first, so the later CA error has to override what would otherwise read as
  // signed. The reason is taken from the payload's error member, whereas "no-key" below carries it
  // in reason.
  decision("ca-failed", "approve", "1");
  Entry("UPDATE", "session", "ca-failed", R"({"error":"CA error: disk full","target_host":"db1.example.test"})",
        "ca");
  Entry("CREATE", "session", "no-key", create);
  Entry("UPDATE", "session", "no-key", R"({"status":"failed","reason":"missing ephemeral pubkey"})", "system");
  // A request refused at once has a single FAILED entry and no CREATE. It still gets a row, with
  // the error as its reason.
  Entry("FAILED", "session", "refused", R"({"error":"no access rule"})");

  struct Case {
    const char* id;
    const char* status;
    const char* reason;  // "" when none
  };
  const Case cases[] = {
      {"signed", "signed", ""},
      {"denied", "denied", ""},
      {"timed-out", "denied", "no response from the approver"},
      {"ca-failed", "failed", "CA error: disk full"},
      {"no-key", "failed", "missing ephemeral pubkey"},
      {"refused", "failed", "no access rule"},
  };
  json::Value b = Body(Get("/v1/admin/approval-logs"));
  // The engine's own entries stay rows of their own, with their action as status.
  std::map<std::string, json::Value> creates;
  int updates = 0;
  for (const auto& row : b["logs"]) {
    // Update rows carry the same request_id as their create and would overwrite it in the map, so
    // they are only counted. The three are those of "timed-out", "ca-failed" and "no-key"; the
    // approval decisions appear in chains, not as rows.
    if (row["action"] == "UPDATE") {
      EXPECT_EQ(row["status"], "UPDATE");
      ++updates;
    } else {
      creates[row["request_id"].get<std::string>()] = row;
    }
  }
  EXPECT_EQ(updates, 3);
  for (const auto& c : cases) {
    // This has to stop the test on a missing id, because operator[] on the map would insert an
    // empty value and the checks below would then fail with no hint of the cause.
    ASSERT_TRUE(creates.count(c.id)) << c.id << " in " << b.dump();
    const json::Value& row = creates[c.id];
    EXPECT_EQ(row["status"], c.status) << c.id;
    if (*c.reason == '\0') {
      EXPECT_FALSE(row.contains("denied_reason")) << c.id;
    } else {
      EXPECT_EQ(row["denied_reason"], c.reason) << c.id;
    }
  }
  // Decisions sorted by step, a step that is no number counting as 0.
  const json::Value& chain = creates["denied"]["chain"];
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0]["step"], "x");
  EXPECT_EQ(chain[0]["state"], "denied");
  EXPECT_EQ(chain[1]["step"], 1);
  EXPECT_EQ(chain[2]["step"], 2);
  EXPECT_EQ(chain[1]["signer_id"], "approver-1");
  EXPECT_EQ(creates["signed"]["target_name"], "Primary DB");
  EXPECT_EQ(creates["signed"]["device_name"], "dev-1");  // unknown key: its id
  EXPECT_EQ(creates["signed"]["principal"], "root");
}

// The request is not signed, yet it is answered: the validation needs no signer. On an intact
// chain the body has just the verdict and the number of entries.
TEST_F(OperatorViewsTest, ValidateLedgerAnswersTheWalk) {
  Entry("CREATE", "session", "a");
  Entry("CREATE", "session", "b");
  Request req = MakeRequest("GET", "/v1/ledger/validate");
  Response r = Serve(req);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), json::Parse(R"({"valid":true,"entries":2})").value());
}

TEST_F(OperatorViewsTest, ConcurrentValidationsShareOneWalkAndLaterOnesWalkAgain) {
  GatedLedger gated(ledger_);
  // The override must be in place before Build, so that the rebuilt API walks the gated ledger.
  // Its walk blocks until Release hands it a result, which holds the first caller inside while the
  // others arrive.
  audit_override_ = &gated;
  Build();
  Entry("CREATE", "session", "a");
  constexpr int kCallers = 16;
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector never reallocates under them. The elements are read only after the joins.
  std::vector<Response> answers(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      Request req = MakeRequest("GET", "/v1/ledger/validate");
      answers[i] = Serve(req);
    });
  }
  // Releasing earlier would let a late caller miss the shared walk and start a second one. The
  // test therefore waits until one walk is running and the other 15 callers are queued on it.
  ASSERT_TRUE(kovrin::testing::Eventually(
      [&] { return gated.walks() == 1 && api_->views().ledger_check().Waiting() == kCallers - 1; }));
  gated.Release(core::ledger::NewValidationError(1, "entry hash mismatch"));
  for (auto& t : threads) t.join();
  EXPECT_EQ(gated.walks(), 1);
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(Body(a), json::Parse(R"({"valid":false,"error":"ledger validation failed at sequence 1: entry hash )"
                                   R"(mismatch","entries":1})")
                           .value());
  }
  // No result is kept: the next call walks again.
  Request again = MakeRequest("GET", "/v1/ledger/validate");
  EXPECT_EQ(Serve(again).status, 409);
  EXPECT_EQ(gated.walks(), 2);
  // The check's own counter must agree with the ledger's: 17 requests in all, two walks.
  EXPECT_EQ(api_->views().ledger_check().Walks(), 2);
}

TEST_F(OperatorViewsTest, AWalkThatCouldNotReadIsNoBreakAndShowsNoDriverText) {
  GatedLedger gated(ledger_);
  audit_override_ = &gated;
  Build();
  Entry("CREATE", "session", "a");
  const std::string unread = R"({"valid":false,"error":"ledger could not be read; the chain was not checked"})";
  struct Case {
    const char* name;
    Status result;
    int status;
    std::string body;
  };
  // The status separates the outcomes: 503 when the chain could not be read, 409 when it was read
  // and found broken. The wrapped break fails at sequence 3 with entries 1, so that member is the
  // ledger's size and not the failing position.
  const Case cases[] = {
      {"driver failure", Error("ping database: connection to server at \"10.9.8.7\", port 5432 failed"), 503, unread},
      {"closed ledger", Error("ledger: closed"), 503, unread},
      // A break keeps its own text, whatever context is put around it.
      {"wrapped break", core::ledger::NewValidationError(3, "prev_hash mismatch").Wrap("db 10.9.8.7"), 409,
       R"({"valid":false,"error":"ledger validation failed at sequence 3: prev_hash mismatch","entries":1})"},
  };
  for (const Case& c : cases) {
    // The result is set before the request because Serve runs on this same thread; a walk still
    // waiting for its release would never return.
    gated.Release(c.result);
    Request req = MakeRequest("GET", "/v1/ledger/validate");
    Response r = Serve(req);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(Body(r), json::Parse(c.body).value()) << c.name;
    // The address is in the driver error and in the wrapping context, so searching the raw body
    // proves that neither reaches the client.
    EXPECT_EQ(r.body.find("10.9.8.7"), std::string::npos) << c.name;
  }
}

TEST_F(OperatorViewsTest, ServerInfoIsForSuperAdminsAndNamesTheCAAddress) {
  EXPECT_EQ(Body(Get("/v1/admin/server-info", "user-1"))["error"],
            "only super_admin/root can read server info (contains shared secrets)");
  // The plain admin role, enough for the log views, is not enough here.
  Response refused = Get("/v1/admin/server-info", "admin-1");
  EXPECT_EQ(refused.status, 403);

  struct Case {
    const char* name;
    bool tls;
    const char* autocert;
    bool cert_files;
    const char* proto;  // X-Forwarded-Proto, "" for none
    const char* fwd_host;
    const char* url;
    const char* mode;
  };
  // An autocert domain gives wss with that name and no port. Otherwise the host is the forwarded
  // one if present, else the request's. The scheme is wss if the request came over TLS,
  // certificate files are set or the proxy says https; a forwarded "http" does not undo the
  // certificate files. The mode depends on the configuration alone, so "over TLS" stays "plain".
  const Case cases[] = {
      {"plain", false, "", false, "", "", "ws://gw.local:8080/v1/ca/ws", "plain"},
      {"over TLS", true, "", false, "", "", "wss://gw.local:8080/v1/ca/ws", "plain"},
      {"certificate files", false, "", true, "", "", "wss://gw.local:8080/v1/ca/ws", "manual"},
      {"ACME domain", false, "gw.example.org", false, "", "", "wss://gw.example.org/v1/ca/ws", "autocert"},
      {"proxy", false, "", false, "https", "edge.example.org", "wss://edge.example.org/v1/ca/ws", "plain"},
      {"proxy says http", false, "", true, "http", "", "wss://gw.local:8080/v1/ca/ws", "manual"},
      {"forwarded host only", false, "", false, "", "edge:9", "ws://edge:9/v1/ca/ws", "plain"},
  };
  for (const auto& c : cases) {
    cfg_.AutocertDomain = c.autocert;
    cfg_.TLSCertFile = c.cert_files ? "/etc/gw/cert.pem" : "";
    cfg_.TLSKeyFile = c.cert_files ? "/etc/gw/key.pem" : "";
    cfg_.ListenAddr = ":8080";
    // The configuration changes with each case, so the API is rebuilt before the request is
    // served.
    Build();
    Request req = MakeRequest("GET", "/v1/admin/server-info");
    req.host = "gw.local:8080";
    req.tls = c.tls;
    // An empty string means the header is left out altogether, which is not the same as sending it
    // empty.
    if (*c.proto) req.headers.Set("X-Forwarded-Proto", c.proto);
    if (*c.fwd_host) req.headers.Set("X-Forwarded-Host", c.fwd_host);
    SignRequest(req, "super-1", super_, Now(), NextNonce());
    Response r = Serve(req);
    ASSERT_EQ(r.status, 200) << c.name;
    // The body carries the CA token, so no cache may keep the answer.
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << c.name;
    json::Value b = Body(r);
    EXPECT_EQ(b["gateway_ws_url"], c.url) << c.name;
    EXPECT_EQ(b["tls_mode"], c.mode) << c.name;
    EXPECT_EQ(b["ca_token"], "ca-token-7f3c9a");
    EXPECT_EQ(b["listen_addr"], ":8080");
    EXPECT_EQ(b["ca_connected"], false);
    EXPECT_EQ(b["ca_status"], json::Parse(R"({"ca_count":0,"connected":false})").value());
    EXPECT_EQ(b["push_route"], "off");
    EXPECT_EQ(b["relay_operator"], false);
    EXPECT_FALSE(b.contains("push_relay_state"));
  }
  // Checked after all the cases, so none of the answers that carried the token may have left it in
  // the sink's text.
  EXPECT_EQ(sink_->Text().find("ca-token-7f3c9a"), std::string::npos);
}

TEST_F(OperatorViewsTest, ServerInfoShowsTheRelayStandingAfterARefresh) {
  use_relay_ = true;
  relay_.state = "awaiting_approval";
  relay_.detail = "pending";
  Build();
  json::Value b = Body(Get("/v1/admin/server-info", "super-1"));
  // Serving the one request triggered exactly one refresh of the relay's standing.
  EXPECT_EQ(relay_.refreshes.load(), 1);
  EXPECT_EQ(b["push_route"], "relay");
  EXPECT_EQ(b["push_relay_state"], "awaiting_approval");
  EXPECT_EQ(b["push_relay_detail"], "pending");
  EXPECT_EQ(b["push_relay_customer_id"], "acme");
  EXPECT_EQ(b["push_relay_can_leave"], true);
  EXPECT_EQ(b["relay_operator"], true);

  // There is no Build this time: the second answer must read the relay's state afresh. An empty
  // state turns the route off and removes the relay members instead of leaving them blank.
  relay_.state = "";  // direct push again
  b = Body(Get("/v1/admin/server-info", "super-1"));
  EXPECT_EQ(b["push_route"], "off");
  EXPECT_FALSE(b.contains("push_relay_state"));
  EXPECT_FALSE(b.contains("push_relay_can_leave"));
}

TEST_F(OperatorViewsTest, HealthCountsAndShowsTheSIEMAddressWithoutSecrets) {
  struct Case {
    const char* configured;
    const char* shown;  // nullptr: no member
  };
  // Query and fragment are always cut. User info is dropped only after a scheme, up to the last
  // "@" before the first "/", "?" or "#": "a@b@siem" becomes "siem", while the "@" in "/a@b/c"
  // belongs to the path and stays.
  const Case cases[] = {
      {"", nullptr},
      {"https://siem.example.org/in", "https://siem.example.org/in"},
      {"https://u:p@siem/in?token=x", "https://siem/in"},
      {"https://key@siem:8443?t=1#frag", "https://siem:8443"},
      {"https://siem/a@b/c?q", "https://siem/a@b/c"},
      {"siem.local/in?token=x", "siem.local/in"},
      {"https://[::1]:8443/in?x=1", "https://[::1]:8443/in"},
      {"https://u@[::1]/x#f", "https://[::1]/x"},
      {"https://a@b@siem/x", "https://siem/x"},
      {"https://u:p@siem", "https://siem"},
      {"https://siem#f@x/y", "https://siem"},
      {"https:///p?x", "https:///p"},
      {"x://u@h", "x://h"},
      {"u@siem/in", "u@siem/in"},
      // A "://" inside the query is no scheme's.
      {"siem.local/in?next=https://u:p@x/y", "siem.local/in"},
      {"https://siem/in#https://u@x", "https://siem/in"},
  };
  // One pending and one approved request: pending_certs must be 1, so finished requests are not
  // counted. The data is set up once, outside the loop, and the counts must survive every Build.
  engine_.Put(Held("p1", "pending"));
  engine_.Put(Held("p2", "approved"));
  Entry("CREATE", "session", "p1");
  for (const auto& c : cases) {
    cfg_.SIEMURL = c.configured;
    cfg_.Version = "1.4.2";
    Build();
    Request req = MakeRequest("GET", "/v1/health");
    Response r = Serve(req);
    ASSERT_EQ(r.status, 200);
    json::Value b = Body(r);
    if (c.shown == nullptr) {
      // With no address configured the member is absent, not an empty string.
      EXPECT_FALSE(b.contains("siem_url"));
    } else {
      EXPECT_EQ(b["siem_url"], c.shown) << c.configured;
    }
    EXPECT_EQ(b["status"], "ok");
    EXPECT_EQ(b["version"], "1.4.2");
    EXPECT_EQ(b["signer_count"], 4);
    EXPECT_EQ(b["device_count"], 0);
    EXPECT_EQ(b["ledger_count"], 1);
    EXPECT_EQ(b["pending_certs"], 1);
    EXPECT_EQ(b["rule_count"], 0);
  }
}

}  // namespace
}  // namespace kovrin::api::testing_families
