// Signers, identity certificates, request keys and enrolled devices, in
// process on a fake clock.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/family_fixture.h"
#include "core/ledger/entry.h"
#include "port/payload_signer.h"
#include "protocol/canonical.h"
#include "support/failing_record_store.h"
#include "support/fake_audit_log.h"
#include "support/fake_notifier.h"
#include "support/null_record_store.h"
#include "support/test_signer.h"

namespace kovrin::api::testing_families {
namespace {

using protocol::IdentityCertValidateRequest;
using protocol::IdentityCertValidateResponse;

// A CA link whose answers the test writes.
class ScriptedCA final : public port::CertValidator {
 public:
  using Answer = std::function<Result<IdentityCertValidateResponse>(const IdentityCertValidateRequest&)>;
  // Swaps the script while requests may be running. A call that has already copied the previous
  // answer finishes with that one; the new answer applies from the next call on.
  void Set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Records the question and copies the answer under the lock, then runs the copy with the lock
  // released. An answer may therefore block, as in UploadDuringRecheckWins, while a second
  // question is still recorded and answered. Holding mu_ across a(r) would deadlock that test.
  Result<IdentityCertValidateResponse> ValidateIdentityCert(IdentityCertValidateRequest& r) override {
    Answer a;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
      a = answer_;
    }
    // Calling an empty std::function would throw, so a script that was not set reads as an error
    // answer. The re-check test relies on this for its first run, which must settle nothing.
    if (!a) return Error("no CA connected");
    return a(r);
  }
  // Returns a copy in order of arrival, so a test can walk it without holding the lock.
  std::vector<IdentityCertValidateRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  static Answer Valid() {
    return [](const IdentityCertValidateRequest& r) {
      IdentityCertValidateResponse a;
      a.RequestID = r.RequestID;
      a.Valid = true;
      a.ReasonCode = "ok";
      return Result<IdentityCertValidateResponse>(a);
    };
  }
  // Valid keeps its default, so the reason code is what sets refusals apart. On an upload
  // "revoked" is final and answers 400, while a code the gateway does not know, such as
  // "not_today", leaves the certificate parked. The code is captured by value because the returned
  // function outlives this call.
  static Answer Invalid(std::string code) {
    return [code](const IdentityCertValidateRequest& r) {
      IdentityCertValidateResponse a;
      a.RequestID = r.RequestID;
      a.ReasonCode = code;
      a.Reason = "says the CA";
      return Result<IdentityCertValidateResponse>(a);
    };
  }
  // Gives an Error instead of a response, which means no verdict at all. That differs from
  // Invalid, where the CA did answer and said no.
  static Answer Fails(Error e) {
    return [e](const IdentityCertValidateRequest&) { return Result<IdentityCertValidateResponse>(e); };
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;  // guarded by mu_; empty: no CA connected
  std::vector<IdentityCertValidateRequest> seen_;  // guarded by mu_
};

// The root-enrolment gate over the registry: a root exists once an approved
// signer holds the role; one token, used once.
class FakeGate final : public port::RootEnrollment {
 public:
  explicit FakeGate(const port::SignerLookup& signers) : signers_(signers) {}
  // Worked out from the registry on each call and not cached, so the approval of a first root is
  // seen by the very next registration. A signer that has the role but is still pending does not
  // count.
  bool RootExists() override {
    for (const auto& s : signers_.List()) {
      if (s->Approved && s->Role == "root") return true;
    }
    return false;
  }
  // Compares and clears under one lock, so two racing registrations cannot both use the token.
  // With "tok-1" minted, "tok-2" gets false and leaves it in place, "tok-1" gets true and clears
  // it, and a second "tok-1" gets false. With no token minted nothing matches, not even an empty
  // candidate.
  bool ConsumeToken(std::string_view candidate) override {
    std::lock_guard lock(mu_);
    if (token_.empty() || candidate != token_) return false;
    token_.clear();
    return true;
  }
  void Mint(std::string t) {
    std::lock_guard lock(mu_);
    token_ = std::move(t);
  }

 private:
  const port::SignerLookup& signers_;
  std::mutex mu_;
  std::string token_;  // guarded by mu_
};

// Hands out a bare Hold that excludes nobody and counts how often it was asked. The count lets a
// test tell whether a registration entered the guarded root path at all. It is atomic because
// requests can run on several threads.
class CountingGuard final : public port::RootGuard {
 public:
  Result<std::unique_ptr<Hold>> Acquire() override {
    ++acquired;
    return std::unique_ptr<Hold>(new Hold());
  }
  std::atomic<int> acquired{0};
};

// Keeps admin notices as "token|topic|body" and drops approval and web action pushes. A test can
// wait for a notice that arrives after the request that caused it was answered.
class RecordingPush final : public port::PushSender {
 public:
  bool Enabled() const override { return true; }
  void SendApprovalPush(std::string_view, port::ApprovalPushPayload, std::optional<bool>) override {}
  void SendAdminNotify(std::string_view token, bool, std::string_view topic, std::string_view,
                       std::string_view body) override {
    std::lock_guard lock(mu_);
    sent_.push_back(StrCat(token, "|", topic, "|", body));
    cv_.notify_all();
  }
  void SendWebActionPush(std::string_view, bool, std::string_view, std::string_view, std::string_view) override {}
  // The predicate is checked under the lock before any sleeping, so notices sent before the call
  // count too. It gives up after ten seconds of real time, not fake time, and then returns false.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;  // guarded by mu_
};

// Fixture that wires the recording doubles into the API under test. The doubles and the registries
// outlive each Build, so a test can add signers, build again with other settings, and still find
// the same signers, audit entries and notices.
class OnboardTest : public FamiliesTest {
 protected:
  void SetUp() override {
    // Settings go into cfg_ before Build. Tests that change cfg_ later, such as the review token
    // or signed-request ones, call Build again for the change to count.
    cfg_.SignerEnrollTTL = Duration::Hours(1);
    Build();
  }
  // Hands out plain pointers to members of this fixture. Subclasses that override this call it
  // first and then add their own dependencies; leaving that call out would drop the audit log,
  // gate, notifier and CA link.
  void extra_deps(Deps& d) override {
    d.audit = &audit_;
    d.enroll = &gate_;
    d.root_guard = &guard_;
    d.notify = &notifier_;
    d.push = &push_;
    d.cert_validator = validator_;
  }
  // Builds with the CA as the identity-certificate check; a later Build has none.
  void BuildWithCA() {
    // extra_deps reads validator_ while Build runs, so the pointer has to be set before and may be
    // cleared straight after. The API just built keeps the link it was given.
    validator_ = &ca_;
    Build();
    validator_ = nullptr;
  }

  // Signs only when a key is given; without one the request goes out unsigned and `as` is ignored,
  // which is how the 401 cases are made. Each signed request takes the fake time and a new nonce.
  // The race tests call this from several threads at once.
  Response Call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& as = "", const PeerKey* key = nullptr) {
    Request req = MakeRequest(method, target, body);
    if (key != nullptr) SignRequest(req, as, *key, Now(), NextNonce());
    return Serve(req);
  }
  // Text is spliced in without escaping, so ids must be plain and `extra` must begin with a comma.
  // `extra` comes last and may repeat a member: the push test passes a second "name" and expects
  // that one to be used instead of "Phone <id>".
  static std::string RegisterBody(const std::string& id, const PeerKey& k, const std::string& extra = "") {
    return StrCat("{\"device_id\":\"", id, "\",\"public_key\":\"", base::Base64Encode(k.pub()), "\",\"key_type\":\"",
                  k.type(), "\",\"name\":\"Phone ", id, "\"", extra, "}");
  }
  Response Register(const std::string& id, const PeerKey& k, const std::string& extra = "") {
    return Call("POST", "/v1/signers/register", RegisterBody(id, k, extra));
  }
  static std::string Err(const Response& r) { return Body(r)["error"].get<std::string>(); }
  // Matches the whole msg member with its quotes, so an event whose name merely begins the same
  // does not count. It searches all the sink holds, which means an event from an earlier step of
  // the same test also satisfies it.
  bool Logged(std::string_view event) const {
    for (const auto& l : sink_->Lines()) {
      if (l.find(StrCat("\"msg\":\"", event, "\"")) != std::string::npos) return true;
    }
    return false;
  }
  std::string AllLogs() const {
    std::string all;
    for (const auto& l : sink_->Lines()) all += l;
    return all;
  }
  // Whether a verification code appears in a logged value as a number of its
  // own: not inside a longer run of digits and letters (a clock's fraction
  // of a second, an id) and not as part of a timestamp.
  bool CodeLogged(const std::string& code) const {
    // Walks the top-level members of each record. Strings are searched as they are; other values
    // are searched as their JSON text, so a code logged as a number or inside a nested object is
    // found as well.
    for (const auto& rec : sink_->Records()) {
      for (auto it = rec.begin(); it != rec.end(); ++it) {
        if (it.key() == "time") continue;
        const std::string v = it->is_string() ? it->get<std::string>() : it->dump();
        // Skips a value that is a timestamp as a whole, such as a logged expiry, whose digits
        // could equal the code by chance.
        if (base::Time::ParseRFC3339(v)) continue;
        // Resumes one character after each hit, so a hit inside a longer run does not hide a later
        // one that stands alone. For code 1234, "x12345 code=1234" is passed over at the first
        // place and reported at the second.
        for (size_t p = v.find(code); p != std::string::npos; p = v.find(code, p + 1)) {
          const size_t end = p + code.size();
          // The cast matters because isalnum is undefined for negative char values, and the logs
          // hold UTF-8 text outside ASCII. The start and the end of the value count as boundaries.
          const bool alone_before = p == 0 || !std::isalnum(static_cast<unsigned char>(v[p - 1]));
          const bool alone_after = end == v.size() || !std::isalnum(static_cast<unsigned char>(v[end]));
          if (alone_before && alone_after) return true;
        }
      }
    }
    return false;
  }

