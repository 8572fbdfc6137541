// Admins deciding on signers and enrolled devices, in process on a fake
// clock: verification codes (racing ones included), revocation, renames,
// listings, and store writes that fail.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/onboard_fixture.h"
#include "support/fake_units.h"

namespace kovrin::api::testing_families {
namespace {

// The i-th of codes that all differ from `code` and from each other.
std::string WrongCode(const std::string& code, int i) {
  // Counts up from the code and wraps at 10000, keeping leading zeros: for "9998", i = 0 gives
  // "9999" and i = 1 gives "0000". An i below 9999 cannot come back to the code itself. Eight
  // bytes leave room for the four digits and the terminator.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", (std::stoi(code) + 1 + i) % 10000);
  return buf;
}

// Sends `n` requests at once, each from a thread of its own.
std::vector<Response> AllAtOnce(int n, const std::function<Response(int)>& send) {
  // The slots exist before a thread starts, so each thread writes an element of its own and no
  // lock is needed. Answers stand in the order of i, not in the order they finished.
  std::vector<Response> out(static_cast<size_t>(n));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // i is captured by value because the loop changes it. The rest is captured by reference, which
    // holds because every thread is joined before this function returns.
    threads.emplace_back([&, i] {
      // Each thread reports in and then spins until all n have done so, which makes the requests
      // overlap instead of following thread start-up. The count must match the number of threads
      // started, or they would spin forever.
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      out[static_cast<size_t>(i)] = send(i);
    });
  }
  // Joining also makes the threads' writes to out visible to the caller, and it ensures that
  // nothing is still running when the stores are read afterwards.
  for (auto& t : threads) t.join();
  return out;
}

// What the answers to racing approvals of one pending record add up to.
struct CodeRace {
  int approved = 0;               // 200
  std::vector<int> attempts;      // the n of each "invalid verification code (attempt n/3)"
  int removed = 0;                // "verification code wrong 3 times ..."
  int gone = 0;                   // 404: removed before this request looked
  std::vector<std::string> other; // anything else, as status and body
};
// Puts each answer into exactly one bucket, so the buckets add up to the number of requests.
// Whatever fits no expected form goes to other, where CheckCodeRace can refuse it by name.
CodeRace Tally(const std::vector<Response>& answers) {
  CodeRace t;
  for (const Response& r : answers) {
    const json::Value b = Body(r);
    const std::string err = b.value("error", "");
    int n = 0;
    if (r.status == 200) {
      ++t.approved;
    } else if (r.status == 403 && std::sscanf(err.c_str(), "invalid verification code (attempt %d/3)", &n) == 1) {
      t.attempts.push_back(n);
    } else if (r.status == 403 && err.starts_with("verification code wrong 3 times")) {
      ++t.removed;
    } else if (r.status == 404) {
      ++t.gone;
    } else {
      t.other.push_back(StrCat(r.status, " ", r.body));
    }
  }
  // The answers come in thread order, which says nothing about the order in which the server
  // counted them. Sorting lets the counts be compared with 1, 2, 3.
  std::sort(t.attempts.begin(), t.attempts.end());
  return t;
}

// One right and several wrong codes racing for one pending record, each
// wrong code distinct. `prior` wrong codes go first, one by one. Checks what
// must hold whatever the order: never more than three codes tried and
// counted one by one, one removal at most, and an approved record never
// removed (nor a removed one approved). `present` tells whether the record
// is still held, and `approved` whether it is approved.
void CheckCodeRace(const CodeRace& t, int prior, bool present, bool approved, bool late_approve_may_fail) {
  // The codes sent before the race used up counts 1 to prior, so they are merged in. With prior =
  // 2 and one racer removing the record, counted is {1, 2} and removed is 1, which makes the
  // allowed three.
  std::vector<int> counted = t.attempts;
  for (int i = 1; i <= prior; ++i) counted.push_back(i);
  std::sort(counted.begin(), counted.end());
  // The third wrong code is answered with the removal message and not with "attempt 3/3", so it is
  // missing from counted and has to be added through removed.
  EXPECT_LE(counted.size() + static_cast<size_t>(t.removed), 3u) << "more than three codes tried";
  // After sorting, position i must hold i + 1. Two requests that both read the same old count
  // would give {1, 1} and fail at the second position; a lost number such as {1, 3} fails there
  // too.
  for (size_t i = 0; i < counted.size(); ++i) EXPECT_EQ(counted[i], static_cast<int>(i) + 1) << "counts repeat or skip";
  EXPECT_LE(t.removed, 1);
  // An answer of 200 is a promise about the final state: the record must still be held and be
  // approved once all the racers are done.
  if (t.approved > 0) {
    EXPECT_EQ(t.removed, 0) << "a record approved with the right code was removed";
    EXPECT_TRUE(present && approved) << "answered approved, but the record is " << (present ? "pending" : "gone");
  }
  if (t.removed > 0) {
    EXPECT_FALSE(present);
  }
  // A record still held is approved exactly when somebody was told so. This also catches an
  // approval that was stored but answered as a failure.
  if (present) {
    EXPECT_EQ(approved, t.approved > 0);
  } else {
    // Nothing else in the race removes a record, so a missing one needs exactly one racer that was
    // told of the removal.
    EXPECT_EQ(t.removed, 1);
  }
  // The right code passed its check, then wrong ones removed the record
  // before its approval was stored: the approval finds no record.
  if (!t.other.empty()) {
    // One racer sends the right code, so at most one such answer can turn up, and it is accepted
    // only when the record is really gone. The message prints the first unexpected answer.
    EXPECT_TRUE(late_approve_may_fail && t.other.size() == 1 && !present) << t.other[0];
  }
}

// Each part registers a signer of its own, so the attempt counts of one part do not leak into the
// next.
TEST_F(OnboardTest, VerificationCodes) {
  const PeerKey admin = PeerKey::Ed25519(40);
  AddSigner("admin-1", admin, "admin");
  BuildWithCA();
  // extra is raw JSON placed after the code, so it must bring its own leading comma, as in
  // ,"identity_cert":"...".
  auto approve = [&](const std::string& id, const std::string& code, const std::string& extra = "") {
    return Call("POST", StrCat("/v1/signers/", id, "/approve"),
                StrCat("{\"verification_code\":\"", code, "\"", extra, "}"), "admin-1", &admin);
  };
  // Three strikes.
  const std::string code = Body(Register("p-3x", PeerKey::Ed25519(41)))["verification_code"];
  // The code is generated, so a fixed wrong code could happen to be right. "0000" is used unless
  // it is the code, and then "0001".
  const std::string wrong = code == "0000" ? "0001" : "0000";
  EXPECT_EQ(Err(approve("p-3x", wrong)), "invalid verification code (attempt 1/3)");
  EXPECT_EQ(Err(approve("p-3x", wrong)), "invalid verification code (attempt 2/3)");
  Response third = approve("p-3x", wrong);
  EXPECT_EQ(third.status, 403) << third.body;
  EXPECT_EQ(Err(third), "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-register");
  // Even the right code finds nothing now: the third failure deletes the record and does not
  // merely lock it.
  Response gone = approve("p-3x", code);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Err(gone), "signer not found");

