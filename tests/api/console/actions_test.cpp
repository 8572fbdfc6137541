// Proposals from the browser, listings and approvals by the phone, polls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/digest.h"
#include "web_fixture.h"

namespace kovrin::api::console::testing {
namespace {

// Adds both sides of an action to the shared fixture. Propose and PollAction speak for the browser
// with a login and its key, Pending and Approve for the phone with a signer's key. The action_id
// from a proposal's answer links them.
class ActionsTest : public WebAPITest {
 protected:
  // The phone approves `action_id` with its signature over the stored action.
  Answer Approve(const std::string& signer, const PhoneKey& key, const std::string& action_id,
                 std::optional<std::string> sig_override = std::nullopt, int64_t ts_delta = 0,
                 const std::string& nonce_override = "") {
    // The nonce and the signed action are taken from the gateway's own store, so by default the
    // approval is right. An unknown id gives no snapshot, and the fallbacks "n" and "c2ln" keep
    // the body well formed, so that the answer is about the missing action.
    auto a = sessions_.ActionSnapshot(action_id);
    // The shift goes into both the body's ts and the signed text, so a shifted approval is refused
    // for its age and not for its signature.
    const int64_t ts = clock_.Now().Unix() + ts_delta;
    std::string nonce = a ? a->Nonce : "n";
    // Only the body's nonce changes. The signature is still made over the stored action.
    if (!nonce_override.empty()) nonce = nonce_override;
    const std::string sig = sig_override ? *sig_override : (a ? key.Sign(core::sig::WebAction(ts, *a)) : "c2ln");
    const std::string body = StrCat("{\"action_id\":\"", action_id, "\",\"nonce\":\"", nonce, "\",\"ts\":", ts,
                                    ",\"signature\":\"", sig, "\"}");
    // The phone signs twice: once over the action, inside the body, and once for the request, in
    // the headers. The headers take the finished body, so it must not change after this.
    return Do("POST", "/v1/web/action/approve", body,
              PhoneHeaders(signer, key, "POST", "/v1/web/action/approve", body));
  }
  Answer Pending(const std::string& signer, const PhoneKey& key) {
    return Do("GET", "/v1/web/action/pending", "", PhoneHeaders(signer, key, "GET", "/v1/web/action/pending", ""));
  }
  Answer Propose(const Login& l, const BrowserKey& bk, const std::string& body) {
    return SPost(l, bk, "/v1/web/action/init", body);
  }
  Answer PollAction(const Login& l, const BrowserKey& bk, const std::string& id) {
    return SGet(l, bk, "/v1/web/action/poll?action_id=" + id);
  }