  // clock_ and signers_ come from the base fixture and so exist before these members are
  // constructed. That is why the log and the gate can take references to them here.
  kovrin::testing::FakeAuditLog audit_{clock_};
  FakeGate gate_{signers_};
  CountingGuard guard_;
  kovrin::testing::FakeNotifier notifier_;
  RecordingPush push_;
  ScriptedCA ca_;
  port::CertValidator* validator_ = nullptr;  // set by BuildWithCA for one build
};

// The i-th of codes that all differ from `code` and from each other.
std::string WrongCode(const std::string& code, int i) {
  char buf[8];
  // Adds 1 + i and wraps at 10000, so for any i from 0 to 9998 the result differs from the code.
  // For "9998", i = 0 gives "9999", i = 1 gives "0000" and i = 2 gives "0001". The zero padding
  // keeps four digits, so a try fails on its value and not on its length.
  std::snprintf(buf, sizeof buf, "%04d", (std::stoi(code) + 1 + i) % 10000);
  return buf;
}

// Sends `n` requests at once, each from a thread of its own.
std::vector<Response> AllAtOnce(int n, const std::function<Response(int)>& send) {
  // Sized up front so that each thread writes an element of its own without a lock. Growing the
  // vector from the threads would be a data race.
  std::vector<Response> out(static_cast<size_t>(n));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      // A spinning barrier: no thread sends until all n have started. Without it the first threads
      // could finish before the last was created, and the requests would hardly overlap.
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      out[static_cast<size_t>(i)] = send(i);
    });
  }
  // Joining comes before the return because the threads hold references to locals of this
  // function. It also makes their writes to `out` visible to the caller.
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
// Sorts answers by status and error text, since the racing threads finish in no fixed order.
// Whatever fits no expected group keeps its status and body in `other`, so the failure message can
// show it.
CodeRace Tally(const std::vector<Response>& answers) {
  CodeRace t;
  for (const Response& r : answers) {
    const json::Value b = Body(r);
    // The default covers answers without an error member, such as a 200, which would otherwise
    // have no text to compare.
    const std::string err = b.value("error", "");
    int n = 0;
    if (r.status == 200) {
      ++t.approved;
    } else if (r.status == 403 && std::sscanf(err.c_str(), "invalid verification code (attempt %d/3)", &n) == 1) {
      // sscanf returns 1 once the number is read, so "invalid verification code (attempt 2/3)"
      // yields n = 2. The removal message does not start that way and falls through to the next
      // branch.
      t.attempts.push_back(n);
    } else if (r.status == 403 && err.starts_with("verification code wrong 3 times")) {
      ++t.removed;
    } else if (r.status == 404) {
      ++t.gone;
    } else {
      t.other.push_back(StrCat(r.status, " ", r.body));
    }
  }
  // The answers are in thread order, not in the order the gateway counted them; sorting makes the
  // counts comparable with 1, 2, 3.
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
  // Joins the counts from before the race to those seen in it. With prior = 2 the list starts as
  // 1, 2, so the next wrong code has to be the removal, and a racing "attempt 1/3" would show up
  // as a repeat.
  std::vector<int> counted = t.attempts;
  for (int i = 1; i <= prior; ++i) counted.push_back(i);
  std::sort(counted.begin(), counted.end());
  // The third wrong code answers with the removal message and no count, hence the sum. With prior
  // = 0 and the wrong codes ahead, two counts and one removal make 3, and the requests after that
  // get 404.
  EXPECT_LE(counted.size() + static_cast<size_t>(t.removed), 3u) << "more than three codes tried";
  // After sorting, element i must be i + 1. Two requests that read the same old count would give
  // 1, 1, and an update counted twice would leave a gap.
  for (size_t i = 0; i < counted.size(); ++i) EXPECT_EQ(counted[i], static_cast<int>(i) + 1) << "counts repeat or skip";
  EXPECT_LE(t.removed, 1);
  // More than one 200 is accepted; what matters is that once any request was told "approved", the
  // record is still there, is approved, and was not reported as removed.
  if (t.approved > 0) {
    EXPECT_EQ(t.removed, 0) << "a record approved with the right code was removed";
    EXPECT_TRUE(present && approved) << "answered approved, but the record is " << (present ? "pending" : "gone");
  }
  if (t.removed > 0) {
    EXPECT_FALSE(present);
  }
  // Ties the final state to the answers both ways. A record still held is approved exactly when
  // some request got a 200, and a record that is gone needs one request that reported removing it.
  if (present) {
    EXPECT_EQ(approved, t.approved > 0);
  } else {
    EXPECT_EQ(t.removed, 1);
  }
  // The right code passed its check, then wrong ones removed the record
  // before its approval was stored: the approval finds no record.
  if (!t.other.empty()) {
    // Tolerates a single answer outside the known groups, and only if the caller allows it and the
    // record is gone. The signer race allows it; the device race passes false, so there any such
    // answer fails the test.
    EXPECT_TRUE(late_approve_may_fail && t.other.size() == 1 && !present) << t.other[0];
  }
}

// Follows one id through its registration window: repeated calls inside the window return the same
// pending state, a call after it opens a new one, and a different key is turned away.
TEST_F(OnboardTest, RegistrationKeepsCodeAndWindowInsideTheWindow) {
  const PeerKey k = PeerKey::Ed25519(1);
  Response first = Register("phone-a", k);
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value b = Body(first);
  EXPECT_EQ(b["status"], "registered");
  EXPECT_EQ(b["role"], "user");
  EXPECT_EQ(b["approved"], false);
  const std::string code = b["verification_code"];
  ASSERT_EQ(code.size(), 4u);
  for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9');
  const std::string expires = b["expires_at"];
  // The window is the hour set in SetUp, counted on the fake clock, so the text can be compared
  // exactly.
  EXPECT_EQ(expires, clock_.Now().Add(Duration::Hours(1)).RFC3339());

  clock_.Advance(Duration::Minutes(59));
  json::Value again = Body(Register("phone-a", k));
  // At 59 minutes the repeat returns the same code and the same end. Registering again does not
  // push the end back, so a device cannot hold one code open by asking repeatedly.
  EXPECT_EQ(again["verification_code"], code);
  EXPECT_EQ(again["expires_at"], expires);

  // Past the window: a fresh pending state (a new code, almost surely, and
  // always a new window).
  clock_.Advance(Duration::Minutes(2));
  // The clock now stands 61 minutes after the first call, one past the window. The new end is
  // therefore 121 minutes after the start, not 120.
  json::Value late = Body(Register("phone-a", k));
  EXPECT_EQ(late["expires_at"], clock_.Now().Add(Duration::Hours(1)).RFC3339());
  EXPECT_EQ(signers_.Get("phone-a")->VerificationCode, late["verification_code"].get<std::string>());

  // Another key under the id: 409, the record unchanged.
  const PeerKey other = PeerKey::Ed25519(2);
  Response clash = Register("phone-a", other);
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(Err(clash), "identity already registered with a different key \xe2\x80\x94 ask an admin to revoke the old one first");
  // The refusal must come before anything is written: the first key still has to be the one on
  // record.
  EXPECT_EQ(signers_.Get("phone-a")->PublicKey, k.pub());

  // The code never reaches a log; the announcement went to the channels.
  EXPECT_FALSE(CodeLogged(code)) << AllLogs();
  auto events = notifier_.Events();
  ASSERT_FALSE(events.empty());
  // Entry 0 is the announcement of the first registration. Later ones are not counted here.
  EXPECT_EQ(events[0].Kind, "admin_notify");
  EXPECT_EQ(events[0].Topic, "signer_pending");
  EXPECT_EQ(events[0].Content.Body, "Phone phone-a wants to join \xe2\x80\x94 tap to review");
}

// Each body fails at a different step: parsing, the two required members, then the key's encoding.
// The final check makes sure that no failed body left a signer behind.
TEST_F(OnboardTest, BadRegistrationBodies) {
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"not json", "invalid request"},
      {"{\"device_id\":\"x\"}", "device_id and public_key required"},
      {"{\"public_key\":\"AAAA\"}", "device_id and public_key required"},
      {"{\"device_id\":\"x\",\"public_key\":\"***\"}", "invalid public_key encoding"},
  };
  for (const auto& c : cases) {
    Response r = Call("POST", "/v1/signers/register", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Err(r), c.error) << c.body;
  }
  EXPECT_TRUE(signers_.List().empty());
}

// Runs three registrations through the gate: a wrong token and the right one while no root exists,
// then another valid token after the root is in place.
TEST_F(OnboardTest, EnrolmentTokenMakesOneRootOnce) {
  gate_.Mint("tok-1");
  // A wrong token while no root exists: rejected, pending.
  Response wrong = Register("phone-w", PeerKey::Ed25519(3), ",\"enroll_token\":\"tok-2\"");
  EXPECT_EQ(Body(wrong)["status"], "registered");
  EXPECT_TRUE(Logged("enroll_token_rejected"));

  Response root = Register("phone-r", PeerKey::Ed25519(4), ",\"enroll_token\":\"tok-1\"");
  ASSERT_EQ(root.status, 200);
  // Compares the whole body, which shows that an immediately approved root gets neither a
  // verification code nor an expiry.
  EXPECT_EQ(root.body, "{\"approved\":true,\"role\":\"root\",\"signer_id\":\"phone-r\",\"status\":\"approved\"}\n");
  auto s = signers_.Get("phone-r");
  EXPECT_TRUE(s->Approved);
  EXPECT_EQ(s->Role, "root");
  // The new root is entered as its own approver, as there was no earlier signer to name.
  EXPECT_EQ(s->ApprovedBy, "phone-r");
  EXPECT_TRUE(s->VerificationCode.empty());
  // Both attempts so far took the guard, the rejected one included. It is held for any token
  // offered while there is no root, not just for a token that turns out right.
  EXPECT_EQ(guard_.acquired.load(), 2);
  auto entries = audit_.Entries();
  // The rejected token left no audit entry; only the promotion did. The entry's "via" member tells
  // this route from the review token one.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "PROMOTE");
  EXPECT_EQ(entries[0].ResourceType, "admin");
  EXPECT_EQ(entries[0].Payload,
            "{\"name\":\"Phone phone-r\",\"previous_role\":\"user\",\"target_key_id\":\"phone-r\",\"target_role\":"
            "\"root\",\"via\":\"enroll_token\"}");
  EXPECT_TRUE(Logged("root_bootstrapped"));

  // With a root, any token is ignored and the guard is not even taken.
  gate_.Mint("tok-3");
  Response later = Register("phone-l", PeerKey::Ed25519(5), ",\"enroll_token\":\"tok-3\"");
  EXPECT_EQ(Body(later)["status"], "registered");
  EXPECT_TRUE(Logged("enroll_token_ignored"));
  EXPECT_EQ(guard_.acquired.load(), 2);
  EXPECT_FALSE(AllLogs().find("tok-1") != std::string::npos);
}