  // The CA refuses the certificate: nothing changes, code and count kept.
  const std::string code2 = Body(Register("p-ca", PeerKey::Ed25519(42)))["verification_code"];
  // One wrong code first brings the count to 1. That lets the check on VerifyAttempts below tell a
  // kept count from one that was reset or raised.
  EXPECT_EQ(approve("p-ca", code2 == "0000" ? "0001" : "0000").status, 403);
  ca_.Set(ScriptedCA::Invalid("revoked"));
  Response refused = approve("p-ca", code2, ",\"identity_cert\":\"Y2VydA==\"");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"identity cert rejected: says the CA\",\"reason_code\":\"revoked\"}\n");
  auto s = signers_.Get("p-ca");
  EXPECT_FALSE(s->Approved);
  EXPECT_EQ(s->VerificationCode, code2);
  // The refused request carried the right code, so it neither adds an attempt nor clears the
  // earlier one.
  EXPECT_EQ(s->VerifyAttempts, 1);
  EXPECT_TRUE(s->IdentityCert.empty());

  // The right code with an unreachable CA: approved, the certificate parked.
  ca_.Set(ScriptedCA::Fails(Error("no CA connected")));
  // The same code works again because the CA's refusal did not use it up. Only the CA's answer
  // differs between the two requests: a definite "invalid" blocks the approval, a failure to reach
  // it does not.
  Response ok = approve("p-ca", code2, ",\"identity_cert\":\"Y2VydA==\"");
  ASSERT_EQ(ok.status, 200) << ok.body;
  s = signers_.Get("p-ca");
  EXPECT_TRUE(s->Approved);
  EXPECT_EQ(s->Role, "user");
  EXPECT_EQ(s->ApprovedBy, "admin-1");
  EXPECT_TRUE(s->VerificationCode.empty());
  // The certificate waits in PendingIdentityCert, which keeps it apart from IdentityCert, the
  // field checked after the refusal above.
  EXPECT_EQ(s->PendingIdentityCert, base::ToBytes("cert"));
  auto entries = audit_.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, "UPDATE");
  EXPECT_EQ(entries.back().ActorKeyID, "admin-1");
  // The ledger reports size 0 although a certificate was sent, since a parked certificate is not
  // yet the signer's own.
  EXPECT_NE(entries.back().Payload.find("\"identity_cert_size\":\"0\""), std::string::npos);

  // Past the window: refused, the record stays.
  const std::string code3 = Body(Register("p-late", PeerKey::Ed25519(43)))["verification_code"];
  // 61 minutes is past the window for signers. Devices have a shorter one: their test needs just
  // 31 minutes.
  clock_.Advance(Duration::Minutes(61));
  // The code is the right one and is tried for the first time, so nothing but its age can cause
  // the refusal.
  Response late = approve("p-late", code3);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(Err(late), "registration request expired \xe2\x80\x94 ask the device to reopen the app and register again");
  EXPECT_TRUE(signers_.Get("p-late"));

  // A pending signer without a code is refused like an expired one.
  AddSigner("p-nocode", PeerKey::Ed25519(44), "user", /*approved=*/false);
  // The empty code sent equals the empty code stored, so a bare comparison would approve this
  // signer. The missing code has to be refused before the two are compared.
  EXPECT_EQ(approve("p-nocode", "").status, 403);
  EXPECT_FALSE(signers_.Get("p-nocode")->Approved);

  // Role refusals come first.
  const PeerKey user = PeerKey::Ed25519(45);
  AddSigner("user-1", user, "user");
  // This record is expired and the body has no code, yet the answer names the role. That shows the
  // role is judged before the record and the body.
  Response r = Call("POST", "/v1/signers/p-late/approve", "{}", "user-1", &user);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Err(r), "admin role required");
  // Without a signer the answer is 401, while a known signer with too low a role gets 403.
  EXPECT_EQ(Call("POST", "/v1/signers/p-late/approve", "{}").status, 401);
}