  PhoneKey ed_ = PhoneKey::Ed25519(3);
  PhoneKey p256_ = PhoneKey::P256();
  BrowserKey bk_;
};

// The listing goes to the proposer's own phone, which checks that what it is
// shown hashes to the params_hash it signs: a channel save is listed as
// proposed, secrets and all, and its listed params hash to params_hash by
// the system's own rule. Nothing else (the proposal's and the approval's
// answers, the poll, the logs, the notice) carries the bot token.
TEST_F(ActionsTest, ListingShowsAChannelSaveAsProposedAndNothingElseCarriesItsSecrets) {
  // The last argument is the phone's push token. With it a push goes out for each proposal, which
  // gives the push check at the end something to look at.
  AddSigner("root-ed", ed_, "root", "", "aabbccddeeff0011");
  Login l = LogIn("root-ed", ed_, bk_);
  // The webhook has characters in its name that an encoder may escape, and a secret in its url as
  // well as in its token. Both must come through the listing unchanged.
  const std::string proposals[] = {
      "{\"kind\":\"webhook\",\"name\":\"ops <a&b>\",\"enabled\":true,"
      "\"url\":\"https://hooks.example:8443/services/SECRETpath?k=1\",\"bot_token\":\"1:SECRETtoken\"}",
      "{\"name\":\"tg\",\"kind\":\"telegram\",\"bot_token\":\"123:SECRETtoken\",\"chat_id\":\"-1001\"}",
  };
  std::string elsewhere;  // every answer but the listing
  for (const std::string& params : proposals) {
    SCOPED_TRACE(params);
    Answer p = Propose(l, bk_, StrCat("{\"action\":\"notify_channel_save\",\"params\":", params, "}"));
    ASSERT_EQ(p.status, 200) << p.body;
    elsewhere += p.body;
    Answer list = Pending("root-ed", ed_);
    ASSERT_EQ(list.status, 200) << list.body;
    // One item in each round: the first save was approved in its own round and has left the
    // listing by the second.
    ASSERT_EQ(list.json["actions"].size(), 1u);
    const json::Value& item = list.json["actions"][0];
    auto want = json::Parse(params);
    ASSERT_TRUE(want);
    // Compared as parsed values, so a difference in escaping alone would not fail here.
    EXPECT_EQ(item["params"], *want);
    // Does what the phone does: it collects the listed params by key and hashes them. A masked or
    // altered value would give another hash than the one to be signed.
    std::map<std::string, json::Value> listed;
    for (auto it = item["params"].begin(); it != item["params"].end(); ++it) listed[it.key()] = it.value();
    EXPECT_EQ(core::sig::ParamsHash(listed), item["params_hash"].get<std::string>());
    EXPECT_EQ(item["params_hash"], p.json["params_hash"]);

    Answer ok = Approve("root-ed", ed_, p.json["action_id"]);
    ASSERT_EQ(ok.status, 200) << ok.body;
    elsewhere += ok.body;
    elsewhere += PollAction(l, bk_, p.json["action_id"]).body;
  }
  // The saved channels hold the full url and token, so the secrets are kept back from the other
  // answers without being lost on the way to the store.
  ASSERT_EQ(console_.inner->Saved().size(), 2u);
  EXPECT_EQ(console_.inner->Saved()[0].Config.at("url"), "https://hooks.example:8443/services/SECRETpath?k=1");
  EXPECT_EQ(console_.inner->Saved()[1].Config.at("bot_token"), "123:SECRETtoken");

  EXPECT_EQ(elsewhere.find("SECRETtoken"), std::string::npos) << elsewhere;
  // The log check is the wider one: "SECRET" matches the url's path as well as the tokens, while
  // the other checks look for the token alone.
  for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  for (const auto& e : notifier_.Events()) {
    EXPECT_EQ(StrCat(e.Content.Title, e.Content.Body).find("SECRETtoken"), std::string::npos);
  }
  for (const auto& push : push_.pushes()) EXPECT_EQ(push.body.find("SECRETtoken"), std::string::npos);
}

TEST_F(ActionsTest, FreezeAndUnfreezeFromTheConsoleByEitherPhoneKey) {
  AddSigner("root-ed", ed_, "root", "", "aabbccddeeff0011");
  // This signer is given no push token, so its proposals end in the web_action_no_push_token log
  // line checked at the end.
  AddSigner("root-p256", p256_, "root");
  AddSigner("target", PhoneKey::Ed25519(5), "admin");
  // Each round freezes and then unfreezes, so the second key starts from an unfrozen system like
  // the first.
  for (auto [signer, key] : {std::pair{"root-ed", &ed_}, std::pair{"root-p256", &p256_}}) {
    SCOPED_TRACE(signer);
    Login l = LogIn(signer, *key, bk_);
    Answer p = Propose(l, bk_, "{\"action\":\"freeze\",\"params\":{\"reason\":\"drill\"}}");
    ASSERT_EQ(p.status, 200) << p.body;
    const std::string id = p.json["action_id"];
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(p.json["nonce"].get<std::string>().size(), 48u);
    // The hash is the SHA-256 of the params' compact JSON text, here {"reason":"drill"} without
    // spaces.
    EXPECT_EQ(p.json["params_hash"], crypto::Sha256Hex(base::AsBytes(std::string("{\"reason\":\"drill\"}"))));
    EXPECT_EQ(p.json["wysiwys"]["title"], "Freeze the system");
    // An action can be approved for 180 s after it was proposed.
    EXPECT_EQ(p.json["expires_at"], clock_.Now().Add(Duration::Seconds(180)).UTC().RFC3339());

    Answer list = Pending(signer, *key);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.json["actions"].size(), 1u);
    const auto& item = list.json["actions"][0];
    EXPECT_EQ(item["action_id"], id);
    EXPECT_EQ(item["session_id"], l.session_id);
    EXPECT_EQ(item["params"]["reason"], "drill");
    EXPECT_EQ(item["resource_type"], "system");
    EXPECT_EQ(item["wysiwys"]["details"][0], "Reason: drill");

    Answer ok = Approve(signer, *key, id);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json["status"], "executed");
    EXPECT_EQ(ok.json["result"]["status"], "frozen");
    EXPECT_TRUE(freeze_.IsFrozen());
    // The phone and the browser hear of the same outcome in different words: the approval says
    // "executed", the poll "done". Both carry the result.
    Answer polled = PollAction(l, bk_, id);
    EXPECT_EQ(polled.json["status"], "done");
    EXPECT_EQ(polled.json["result"]["status"], "frozen");
    EXPECT_EQ(Pending(signer, *key).json["actions"].size(), 0u);