// The cases sit right around the configured token: last letter in another case, one character
// short, one too many, and none at all. A comparison by prefix or one that ignores case would
// approve at least one of them.
TEST_F(OnboardTest, ReviewTokenIsExact) {
  cfg_.ReviewToken = "review-secret";
  Build();
  struct Case {
    const char* id;
    const char* token;  // nullptr: none sent
    bool approved;
  };
  const Case cases[] = {
      {"rv-exact", "review-secret", true},  {"rv-off", "review-secreT", false},
      {"rv-short", "review-secre", false},  {"rv-long", "review-secret!", false},
      {"rv-none", nullptr, false},
  };
  // Each id gets a key of its own, from seeds 10 to 14, so no case depends on an earlier one.
  uint8_t seed = 10;
  for (const auto& c : cases) {
    // A null token leaves the member out of the body altogether, so that case tests absence and
    // not a blank value.
    const std::string extra = c.token ? StrCat(",\"review_token\":\"", c.token, "\"") : "";
    json::Value b = Body(Register(c.id, PeerKey::Ed25519(seed++), extra));
    EXPECT_EQ(b["approved"], c.approved) << c.id;
    EXPECT_EQ(signers_.Get(c.id)->Role, c.approved ? "super_admin" : "user") << c.id;
  }
  auto entries = audit_.Entries();
  // Five registrations and one entry: only the exact token caused a promotion to be recorded.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "PROMOTE");
  EXPECT_NE(entries[0].Payload.find("\"target_role\":\"super_admin\",\"via\":\"review_token\""), std::string::npos);
  EXPECT_EQ(AllLogs().find("review-secret"), std::string::npos);

  // Unset on the gateway: never honoured.
  cfg_.ReviewToken.clear();
  Build();
  EXPECT_EQ(Body(Register("rv-unset", PeerKey::Ed25519(30), ",\"review_token\":\"\""))["approved"], false);
}

// Takes pending signers through each way an approval can end: too many wrong codes, a certificate
// the CA refuses, an unreachable CA, an expired window, and a caller without the role.
TEST_F(OnboardTest, VerificationCodes) {
  const PeerKey admin = PeerKey::Ed25519(40);
  AddSigner("admin-1", admin, "admin");
  BuildWithCA();
  auto approve = [&](const std::string& id, const std::string& code, const std::string& extra = "") {
    return Call("POST", StrCat("/v1/signers/", id, "/approve"),
                StrCat("{\"verification_code\":\"", code, "\"", extra, "}"), "admin-1", &admin);
  };
  // Three strikes.
  const std::string code = Body(Register("p-3x", PeerKey::Ed25519(41)))["verification_code"];
  // Uses "0000" unless that happens to be the code, since codes are random. Sending the same wrong
  // code again still counts as a further try.
  const std::string wrong = code == "0000" ? "0001" : "0000";
  EXPECT_EQ(Err(approve("p-3x", wrong)), "invalid verification code (attempt 1/3)");
  EXPECT_EQ(Err(approve("p-3x", wrong)), "invalid verification code (attempt 2/3)");
  Response third = approve("p-3x", wrong);
  EXPECT_EQ(third.status, 403);
  EXPECT_EQ(Err(third), "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-register");
  // The right code no longer helps after the third strike, because the record itself is gone. The
  // device has to register again.
  Response gone = approve("p-3x", code);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Err(gone), "signer not found");

  // The CA refuses the certificate: nothing changes, code and count kept.
  const std::string code2 = Body(Register("p-ca", PeerKey::Ed25519(42)))["verification_code"];
  // One wrong try first, so that VerifyAttempts is 1 before the CA is asked. The later check of 1
  // then shows that the CA's refusal neither added a strike nor reset the count.
  EXPECT_EQ(approve("p-ca", code2 == "0000" ? "0001" : "0000").status, 403);
  ca_.Set(ScriptedCA::Invalid("revoked"));
  Response refused = approve("p-ca", code2, ",\"identity_cert\":\"Y2VydA==\"");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"identity cert rejected: says the CA\",\"reason_code\":\"revoked\"}\n");
  auto s = signers_.Get("p-ca");
  EXPECT_FALSE(s->Approved);
  EXPECT_EQ(s->VerificationCode, code2);
  EXPECT_EQ(s->VerifyAttempts, 1);
  EXPECT_TRUE(s->IdentityCert.empty());

  // The right code with an unreachable CA: approved, the certificate parked.
  ca_.Set(ScriptedCA::Fails(Error("no CA connected")));
  Response ok = approve("p-ca", code2, ",\"identity_cert\":\"Y2VydA==\"");
  ASSERT_EQ(ok.status, 200) << ok.body;
  s = signers_.Get("p-ca");
  // The same code that came with the refused certificate still works, and an unreachable CA does
  // not hold up the approval. Approval clears the code.
  EXPECT_TRUE(s->Approved);
  EXPECT_EQ(s->Role, "user");
  EXPECT_EQ(s->ApprovedBy, "admin-1");
  EXPECT_TRUE(s->VerificationCode.empty());
  EXPECT_EQ(s->PendingIdentityCert, base::ToBytes("cert"));
  auto entries = audit_.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, "UPDATE");
  EXPECT_EQ(entries.back().ActorKeyID, "admin-1");
  // The size is 0 because it speaks of the current certificate. The uploaded one is only parked
  // until a CA has answered.
  EXPECT_NE(entries.back().Payload.find("\"identity_cert_size\":\"0\""), std::string::npos);

  // Past the window: refused, the record stays.
  const std::string code3 = Body(Register("p-late", PeerKey::Ed25519(43)))["verification_code"];
  // One minute past the one-hour window. An expired request is refused without being deleted, so
  // the device can register again under the same id.
  clock_.Advance(Duration::Minutes(61));
  Response late = approve("p-late", code3);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(Err(late), "registration request expired \xe2\x80\x94 ask the device to reopen the app and register again");
  EXPECT_TRUE(signers_.Get("p-late"));

  // A pending signer without a code is refused like an expired one.
  AddSigner("p-nocode", PeerKey::Ed25519(44), "user", /*approved=*/false);
  EXPECT_EQ(approve("p-nocode", "").status, 403);
  EXPECT_FALSE(signers_.Get("p-nocode")->Approved);

  // Role refusals come first.
  const PeerKey user = PeerKey::Ed25519(45);
  AddSigner("user-1", user, "user");
  // p-late has expired and the body carries no code, yet the answer names the role. The caller is
  // thus judged before the record and the body, and a plain user learns nothing about the pending
  // signer.
  Response r = Call("POST", "/v1/signers/p-late/approve", "{}", "user-1", &user);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Err(r), "admin role required");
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
    // The seeds run from 60 to 159 over the 100 rounds, which fits the uint8_t, so each round's
    // signer has a different key.
    const std::string code = Body(Register(id, PeerKey::Ed25519(static_cast<uint8_t>(60 + round))))["verification_code"];
    auto approve = [&](const std::string& c) {
      return Call("POST", StrCat("/v1/signers/", id, "/approve"), StrCat("{\"verification_code\":\"", c, "\"}"),
                  "admin-r", &admin);
    };
    auto wrong = [&](int i) { return WrongCode(code, i); };
    // Even rounds start clean and need three wrong codes to remove the record. Odd rounds start
    // with two strikes, so a single wrong code that gets ahead of the right one removes it.
    const int prior = round % 2 == 0 ? 0 : 2;
    for (int i = 0; i < prior; ++i) ASSERT_EQ(approve(wrong(i)).status, 403);
    // Racer 0 sends the right code and racers 1 to 5 send wrong ones. Any of them may come first,
    // so the checks accept either outcome and only test that the answers agree with each other.
    const auto answers = AllAtOnce(kRacers, [&](int i) { return approve(i == 0 ? code : wrong(i)); });
    // Read after all racers have been joined, so this is the final state and not one from the
    // middle of the race.
    const port::SignerPtr after = signers_.Get(id);
    CheckCodeRace(Tally(answers), prior, after != nullptr, after && after->Approved, true);
    // Stops at the first bad round, so that one fault does not repeat its messages for the rest of
    // the hundred.
    if (HasFailure()) break;
  }
}

// An admin revokes a user while the user is raised to super_admin on another
// thread: the revocation judges the record it removes, so it never removes a
// signer that has been raised above the admin (old code: it judged an earlier
// copy and removed whatever was there).
TEST_F(OnboardTest, RevokeAndARacingRaiseNeverBothTakeEffect) {
  const PeerKey admin = PeerKey::Ed25519(47);
  AddSigner("admin-v", admin, "admin");
  Build();
  constexpr int kRounds = 200;
  int revoked = 0;
  int raised = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(StrCat("round ", round));
    const std::string id = StrCat("u-race-", round);
    AddSigner(id, PeerKey::Ed25519(static_cast<uint8_t>(round % 200 + 1)), "user");
    std::atomic<bool> raise_took{false};
    // Thread 0 revokes over the API; thread 1 raises the role directly in the registry. If the
    // revocation comes first, UpdateIfPresent finds no record and returns false. If the raise
    // comes first, the revocation meets a super_admin and is refused.
    const auto answers = AllAtOnce(2, [&](int i) {
      if (i == 0) return Call("POST", StrCat("/v1/signers/", id, "/revoke"), "", "admin-v", &admin);
      raise_took = signers_.UpdateIfPresent(id, nullptr, [](core::signer::SignerRecord& r) { r.Role = "super_admin"; });
      // A placeholder so that both threads return a Response; answers[1] is not looked at.
      return Response{};
    });
    const bool revoke_took = answers[0].status == 200;
    if (!revoke_took) {
      EXPECT_EQ(Err(answers[0]), "admin cannot revoke a super_admin signer");
    }
    EXPECT_FALSE(revoke_took && raise_took.load()) << "a signer raised to super_admin was removed by an admin";
    revoked += revoke_took ? 1 : 0;
    raised += raise_took.load() ? 1 : 0;
    if (HasFailure()) break;
  }
  // With the check in the loop ruling out both, this sum also rules out neither: in each round
  // exactly one of the two has to win. A loop that broke off early fails here as well.
  EXPECT_EQ(revoked + raised, kRounds);
}