// Approvals of one pending signer racing, one with the right code and the
// others with wrong ones, some rounds after two wrong codes already.
TEST_F(OnboardTest, RacingCodesCountOneByOneAndNeverRemoveAnApprovedSigner) {
  const PeerKey admin = PeerKey::Ed25519(46);
  AddSigner("admin-r", admin, "admin");
  Build();
  constexpr int kRounds = 100;
  constexpr int kRacers = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(StrCat("round ", round));
    const std::string id = StrCat("p-race-", round);
    // Rounds 0 to 99 give key bytes 60 to 159, which fit in a uint8_t, differ from round to round
    // and stay clear of the admin's 46.
    const std::string code = Body(Register(id, PeerKey::Ed25519(static_cast<uint8_t>(60 + round))))["verification_code"];
    auto approve = [&](const std::string& c) {
      return Call("POST", StrCat("/v1/signers/", id, "/approve"), StrCat("{\"verification_code\":\"", c, "\"}"),
                  "admin-r", &admin);
    };
    auto wrong = [&](int i) { return WrongCode(code, i); };
    // Even rounds start fresh and odd rounds start with two failures. In odd rounds a single wrong
    // racer is enough to remove the record, so the approval competes directly with the removal.
    const int prior = round % 2 == 0 ? 0 : 2;
    for (int i = 0; i < prior; ++i) ASSERT_EQ(approve(wrong(i)).status, 403);
    // Racer 0 has the right code and racers 1 to 5 have different wrong ones. Five wrong codes are
    // more than the three allowed, so the limit is reached unless the approval gets in first.
    const auto answers = AllAtOnce(kRacers, [&](int i) { return approve(i == 0 ? code : wrong(i)); });
    const port::SignerPtr after = signers_.Get(id);
    // The last argument is true because a signer's approval may find its record already removed
    // after the code was accepted. The null test on after must come before its Approved flag is
    // read.
    CheckCodeRace(Tally(answers), prior, after != nullptr, after && after->Approved, true);
    // Stops at the first bad round, so the output shows that round alone and not a hundred repeats
    // of the same failure.
    if (HasFailure()) break;
  }
}

// An admin revokes a user while root raises the user to super_admin, each
// on a thread of its own: the revocation judges the record as the change
// before it left it, so it never removes a signer that has been raised above
// the admin (old code: it judged an earlier copy and removed whatever was
// there), and a raise never revives a removed signer.
TEST_F(OnboardTest, RevokeAndARacingRaiseNeverBothTakeEffect) {
  const PeerKey admin = PeerKey::Ed25519(47);
  const PeerKey root = PeerKey::Ed25519(48);
  AddSigner("admin-v", admin, "admin");
  AddSigner("root-v", root, "root");
  Build();
  constexpr int kRounds = 200;
  int revoked = 0;
  int raised = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(StrCat("round ", round));
    const std::string id = StrCat("u-race-", round);
    AddSigner(id, PeerKey::Ed25519(static_cast<uint8_t>(round % 200 + 1)), "user");
    // Slot 0 is the admin's revocation and slot 1 is root's raise; the answers keep these
    // positions whichever request runs first.
    const auto answers = AllAtOnce(2, [&](int i) {
      if (i == 0) return Call("POST", StrCat("/v1/signers/", id, "/revoke"), "", "admin-v", &admin);
      return Call("POST", "/v1/admin/promote",
                  StrCat("{\"target_key_id\":\"", id, "\",\"target_role\":\"super_admin\"}"), "root-v", &root);
    });
    const bool revoke_took = answers[0].status == 200;
    const bool raise_took = answers[1].status == 200;
    // There are two valid outcomes. If the raise comes first, the revocation meets a super_admin
    // and is refused; if the revocation comes first, the raise finds no signer. The loser's
    // message must match that story, so a failure for another reason is caught.
    if (!revoke_took) {
      EXPECT_EQ(Err(answers[0]), "admin cannot revoke a super_admin signer");
    }
    if (!raise_took) {
      EXPECT_EQ(Err(answers[1]), "target signer not found");
    }
    EXPECT_FALSE(revoke_took && raise_took) << "a signer raised to super_admin was removed by an admin";
    const port::SignerPtr after = signers_.Get(id);
    // The store has to agree with the answer in both directions: gone if the revocation took
    // effect, still there if it did not.
    EXPECT_EQ(after == nullptr, revoke_took);
    if (after) {
      EXPECT_EQ(after->Role, "super_admin");
    }
    revoked += revoke_took ? 1 : 0;
    raised += raise_took ? 1 : 0;
    if (HasFailure()) break;
  }
  // Both requests succeeding is ruled out in each round above, so a full sum means that each round
  // had exactly one winner. A round where both failed would leave the sum short, as does leaving
  // the loop early.
  EXPECT_EQ(revoked + raised, kRounds);
}

