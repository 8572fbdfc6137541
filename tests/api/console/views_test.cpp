// The read views, the channel test and the change long-poll.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <thread>

#include "web_fixture.h"

namespace kovrin::api::console::testing {
namespace {

// Sends signed requests from logged-in sessions to a running server and checks the answers of the
// read views, the channel test and the change feed. The feed tests follow one order: send a poll
// that carries the current revisions, wait until the hold gate counts it, then bump a revision and
// advance the scheduler, and only then read the reply. A bump before the poll is parked would test
// the immediate answer instead. The count here comes from the entries of /proc/self/task, one per
// thread of this process, and is 0 if that directory cannot be opened.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Registers one signer for each of three roles, each with its own key seed, and logs in root
// alone. Tests that need another role log it in themselves, which keeps the ledger at one entry
// after SetUp.
class ViewsTest : public WebAPITest {
 protected:
  void SetUp() override {
    WebAPITest::SetUp();
    AddSigner("root", root_key_, "root", "", "0123456789abcdef");
    AddSigner("super", PhoneKey::Ed25519(2), "super_admin");
    AddSigner("gadmin", PhoneKey::Ed25519(4), "admin", "g1");
    root_ = LogIn("root", root_key_, bk_);
  }
  // The seed must be the one SetUp registered for that id: 2 for super, 4 for gadmin.
  Login As(const std::string& id, uint8_t seed) { return LogIn(id, PhoneKey::Ed25519(seed), bk_); }