// The signer is left pending on purpose: it may store its push settings before anyone has approved
// it. The steps build on each other, each starting from what the last one stored.
TEST_F(OnboardTest, PushSettings) {
  const PeerKey k = PeerKey::Ed25519(50);
  AddSigner("phone-p", k, "user", /*approved=*/false);
  const PeerKey point = PeerKey::P256();
  const std::string hex = base::HexEncode(point.pub());
  auto send = [&](const std::string& body) { return Call("POST", "/v1/signers/push_token", body, "phone-p", &k); };
  ASSERT_EQ(send(StrCat("{\"push_token\":\"aaaabbbbcccc\",\"push_pubkey\":\"", hex, "\"}")).status, 200);
  EXPECT_EQ(signers_.Get("phone-p")->PushPubKey, point.pub());
  EXPECT_EQ(signers_.Get("phone-p")->PushToken, "aaaabbbbcccc");
  // null and absent keep the key.
  ASSERT_EQ(send("{\"push_token\":\"t2t2t2t2t2\",\"push_pubkey\":null,\"is_sandbox\":true}").status, 200);
  EXPECT_EQ(signers_.Get("phone-p")->PushPubKey, point.pub());
  EXPECT_TRUE(signers_.Get("phone-p")->PushSandbox);
  // 64 bytes of valid hex: refused, the token not stored.
  Response bad = send(StrCat("{\"push_token\":\"t3t3t3t3t3\",\"push_pubkey\":\"", hex.substr(0, 128), "\"}"));
  // 128 hex digits are 64 bytes, one short of the 65 of an uncompressed point. The key is checked
  // before anything is stored, so the new token in the same request must not take effect either.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Err(bad), "push_pubkey must be a hex-encoded uncompressed P-256 point");
  EXPECT_EQ(signers_.Get("phone-p")->PushToken, "t2t2t2t2t2");
  // An empty text clears it.
  ASSERT_EQ(send("{\"push_token\":\"t2t2t2t2t2\",\"push_pubkey\":\"\"}").status, 200);
  EXPECT_TRUE(signers_.Get("phone-p")->PushPubKey.empty());
  // The token is logged shortened.
  EXPECT_NE(AllLogs().find("t2t2\xe2\x80\xa6t2t2"), std::string::npos);
  // The log keeps four characters at each end, "t2t2" and "t2t2" around an ellipsis. The full
  // ten-character token must not appear anywhere in the log.
  EXPECT_EQ(AllLogs().find("t2t2t2t2t2"), std::string::npos);
  EXPECT_EQ(Call("POST", "/v1/signers/push_token", "{}").status, 401);
}

// Both signers have a push token but only the admin may review registrations, so only the admin's
// token should be used.
TEST_F(OnboardTest, AdminsWithPushTokensAreToldOfPendingSigners) {
  AddSigner("adm-push", PeerKey::Ed25519(51), "admin");
  AddSigner("usr-push", PeerKey::Ed25519(52), "user");
  ASSERT_TRUE(signers_.SetPushToken("adm-push", "admintoken").ok());
  ASSERT_TRUE(signers_.SetPushToken("usr-push", "usertoken").ok());
  Register("new-one", PeerKey::Ed25519(53), ",\"name\":\"\\u0007 Bob\\t\\tphone \"");
  // The push can arrive after the registration has been answered, so the test waits before it
  // reads the list.
  ASSERT_TRUE(push_.WaitFor(1));
  // The label is cleaned of control characters and runs of blanks.
  EXPECT_EQ(push_.Sent(), std::vector<std::string>{"admintoken|signer_pending|Bob phone wants to join \xe2\x80\x94 tap to review"});
}

TEST_F(OnboardTest, CAAnswersOnUpload) {
  const PeerKey k = PeerKey::Ed25519(60);
  AddSigner("grant-1", k, "admin");
  BuildWithCA();
  // The certificate is the case's own name, so a certificate found on the record can be traced to
  // the case that uploaded it.
  auto upload = [&](const std::string& cert) {
    return Call("POST", "/v1/signers/grant-1/role_grant",
                StrCat("{\"cert\":\"", base::Base64Encode(base::AsBytes(cert)), "\"}"), "grant-1", &k);
  };
  struct Case {
    const char* name;
    ScriptedCA::Answer answer;
    int status;
    bool current;  // the certificate became the current one
    bool verified;
    bool pending;
  };
  // The answers lead to four outcomes. A valid verdict makes the certificate current and verified,
  // and a known refusal answers 400 and stores nothing. No verdict, or a code the gateway does not
  // know, parks it. If no CA is able to check certificates at all, it becomes current but
  // unverified, as waiting would not bring an answer.
  const Case cases[] = {
      {"none connected", ScriptedCA::Fails(Error("no CA connected")), 200, false, false, true},
      {"valid", ScriptedCA::Valid(), 200, true, true, false},
      {"revoked", ScriptedCA::Invalid("revoked"), 400, false, false, false},
      {"unknown code", ScriptedCA::Invalid("not_today"), 200, false, false, true},
      {"never capable", ScriptedCA::Fails(port::ErrNoCertCapableCA()), 200, true, false, false},
  };
  for (const auto& c : cases) {
    // All cases use one signer, so the certificate state is wiped before each. Otherwise the
    // certificate accepted in the "valid" case would still be there when "revoked" runs.
    signers_.UpdateIfPresent("grant-1", nullptr, [](core::signer::SignerRecord& r) {
      r.IdentityCert.clear();
      r.IdentityCertVerified = false;
      r.PendingIdentityCert.clear();
      r.PendingIdentityCertAt.reset();
    });
    ca_.Set(c.answer);
    Response r = upload(c.name);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    auto s = signers_.Get("grant-1");
    EXPECT_EQ(s->IdentityCert == base::ToBytes(c.name), c.current) << c.name;
    EXPECT_EQ(s->IdentityCertVerified, c.verified) << c.name;
    EXPECT_EQ(s->PendingIdentityCert == base::ToBytes(c.name), c.pending) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(Body(r)["verified"], c.verified) << c.name;
    }
  }
  // The question names the signer and its key, typed and with an id.
  auto seen = ca_.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Type, "identity_cert_validate_request");
  // rfind with position 0 tests for a prefix without searching the rest of the string.
  EXPECT_EQ(seen.back().RequestID.rfind("certval-", 0), 0u);
  EXPECT_EQ(seen.back().SignerPublicKeyHex, base::HexEncode(k.pub()));
  EXPECT_EQ(seen.back().SignerRole, "admin");

  // Order of refusals.
  const PeerKey user = PeerKey::Ed25519(61);
  // A plain user may upload for itself but not for another signer. The three requests after the
  // first target its own record, so they pass the role check and reach the checks of the body.
  AddSigner("plain", user, "user");
  Response other = Call("POST", "/v1/signers/grant-1/role_grant", "{\"cert\":\"Y2VydA==\"}", "plain", &user);
  EXPECT_EQ(Err(other), "only admin+ can upload a role grant for another signer");
  EXPECT_EQ(Err(Call("POST", "/v1/signers/plain/role_grant", "{}", "plain", &user)), "cert is required");
  EXPECT_EQ(Err(Call("POST", "/v1/signers/plain/role_grant", "{\"cert\":\"!\"}", "plain", &user)), "cert is not base64");
  // "[]" is well-formed JSON but not an object, and is refused like a body that does not parse.
  EXPECT_EQ(Err(Call("POST", "/v1/signers/plain/role_grant", "[]", "plain", &user)), "invalid JSON body");
}

// Covers the three kinds of record a re-check meets: only a parked certificate, a current but
// unverified one, and a verified one with a newer one parked beside it. It runs once with no CA
// answer and once with verdicts.
TEST_F(OnboardTest, RecheckSettlesParkedAndUnverifiedCertificates) {
  BuildWithCA();
  const Bytes parked = base::ToBytes("parked-cert");
  const Bytes unverified = base::ToBytes("unverified-cert");
  AddSigner("s-parked", PeerKey::Ed25519(70), "user");
  AddSigner("s-unver", PeerKey::Ed25519(71), "user");
  AddSigner("s-reject", PeerKey::Ed25519(72), "user");
  signers_.UpdateIfPresent("s-parked", nullptr, [&](core::signer::SignerRecord& r) { r.PendingIdentityCert = parked; });
  signers_.UpdateIfPresent("s-unver", nullptr, [&](core::signer::SignerRecord& r) { r.IdentityCert = unverified; });
  signers_.UpdateIfPresent("s-reject", nullptr, [&](core::signer::SignerRecord& r) {
    r.IdentityCert = unverified;
    r.IdentityCertVerified = true;
    r.PendingIdentityCert = parked;
  });
  // Without an answer nothing moves.
  api_->operators().RevalidatePendingIdentityCerts();
  EXPECT_EQ(signers_.Get("s-parked")->PendingIdentityCert, parked);
  EXPECT_TRUE(Logged("identity_cert_recheck_deferred"));

  ca_.Set([](const IdentityCertValidateRequest& r) {
    IdentityCertValidateResponse a;
    // Only s-reject is refused, and with a code that is final. The answer leaves RequestID unset,
    // and the verdicts are still applied.
    a.Valid = r.SignerID != "s-reject";
    a.ReasonCode = a.Valid ? "ok" : "key_mismatch";
    return Result<IdentityCertValidateResponse>(a);
  });
  api_->operators().RevalidatePendingIdentityCerts();
  auto p = signers_.Get("s-parked");
  EXPECT_EQ(p->IdentityCert, parked);
  EXPECT_TRUE(p->IdentityCertVerified);
  EXPECT_TRUE(p->PendingIdentityCert.empty());
  EXPECT_TRUE(signers_.Get("s-unver")->IdentityCertVerified);
  auto r = signers_.Get("s-reject");
  // The refusal concerned the parked certificate, so only that one is dropped. The verified one
  // that was in use is not touched by it.
  EXPECT_TRUE(r->PendingIdentityCert.empty());
  EXPECT_EQ(r->IdentityCert, unverified);  // the one in use is kept
  EXPECT_TRUE(Logged("identity_cert_promoted"));
  EXPECT_TRUE(Logged("identity_cert_confirmed_late"));
  EXPECT_TRUE(Logged("identity_cert_pending_cleared"));
}