TEST_F(OnboardTest, RevocationByRole) {
  const PeerKey root = PeerKey::Ed25519(90), sa = PeerKey::Ed25519(91), admin = PeerKey::Ed25519(92);
  AddSigner("root", root, "root");
  AddSigner("sa", sa, "super_admin");
  AddSigner("admin", admin, "admin");
  AddSigner("admin2", PeerKey::Ed25519(93), "admin");
  AddSigner("user", PeerKey::Ed25519(94), "user");
  struct Case {
    const char* actor;
    const PeerKey* key;
    const char* target;
    int status;
    // nullptr marks a case that succeeds and so has no error text to compare.
    const char* error;
  };
  // The cases run in order on shared records, so the refusals come before the two revocations that
  // succeed. The admin revoking itself gets "yourself" and not the message about admin targets,
  // which shows that the check on oneself comes first.
  const Case cases[] = {
      {"admin", &admin, "root", 403, "cannot revoke root signer"},
      {"admin", &admin, "admin", 403, "cannot revoke yourself"},
      {"admin", &admin, "sa", 403, "admin cannot revoke a super_admin signer"},
      {"admin", &admin, "admin2", 403, "admin cannot revoke a admin signer"},
      {"admin", &admin, "missing", 404, "signer not found"},
      {"sa", &sa, "root", 403, "cannot revoke root signer"},
      {"admin", &admin, "user", 200, nullptr},
      {"sa", &sa, "admin2", 200, nullptr},
  };
  for (const auto& c : cases) {
    Response r = Call("POST", StrCat("/v1/signers/", c.target, "/revoke"), "", c.actor, c.key);
    EXPECT_EQ(r.status, c.status) << c.actor << " -> " << c.target;
    if (c.error != nullptr) {
      EXPECT_EQ(Err(r), c.error) << c.actor << " -> " << c.target;
    }
  }
  EXPECT_FALSE(signers_.Get("user"));
  EXPECT_FALSE(signers_.Get("admin2"));
  auto entries = audit_.Entries();
  // Eight calls leave two entries: refused revocations are not recorded.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Action, "REVOKE");
  // The role in the payload is that of the removed signer, while ActorRole below is that of the
  // signer who revoked it.
  EXPECT_EQ(entries[1].Payload, "{\"name\":\"\",\"role\":\"admin\",\"signer_id\":\"admin2\"}");
  EXPECT_EQ(entries[1].ActorRole, "super_admin");
}

TEST_F(OnboardTest, RenameAndOwnRecord) {
  const PeerKey admin = PeerKey::Ed25519(95), user = PeerKey::Ed25519(96);
  AddSigner("adm", admin, "admin");
  AddSigner("usr", user, "user");
  // The order matters: adm and usr are added before the clock moves and so are eight days old,
  // past the seven-day limit, while fresh is added afterwards and has age zero.
  clock_.Advance(Duration::Hours(24 * 8));
  AddSigner("fresh", PeerKey::Ed25519(97), "user");
  EXPECT_EQ(Err(Call("PUT", "/v1/signers/usr", "{\"name\":\"x\"}", "adm", &admin)),
            "signer registered > 7 days ago \xe2\x80\x94 only super_admin or root can edit alias");
  EXPECT_EQ(Call("PUT", "/v1/signers/fresh", "{\"name\":\"New\"}", "adm", &admin).status, 200);
  EXPECT_EQ(signers_.Get("fresh")->Name, "New");
  EXPECT_EQ(Err(Call("PUT", "/v1/signers/adm", "{\"name\":\"x\"}", "usr", &user)), "only admin+ can rename another signer");
  // usr is as old as when the admin was refused above, so the age limit does not apply to signers
  // who rename themselves.
  EXPECT_EQ(Call("PUT", "/v1/signers/usr", "{\"name\":\"Me\"}", "usr", &user).status, 200);

  json::Value me = Body(Call("GET", "/v1/signers/me", "", "usr", &user));
  EXPECT_EQ(me["name"], "Me");
  EXPECT_EQ(me["device_id"], "usr");
  // Times that are not set are answered as empty strings, and a signer without an expiry does not
  // count as expired.
  EXPECT_EQ(me["expires_at"], "");
  EXPECT_EQ(me["expired"], false);
  EXPECT_EQ(me["approved_at"], "");
  Response none = Call("GET", "/v1/signers/me");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(Err(none), "X-Device-Key-ID header required");
}