  PhoneKey root_key_ = PhoneKey::Ed25519(1);
  // Sessions opened through As() share this browser key with root_, so requests for them are
  // signed with the same key.
  BrowserKey bk_;
  Login root_;
};

TEST_F(ViewsTest, SignersShowPushTokensShort) {
  Answer a = SGet(root_, bk_, "/v1/web/signers");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["signers"].size(), 3u);
  // Without this flag the test would pass even if root were missing from the list.
  bool seen = false;
  for (const auto& s : a.json["signers"]) {
    if (s["signer_id"] == "root") {
      // The 16-character token is cut to its first four and last four characters around a UTF-8
      // ellipsis. The literal is split because "c" is a hex digit and would otherwise be read as
      // part of the \xA6 escape.
      EXPECT_EQ(s["push_token"], "0123\xE2\x80\xA6" "cdef");
      seen = true;
    }
    EXPECT_FALSE(s.contains("expires_at"));  // approved
  }
  EXPECT_TRUE(seen);
}

TEST_F(ViewsTest, GroupAdminSeesOnlyItsGroup) {
  for (const char* g : {"g1", "g2"}) {
    core::server::ServerGroup grp;
    grp.ID = g;
    grp.Name = g;
    servers_.AddGroup(grp);
    core::server::Server s;
    s.ID = StrCat("srv-", g);
    s.Hostname = StrCat(g, ".example");
    s.GroupID = g;
    ASSERT_TRUE(servers_.AddServer(s).ok());
  }
  // The third rule names a server that was not added, so it cannot be tied to a group.
  for (const char* srv : {"srv-g2", "srv-g1", "srv-gone"}) {
    auto r = std::make_shared<core::access::ConditionAccessRule>();
    r->ID = StrCat("rule-", srv);
    r->ServerID = srv;
    r->DeviceIDs = {"*"};
    r->Principal = "ops";
    engine_->AddRule(r);
  }
  Login g = As("gadmin", 4);
  Answer servers = SGet(g, bk_, "/v1/web/servers");
  ASSERT_EQ(servers.json["servers"].size(), 1u);
  EXPECT_EQ(servers.json["servers"][0]["id"], "srv-g1");
  Answer rules = SGet(g, bk_, "/v1/web/rules");
  // Of the three rules the group admin gets one: the g2 rule and the rule without a known server
  // are both left out. The super admin below sees all three.
  ASSERT_EQ(rules.json["rules"].size(), 1u);
  EXPECT_EQ(rules.json["rules"][0]["rule_id"], "rule-srv-g1");
  Login s = As("super", 2);
  EXPECT_EQ(SGet(s, bk_, "/v1/web/rules").json["rules"].size(), 3u);
  EXPECT_EQ(SGet(s, bk_, "/v1/web/servers").json["servers"].size(), 2u);
  EXPECT_EQ(SGet(s, bk_, "/v1/web/server-groups").json["server_groups"].size(), 2u);
}

TEST_F(ViewsTest, LogsLimitTable) {
  // The logins above wrote 1 entry; make 600 in all.
  auto count = ledger_->Count();
  ASSERT_TRUE(count.ok());
  // Starts from the current count, so with one login entry this appends 599 and the last sequence
  // is 600.
  for (int64_t i = *count; i < 600; ++i) {
    core::ledger::NewEntryParams p;
    p.Action = "TEST";
    p.ResourceType = "test";
    p.ResourceID = std::to_string(i + 1);
    ASSERT_TRUE(ledger_->Append(p).ok());
  }
  // A limit outside 1 to 500, or one that is not a number, falls back to 50 and is not clamped:
  // 501 gives 50, not 500. When the parameter is repeated, the first value counts.
  for (auto [query, want] : {std::pair{"", 50}, std::pair{"?limit=0", 50}, std::pair{"?limit=501", 50},
                             std::pair{"?limit=x", 50}, std::pair{"?limit=7", 7}, std::pair{"?limit=500", 500},
                             std::pair{"?limit=3&limit=9", 3}}) {
    SCOPED_TRACE(query);
    Answer a = SGet(root_, bk_, StrCat("/v1/web/logs", query));
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(a.json["entries"].size(), static_cast<size_t>(want));
    // Entries come newest first, so the first one is number 600 whatever the limit.
    EXPECT_EQ(a.json["entries"][0]["sequence"], 600);
    EXPECT_EQ(a.json["entries"][0]["timestamp"], "2026-03-01T10:00:00Z");
    EXPECT_FALSE(a.json["entries"][0].contains("payload"));
  }
}

TEST_F(ViewsTest, FewLedgerEntriesComeNewestFirst) {
  Answer a = SGet(root_, bk_, "/v1/web/logs");
  // The default limit is 50, but a shorter ledger returns just what it has, here root's login from
  // SetUp.
  ASSERT_EQ(a.json["entries"].size(), 1u);
  EXPECT_EQ(a.json["entries"][0]["action"], "LOGIN");
  EXPECT_EQ(a.json["entries"][0]["actor_key_id"], "root");
}

TEST_F(ViewsTest, ChannelsAndTestAreRootOnly) {
  Login s = As("super", 2);
  Answer denied = SGet(s, bk_, "/v1/web/notify/channels");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.Err(), "only root can manage notification channels");
  EXPECT_EQ(SPost(s, bk_, "/v1/web/notify/test", "{\"channel_id\":\"c\"}").status, 403);
  Answer list = SGet(root_, bk_, "/v1/web/notify/channels");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"channels\":[]}\n");

  EXPECT_EQ(SPost(root_, bk_, "/v1/web/notify/test", "{").Err(), "invalid JSON body");
  // This body is well-formed JSON; its size of over 9000 bytes is what draws the same error as
  // broken JSON.
  EXPECT_EQ(SPost(root_, bk_, "/v1/web/notify/test", StrCat("{\"url\":\"", std::string(9000, 'u'), "\"}")).Err(),
            "invalid JSON body");
  // A url of blanks counts as no destination.
  EXPECT_EQ(SPost(root_, bk_, "/v1/web/notify/test", "{\"kind\":\"webhook\",\"url\":\"  \"}").Err(),
            "channel_id, or kind + a destination (url, or bot_token and chat_id), is required");
  Answer ok = SPost(root_, bk_, "/v1/web/notify/test", "{\"kind\":\"webhook\",\"url\":\" https://hook.example/x \"}");
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  // A count of one shows that none of the refused requests above reached the console.
  ASSERT_EQ(console_.tested.size(), 1u);
  EXPECT_EQ(console_.tested[0].config.at("url"), "https://hook.example/x");
  console_.test_error = "permanent: 404 Not Found";
  Answer failed = SPost(root_, bk_, "/v1/web/notify/test", "{\"channel_id\":\"c1\"}");
  // A failed delivery is a result of the test, not of the request, so the status stays 200 and the
  // body carries ok and the error.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "{\"error\":\"permanent: 404 Not Found\",\"ok\":false}\n");
  EXPECT_TRUE(Logged("notify_channel_tested", "ok", "false"));

  // Build() must run for the flag to take effect, and root logs in again before the next requests.
  console_on_ = false;
  Build();
  root_ = LogIn("root", root_key_, bk_);
  EXPECT_EQ(SGet(root_, bk_, "/v1/web/notify/channels").status, 501);
  // An empty object would otherwise draw the missing-destination error, so this shows that
  // availability is decided first.
  EXPECT_EQ(SPost(root_, bk_, "/v1/web/notify/test", "{}").Err(),
            "notification channels are not available on this gateway");
}