// Holds the re-check inside its question about "old", uploads "new" meanwhile, and then lets the
// CA accept "old". The late verdict belongs to a certificate that has been replaced and must not
// be applied.
TEST_F(OnboardTest, UploadDuringRecheckWins) {
  BuildWithCA();
  const PeerKey k = PeerKey::Ed25519(75);
  AddSigner("racer", k, "user");
  signers_.UpdateIfPresent("racer", nullptr,
                           [](core::signer::SignerRecord& r) { r.PendingIdentityCert = base::ToBytes("old"); });
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  bool go = false;
  // Blocks only for the "old" certificate. `asked` tells the test that the re-check is now inside
  // the CA call, and `go` lets it continue. The question caused by the upload passes straight
  // through to the error below.
  ca_.Set([&](const IdentityCertValidateRequest& r) -> Result<IdentityCertValidateResponse> {
    if (r.Cert == base::ToBytes("old")) {
      std::unique_lock lock(mu);
      asked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
      IdentityCertValidateResponse a;
      a.Valid = true;
      return a;
    }
    return Error("no CA connected");  // the upload is parked
  });
  std::thread recheck([&] { api_->operators().RevalidatePendingIdentityCerts(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
  }
  // "bmV3" is "new" in base64. The CA gives no verdict on it, so the upload parks it in the place
  // where "old" was, while the re-check is still waiting.
  Response up = Call("POST", "/v1/signers/racer/role_grant", "{\"cert\":\"bmV3\"}", "racer", &k);
  EXPECT_EQ(up.status, 200);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  // The record is read only after the re-check has ended, when a wrongly applied verdict would
  // show.
  recheck.join();
  auto s = signers_.Get("racer");
  // Both checks are needed: the first shows that "new" was not cleared or overwritten, the second
  // that "old" did not become the current certificate although the CA accepted it.
  EXPECT_EQ(s->PendingIdentityCert, base::ToBytes("new"));
  EXPECT_TRUE(s->IdentityCert.empty());
}

// The gateway key of the re-check tests; the signature calls listed in
// `fail_on` (counted from 1) fail.
class FlakyKey final : public port::PayloadSigner {
 public:
  Status Close() override { return key_->Close(); }
  Bytes CryptoPublicKey() const override { return key_->CryptoPublicKey(); }
  std::string KeyID() const override { return key_->KeyID(); }
  std::string KeyType() const override { return key_->KeyType(); }
  Bytes PublicKey() const override { return key_->PublicKey(); }
  // Counts the call, fails it if its number is listed, and otherwise signs with the real test key.
  // A failed call still uses up a number but adds nothing to signed_elsewhere_. The counters are
  // mutable because signing is const in the interface.
  Result<Bytes> Sign(ByteView message) const override {
    if (fail_on.count(++calls) != 0) return Error("key device gone");
    auto sig = key_->Sign(message);
    // Tells signatures made by the thread that runs the test from those made on another thread.
    // The latter show that a question was prepared while an earlier one was still with the CA.
    if (std::this_thread::get_id() != asker) {
      std::lock_guard lock(mu_);
      ++signed_elsewhere_;
      cv_.notify_all();
    }
    return sig;
  }
  std::string Source() const override { return key_->Source(); }

  // Whether `n` signatures have been made on threads other than `asker`,
  // within a bound.
  bool SignedElsewhere(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return signed_elsewhere_ >= n; });
  }

  std::set<int> fail_on;  // set while no re-check runs
  // Set when the fixture is constructed, which happens on the thread that later runs the test body
  // and calls the re-check.
  std::thread::id asker = std::this_thread::get_id();
  mutable std::atomic<int> calls{0};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int signed_elsewhere_ = 0;  // guarded by mu_
  // A fixed seed gives the same key pair and key id in each run.
  std::unique_ptr<kovrin::testing::TestSigner> key_ = kovrin::testing::TestSigner::FromSeed(Bytes(32, 9));
};

// The signers saved to the store, in order.
class SavedSigners final : public kovrin::testing::NullRecordStore {
 public:
  Status SaveSigner(const core::signer::SignerRecord& s) override {
    std::lock_guard lock(mu_);
    saved_.push_back(s);
    return Ok();
  }

  // Empties the list as it returns it, so each use sees just the saves since the last one.
  std::vector<core::signer::SignerRecord> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(saved_, {});
  }

 private:
  std::mutex mu_;
  std::vector<core::signer::SignerRecord> saved_;  // guarded by mu_
};

// The re-check with a gateway key and a store.
class RecheckTest : public OnboardTest {
 protected:
  // Adds the gateway key and the store on top of the base wiring. With an identity the questions
  // carry a gateway signature, and with a store each settled signer is saved.
  void extra_deps(Deps& d) override {
    OnboardTest::extra_deps(d);
    d.identity = &key_;
    d.records = &records_;
  }
  // Parked signers p0..p<n-1>, each with the certificate "parked-<i>".
  void Park(int n) {
    // Removes all signers first, so that those left by an earlier case are neither asked about nor
    // saved. The loop deletes while it walks what List returned and so relies on that being a
    // snapshot.
    for (const auto& s : signers_.List()) signers_.Delete(s->SignerID);
    for (int i = 0; i < n; ++i) {
      const std::string id = StrCat("p", i);
      AddSigner(id, PeerKey::Ed25519(static_cast<uint8_t>(90 + i)), "user");
      signers_.UpdateIfPresent(id, nullptr, [&](core::signer::SignerRecord& r) {
        r.PendingIdentityCert = base::ToBytes(StrCat("parked-", i));
      });
    }
  }
  // "promoted", "parked", "cleared" or "gone".
  std::string State(const std::string& id) const {
    // The order of the tests matters: a parked certificate reads as "parked" even if another is in
    // use. A current certificate that is not verified gives one more result, "unverified".
    auto s = signers_.Get(id);
    if (!s) return "gone";
    if (!s->PendingIdentityCert.empty()) return "parked";
    if (!s->IdentityCert.empty() && s->IdentityCertVerified) return "promoted";
    return s->IdentityCert.empty() ? "cleared" : "unverified";
  }

  FlakyKey key_;
  SavedSigners records_;
};

// Checks the order of the questions, that one is asked at a time, that the next is prepared during
// the wait, and that each still carries the time at which it is sent.
TEST_F(RecheckTest, QuestionsGoOneByOneInOrderSignedAsSent) {
  BuildWithCA();
  Park(4);
  for (int i = 0; i < 3; ++i) {
    const std::string id = StrCat("u", i);
    AddSigner(id, PeerKey::Ed25519(static_cast<uint8_t>(100 + i)), "admin");
    signers_.UpdateIfPresent(
        id, nullptr, [&](core::signer::SignerRecord& r) { r.IdentityCert = base::ToBytes(StrCat("current-", i)); });
  }
  // A signer whose current certificate is verified and who has nothing parked leaves nothing to
  // settle. It must not appear among the questions.
  AddSigner("v", PeerKey::Ed25519(110), "admin");
  signers_.UpdateIfPresent("v", nullptr, [](core::signer::SignerRecord& r) {
    r.IdentityCert = base::ToBytes("verified");
    r.IdentityCertVerified = true;
  });
  // Builds the expected order from the registry's own listing: first the signers with a parked
  // certificate, then those with an unverified current one. That makes 4 + 3 = 7 and leaves out
  // "v".
  std::vector<std::string> want;
  for (const auto& s : signers_.List()) {
    if (!s->PendingIdentityCert.empty()) want.push_back(s->SignerID);
  }
  for (const auto& s : signers_.List()) {
    if (!s->IdentityCert.empty() && !s->IdentityCertVerified) want.push_back(s->SignerID);
  }
  ASSERT_EQ(want.size(), 7u);

  // Every answer takes a second, and the next question of a pass is built
  // while the CA answers: it carries an older time than the second it is
  // sent in unless it is signed again.
  std::atomic<int> in_flight{0};
  std::vector<std::string> stale;
  bool overlapped = false;
  int n = 0;
  ca_.Set([&](const IdentityCertValidateRequest& r) {
    // fetch_add returns the value from before, so anything but 0 means that another question was
    // still being answered.
    overlapped |= in_flight.fetch_add(1) != 0;
    ++n;
    // Questions 4 and 7 are the last of the two passes and have no successor to prepare. At the
    // others the CA holds its answer until n + 1 signatures were made off the test's thread: two
    // at question 1, six at question 5.
    if (n != 4 && n != 7) {
      EXPECT_TRUE(key_.SignedElsewhere(n + 1)) << "question " << n + 1 << " built ahead";
    }
    // If question 2 is signed at time T while question 1 is being answered, it is sent at T + 1 s,
    // because each answer moves the clock on by a second. It must then carry T + 1 s, so a
    // question that has grown old has to be signed anew before it goes out.
    if (!r.GatewaySig.SignedAt.Equal(clock_.Now().UTC().Truncate(Duration::Seconds(1)))) stale.push_back(r.SignerID);
    clock_.Advance(Duration::Seconds(1));
    auto a = ScriptedCA::Valid()(r);
    in_flight.fetch_sub(1);
    return a;
  });
  api_->operators().RevalidatePendingIdentityCerts();

  const auto seen = ca_.Seen();
  std::vector<std::string> asked;
  std::set<std::string> ids;
  for (const auto& q : seen) {
    asked.push_back(q.SignerID);
    ids.insert(q.RequestID);
    EXPECT_EQ(q.GatewaySig.SignerID, key_.KeyID());
    // The digest is computed from the request as the CA received it. A signature made before the
    // time was renewed, or over other content, would not verify against it.
    const auto digest = protocol::CanonicalHash(q);
    EXPECT_TRUE(kovrin::testing::VerifyEd25519(key_.PublicKey(), digest, q.GatewaySig.Signature)) << q.SignerID;
    // By now each certificate asked about has been promoted or confirmed, so the one in the
    // question must be the signer's current one.
    EXPECT_EQ(q.Cert, signers_.Get(q.SignerID)->IdentityCert) << q.SignerID;  // the one asked about
  }
  EXPECT_EQ(asked, want);
  // The ids went into a set, so equal sizes mean that no two questions shared an id.
  EXPECT_EQ(ids.size(), seen.size());
  EXPECT_EQ(stale, std::vector<std::string>{});
  EXPECT_FALSE(overlapped);

  std::vector<std::string> saved;
  for (const auto& r : records_.Take()) {
    saved.push_back(r.SignerID);
    EXPECT_TRUE(r.IdentityCertVerified) << r.SignerID;
    EXPECT_TRUE(r.PendingIdentityCert.empty()) << r.SignerID;
  }
  // Each signer is saved once, already in its settled state, and in the order of the questions.
  EXPECT_EQ(saved, want);
  for (const auto& id : want) EXPECT_EQ(State(id), "promoted") << id;
}