    // Frozen: anything but the freeze actions is refused, logins and reads
    // go on.
    Answer refused = Propose(
        l, bk_, "{\"action\":\"promote\",\"params\":{\"target_key_id\":\"target\",\"target_role\":\"super_admin\"}}");
    // The promotion names an existing signer and a valid role, so the freeze is the only ground
    // for refusing it. The same kind of proposal goes through in a later test.
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Err(), "system is frozen");
    EXPECT_EQ(SGet(l, bk_, "/v1/web/signers").status, 200);

    // Needs no params, and has to be let through while frozen, or the console could not end the
    // freeze.
    Answer u = Propose(l, bk_, "{\"action\":\"unfreeze\"}");
    ASSERT_EQ(u.status, 200) << u.body;
    Answer uok = Approve(signer, *key, u.json["action_id"]);
    ASSERT_EQ(uok.status, 200) << uok.body;
    EXPECT_EQ(uok.json["result"]["status"], "unfrozen");
    EXPECT_FALSE(freeze_.IsFrozen());
  }
  // The push went to the phone that has a token; the other was logged.
  auto pushes = push_.pushes();
  // The first push belongs to the first round's freeze, since that signer is the one with a token.
  // Title and body repeat what the listing showed under wysiwys.
  ASSERT_FALSE(pushes.empty());
  EXPECT_EQ(pushes[0].token, "aabbccddeeff0011");
  EXPECT_EQ(pushes[0].title, "Freeze the system");
  EXPECT_EQ(pushes[0].body, "Reason: drill");
  EXPECT_TRUE(Logged("web_action_no_push_token"));
  ASSERT_FALSE(notifier_.Events().empty());
  EXPECT_EQ(notifier_.Events()[0].Kind, "web_action_requested");
}