TEST_F(ViewsTest, ClientPolicyOffAndGatewayWithoutChecker) {
  Answer cp = SGet(root_, bk_, "/v1/web/client-policy");
  EXPECT_EQ(cp.body, "{\"components\":[],\"enabled\":false,\"machines\":0}\n");
  Answer gw = SGet(root_, bk_, "/v1/web/gateway");
  EXPECT_EQ(gw.body, "{}\n");
  EXPECT_EQ(SGet(root_, bk_, "/v1/web/devices").body, "{\"devices\":[]}\n");
}

// --- the change feed ------------------------------------------------------------

class ChangesTest : public ViewsTest {
 protected:
  // Sends a held poll on `c` and returns without reading.
  void SendPoll(RawConn& c, const Login& l, const std::string& query) {
    // The proof is made over the path alone; the query goes into the request line but not into
    // PoP.
    auto h = PoP(l.token, l.session_id, bk_, "GET", "/v1/web/changes");
    std::string req = StrCat("GET /v1/web/changes", query, " HTTP/1.1\r\nHost: gw\r\n");
    for (const auto& [k, v] : h) req += StrCat(k, ": ", v, "\r\n");
    ASSERT_TRUE(c.Send(req + "\r\n"));
  }
  // Builds a query that matches the table as it stands, so the poll is held instead of answered at
  // once. The group revision is sent under its alias: signer 3 and group 5 would give
  // "?since=signer:3,server_group:5".
  std::string Since() {
    auto cur = tracker_->Current();
    return StrCat("?since=signer:", cur.Revisions.at("signer"), ",server_group:", cur.Revisions.at("group"));
  }
  // Waits (bounded) until the tracker holds `n` parked polls.
  bool HeldIs(size_t n) {
    // Polls are parked and freed by the server's threads, not by the test's, so the count is
    // awaited and not read once.
    return kovrin::testing::Eventually([&] { return holds_->Held() == n; });
  }
};

TEST_F(ChangesTest, AnswersAtOnceOnDifferenceOrUnknownKinds) {
  // Puts the signer revision above 0, so that "signer:0" below is behind the table.
  tracker_->Incr("signer");
  // In order: no revisions at all, a stale one, an unknown kind, and an alias with a revision
  // other than the current one.
  for (const std::string q : {"", "?since=signer:0", "?since=nothing:3", "?since=server_group:7"}) {
    SCOPED_TRACE(q);
    Answer a = SGet(root_, bk_, "/v1/web/changes" + q);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["revisions"]["signer"], tracker_->Current().Revisions.at("signer"));
    EXPECT_TRUE(a.json.contains("latest_change_at"));
  }
  // Extra or misspelled parameter names are refused too. If "sincex" were ignored, the request
  // would count as one without since and be answered at once.
  for (const std::string q : {"?since=bad", "?since=signer:1&since_kinds=x", "?sincex=1"}) {
    SCOPED_TRACE(q);
    Answer a = SGet(root_, bk_, "/v1/web/changes" + q);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Err(), "invalid since parameter: expected kind:rev[,kind:rev]");
  }
  EXPECT_EQ(holds_->Held(), 0u);
}