// Each case starts from five freshly parked signers and disturbs one point of the run. The
// expected states and saves show how far the trouble reaches: just one signer when its own
// question fails, all the remaining ones when the CA goes away.
TEST_F(RecheckTest, OneSignersTroubleLeavesTheOthersSettled) {
  BuildWithCA();
  using Answer = std::function<Result<IdentityCertValidateResponse>(const IdentityCertValidateRequest&, int n)>;
  struct Case {
    const char* name;
    std::set<int> failed_signatures;
    Answer answer;                  // n counts the questions from 1
    std::vector<std::string> want;  // states of p0..p4
    std::vector<std::string> saved;
  };
  // With the CA gone from the third question on, p0 and p1 are settled and p2 to p4 stay parked
  // and unsaved. The clock stands still here, so no question needs signing twice and signature 2
  // is the one for p1. In the last case p3 is deleted while p1 is asked about; it must not come
  // back or be saved.
  const Case cases[] = {
      {"the CA refuses one",
       {},
       [](const IdentityCertValidateRequest& r, int) {
         return r.SignerID == "p1" ? ScriptedCA::Invalid("revoked")(r) : ScriptedCA::Valid()(r);
       },
       {"promoted", "cleared", "promoted", "promoted", "promoted"},
       {"p0", "p1", "p2", "p3", "p4"}},
      {"the CA goes midway",
       {},
       [](const IdentityCertValidateRequest& r, int n) {
         return n <= 2 ? ScriptedCA::Valid()(r) : Result<IdentityCertValidateResponse>(Error("no CA connected"));
       },
       {"promoted", "promoted", "parked", "parked", "parked"},
       {"p0", "p1"}},
      {"a question cannot be signed",
       {2},
       [](const IdentityCertValidateRequest& r, int) { return ScriptedCA::Valid()(r); },
       {"promoted", "parked", "promoted", "promoted", "promoted"},
       {"p0", "p2", "p3", "p4"}},
      {"a signer goes while an earlier one is asked about",
       {},
       [this](const IdentityCertValidateRequest& r, int) {
         if (r.SignerID == "p1") signers_.Delete("p3");
         return ScriptedCA::Valid()(r);
       },
       {"promoted", "promoted", "promoted", "gone", "promoted"},
       {"p0", "p1", "p2", "p4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Park(5);
    // Throws away what the store recorded so far, so the comparison below sees only this case's
    // saves.
    records_.Take();
    key_.fail_on = c.failed_signatures;
    // fail_on counts from the start of the re-check, so the counter goes back to 0 each time.
    // Without this, the 2 in the third case would mean a signature made long before.
    key_.calls = 0;
    int n = 0;
    ca_.Set([&](const IdentityCertValidateRequest& r) { return c.answer(r, ++n); });
    api_->operators().RevalidatePendingIdentityCerts();
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) got.push_back(State(StrCat("p", i)));
    EXPECT_EQ(got, c.want);
    std::vector<std::string> saved;
    for (const auto& r : records_.Take()) saved.push_back(r.SignerID);
    EXPECT_EQ(saved, c.saved);
  }
  // The question that could not be signed is deferred with its cause.
  bool deferred = false;
  // Searches the deferrals of all four cases for the one of p1. The text ends in the key's own
  // error with the failing steps in front of it, so the log gives the cause and not just the
  // delay.
  for (const auto& rec : sink_->Records("identity_cert_recheck_deferred")) {
    deferred |= rec["signer_id"] == "p1" && rec["error"] == "sign cert validate request: sign: key device gone";
  }
  EXPECT_TRUE(deferred);
}

// A request key is vouched for by a signature in the body, made with the key the signer
// registered. The call needs no signed headers, and a signer that is still pending may make it.
TEST_F(OnboardTest, RequestKeys) {
  const PeerKey enrol = PeerKey::Ed25519(80);
  AddSigner("rk-1", enrol, "user", /*approved=*/false);  // a pending signer may register one
  const PeerKey rk = PeerKey::P256();
  auto send = [&](const Bytes& key, int64_t ts, const PeerKey& signer) {
    // The signature covers the signer id, the new key and the time together, so changing any one
    // of them in the body makes it invalid.
    const std::string sig = signer.Sign(core::sig::RequestKeyBinding("rk-1", key, ts));
    return Call("POST", "/v1/signers/request_key",
                StrCat("{\"signer_id\":\"rk-1\",\"request_key\":\"", base::Base64Encode(key), "\",\"ts\":", ts,
                       ",\"signature\":\"", sig, "\"}"));
  };
  Bytes off_curve = rk.pub();
  // Index 64 is the last byte of the 65-byte point. Flipping one bit keeps the length right but
  // moves the point off the curve, so a check of the length alone would let it through.
  off_curve[64] ^= 1;
  const Bytes short_key(rk.pub().begin(), rk.pub().end() - 1);
  struct Case {
    const char* name;
    Bytes key;
    int64_t skew;
    bool right_signer;
    int status;
    const char* error;
  };
  // The accepted skew is the same in both directions and lies between 290 and 310 seconds. A time
  // in the future is refused with the same "too old" text.
  const Case cases[] = {
      {"310 s old", rk.pub(), -310, true, 400, "timestamp too old"},
      {"310 s ahead", rk.pub(), 310, true, 400, "timestamp too old"},
      {"64 bytes", short_key, 0, true, 400, "signer_id, request_key (P-256 point) and signature are required"},
      {"off the curve", off_curve, 0, true, 400, "signer_id, request_key (P-256 point) and signature are required"},
      {"other signer's key", rk.pub(), 0, false, 401, "invalid signature"},
      {"290 s old", rk.pub(), -290, true, 200, nullptr},
      {"290 s ahead", rk.pub(), 290, true, 200, nullptr},
  };
  const PeerKey stranger = PeerKey::Ed25519(81);
  for (const auto& c : cases) {
    // The skewed time is both signed and sent, so a refusal comes from its age and not from a
    // signature that does not match.
    Response r = send(c.key, Now() + c.skew, c.right_signer ? enrol : stranger);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.error != nullptr) {
      EXPECT_EQ(Err(r), c.error) << c.name;
    }
  }
  EXPECT_EQ(signers_.Get("rk-1")->RequestKey, rk.pub());
  Response unknown = Call("POST", "/v1/signers/request_key",
                          StrCat("{\"signer_id\":\"nobody\",\"request_key\":\"", base::Base64Encode(rk.pub()),
                                 "\",\"ts\":", Now(), ",\"signature\":\"AAAA\"}"));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(Err(unknown), "unknown signer");
  EXPECT_EQ(Err(Call("POST", "/v1/signers/request_key", std::string(5000, ' '))), "invalid request body");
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
    const char* error;
  };
  // The order matters, as the two successful calls remove their targets. admin2 is first refused
  // to another admin and only then removed by the super_admin, which shows that the refusal left
  // it in place.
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
  // Eight calls and two entries: the six refusals are not recorded.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Action, "REVOKE");
  EXPECT_EQ(entries[1].Payload, "{\"name\":\"\",\"role\":\"admin\",\"signer_id\":\"admin2\"}");
  EXPECT_EQ(entries[1].ActorRole, "super_admin");
}

TEST_F(OnboardTest, RenameAndOwnRecord) {
  const PeerKey admin = PeerKey::Ed25519(95), user = PeerKey::Ed25519(96);
  AddSigner("adm", admin, "admin");
  AddSigner("usr", user, "user");
  // Eight days take adm and usr past the seven-day limit for renames by an admin. "fresh" is added
  // after the jump, so its registration counts as new.
  clock_.Advance(Duration::Hours(24 * 8));
  AddSigner("fresh", PeerKey::Ed25519(97), "user");
  EXPECT_EQ(Err(Call("PUT", "/v1/signers/usr", "{\"name\":\"x\"}", "adm", &admin)),
            "signer registered > 7 days ago \xe2\x80\x94 only super_admin or root can edit alias");
  EXPECT_EQ(Call("PUT", "/v1/signers/fresh", "{\"name\":\"New\"}", "adm", &admin).status, 200);
  EXPECT_EQ(signers_.Get("fresh")->Name, "New");
  EXPECT_EQ(Err(Call("PUT", "/v1/signers/adm", "{\"name\":\"x\"}", "usr", &user)), "only admin+ can rename another signer");
  // usr is just as old as in the refused call above, but the age limit does not apply to a
  // signer's own name.
  EXPECT_EQ(Call("PUT", "/v1/signers/usr", "{\"name\":\"Me\"}", "usr", &user).status, 200);

  json::Value me = Body(Call("GET", "/v1/signers/me", "", "usr", &user));
  EXPECT_EQ(me["name"], "Me");
  EXPECT_EQ(me["device_id"], "usr");
  EXPECT_EQ(me["expires_at"], "");
  EXPECT_EQ(me["expired"], false);
  EXPECT_EQ(me["approved_at"], "");
  Response none = Call("GET", "/v1/signers/me");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(Err(none), "X-Device-Key-ID header required");
}

// Signers and devices are kept in separate registries but share their ids. One id may stand in
// both only with the same key, and this is checked from either side.
TEST_F(OnboardTest, CrossKindIdsNeedTheSameKey) {
  const PeerKey k = PeerKey::Ed25519(100);
  AddDevice("shared", k, false);
  // The same id and key as a device: allowed.
  EXPECT_EQ(Register("shared", k).status, 200);
  // Another key under a device's id, and a device under a signer's id.
  EXPECT_EQ(Register("dev-only", PeerKey::Ed25519(101)).status, 200);
  AddDevice("dev-x", PeerKey::Ed25519(102), false);
  Response a = Register("dev-x", PeerKey::Ed25519(103));
  EXPECT_EQ(a.status, 409);
  auto enroll = [&](const std::string& id, const PeerKey& key) {
    return Call("POST", "/v1/devices/enroll",
                StrCat("{\"device_id\":\"", id, "\",\"public_key\":\"", base::Base64Encode(key.pub()), "\"}"));
  };
  // "dev-only" is so far known only as a signer, with another key. The enrolment must be refused
  // by looking at the signers, and must leave no device behind.
  Response b = enroll("dev-only", PeerKey::Ed25519(104));
  EXPECT_EQ(b.status, 409);
  EXPECT_EQ(Err(b), "identity already registered with a different key \xe2\x80\x94 ask an admin to revoke the old one first");
  EXPECT_FALSE(devices_.Get("dev-only"));
  EXPECT_EQ(enroll("shared", k).status, 200);
}

// ---- devices ----