// One pending device goes through every refusal. Each request gets past the checks of the cases
// before it and fails at the next one, so the table fixes the order of the checks as well as their
// messages.
TEST_F(DeviceTest, ApprovalRefusalsInOrder) {
  const std::string code = Body(Enroll("d2"))["verification_code"];
  const std::string wrong = code == "0000" ? "0001" : "0000";
  BuildWithCA();
  struct Case {
    const char* name;
    // The request is a function so that it is built and sent when its turn comes. The CA case
    // relies on this: it changes the CA's answer just before its own request.
    std::function<Response()> send;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"no signer", [&] { return Call("POST", "/v1/devices/d2/approve", "{}"); }, 401,
       "signer authentication required"},
      {"plain user", [&] { return Approve("d2", code, "", "usr", &user_); }, 403, "admin role required"},
      {"no signature", [&] { return Call("POST", "/v1/devices/d2/approve", "{}", "adm", &admin_); }, 400,
       "signature required \xe2\x80\x94 signer must sign the approve action"},
      {"unknown device", [&] { return Approve("nope", code); }, 404, "device not found"},
      {"bad encoding",
       [&] {
         return Call("POST", "/v1/devices/d2/approve",
                     StrCat("{\"signature\":\"!!\",\"verification_code\":\"", code, "\"}"), "adm", &admin_);
       },
       400, "invalid signature encoding"},
      {"signed another time",
       [&] {
         // The signature is made over timestamp "1" but sent with "2". It is well formed and comes
         // from the right key, so the refusal shows that the timestamp is part of what is signed.
         return Call("POST", "/v1/devices/d2/approve",
                     StrCat("{\"signature\":\"", Confirm("approve", "d2", "1", admin_),
                            "\",\"timestamp\":\"2\",\"verification_code\":\"", code, "\"}"),
                     "adm", &admin_);
       },
       403, "invalid signature \xe2\x80\x94 signer verification failed"},
      {"CA refuses", [&] {
         ca_.Set(ScriptedCA::Invalid("whatever"));
         return Approve("d2", code, ",\"identity_cert\":\"Y2VydA==\"");
       }, 400, "identity cert rejected: says the CA"},
      {"owner unknown", [&] { return Approve("d2", code, ",\"owner_signer_id\":\"ghost\""); }, 400,
       "owner_signer_id \"ghost\" is not a registered signer"},
      {"owner pending", [&] { return Approve("d2", code, ",\"owner_signer_id\":\"pending\""); }, 400,
       "owner_signer_id \"pending\" names a signer that is not approved yet"},
      {"wrong code", [&] { return Approve("d2", wrong); }, 403, "invalid verification code (attempt 1/3)"},
  };
  // The wrong code comes last and still reads "attempt 1/3", so none of the earlier refusals used
  // up an attempt. After each case the device must still be there, pending and without a
  // certificate.
  for (const auto& c : cases) {
    Response r = c.send();
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(Err(r), c.error) << c.name;
    auto d = devices_.Get("d2");
    ASSERT_TRUE(d) << c.name;
    EXPECT_FALSE(d->Approved) << c.name;
    EXPECT_TRUE(d->IdentityCert.empty()) << c.name;
  }
  // An unreachable CA never fails the approval: the certificate is kept
  // unverified. Any timestamp text that the signature covers is accepted.
  ca_.Set(ScriptedCA::Fails(Error("no CA connected")));
  Response ok = Approve("d2", code, ",\"identity_cert\":\"Y2VydA==\",\"owner_signer_id\":\"usr\"", "adm", &admin_,
                        "any text at all");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"signed_by\":\"adm\",\"status\":\"approved\"}\n");
  auto d = devices_.Get("d2");
  EXPECT_TRUE(d->Approved);
  EXPECT_EQ(d->EnrolledBy, "adm");
  EXPECT_EQ(d->OwnerSignerID, "usr");
  // A device keeps the unchecked certificate in IdentityCert itself and marks it with
  // IdentityCertVerified = false, unlike a signer, whose certificate is parked in a separate
  // field.
  EXPECT_EQ(d->IdentityCert, base::ToBytes("cert"));
  EXPECT_FALSE(d->IdentityCertVerified);
  EXPECT_TRUE(d->VerificationCode.empty());
  EXPECT_EQ(ca_.Seen().back().SignerRole, "user_device");
  auto entries = audit_.Entries();
  // The approval is the first entry: none of the refusals above was recorded.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "UPDATE");
  EXPECT_EQ(entries[0].ResourceType, "system");
  EXPECT_EQ(entries[0].ResourceID, "d2");
  EXPECT_EQ(entries[0].Payload, "{\"approved_by\":\"adm\",\"device_id\":\"d2\",\"owner_signer_id\":\"usr\"}");
  ASSERT_EQ(entries[0].Signatures.size(), 1u);
  EXPECT_EQ(entries[0].Signatures[0].CertFingerprint, "adm");
  // Confirm signs the same text again, so comparing the two signatures works only because signing
  // is deterministic. The entry must hold the signature over the caller's own timestamp text.
  EXPECT_EQ(base::Base64Encode(entries[0].Signatures[0].Sig), Confirm("approve", "d2", "any text at all", admin_));
}

