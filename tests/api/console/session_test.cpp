// Logins, grants, polls, the session check with its proof of possession,
// and CORS, over a real HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/digest.h"
#include "web_fixture.h"

namespace kovrin::api::console::testing {
namespace {

class SessionTest : public WebAPITest {
 protected:
  PhoneKey ed_ = PhoneKey::Ed25519(7);
  PhoneKey p256_ = PhoneKey::P256();
  BrowserKey bk_;
};

TEST_F(SessionTest, LoginByEitherPhoneKeyRecordsLoginAndServesMe) {
  AddSigner("sig-ed", ed_, "root");
  AddSigner("sig-p256", p256_, "admin");
  for (auto [signer, key] : {std::pair{"sig-ed", &ed_}, std::pair{"sig-p256", &p256_}}) {
    SCOPED_TRACE(signer);
    // The ledger grows from round to round, so the login's entry is looked for one past the count
    // taken here and not at a fixed sequence.
    const auto before = ledger_->Count();
    ASSERT_TRUE(before.ok());
    Answer i = Init(&bk_, "Chrome on Mac");
    ASSERT_EQ(i.status, 200) << i.body;
    const std::string lid = i.json["login_id"], n = i.json["nonce"];
    EXPECT_EQ(lid.size(), 32u);
    EXPECT_EQ(n.size(), 64u);
    // A literal time for both rounds, so the test clock must not move inside the loop.
    EXPECT_EQ(i.json["expires_at"], "2026-03-01T10:02:00Z");
    // The link's parameters come in alphabetical order with their values escaped for a query: the
    // space in the label becomes a plus sign, the colon %3A.
    EXPECT_EQ(i.json["deeplink"], StrCat("roderurer://weblogin?fp=", bk_.fp(), "&gw=https%3A%2F%2Fgw.example%3A8443&lid=",
                                        lid, "&n=", n, "&ua=Chrome+on+Mac"));
    // The token and the session id stay empty until the poll after the grant brings them.
    Login l{lid, n, "", "", ""};
    EXPECT_EQ(Poll(lid, &bk_).json["status"], "pending");
    Answer g = Grant(l, signer, *key, bk_.fp());
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(g.body, "{\"status\":\"approved\"}\n");
    // With proof of possession a browser that lost the first answer can ask again. Without it a
    // second poll gets nothing, as the last test shows.
    Answer p1 = Poll(lid, &bk_), p2 = Poll(lid, &bk_);
    ASSERT_EQ(p1.status, 200);
    EXPECT_EQ(p1.json["status"], "approved");
    EXPECT_EQ(p1.json["signer_id"], signer);
    EXPECT_EQ(p1.body, p2.body);  // the same token both times
    l.token = p1.json["session_token"];
    l.session_id = p1.json["session_id"];
    EXPECT_EQ(l.token.size(), 64u);
    EXPECT_EQ(l.session_id.size(), 16u);

    auto e = ledger_->GetBySequence(*before + 1);
    ASSERT_TRUE(e.ok() && e->has_value());
    EXPECT_EQ((*e)->Action, "LOGIN");
    EXPECT_EQ((*e)->ResourceType, "web_session");
    EXPECT_EQ((*e)->ResourceID, l.session_id);
    EXPECT_EQ((*e)->Payload, StrCat("{\"browser_pub_fp\":\"", bk_.fp(), "\",\"session_id\":\"", l.session_id,
                                    "\",\"ua_label\":\"Chrome on Mac\"}"));
    ASSERT_EQ((*e)->Signatures.size(), 1u);
    EXPECT_EQ((*e)->Signatures[0].CertFingerprint, signer);
    // The clock has not moved since the grant, so this is the ts the phone signed. The entry keeps
    // the phone's own signature, and it verifies with the signer's public key over the rebuilt
    // grant text.
    const int64_t ts = clock_.Now().Unix();
    auto verified = core::sig::Verify(key->type(), key->pub(), base::AsBytes(GrantText(lid, n, signer, bk_.fp(), ts)),
                                      (*e)->Signatures[0].Sig);
    EXPECT_TRUE(verified.ok() && *verified);

    Answer me = SGet(l, bk_, "/v1/web/session/me");
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.json["signer_id"], signer);
    EXPECT_EQ(me.json["session_id"], l.session_id);
    // The session runs from the approval for a fixed length, which the session test further down
    // lets run out with 1801 s.
    EXPECT_EQ(me.json["expires_at"], "2026-03-01T10:30:00Z");
  }
}

TEST_F(SessionTest, InitTable) {
  // Neither fingerprint nor label: exactly gw, lid and n.
  Answer bare = Do("POST", "/v1/web/session/init", "");
  ASSERT_EQ(bare.status, 200);
  // With no key and no label the fp and ua parameters are left out, not sent empty.
  EXPECT_EQ(bare.json["deeplink"], StrCat("roderurer://weblogin?gw=https%3A%2F%2Fgw.example%3A8443&lid=",
                                         bare.json["login_id"].get<std::string>(), "&n=",
                                         bare.json["nonce"].get<std::string>()));
  // A key without a fingerprint gets the key's own.
  Answer derived = Do("POST", "/v1/web/session/init", StrCat("{\"browser_pub\":\"", bk_.pub_b64(), "\"}"));
  ASSERT_EQ(derived.status, 200);
  EXPECT_NE(derived.json["deeplink"].get<std::string>().find("fp=" + bk_.fp() + "&"), std::string::npos);
  // A fingerprint that is not the key's.
  Answer wrong = Do("POST", "/v1/web/session/init",
                    StrCat("{\"browser_pub\":\"", bk_.pub_b64(), "\",\"browser_pub_fp\":\"", std::string(64, 'a'), "\"}"));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.Err(), "browser_pub_fp does not match browser_pub");
  // Not Base64: a login without a key.
  Answer bad = Do("POST", "/v1/web/session/init", "{\"browser_pub\":\"***\",\"ua_label\":\"x\"}");
  EXPECT_EQ(bad.status, 200);
  // The answer does not tell the browser that its key was dropped, but the log line does. Such a
  // login cannot be collected by proof, as PollTable shows.
  EXPECT_TRUE(Logged("web_login_init", "has_browser_pub", "false"));
  // A body that is no JSON is no error.
  EXPECT_EQ(Do("POST", "/v1/web/session/init", "{nope").status, 200);
}