TEST_F(ActionsTest, ProposalTable) {
  AddSigner("root", ed_, "root");
  Login l = LogIn("root", ed_, bk_);
  Answer none = Propose(l, bk_, "{\"action\":\"freeze\"}");
  ASSERT_EQ(none.status, 200);
  // Missing params count as an empty object, so the hash is that of the text {}.
  EXPECT_EQ(none.json["params_hash"], crypto::Sha256Hex(base::AsBytes(std::string("{}"))));
  // The hash is taken from a normal form: the order of the keys and the spelling of a number, 1.50
  // or 1.5, make no difference.
  Answer ab = Propose(l, bk_, "{\"action\":\"freeze\",\"params\":{\"reason\":\"x\",\"a\":1.50}}");
  Answer ba = Propose(l, bk_, "{\"params\":{\"a\":1.5,\"reason\":\"x\"},\"action\":\"freeze\"}");
  EXPECT_EQ(ab.json["params_hash"], ba.json["params_hash"]);
  // Counted just before the unknown action, so a refusal that still stored something would show as
  // one more.
  const size_t stored = sessions_.PendingActionsForSigner("root").size();
  Answer unknown = Propose(l, bk_, "{\"action\":\"launch\"}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Err(), "unknown action: launch");
  EXPECT_EQ(sessions_.PendingActionsForSigner("root").size(), stored);
  EXPECT_EQ(Propose(l, bk_, "{\"action\":").Err(), "invalid request body");
  EXPECT_EQ(Propose(l, bk_, "{\"action\":\"freeze\",\"params\":[1]}").Err(), "invalid request body");
  // A body this long is answered like one that cannot be parsed, although its JSON is well formed.
  EXPECT_EQ(Propose(l, bk_, StrCat("{\"action\":\"freeze\",\"params\":{\"reason\":\"", std::string(70000, 'x'), "\"}}"))
                .Err(),
            "invalid request body");
  // The catalogue's refusal keeps its status.
  SetRole("root", "admin");
  // The role is looked up at the time of the proposal. The session was opened as root and goes on
  // as admin, which is enough to reach the catalogue but not to freeze.
  Answer role = Propose(l, bk_, "{\"action\":\"freeze\"}");
  EXPECT_EQ(role.status, 403);
  EXPECT_EQ(role.Err(), "only super_admin can freeze the system");
  EXPECT_TRUE(Logged("web_action_rejected", "reason", "only super_admin can freeze the system"));
}

TEST_F(ActionsTest, ApprovalTable) {
  AddSigner("root", ed_, "root");
  AddSigner("other", p256_, "root");
  Login l = LogIn("root", ed_, bk_);
  auto propose = [&] {
    Answer p = Propose(l, bk_, "{\"action\":\"freeze\"}");
    EXPECT_EQ(p.status, 200);
    return p.json["action_id"].get<std::string>();
  };
  const std::string id = propose();
  // Sends no phone headers, so the refusals below show that the body is checked before the headers
  // are.
  auto raw = [&](const std::string& body, std::vector<std::pair<std::string, std::string>> h) {
    return Do("POST", "/v1/web/action/approve", body, std::move(h));
  };
  EXPECT_EQ(raw("{", {}).Err(), "invalid request body");
  EXPECT_EQ(raw("{\"action_id\":\"x\",\"ts\":1.5,\"nonce\":\"n\",\"signature\":\"s\"}", {}).Err(),
            "invalid request body");
  EXPECT_EQ(raw("{\"action_id\":\"x\"}", {}).Err(), "action_id, nonce, signature are required");
  // The body has no ts and still gets past the body checks, so the missing header is what stops
  // it.
  Answer nohdr = raw("{\"action_id\":\"x\",\"nonce\":\"n\",\"signature\":\"s\"}", {});
  EXPECT_EQ(nohdr.status, 401);
  EXPECT_EQ(nohdr.Err(), "X-Device-Key-ID required");
  // 301 s is refused in the past and in the future alike. With the 300 s accepted further down,
  // this fixes the edge of the window.
  EXPECT_EQ(Approve("root", ed_, id, std::nullopt, -301).Err(), "timestamp too old");
  EXPECT_EQ(Approve("root", ed_, id, std::nullopt, 301).Err(), "timestamp too old");
  // Approve finds no snapshot and sends its fallback nonce and signature. The id is looked up
  // before either is judged, hence 404.
  EXPECT_EQ(Approve("root", ed_, "unknown").status, 404);
  EXPECT_EQ(Approve("root", ed_, id, std::nullopt, 0, "wrong").Err(), "nonce mismatch");
  // Another signer is refused before its signature is looked at.
  Answer other = Approve("other", p256_, id, std::string("AAAA"));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.Err(), "only the session's signer can approve this action");
  // Text that is not Base64 gets an answer of its own. The next case decodes well but was made by
  // another key over another text, and fails only at the verification.
  EXPECT_EQ(Approve("root", ed_, id, std::string("%%%")).Err(), "invalid signature encoding");
  Answer badsig = Approve("root", ed_, id, p256_.Sign("webaction|x"));
  EXPECT_EQ(badsig.status, 403);
  EXPECT_EQ(badsig.Err(), "invalid action signature");
  // Still pending after all that.
  EXPECT_EQ(sessions_.ActionSnapshot(id)->Status, "pending");
  // 300 s is fresh.
  EXPECT_EQ(Approve("root", ed_, id, std::nullopt, -300).status, 200);
  // An executed action is no longer open for approval, and the answer is the same as for an
  // expired one.
  EXPECT_EQ(Approve("root", ed_, id).Err(), "action not found or expired");

  // Demoted after proposing.
  const std::string id2 = propose();
  SetRole("root", "user");
  EXPECT_EQ(Approve("root", ed_, id2).Err(), "signer is not an admin");
  // The role is given back so that the age of the action is the only thing wrong in the last case.
  SetRole("root", "root");
  // Expired.
  clock_.Advance(Duration::Seconds(181));
  EXPECT_EQ(Approve("root", ed_, id2).Err(), "action not found or expired");
}

TEST_F(ActionsTest, WhileFrozenApprovalsOfOtherActionsWaitAndStayPending) {
  AddSigner("root", ed_, "root");
  AddSigner("t", p256_, "admin");
  Login l = LogIn("root", ed_, bk_);
  Answer p =
      Propose(l, bk_, "{\"action\":\"promote\",\"params\":{\"target_key_id\":\"t\",\"target_role\":\"super_admin\"}}");
  ASSERT_EQ(p.status, 200) << p.body;
  // The freeze is triggered directly and only after the proposal, because a frozen system would
  // have refused the promotion at once.
  ASSERT_TRUE(freeze_.TriggerSoftFreeze("manual", "test").ok());
  Answer a = Approve("root", ed_, p.json["action_id"]);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Err(), "system is frozen");
  // The freeze has to be checked before the action is taken for execution. Otherwise it would be
  // used up, and the approval after the unfreeze would find nothing.
  EXPECT_EQ(sessions_.ActionSnapshot(p.json["action_id"].get<std::string>())->Status, "pending");
  ASSERT_TRUE(freeze_.Unfreeze("root", "done").ok());
  EXPECT_EQ(Approve("root", ed_, p.json["action_id"]).status, 200);
  EXPECT_EQ(signers_.Get("t")->Role, "super_admin");
}