TEST_F(DeviceTest, ThreeWrongCodesDeleteThePendingDevice) {
  const std::string code = Body(Enroll("d3"))["verification_code"];
  const std::string wrong = code == "0000" ? "0001" : "0000";
  EXPECT_EQ(Err(Approve("d3", wrong)), "invalid verification code (attempt 1/3)");
  EXPECT_EQ(Err(Approve("d3", wrong)), "invalid verification code (attempt 2/3)");
  EXPECT_EQ(Err(Approve("d3", wrong)), "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-enroll");
  EXPECT_EQ(Approve("d3", code).status, 404);
  // Past the window: refused, kept.
  const std::string code4 = Body(Enroll("d4"))["verification_code"];
  // 31 minutes is just past the 30 in which a device's code counts.
  clock_.Advance(Duration::Minutes(31));
  Response late = Approve("d4", code4);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(Err(late), "enrollment request expired \xe2\x80\x94 device must re-enroll to get a fresh code");
  EXPECT_TRUE(devices_.Get("d4"));
}

// The same race for a pending device.
TEST_F(DeviceTest, RacingCodesCountOneByOneAndNeverRemoveAnApprovedDevice) {
  constexpr int kRounds = 100;
  constexpr int kRacers = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(StrCat("round ", round));
    const std::string id = StrCat("d-race-", round);
    const std::string code = Body(Enroll(id))["verification_code"];
    auto wrong = [&](int i) { return WrongCode(code, i); };
    const int prior = round % 2 == 0 ? 0 : 2;
    for (int i = 0; i < prior; ++i) ASSERT_EQ(Approve(id, wrong(i)).status, 403);
    // The racers' requests are complete, signed approvals that differ only in the code, so the
    // code alone decides among them.
    const auto answers = AllAtOnce(kRacers, [&](int i) { return Approve(id, i == 0 ? code : wrong(i)); });
    const port::DevicePtr after = devices_.Get(id);
    // Here the last argument is false: a device approval must not fail late, so any answer outside
    // the four expected kinds fails the test.
    CheckCodeRace(Tally(answers), prior, after != nullptr, after && after->Approved, false);
    if (HasFailure()) break;
  }
}

TEST_F(DeviceTest, RevokeThenDelete) {
  const std::string code = Body(Enroll("d5"))["verification_code"];
  ASSERT_EQ(Approve("d5", code).status, 200);
  // Revocation needs an admin and its signature; an unknown id answers 200.
  EXPECT_EQ(Err(Signed("POST", "revoke", "d5", "usr", user_)), "admin role required");
  // "AAAA" is well-formed base64, so it is refused as a signature and not for its encoding.
  Response badsig = Call("POST", "/v1/devices/d5/revoke", "{\"signature\":\"AAAA\",\"timestamp\":\"t1\"}", "adm", &admin_);
  EXPECT_EQ(Err(badsig), "invalid signature");
  EXPECT_EQ(Signed("POST", "revoke", "ghost", "adm", admin_).status, 200);

  // Deletion: super_admin or root, and never of an approved device.
  EXPECT_EQ(Err(Signed("DELETE", "delete", "d5", "adm", admin_)), "only root or super_admin can delete devices");
  // sa has the role that adm lacked, so now the state of the device decides, and the answer is 409
  // and not 403.
  Response busy = Signed("DELETE", "delete", "d5", "sa", sa_);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Err(busy), "cannot delete an approved device \xe2\x80\x94 revoke it first");
  Response revoked = Signed("POST", "revoke", "d5", "adm", admin_);
  EXPECT_EQ(revoked.body, "{\"signed_by\":\"adm\",\"status\":\"revoked\"}\n");
  // Revoking a device keeps its record and clears Approved, whereas revoking a signer removes the
  // record. That is why deletion is a step of its own here.
  EXPECT_FALSE(devices_.Get("d5")->Approved);
  Response deleted = Signed("DELETE", "delete", "d5", "sa", sa_);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_FALSE(devices_.Get("d5"));
  // Deleting an unknown device answers 404, although revoking one answers 200.
  EXPECT_EQ(Signed("DELETE", "delete", "d5", "sa", sa_).status, 404);

  // The ledger holds approval, revocation and deletion, each with the signed
  // confirmation; the revocation of an unknown id left nothing.
  auto entries = audit_.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].Action, "REVOKE");
  EXPECT_EQ(entries[1].Payload, "{\"device_id\":\"d5\"}");
  EXPECT_EQ(entries[2].Action, "DELETE");
  EXPECT_EQ(entries[2].ActorRole, "super_admin");
  EXPECT_EQ(base::Base64Encode(entries[2].Signatures[0].Sig), Confirm("delete", "d5", "t1", sa_));

  // Within 30 minutes of its last enrolment a revoked device is approved again
  // without a code.
  ASSERT_EQ(Enroll("d6").status, 200);
  const std::string c6 = devices_.Get("d6")->VerificationCode;
  ASSERT_EQ(Approve("d6", c6).status, 200);
  ASSERT_EQ(Signed("POST", "revoke", "d6", "adm", admin_).status, 200);
  // The clock has not moved since the enrolment, so the empty code is accepted. A signer that is
  // pending without a code is refused in the same situation.
  EXPECT_EQ(Approve("d6", "").status, 200);
}