class DeviceTest : public OnboardTest {
 protected:
  // The base SetUp builds the API first; the signers are then added to the live registry.
  // "pending" is there to be refused as an owner.
  void SetUp() override {
    OnboardTest::SetUp();
    AddSigner("adm", admin_, "admin");
    AddSigner("sa", sa_, "super_admin");
    AddSigner("usr", user_, "user");
    AddSigner("pending", PeerKey::Ed25519(113), "user", /*approved=*/false);
  }
  // All devices made here share the key dev_, and only their ids differ. `extra` is spliced in
  // before the closing brace and must begin with a comma.
  Response Enroll(const std::string& id, const std::string& extra = "") {
    return Call("POST", "/v1/devices/enroll",
                StrCat("{\"device_id\":\"", id, "\",\"public_key\":\"", base::Base64Encode(dev_.pub()),
                       "\",\"key_type\":\"ed25519\",\"name\":\"ws\",\"hostname\":\"host1\"", extra, "}"));
  }
  // Signs "word:id:ts", for example "approve:d2:1700000000". This confirmation goes in the body,
  // apart from the signature on the request itself, and names the action and the device, so it
  // cannot serve for another of either.
  std::string Confirm(const std::string& word, const std::string& id, const std::string& ts, const PeerKey& k) {
    return k.Sign(StrCat(word, ":", id, ":", ts));
  }
  // The defaults sign as "adm" with admin_; a test that passes another `as` has to pass that
  // signer's key too. The verification code is not part of the signed text, so a wrong code fails
  // on the code and not on the signature.
  Response Approve(const std::string& id, const std::string& code, const std::string& extra = "",
                   const std::string& as = "adm", const PeerKey* key = nullptr, const std::string& ts = "1700000000") {
    const PeerKey& k = key != nullptr ? *key : admin_;
    return Call("POST", StrCat("/v1/devices/", id, "/approve"),
                StrCat("{\"signature\":\"", Confirm("approve", id, ts, k), "\",\"timestamp\":\"", ts,
                       "\",\"verification_code\":\"", code, "\"", extra, "}"),
                as, &k);
  }
  Response Signed(const std::string& method, const std::string& word, const std::string& id, const std::string& as,
                  const PeerKey& k) {
    // Deletion has no word in its path: "delete" gives /v1/devices/d5 while "revoke" gives
    // /v1/devices/d5/revoke. The word still goes into the signed text in both cases.
    const std::string path = word == "delete" ? StrCat("/v1/devices/", id) : StrCat("/v1/devices/", id, "/", word);
    return Call(method, path, StrCat("{\"signature\":\"", Confirm(word, id, "t1", k), "\",\"timestamp\":\"t1\"}"), as, &k);
  }
  const PeerKey admin_ = PeerKey::Ed25519(110), sa_ = PeerKey::Ed25519(111), user_ = PeerKey::Ed25519(112);
  const PeerKey dev_ = PeerKey::Ed25519(120);
};

// The device window is thirty minutes, separate from the hour set for signers in SetUp. A repeat
// at minute 29 keeps the code; at minute 31 the record is still readable but reports itself
// expired.
TEST_F(DeviceTest, EnrolmentWindowIsThirtyMinutes) {
  json::Value first = Body(Enroll("d1"));
  EXPECT_EQ(first["status"], "enrolled");
  const std::string code = first["verification_code"];
  EXPECT_EQ(first["expires_at"], clock_.Now().Add(Duration::Minutes(30)).RFC3339());
  clock_.Advance(Duration::Minutes(29));
  EXPECT_EQ(Body(Enroll("d1"))["verification_code"], code);
  // The client reads its own record.
  Request own = MakeRequest("GET", "/v1/devices/d1");
  // The request names the device in the header but is not signed. That is enough here for a device
  // to read its own record.
  own.headers.Set("X-Device-Key-ID", "d1");
  EXPECT_EQ(Body(Serve(own))["expired"], false);
  clock_.Advance(Duration::Minutes(2));
  Request own2 = MakeRequest("GET", "/v1/devices/d1");
  own2.headers.Set("X-Device-Key-ID", "d1");
  EXPECT_EQ(Body(Serve(own2))["expired"], true);
  json::Value again = Body(Enroll("d1"));
  // Enrolling after the window has ended opens a new one from the current time, as with signers.
  EXPECT_EQ(again["expires_at"], clock_.Now().Add(Duration::Minutes(30)).RFC3339());
  EXPECT_FALSE(CodeLogged(code)) << AllLogs();
  auto events = notifier_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Topic, "device_pending");
  EXPECT_EQ(events.back().Content.Body, "ws@host1 enrolled \xe2\x80\x94 tap to review");
}

TEST_F(DeviceTest, KeySourceClaims) {
  struct Case {
    const char* id;
    const char* first;  // extra members of the first enrolment
    const char* second;
    const char* source;
    const char* reason;
    const char* logged;
  };
  // The first accepted key source stays: "tpm" is not replaced by "software", and the reason sent
  // with that change is dropped too. An empty claim may be filled in later. An unknown source is
  // left out, as is a reason with capitals or a hyphen or one that is too long, and in all these
  // cases the enrolment still succeeds.
  const Case cases[] = {
      {"c-tpm", ",\"key_source\":\"tpm\"", ",\"key_source\":\"software\",\"fallback_reason\":\"no_tpm\"", "tpm", "",
       "device_key_claim_change_refused"},
      {"c-late", "", ",\"key_source\":\"secure_enclave\"", "secure_enclave", "", "device_key_claim_recorded"},
      {"c-bogus", ",\"key_source\":\"yubikey\"", "", "", "", nullptr},
      {"c-upper", ",\"key_source\":\"software\",\"fallback_reason\":\"No_TPM\"", "", "software", "", nullptr},
      {"c-hyphen", ",\"key_source\":\"software\",\"fallback_reason\":\"no-tpm\"", "", "software", "", nullptr},
      {"c-long", ",\"key_source\":\"software\",\"fallback_reason\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", "",
       "software", "", nullptr},
      {"c-ok", ",\"key_source\":\"software\",\"fallback_reason\":\"vm_no_tpm_2\"", "", "software", "vm_no_tpm_2",
       nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Enroll(c.id, c.first).status, 200) << c.id;
    // A blank second entry means that the case enrols once.
    if (*c.second != '\0') {
      ASSERT_EQ(Enroll(c.id, c.second).status, 200) << c.id;
    }
    auto d = devices_.Get(c.id);
    EXPECT_EQ(d->KeySource, c.source) << c.id;
    EXPECT_EQ(d->FallbackReason, c.reason) << c.id;
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << c.id;
    }
  }
}

// Sends one faulty approval after another to the same pending device and checks after each that it
// is still pending and has no certificate. Only then does a correct approval go through.
TEST_F(DeviceTest, ApprovalRefusalsInOrder) {
  const std::string code = Body(Enroll("d2"))["verification_code"];
  const std::string wrong = code == "0000" ? "0001" : "0000";
  BuildWithCA();
  struct Case {
    const char* name;
    // Held as functions so that each request is built and sent when its turn comes; the CA case
    // also changes the script at that moment.
    std::function<Response()> send;
    int status;
    const char* error;
  };
  // The wrong code comes last because it leaves a strike. Its "attempt 1/3" also shows that none
  // of the refusals before it was counted as a try.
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
         // The signature covers the time "1" while the body says "2", so the text the gateway
         // rebuilds is not the one that was signed.
         return Call("POST", "/v1/devices/d2/approve",
                     StrCat("{\"signature\":\"", Confirm("approve", "d2", "1", admin_),
                            "\",\"timestamp\":\"2\",\"verification_code\":\"", code, "\"}"),
                     "adm", &admin_);
       },
       403, "invalid signature \xe2\x80\x94 signer verification failed"},
      {"CA refuses", [&] {
         // For a device approval even a reason code the gateway does not know is a refusal with
         // 400. On a signer's upload such a code only parks the certificate.
         ca_.Set(ScriptedCA::Invalid("whatever"));
         return Approve("d2", code, ",\"identity_cert\":\"Y2VydA==\"");
       }, 400, "identity cert rejected: says the CA"},
      {"owner unknown", [&] { return Approve("d2", code, ",\"owner_signer_id\":\"ghost\""); }, 400,
       "owner_signer_id \"ghost\" is not a registered signer"},
      {"owner pending", [&] { return Approve("d2", code, ",\"owner_signer_id\":\"pending\""); }, 400,
       "owner_signer_id \"pending\" names a signer that is not approved yet"},
      {"wrong code", [&] { return Approve("d2", wrong); }, 403, "invalid verification code (attempt 1/3)"},
  };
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
  // Unlike a signer's, a device's certificate without a verdict is not parked. It becomes the
  // current one and is marked unverified.
  EXPECT_EQ(d->IdentityCert, base::ToBytes("cert"));
  EXPECT_FALSE(d->IdentityCertVerified);
  EXPECT_TRUE(d->VerificationCode.empty());
  EXPECT_EQ(ca_.Seen().back().SignerRole, "user_device");
  auto entries = audit_.Entries();
  // The refused attempts left no entry, so the single one is the approval.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "UPDATE");
  EXPECT_EQ(entries[0].ResourceType, "system");
  EXPECT_EQ(entries[0].ResourceID, "d2");
  EXPECT_EQ(entries[0].Payload, "{\"approved_by\":\"adm\",\"device_id\":\"d2\",\"owner_signer_id\":\"usr\"}");
  ASSERT_EQ(entries[0].Signatures.size(), 1u);
  EXPECT_EQ(entries[0].Signatures[0].CertFingerprint, "adm");
  // Ed25519 signatures are deterministic, so signing the same text again gives the same bytes. The
  // ledger thus holds the admin's own confirmation, made over the very timestamp text that was
  // sent.
  EXPECT_EQ(base::Base64Encode(entries[0].Signatures[0].Sig), Confirm("approve", "d2", "any text at all", admin_));
}

// Devices follow the same three-strike rule as signers, with their own wording and the shorter
// window: the clock moves 31 minutes here, one past the end.
TEST_F(DeviceTest, ThreeWrongCodesDeleteThePendingDevice) {
  const std::string code = Body(Enroll("d3"))["verification_code"];
  const std::string wrong = code == "0000" ? "0001" : "0000";
  EXPECT_EQ(Err(Approve("d3", wrong)), "invalid verification code (attempt 1/3)");
  EXPECT_EQ(Err(Approve("d3", wrong)), "invalid verification code (attempt 2/3)");
  EXPECT_EQ(Err(Approve("d3", wrong)), "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-enroll");
  EXPECT_EQ(Approve("d3", code).status, 404);
  // Past the window: refused, kept.
  const std::string code4 = Body(Enroll("d4"))["verification_code"];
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
    const auto answers = AllAtOnce(kRacers, [&](int i) { return Approve(id, i == 0 ? code : wrong(i)); });
    const port::DevicePtr after = devices_.Get(id);
    // The last argument is false: a device approval whose code was accepted may not then fail
    // because wrong codes removed the record. Any answer outside the known groups is an error
    // here.
    CheckCodeRace(Tally(answers), prior, after != nullptr, after && after->Approved, false);
    if (HasFailure()) break;
  }
}