TEST_F(SessionTest, PendingLoginsAreBounded) {
  // Fills the store directly up to one below the limit. The first Init then takes the last place
  // and the second is refused with 429.
  for (size_t i = 0; i < kMaxPendingLogins - 1; ++i) {
    core::websession::PendingLogin l;
    l.LoginID = StrCat("l", i);
    l.Status = "pending";
    l.ExpiresAt = clock_.Now().Add(Duration::Seconds(60));
    sessions_.CreateLogin(l);
  }
  EXPECT_EQ(Init(&bk_).status, 200);
  Answer over = Init(&bk_);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.Err(), "too many pending logins");
  // Expired ones do not count.
  clock_.Advance(Duration::Seconds(121));
  EXPECT_EQ(Init(&bk_).status, 200);
}

TEST_F(SessionTest, GrantTable) {
  AddSigner("sig", ed_, "admin");
  AddSigner("user", p256_, "user");
  // "wizard" is no role the gateway accepts, so this signer can sign correctly and still must not
  // log in.
  AddSigner("odd", PhoneKey::Ed25519(9), "wizard");
  // One login serves the whole table. No refused row may use it up, since the accepted grant after
  // the loop needs it still pending.
  Answer i = Init(&bk_);
  const std::string lid = i.json["login_id"], n = i.json["nonce"], fp = bk_.fp();
  const int64_t now = clock_.Now().Unix();
  // Signs the real login's data with the ts it is given, so the rows for an old or early timestamp
  // carry a correct signature and fail on age alone.
  auto sig = [&](const std::string& signer, const PhoneKey& k, int64_t ts) {
    return k.Sign(GrantText(lid, n, signer, fp, ts));
  };
  struct Row {
    std::string name, body;
    // Mostly empty: a grant is proven by the signature in its body. The header is optional, but
    // when sent it has to name the same signer.
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  // The rows also fix the order of the checks. A wrong nonce or fingerprint is reported before the
  // signature is judged, and the role comes after it, so the "user" row carries a valid signature.
  // An unknown signer gets the same answer as a bad signature. In the last row Ed25519(9) is built
  // anew and must equal the registered key, or the row would stop at the signature.
  const std::vector<Row> rows = {
      {"not json", "{", {}, 400, "invalid request body"},
      {"ts a fraction", StrCat("{\"login_id\":\"", lid, "\",\"ts\":1.5}"), {}, 400, "invalid request body"},
      {"ts a string", StrCat("{\"login_id\":\"", lid, "\",\"ts\":\"", now, "\"}"), {}, 400, "invalid request body"},
      {"no signature", GrantBody(lid, n, "sig", fp, now, ""), {}, 400,
       "login_id, nonce, device_key_id, signature are required"},
      {"header names another", GrantBody(lid, n, "sig", fp, now, sig("sig", ed_, now)), {{"X-Device-Key-ID", "other"}},
       400, "device_key_id does not match X-Device-Key-ID"},
      {"301 s old", GrantBody(lid, n, "sig", fp, now - 301, sig("sig", ed_, now - 301)), {}, 400, "timestamp too old"},
      {"301 s ahead", GrantBody(lid, n, "sig", fp, now + 301, sig("sig", ed_, now + 301)), {}, 400,
       "timestamp too old"},
      {"unknown login", GrantBody(std::string(32, '0'), n, "sig", fp, now, sig("sig", ed_, now)), {}, 404,
       "login not found or expired"},
      {"wrong nonce", GrantBody(lid, std::string(64, '0'), "sig", fp, now, sig("sig", ed_, now)), {}, 400,
       "nonce or browser fingerprint mismatch"},
      {"wrong fingerprint", GrantBody(lid, n, "sig", "ff", now, sig("sig", ed_, now)), {}, 400,
       "nonce or browser fingerprint mismatch"},
      {"signature not base64", GrantBody(lid, n, "sig", fp, now, "%%%"), {}, 400, "invalid signature encoding"},
      {"signature by another key", GrantBody(lid, n, "sig", fp, now, sig("sig", p256_, now)), {}, 403,
       "invalid grant signature"},
      {"unknown signer", GrantBody(lid, n, "ghost", fp, now, sig("ghost", ed_, now)), {}, 403,
       "invalid grant signature"},
      {"user role", GrantBody(lid, n, "user", fp, now, sig("user", p256_, now)), {}, 403, "signer is not an admin"},
      {"no role at all", GrantBody(lid, n, "odd", fp, now, sig("odd", PhoneKey::Ed25519(9), now)), {}, 403,
       "signer is not an admin"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Answer a = Do("POST", "/v1/web/session/approve", r.body, r.headers);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(a.Err(), r.error);
  }
  // 300 s is still fresh; the same grant again finds no pending login.
  const std::string ok = GrantBody(lid, n, "sig", fp, now - 300, sig("sig", ed_, now - 300));
  EXPECT_EQ(Do("POST", "/v1/web/session/approve", ok).status, 200);
  // The signature and the timestamp are still good. It is the login that is no longer pending, so
  // a grant works once.
  Answer again = Do("POST", "/v1/web/session/approve", ok);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Err(), "login not found or expired");
}

TEST_F(SessionTest, RacingGrantsOpenOneSession) {
  AddSigner("sig", ed_, "admin");
  // Each round starts a new login, because the winner uses it up. Several rounds give the threads
  // more chances to meet at different points.
  for (int round = 0; round < 5; ++round) {
    Answer i = Init(&bk_);
    const std::string lid = i.json["login_id"], n = i.json["nonce"];
    const int64_t now = clock_.Now().Unix();
    // All the threads send this same valid body, so only the state of the login can turn one away.
    const std::string body = GrantBody(lid, n, "sig", bk_.fp(), now, ed_.Sign(GrantText(lid, n, "sig", bk_.fp(), now)));
    std::atomic<int> ok{0}, conflict{0}, other{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < 4; ++k) {
      ts.emplace_back([&] {
        Answer a = Do("POST", "/v1/web/session/approve", body);
        if (a.status == 200) {
          // Both statuses are a proper loss: the login was taken either during the request or
          // before it. Anything else, such as a 500, lands in other and fails the round.
          ++ok;
        } else if (a.status == 409 || a.status == 404) {
          ++conflict;
        } else {
          ++other;
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflict.load(), 3);
    EXPECT_EQ(other.load(), 0);
  }
}

TEST_F(SessionTest, PollTable) {
  EXPECT_EQ(Do("GET", "/v1/web/session/poll").Err(), "login_id required");
  EXPECT_EQ(Do("GET", "/v1/web/session/poll?login_id=nope").status, 404);
  // Started without a key: never collectable with proof of possession, even
  // once approved.
  AddSigner("sig", ed_, "admin");
  Answer i = Do("POST", "/v1/web/session/init", "");
  Login l{i.json["login_id"], i.json["nonce"], "", "", ""};
  // The phone signs an empty fingerprint, matching a login that was started without a key.
  ASSERT_EQ(Grant(l, "sig", ed_, "").status, 200);
  // The login is approved, but it has no key to check a proof against, so the token stays out of
  // reach.
  Answer p = Poll(l.login_id, &bk_);
  EXPECT_EQ(p.status, 401);
  EXPECT_EQ(p.Err(), "missing or invalid proof-of-possession");
  // A poll proof by another key, or a stale one.
  Answer j = Init(&bk_);
  BrowserKey other;
  EXPECT_EQ(Poll(j.json["login_id"], &other).status, 401);
  const std::string lid = j.json["login_id"];
  // The proof below is signed by the right key over this very timestamp, so its age, one second
  // over the 300 s, is the only fault.
  const std::string old = std::to_string(clock_.Now().Unix() - 301);
  EXPECT_EQ(Do("GET", "/v1/web/session/poll?login_id=" + lid, "",
               {{"X-PoP-Ts", old}, {"X-PoP-Sig", bk_.Sign(PollProofText(lid, old))}})
                .status,
            401);
  // Polls with a bad proof leave the login as it was, and the right browser can still wait on it.
  EXPECT_EQ(Poll(lid, &bk_).json["status"], "pending");
}

TEST_F(SessionTest, ProofOfPossessionTable) {
  AddSigner("sig", ed_, "admin");
  Login l = LogIn("sig", ed_, bk_);
  const std::string path = "/v1/web/session/me";
  const std::string ts = std::to_string(clock_.Now().Unix());
  // Makes the headers of a signed request. The method, path and time given here change only what
  // is signed: the loop below always sends GET to the same path, so a row can sign for one request
  // and send another.
  auto proof = [&](const std::string& nonce, const std::string& method = "GET", const std::string& p = "/v1/web/session/me",
                   const std::string& t = "") {
    const std::string tt = t.empty() ? ts : t;
    return std::vector<std::pair<std::string, std::string>>{
        {"Authorization", "Bearer " + l.token},
        {"X-PoP-Ts", tt},
        {"X-PoP-Nonce", nonce},
        {"X-PoP-Sig", bk_.Sign(RequestProofText(l.session_id, method, p, tt, nonce))}};
  };
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  // Works on a copy and removes one header, so a row differs from a valid request in a single
  // point.
  auto without = [](std::vector<std::pair<std::string, std::string>> h, const std::string& name) {
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  // Replaces the value of a header that is already there. It adds none.
  auto with = [](std::vector<std::pair<std::string, std::string>> h, const std::string& name, const std::string& v) {
    for (auto& kv : h) {
      if (kv.first == name) kv.second = v;
    }
    return h;
  };
  const std::string pop_err = "missing or invalid proof-of-possession";
  // The order of the rows matters at the end: "valid" uses nonce a12, and the row after it sends
  // a12 again and must fail for that reason alone. The other rows each have a nonce of their own.
  // The lower-case row shows that the scheme is matched in any case and that spaces around the
  // token are ignored.
  const std::vector<Row> rows = {
      {"no authorization", without(proof("a1"), "Authorization"), 401, "missing bearer token"},
      {"scheme alone", with(proof("a2"), "Authorization", "Bearer "), 401, "missing bearer token"},
      {"basic scheme", with(proof("a3"), "Authorization", "Basic abc"), 401, "missing bearer token"},
      {"unknown token", with(proof("a4"), "Authorization", "Bearer nope"), 401, "invalid or expired session"},
      {"lower-case scheme", with(proof("a5"), "Authorization", "bearer  " + l.token + " "), 200, ""},
      {"no nonce", without(proof("a6"), "X-PoP-Nonce"), 401, pop_err},
      {"no signature", without(proof("a7"), "X-PoP-Sig"), 401, pop_err},
      {"stale", proof("a8", "GET", path, std::to_string(clock_.Now().Unix() - 301)), 401, pop_err},
      {"signed for another path", proof("a9", "GET", "/v1/web/signers"), 401, pop_err},
      {"signed for another method", proof("a10", "POST"), 401, pop_err},
      {"DER instead of r||s",
       with(proof("a11"), "X-PoP-Sig",
            [&] {
              // The raw signature is r in the first 32 bytes and s in the next 32. Written as DER
              // it has the same two numbers and would still verify, so the format is what gets it
              // refused.
              auto raw = base::Base64Decode(bk_.Sign(RequestProofText(l.session_id, "GET", path, ts, "a11")));
              ByteView rs(*raw);
              return base::Base64Encode(crypto::ECDSASignatureDER(rs.subspan(0, 32), rs.subspan(32, 32)));
            }()),
       401, pop_err},
      {"valid", proof("a12"), 200, ""},
      {"nonce used again", proof("a12"), 401, pop_err},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Answer a = Do("GET", path, "", r.headers);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(a.Err(), r.error);
  }
  // A bad proof burns its nonce: the right proof with it fails afterwards.
  Answer bad = Do("GET", path, "", with(proof("burn"), "X-PoP-Sig", bk_.Sign("something else")));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(Do("GET", path, "", proof("burn")).status, 401);
  // Nonces are shared by every session of the gateway.
  BrowserKey bk2;
  Login l2 = LogIn("sig", ed_, bk2);
  // The token, session and key are the second login's own. Only the nonce has been seen before,
  // from the first session's "valid" row.
  EXPECT_EQ(Do("GET", path, "", PoP(l2.token, l2.session_id, bk2, "GET", path, "a12")).status, 401);
  // A POST with a body is proven with the same fixed body slot.
  Answer post = SPost(l, bk_, "/v1/web/action/init", "{\"action\":\"nope\"}");
  // A 400 from the action handler means that the session check let the request through. The proof
  // does not cover the body's content.
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(post.Err(), "unknown action: nope");
  EXPECT_TRUE(Logged("web_auth_rejected", "reason", pop_err));
}

TEST_F(SessionTest, BrowserKeysThatAreNoUncompressedPointNeverProve) {
  AddSigner("sig", ed_, "admin");
  // The same key in its short form. It stands for the right point, but only the uncompressed form
  // is accepted for a proof.
  const Bytes compressed = crypto::CompressP256Point(bk_.pub());
  Bytes off_curve = bk_.pub();
  // An uncompressed point is 65 bytes, so offset 64 is the last byte of y. Flipping one bit keeps
  // the length and the prefix right but takes the point off the curve.
  off_curve[64] ^= 1;
  for (const Bytes& key : {compressed, off_curve}) {
    Answer i = Do("POST", "/v1/web/session/init", StrCat("{\"browser_pub\":\"", base::Base64Encode(key), "\"}"));
    ASSERT_EQ(i.status, 200);
    Login l{i.json["login_id"], i.json["nonce"], "", "", ""};
    // The fingerprint is the hash of the key bytes as sent, so the login and the grant succeed
    // with either key. The first place that needs a usable key is the poll.
    ASSERT_EQ(Grant(l, "sig", ed_, crypto::Sha256Hex(key)).status, 200);
    EXPECT_EQ(Poll(l.login_id, &bk_).status, 401);
  }
}

TEST_F(SessionTest, RevokedOrDemotedSignerLosesSession) {
  AddSigner("sig", ed_, "admin");
  AddSigner("gone", p256_, "admin");
  Login l = LogIn("sig", ed_, bk_);
  ASSERT_EQ(SGet(l, bk_, "/v1/web/session/me").status, 200);
  // The role changes while the session is open, and the next request has to notice it.
  SetRole("sig", "user");
  Answer a = SGet(l, bk_, "/v1/web/session/me");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.Err(), "session revoked");
  // The refused request also removed the session from the store, which is why giving the role back
  // below does not revive it.
  EXPECT_FALSE(sessions_.Session(l.token).has_value());
  SetRole("sig", "admin");  // promoted back: the session is gone for good
  EXPECT_EQ(SGet(l, bk_, "/v1/web/session/me").Err(), "invalid or expired session");

  BrowserKey bk2;
  Login l2 = LogIn("gone", p256_, bk2);
  // A signer that no longer exists is treated like one that lost its role: the session is revoked.
  signers_.Delete("gone");
  EXPECT_EQ(SGet(l2, bk2, "/v1/web/session/me").Err(), "session revoked");
  // A session ends after its fixed length.
  Login l3 = LogIn("sig", ed_, bk_);
  // Just over the thirty minutes a session lasts. No request is made in between.
  clock_.Advance(Duration::Seconds(1801));
  EXPECT_EQ(SGet(l3, bk_, "/v1/web/session/me").Err(), "invalid or expired session");
}

TEST_F(SessionTest, CORSTable) {
  AddSigner("sig", ed_, "admin");
  const std::string allowed = "https://console.example";
  Answer ok = Do("POST", "/v1/web/session/init", "", {{"Origin", allowed}});
  EXPECT_EQ(ok.H("access-control-allow-origin"), allowed);
  EXPECT_EQ(ok.H("vary"), "Origin");
  EXPECT_EQ(ok.H("access-control-allow-methods"), "GET, POST, OPTIONS");
  // The browser allows a page to send only the headers listed here, so a new request header for
  // the console has to be added to this list as well.
  EXPECT_EQ(ok.H("access-control-allow-headers"),
            "Authorization, Content-Type, X-Device-Key-ID, X-ZOR-Client, X-PoP-Sig, X-PoP-Ts, X-PoP-Nonce");
  EXPECT_EQ(ok.H("access-control-expose-headers"), "X-Trace-ID");
  EXPECT_EQ(ok.H("access-control-max-age"), "600");
  // The header is left out: the session travels in Authorization, not in a cookie.
  EXPECT_EQ(ok.H("access-control-allow-credentials"), "");
  // A refused session request carries them too, so the page can read it.
  Answer denied = Do("GET", "/v1/web/signers", "", {{"Origin", allowed}});
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.H("access-control-allow-origin"), allowed);
  // Another origin: served, no header, logged each time.
  Answer foreign = Do("POST", "/v1/web/session/init", "", {{"Origin", "https://CONSOLE.example"}});
  // Origins are compared letter by letter, so the upper-case host does not match the allowed one.
  // The request is still served, and it is the browser that keeps the answer from the page.
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.H("access-control-allow-origin"), "");
  EXPECT_TRUE(Logged("cors_origin_rejected", "origin", "https://CONSOLE.example"));
  // The phone's routes send none.
  EXPECT_EQ(Do("POST", "/v1/web/session/approve", "{", {{"Origin", allowed}}).H("access-control-allow-origin"), "");
  // Preflight on any path below the console's.
  Answer pre = Do("OPTIONS", "/v1/web/anything/deep/below", "", {{"Origin", allowed}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.H("access-control-allow-origin"), allowed);
  EXPECT_EQ(pre.body, "");

  // "Vary" is added to what the handler set.
  Request r;
  r.method = "GET";
  r.headers.Set("Origin", allowed);
  // Wraps a small handler directly, so that the inner response has a Vary of its own. Both values
  // must survive: a Set in place of an Add would lose Accept-Encoding.
  Response res = api_->WithCORS([](Request&) {
    Response x;
    x.headers.Set("Vary", "Accept-Encoding");
    return x;
  })(r);
  auto vary = res.headers.Values("Vary");
  ASSERT_EQ(vary.size(), 2u);
  EXPECT_EQ(vary[0], "Accept-Encoding");
  EXPECT_EQ(vary[1], "Origin");

  // "*" echoes any origin; an empty list sends nothing.
  cfg_.AllowedOrigins = {"*"};
  // The settings take effect when the API is built, so each change to them is followed by a Build.
  Build();
  // The answer names the request's origin and not "*" itself.
  EXPECT_EQ(Do("POST", "/v1/web/session/init", "", {{"Origin", "http://x.test"}}).H("access-control-allow-origin"),
            "http://x.test");
  cfg_.AllowedOrigins = {};
  Build();
  EXPECT_EQ(Do("POST", "/v1/web/session/init", "", {{"Origin", "http://x.test"}}).H("access-control-allow-origin"), "");
  // The console off: no route at all.
  cfg_.Enabled = false;
  Build();
  // The preflight route goes too, so an OPTIONS request gets 404 instead of 204.
  EXPECT_EQ(Do("OPTIONS", "/v1/web/session/init").status, 404);
  EXPECT_EQ(Do("POST", "/v1/web/session/init").status, 404);
}

TEST_F(SessionTest, WithoutProofOfPossessionTheTokenIsHandedOutOnce) {
  cfg_.RequirePoP = false;
  Build();
  // Building without proof of possession leaves a line in the log, so the weaker setting can be
  // seen there.
  EXPECT_TRUE(Logged("webadmin_pop_disabled"));
  AddSigner("sig", ed_, "admin");
  Answer i = Do("POST", "/v1/web/session/init", "");
  Login l{i.json["login_id"], i.json["nonce"], "", "", ""};
  // A null key makes the fixture poll without proof headers. Such a poll before the grant does not
  // use up the login.
  EXPECT_EQ(Poll(l.login_id, nullptr).json["status"], "pending");
  ASSERT_EQ(Grant(l, "sig", ed_, "").status, 200);
  Answer first = Poll(l.login_id, nullptr);
  ASSERT_EQ(first.status, 200);
  Answer second = Poll(l.login_id, nullptr);
  // Nothing ties a poll to the browser here, so the first one to collect the token ends the login,
  // and whoever comes next finds none.
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.Err(), "login not found");
  // The token works without proof headers.
  Answer me = Do("GET", "/v1/web/session/me", "",
                 {{"Authorization", "Bearer " + first.json["session_token"].get<std::string>()}});
  EXPECT_EQ(me.status, 200);
}

}  // namespace
}  // namespace kovrin::api::console::testing