TEST_F(DeviceTest, ListReadAndUpdate) {
  ASSERT_EQ(Enroll("mine").status, 200);
  ASSERT_EQ(Enroll("theirs").status, 200);
  // Writes the owner straight into the store, so that the listing checks do not depend on the
  // approve or update routes.
  devices_.UpdateIfPresent("mine", nullptr, [](core::device::EnrolledDevice& d) { d.OwnerSignerID = "usr"; });
  // Keeps the order of the answer, so the comparisons below check the order of the listing as well
  // as its contents.
  auto ids = [&](const Response& r) {
    std::vector<std::string> out;
    // The parsed body needs a name: looping over a member of a temporary would leave the loop
    // reading freed memory.
    const json::Value body = Body(r);
    for (const auto& d : body["devices"]) out.push_back(d["device_id"]);
    return out;
  };
  // A plain user who gives no owner is limited to their own devices, while the same request from
  // an admin below lists both.
  EXPECT_EQ(ids(Call("GET", "/v1/devices", "", "usr", &user_)), std::vector<std::string>{"mine"});
  EXPECT_EQ(Err(Call("GET", "/v1/devices?owner=adm", "", "usr", &user_)),
            "admin role required to list another signer's devices");
  EXPECT_EQ(ids(Call("GET", "/v1/devices", "", "adm", &admin_)), (std::vector<std::string>{"mine", "theirs"}));
  EXPECT_EQ(ids(Call("GET", "/v1/devices?owner=usr", "", "adm", &admin_)), std::vector<std::string>{"mine"});
  EXPECT_EQ(Call("GET", "/v1/devices").status, 401);
  EXPECT_EQ(Err(Call("GET", "/v1/devices/theirs", "", "usr", &user_)), "admin role required");
  EXPECT_EQ(Call("GET", "/v1/devices/nope", "", "adm", &admin_).status, 404);

  // The owner renames; only an admin re-owns; null leaves the owner.
  EXPECT_EQ(Call("PUT", "/v1/devices/mine", "{\"name\":\"laptop\",\"owner_signer_id\":null}", "usr", &user_).status, 200);
  EXPECT_EQ(devices_.Get("mine")->Name, "laptop");
  EXPECT_EQ(devices_.Get("mine")->OwnerSignerID, "usr");
  EXPECT_EQ(Err(Call("PUT", "/v1/devices/theirs", "{\"name\":\"x\"}", "usr", &user_)),
            "only an admin or the device's owner can rename it");
  // usr owns this device and could rename it a moment ago, but owning it does not include the
  // right to give it away.
  EXPECT_EQ(Err(Call("PUT", "/v1/devices/mine", "{\"owner_signer_id\":\"adm\"}", "usr", &user_)),
            "insufficient role to change device ownership");
  EXPECT_EQ(Err(Call("PUT", "/v1/devices/mine", "{\"owner_signer_id\":\"pending\"}", "adm", &admin_)),
            "owner_signer_id \"pending\" names a signer that is not approved yet");
  // An empty string clears the owner, where null above left it alone. The two must stay distinct
  // when the body is read.
  EXPECT_EQ(Call("PUT", "/v1/devices/mine", "{\"owner_signer_id\":\"\"}", "adm", &admin_).status, 200);
  EXPECT_EQ(devices_.Get("mine")->OwnerSignerID, "");
  // The body asks for no change, yet an unknown device is still reported as missing.
  EXPECT_EQ(Call("PUT", "/v1/devices/ghost", "{}", "adm", &admin_).status, 404);
}