TEST_F(ChangesTest, HeldUntilABumpThenThirdHoldRefusedAndSlotsFreed) {
  RawConn a(server_->Port()), b(server_->Port()), c(server_->Port());
  const std::string since = Since();
  SendPoll(a, root_, since);
  SendPoll(b, root_, since);
  // Both polls must be parked before the third is sent, or any of the three could be the one
  // refused.
  ASSERT_TRUE(HeldIs(2));
  SendPoll(c, root_, since);
  auto third = c.Read();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 429);
  EXPECT_EQ(third->Header("retry-after"), "5");
  EXPECT_EQ(third->body, "{\"error\":\"too many held requests for this session\"}\n");
  // An alias is watched as its kind.
  tracker_->Incr("group");
  // The bump alone does not release the polls; the scheduler must also pass the settle window.
  sched_.Advance(cluster::kSettleWindow);
  for (RawConn* conn : {&a, &b}) {
    auto r = conn->Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"group\":" + std::to_string(tracker_->Current().Revisions.at("group"))),
              std::string::npos);
  }
  EXPECT_TRUE(HeldIs(0));
  // The hold ends after 20 s with the table unchanged.
  RawConn d(server_->Port());
  // Since() is called again because the bump above made the earlier value stale, and a stale poll
  // would not be held.
  SendPoll(d, root_, Since());
  // The poll has to be parked before time moves, since its 20 seconds count from then.
  ASSERT_TRUE(HeldIs(1));
  sched_.Advance(Duration::Seconds(20));
  auto r = d.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(HeldIs(0));
}

TEST_F(ChangesTest, AClientThatLeavesFreesItsSlot) {
  {
    // The inner scope destroys the connection while its poll is still held, which closes the
    // socket.
    RawConn a(server_->Port());
    SendPoll(a, root_, Since());
    ASSERT_TRUE(HeldIs(1));
  }  // closed mid-hold
  EXPECT_TRUE(HeldIs(0));
  // Both of the session's slots are free again.
  RawConn b(server_->Port()), c(server_->Port());
  SendPoll(b, root_, Since());
  SendPoll(c, root_, Since());
  EXPECT_TRUE(HeldIs(2));
  tracker_->Incr("signer");
  sched_.Advance(cluster::kSettleWindow);
  EXPECT_EQ(b.Read()->status, 200);
  EXPECT_EQ(c.Read()->status, 200);
}

TEST_F(ChangesTest, TheProcessBoundRefusesPastItsCap) {
  // The gate now allows one hold for the whole process, and Build() is needed so that the API uses
  // it.
  holds_ = std::make_unique<HoldGate>(1);
  Build();
  root_ = LogIn("root", root_key_, bk_);
  BrowserKey bk2;
  // A second session stays clear of the limit of two per session, so the 429 below can come only
  // from the process bound.
  Login other = LogIn("root", root_key_, bk2);
  RawConn a(server_->Port()), b(server_->Port());
  SendPoll(a, root_, Since());
  ASSERT_TRUE(HeldIs(1));
  // The request is put together by hand because SendPoll signs with bk_, and this session belongs
  // to bk2.
  auto h = PoP(other.token, other.session_id, bk2, "GET", "/v1/web/changes");
  std::string req = StrCat("GET /v1/web/changes", Since(), " HTTP/1.1\r\nHost: gw\r\n");
  for (const auto& [k, v] : h) req += StrCat(k, ": ", v, "\r\n");
  ASSERT_TRUE(b.Send(req + "\r\n"));
  auto r = b.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->Header("retry-after"), "5");
  // Closing the tracker answers the parked poll with 200 and frees its slot, with no revision
  // bumped.
  tracker_->Close();
  EXPECT_EQ(a.Read()->status, 200);
  EXPECT_TRUE(HeldIs(0));
}