// An approved device has to be revoked before it can be deleted, and the two steps ask for
// different roles. The ledger is then checked for exactly the steps that took effect.
TEST_F(DeviceTest, RevokeThenDelete) {
  const std::string code = Body(Enroll("d5"))["verification_code"];
  ASSERT_EQ(Approve("d5", code).status, 200);
  // Revocation needs an admin and its signature; an unknown id answers 200.
  EXPECT_EQ(Err(Signed("POST", "revoke", "d5", "usr", user_)), "admin role required");
  // "AAAA" is valid base64 but no signature, so this passes the encoding check and fails on
  // verification.
  Response badsig = Call("POST", "/v1/devices/d5/revoke", "{\"signature\":\"AAAA\",\"timestamp\":\"t1\"}", "adm", &admin_);
  EXPECT_EQ(Err(badsig), "invalid signature");
  EXPECT_EQ(Signed("POST", "revoke", "ghost", "adm", admin_).status, 200);

  // Deletion: super_admin or root, and never of an approved device.
  EXPECT_EQ(Err(Signed("DELETE", "delete", "d5", "adm", admin_)), "only root or super_admin can delete devices");
  Response busy = Signed("DELETE", "delete", "d5", "sa", sa_);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Err(busy), "cannot delete an approved device \xe2\x80\x94 revoke it first");
  Response revoked = Signed("POST", "revoke", "d5", "adm", admin_);
  EXPECT_EQ(revoked.body, "{\"signed_by\":\"adm\",\"status\":\"revoked\"}\n");
  // Revocation only takes the approval away and keeps the record. Deletion below is what removes
  // it, and a second deletion gets a 404.
  EXPECT_FALSE(devices_.Get("d5")->Approved);
  Response deleted = Signed("DELETE", "delete", "d5", "sa", sa_);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_FALSE(devices_.Get("d5"));
  EXPECT_EQ(Signed("DELETE", "delete", "d5", "sa", sa_).status, 404);

  // The ledger holds approval, revocation and deletion, each with the signed
  // confirmation; the revocation of an unknown id left nothing.
  auto entries = audit_.Entries();
  // The revocation of "ghost" answered 200 but added nothing, and neither did the refused calls,
  // so just the three successful steps on d5 are there.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].Action, "REVOKE");
  EXPECT_EQ(entries[1].Payload, "{\"device_id\":\"d5\"}");
  EXPECT_EQ(entries[2].Action, "DELETE");
  EXPECT_EQ(entries[2].ActorRole, "super_admin");
  EXPECT_EQ(base::Base64Encode(entries[2].Signatures[0].Sig), Confirm("delete", "d5", "t1", sa_));

  // Within 30 minutes of its last enrolment a revoked device is approved again
  // without a code.
  ASSERT_EQ(Enroll("d6").status, 200);
  // The code is read from the registry instead of the answer. It is used up by the first approval,
  // and the second one below succeeds without any.
  const std::string c6 = devices_.Get("d6")->VerificationCode;
  ASSERT_EQ(Approve("d6", c6).status, 200);
  ASSERT_EQ(Signed("POST", "revoke", "d6", "adm", admin_).status, 200);
  EXPECT_EQ(Approve("d6", "").status, 200);
}

TEST_F(DeviceTest, ListReadAndUpdate) {
  ASSERT_EQ(Enroll("mine").status, 200);
  ASSERT_EQ(Enroll("theirs").status, 200);
  // Sets the owner directly in the registry, so that the listing can be tested without going
  // through an approval.
  devices_.UpdateIfPresent("mine", nullptr, [](core::device::EnrolledDevice& d) { d.OwnerSignerID = "usr"; });
  auto ids = [&](const Response& r) {
    std::vector<std::string> out;
    const json::Value body = Body(r);
    for (const auto& d : body["devices"]) out.push_back(d["device_id"]);
    return out;
  };
  // A plain user gets only the devices it owns, without having to filter. An admin gets all of
  // them and may narrow the list by owner.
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
  // One request did both: the new name was stored, and the null owner was read as "leave it" and
  // not as a change, which the owner itself would not be allowed to make.
  EXPECT_EQ(devices_.Get("mine")->Name, "laptop");
  EXPECT_EQ(devices_.Get("mine")->OwnerSignerID, "usr");
  EXPECT_EQ(Err(Call("PUT", "/v1/devices/theirs", "{\"name\":\"x\"}", "usr", &user_)),
            "only an admin or the device's owner can rename it");
  EXPECT_EQ(Err(Call("PUT", "/v1/devices/mine", "{\"owner_signer_id\":\"adm\"}", "usr", &user_)),
            "insufficient role to change device ownership");
  // Even an admin cannot give a device to a signer that is still pending.
  EXPECT_EQ(Err(Call("PUT", "/v1/devices/mine", "{\"owner_signer_id\":\"pending\"}", "adm", &admin_)),
            "owner_signer_id \"pending\" names a signer that is not approved yet");
  // A blank owner takes the ownership away, in contrast to null above, which leaves it as it is.
  EXPECT_EQ(Call("PUT", "/v1/devices/mine", "{\"owner_signer_id\":\"\"}", "adm", &admin_).status, 200);
  EXPECT_EQ(devices_.Get("mine")->OwnerSignerID, "");
  EXPECT_EQ(Call("PUT", "/v1/devices/ghost", "{}", "adm", &admin_).status, 404);
}

// A heartbeat moves the signer's last-seen time even when unsigned, unless signed requests are
// required. In that mode an unsigned call still answers 200 but changes nothing.
TEST_F(DeviceTest, HeartbeatTouchesTheSigner) {
  const Time before = signers_.Get("usr")->LastSeen;
  clock_.Advance(Duration::Seconds(30));
  EXPECT_EQ(Call("POST", "/v1/heartbeat", "{\"device_id\":\"usr\"}").body, "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(signers_.Get("usr")->LastSeen.After(before));
  cfg_.RequireSignedRequests = true;
  Build();
  const Time seen = signers_.Get("usr")->LastSeen;
  // The clock moves on first, so a touch that wrongly took effect would give a later time than
  // `seen`.
  clock_.Advance(Duration::Seconds(30));
  EXPECT_EQ(Call("POST", "/v1/read-receipt", "{\"device_id\":\"usr\"}").status, 200);
  EXPECT_TRUE(signers_.Get("usr")->LastSeen.Equal(seen));
  EXPECT_EQ(Call("POST", "/v1/heartbeat", "garbage").status, 200);
}

}  // namespace
}  // namespace kovrin::api::testing_families

namespace kovrin::api::testing_families {
namespace {

// Signers and devices with a record store whose writes the test fails: each
// refused write answers 500 "internal error", leaves the live record as it
// was and records nothing; the same call then goes through.
class StoreFaultTest : public DeviceTest {
 protected:
  // Adds the failing store to the device fixture's wiring. While no failure is armed, its writes
  // succeed.
  void extra_deps(Deps& d) override {
    DeviceTest::extra_deps(d);
    d.records = &records_;
  }
  template <class Call>
  void Refused(const char* name, const char* write, const char* column, Call call) {
    SCOPED_TRACE(name);
    // Takes the registries and the number of audit entries before the call. Comparing both
    // afterwards shows whether the refused write left a half-made change or an entry for something
    // that did not happen.
    const std::string before = Memory();
    const size_t entries = audit_.Entries().size();
    records_.Fail(write, column);
    Response r = call();
    // The failure is armed for this one call only. Clearing it straight away lets the caller
    // repeat the same request and expect it to succeed.
    records_.Clear();
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"internal error\"}\n");
    EXPECT_EQ(Memory(), before);
    EXPECT_EQ(audit_.Entries().size(), entries);
  }
  // Flattens both registries into one text for comparison. It covers name, approval and code, and
  // for signers the role; a change to any other member, such as an owner, would not show here.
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
  kovrin::testing::FailingRecordStore records_;
};

// Takes one signer and one device through their whole life and fails the write behind each step
// once. Most steps are then repeated without the fault, because the next one needs their result: a
// device has to be approved before it can be revoked, and revoked before it can be deleted.
TEST_F(StoreFaultTest, EachRefusedWriteAnswers500AndChangesNothing) {
  const PeerKey phone = PeerKey::Ed25519(130);
  Refused("register signer", "InsertSigner", "", [&] { return Register("ph", phone); });
  const std::string code = Body(Register("ph", phone))["verification_code"];
  const std::string approve = StrCat("{\"verification_code\":\"", code, "\"}");
  Refused("approve signer", "SaveSigner", "",
          [&] { return Call("POST", "/v1/signers/ph/approve", approve, "adm", &admin_); });
  // The same code is accepted after the failed write, so that failure neither used it up nor
  // approved the signer halfway.
  ASSERT_EQ(Call("POST", "/v1/signers/ph/approve", approve, "adm", &admin_).status, 200);
  Refused("rename signer", "UpdateSignerField", "name",
          [&] { return Call("PUT", "/v1/signers/ph", R"({"name":"new"})", "adm", &admin_); });
  Refused("revoke signer", "DeleteSigner", "",
          [&] { return Call("POST", "/v1/signers/ph/revoke", "", "adm", &admin_); });
  ASSERT_EQ(Call("POST", "/v1/signers/ph/revoke", "", "adm", &admin_).status, 200);

  Refused("enroll device", "InsertDevice", "", [&] { return Enroll("d9"); });
  const std::string dcode = Body(Enroll("d9"))["verification_code"];
  Refused("approve device", "SaveDevice", "", [&] { return Approve("d9", dcode); });
  ASSERT_EQ(Approve("d9", dcode).status, 200);
  Refused("rename device", "UpdateDeviceField", "name",
          [&] { return Call("PUT", "/v1/devices/d9", R"({"name":"renamed"})", "adm", &admin_); });
  // Revoking a device writes a single column, whereas revoking a signer deletes its record. The
  // write made to fail differs accordingly.
  Refused("revoke device", "UpdateDeviceField", "approved",
          [&] { return Signed("POST", "revoke", "d9", "adm", admin_); });
  ASSERT_EQ(Signed("POST", "revoke", "d9", "adm", admin_).status, 200);
  Refused("delete device", "DeleteDevice", "", [&] { return Signed("DELETE", "delete", "d9", "sa", sa_); });
  ASSERT_EQ(Signed("DELETE", "delete", "d9", "sa", sa_).status, 200);
  EXPECT_FALSE(devices_.Get("d9"));
}

}  // namespace
}  // namespace kovrin::api::testing_families