// Signers and devices whose units the test fails: each refused change
// answers 500 "the change was not made: it could not be recorded", leaves the
// live record as it was and records nothing; the same call then goes
// through.
class StoreFaultTest : public DeviceTest {
 protected:
  void extra_deps(Deps& d) override {
    // The base class fills the dependencies first, and then units is replaced. In the opposite
    // order the base class could overwrite the fake.
    DeviceTest::extra_deps(d);
    d.units = &units_;
  }
  // Fails one named write of a signer change and checks that nothing of the change remains. Inside
  // this template Call is the type of the passed function and hides the fixture's request helper
  // of the same name, so requests are made in the lambda.
  template <class Call>
  void UnitRefused(const char* name, const char* write, Call call) {
    SCOPED_TRACE(name);
    const std::string before = Memory();
    const size_t entries = audit_.Entries().size();
    const int committed = units_.Committed();
    units_.FailWrite(write);
    Response r = call();
    // Guards against a test that proves nothing: with a misspelt write name, or a route that fails
    // earlier, the named write would not be reached.
    EXPECT_GT(units_.Calls(write), 0) << "the write was tried";
    // The failure has to be lifted here, because the tests go on to make the same call for real.
    units_.Clear();
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"the change was not made: it could not be recorded\"}\n");
    EXPECT_EQ(Memory(), before);
    EXPECT_EQ(audit_.Entries().size(), entries);
    EXPECT_EQ(units_.Committed(), committed);
  }
  // Does the same for devices, whose units belong to the device kit. FailNext breaks whichever
  // unit comes next, so nothing that writes may stand between it and the call.
  template <class Call>
  void NotMade(const char* name, Call call) {
    SCOPED_TRACE(name);
    const std::string before = Memory();
    const size_t entries = audit_.Entries().size();
    api_->device_kit()->units().FailNext(Error::Of(base::ErrorKind::kInternal, "test: the unit failed"));
    Response r = call();
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"the change was not made: it could not be recorded\"}\n");
    EXPECT_EQ(Memory(), before);
    EXPECT_EQ(audit_.Entries().size(), entries);
  }
  // Writes the live signers and devices as text, so that one string comparison covers all of them.
  // Only the fields named here are compared; a test of a change to another field needs that field
  // added.
  std::string Memory() {
    std::string out;
    for (const auto& s : signers_.List()) {
      out +=
          StrCat("signer ", s->SignerID, " ", s->Name, " ", s->Role, " ", s->Approved, " ", s->VerificationCode, ";");
    }
    for (const auto& d : devices_.List()) {
      out += StrCat("device ", d->DeviceID, " ", d->Name, " ", d->Approved, " ", d->VerificationCode, ";");
    }
    return out;
  }
  // Built on audit_, which belongs to a base class and therefore exists before this member is
  // initialized.
  kovrin::testing::FakeUnits units_{audit_};
};

TEST_F(StoreFaultTest, EachRefusedWriteAnswers500AndChangesNothing) {
  const PeerKey phone = PeerKey::Ed25519(130);
  // The first registration is refused and the next line repeats it with the same id and key. That
  // works only if the refused one left nothing behind.
  UnitRefused("register signer", "PutSigner", [&] { return Register("ph", phone); });
  const std::string code = Body(Register("ph", phone))["verification_code"];
  const std::string approve = StrCat("{\"verification_code\":\"", code, "\"}");
  UnitRefused("approve signer", "SaveSigner",
              [&] { return Call("POST", "/v1/signers/ph/approve", approve, "adm", &admin_); });
  // Uses the same code as the refused approval, so a failed write must not use up the code. The
  // later steps need the signer to be approved for real.
  ASSERT_EQ(Call("POST", "/v1/signers/ph/approve", approve, "adm", &admin_).status, 200);
  UnitRefused("rename signer", "SetSignerName",
              [&] { return Call("PUT", "/v1/signers/ph", R"({"name":"new"})", "adm", &admin_); });
  UnitRefused("revoke signer", "DeleteSigner",
              [&] { return Call("POST", "/v1/signers/ph/revoke", "", "adm", &admin_); });
  ASSERT_EQ(Call("POST", "/v1/signers/ph/revoke", "", "adm", &admin_).status, 200);

  // The device goes through its life in order: each step is refused once and then made for real
  // where the next one depends on it. The revocation must really happen, because deleting an
  // approved device would answer 409 before reaching the store.
  NotMade("enroll device", [&] { return Enroll("d9"); });
  const std::string dcode = Body(Enroll("d9"))["verification_code"];
  NotMade("approve device", [&] { return Approve("d9", dcode); });
  ASSERT_EQ(Approve("d9", dcode).status, 200);
  NotMade("rename device", [&] { return Call("PUT", "/v1/devices/d9", R"({"name":"renamed"})", "adm", &admin_); });
  NotMade("revoke device", [&] { return Signed("POST", "revoke", "d9", "adm", admin_); });
  ASSERT_EQ(Signed("POST", "revoke", "d9", "adm", admin_).status, 200);
  NotMade("delete device", [&] { return Signed("DELETE", "delete", "d9", "sa", sa_); });
  ASSERT_EQ(Signed("DELETE", "delete", "d9", "sa", sa_).status, 200);
  EXPECT_FALSE(devices_.Get("d9"));
}

}  // namespace
}  // namespace kovrin::api::testing_families