TEST_F(ChangesTest, TwoThousandHoldsAddNoWorkerThread) {
  constexpr int kHolds = 2000;
  // One session holds 2; these come from many sessions.
  std::vector<Login> logins(kHolds / 2, root_);
  // Sessions go in through a login each (the store's one way in).
  for (int i = 0; i < kHolds / 2; ++i) {
    core::websession::PendingLogin pl;
    pl.LoginID = StrCat("L", i);
    pl.Nonce = "n";
    pl.Status = "pending";
    pl.ExpiresAt = clock_.Now().Add(Duration::Seconds(60));
    sessions_.CreateLogin(pl);
    logins[i].session_id = StrCat("s", i);
    logins[i].token = StrCat("t", i);
    core::websession::Session s;
    s.SessionID = logins[i].session_id;
    s.Token = logins[i].token;
    s.SignerID = "root";
    s.Role = "root";
    // The sessions all carry the same browser key, so SendPoll can sign for each of them with bk_.
    s.BrowserPub = bk_.pub();
    s.ExpiresAt = clock_.Now().Add(Duration::Seconds(600));
    // The login id and nonce must be those of the pending login created just above.
    ASSERT_TRUE(sessions_.FinalizeLogin(pl.LoginID, "n", s));
  }
  // Warm the pool up to its size for ordinary requests first.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(SGet(root_, bk_, "/v1/web/session/me").status, 200);
  // Measured after the warm-up, so that threads started for ordinary requests are not put down to
  // the holds.
  const size_t before = ThreadCount();
  // Client and server run in one process, so 2000 connections need about 4000 descriptors at once.
  std::vector<std::unique_ptr<RawConn>> conns;
  // One value serves all the polls, so nothing may bump signer or group until they are parked.
  const std::string since = Since();
  // A few at a time, as many as the pool keeps: a burst would grow the pool
  // for the handlers running at once, which is no hold's doing.
  for (int i = 0; i < kHolds; ++i) {
    conns.push_back(std::make_unique<RawConn>(server_->Port()));
    // Two polls in a row share a session: 0 and 1 use the first, 1998 and 1999 the last. That is
    // just the limit for each.
    SendPoll(*conns.back(), logins[i / 2], since);
    // Waits after every fourth poll; at i = 3 the gate must hold 4.
    if (i % 4 == 3) {
      ASSERT_TRUE(HeldIs(static_cast<size_t>(i) + 1));
    }
  }
  ASSERT_TRUE(HeldIs(kHolds));
  EXPECT_LE(ThreadCount(), before + 2);
  // An ordinary request is still served at once.
  EXPECT_EQ(SGet(root_, bk_, "/v1/web/session/me").status, 200);
  tracker_->Incr("signer");
  sched_.Advance(cluster::kSettleWindow);
  for (auto& c : conns) {
    auto r = c->Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(HeldIs(0));
}

TEST_F(ChangesTest, WithoutATrackerTheFeedIsUnavailable) {
  // Rebuild the API without the tracker.
  std::unique_ptr<cluster::Tracker> keep = std::move(tracker_);
  Build();
  root_ = LogIn("root", root_key_, bk_);
  Answer a = SGet(root_, bk_, "/v1/web/changes");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Err(), "changes tracker not available");
  // Hands the tracker back to the fixture; until here keep owns it.
  tracker_ = std::move(keep);
}

}  // namespace
}  // namespace kovrin::api::console::testing