TEST_F(ActionsTest, RacingApprovalsExecuteOnce) {
  AddSigner("root", ed_, "root");
  Login l = LogIn("root", ed_, bk_);
  Answer p = Propose(l, bk_, "{\"action\":\"freeze\"}");
  const std::string id = p.json["action_id"];
  auto a = sessions_.ActionSnapshot(id);
  const int64_t ts = clock_.Now().Unix();
  // One body, signed once and valid for all the threads, so what decides between them is who takes
  // the action first.
  const std::string body = StrCat("{\"action_id\":\"", id, "\",\"nonce\":\"", a->Nonce, "\",\"ts\":", ts,
                                  ",\"signature\":\"", ed_.Sign(core::sig::WebAction(ts, *a)), "\"}");
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> ts_;
  for (int k = 0; k < 4; ++k) {
    auto h = PhoneHeaders("root", ed_, "POST", "/v1/web/action/approve", body);
    // The headers are captured by copy because h ends with each turn of the loop, while its thread
    // may still be running.
    ts_.emplace_back([&, h] {
      Answer r = Do("POST", "/v1/web/action/approve", body, h);
      if (r.status == 200) {
        // A loser may see 409 or 404, depending on how far the winner has got. Any other status is
        // counted nowhere, so the total of three below would fall short.
        ++ok;
      } else if (r.status == 409 || r.status == 404) {
        ++refused;
      }
    });
  }
  for (auto& t : ts_) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  // The ledger is asked as well: a single entry for the system shows that the freeze was recorded
  // once, whatever the four answers said.
  auto count = ledger_->CountByResourceType("system");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);
}

TEST_F(ActionsTest, ExecuteErrorsKeepTheirStatusAndFailTheAction) {
  AddSigner("root", ed_, "root");
  Login l = LogIn("root", ed_, bk_);
  struct Row {
    Error error;
    int status;
  };
  // The kind of the error picks the status: a conflict becomes 409, an error without a kind 500.
  // The message reaches both the phone and the browser unchanged.
  for (const Row& r : {Row{Error::Of(base::ErrorKind::kConflict, "deadline passed"), 409}, Row{Error("disk on fire"), 500}}) {
    actions_->exec_error = r.error;
    Answer p = Propose(l, bk_, "{\"action\":\"freeze\"}");
    const std::string id = p.json["action_id"];
    Answer a = Approve("root", ed_, id);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.Err(), r.error.message());
    Answer polled = PollAction(l, bk_, id);
    // An execution that fails still ends the action, so the browser's poll gets a final status and
    // the reason instead of waiting on "pending".
    EXPECT_EQ(polled.json["status"], "failed");
    EXPECT_EQ(polled.json["error"], r.error.message());
  }
  EXPECT_TRUE(Logged("web_action_failed", "error", "disk on fire"));
}

TEST_F(ActionsTest, PollTable) {
  AddSigner("root", ed_, "root");
  Login l = LogIn("root", ed_, bk_);
  BrowserKey bk2;
  // The same signer, logged in a second time with another browser key.
  Login l2 = LogIn("root", ed_, bk2);
  Answer p = Propose(l, bk_, "{\"action\":\"freeze\"}");
  const std::string id = p.json["action_id"];
  EXPECT_EQ(SGet(l, bk_, "/v1/web/action/poll").Err(), "action_id required");
  EXPECT_EQ(PollAction(l, bk_, "nope").Err(), "action not found");
  Answer mine = PollAction(l, bk_, id);
  EXPECT_EQ(mine.json["status"], "pending");
  // There is no result field at all until the action has run, not an empty one.
  EXPECT_FALSE(mine.json.contains("result"));
  // An action belongs to the session that proposed it. The second login has the same signer and a
  // valid proof, and is refused all the same.
  Answer theirs = PollAction(l2, bk2, id);
  EXPECT_EQ(theirs.status, 403);
  EXPECT_EQ(theirs.Err(), "not your action");
  // The listing is the signer's own only; an unsigned listing is refused.
  EXPECT_EQ(Do("GET", "/v1/web/action/pending").Err(), "X-Device-Key-ID required");
  // Naming a signer in the header is not enough without the signature headers.
  EXPECT_EQ(Do("GET", "/v1/web/action/pending", "", {{"X-Device-Key-ID", "root"}}).status, 401);
}

}  // namespace
}  // namespace kovrin::api::console::testing
