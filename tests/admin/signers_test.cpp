// Every change of a signer, on both databases: made, its rows, its ledger
// entry and the registry agree; refused by the database (its writes, its
// entry, its commit), the rows, the ledger and the registry stay exactly as
// they were and the change answers that it was not made. Then the rank
// refusals, on the live record while other changes race, the CA asked
// outside the lane, and the registration rule against the registry's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter/repo/signer_registry.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/admin/signer_trail.h"
#include "json/writer.h"
#include "port/admin.h"
#include "port/admin_signers.h"
#include "port/cert_question.h"
#include "support/db_backend.h"
#include "support/signer_changes.h"
#include "support/test_env.h"
#include "support/test_units.h"

namespace kovrin::admin {
namespace {

using base::ErrorKind;
using core::signer::SignerRecord;
using port::AdminActor;
using port::AdminSurface;
using protocol::IdentityCertValidateRequest;
using protocol::IdentityCertValidateResponse;

// The exact text, with kind kInternal, that a caller gets whichever of the three database faults
// struck. The answer does not tell a refused write from a failed commit.
constexpr const char* kNotMade = "the change was not made: it could not be recorded";

// 2026-03-01T10:00:00Z.
Time Start() { return Time::FromCivil(2026, 3, 1, 10, 0, 0); }

// An answer as (kind, text); (kUnset, "") for none.
using Answer = std::pair<ErrorKind, std::string>;
const Answer kOk{ErrorKind::kUnset, ""};
// Flattens a Status into a pair, so that one EXPECT_EQ checks kind and text together and prints
// both. Any detail attached to the error is dropped; a test that needs it reads the error itself.
Answer AnswerOf(const Status& st) {
  if (st) return kOk;
  return {st.error().Kind(), st.error().message()};
}
// Drops the value of a Result, so that changes answering with a record fit the same
// Status-returning slots as those that answer with a plain Status.
template <class T>
Status StatusOf(const Result<T>& r) {
  if (!r) return r.error();
  return Ok();
}

// A CA whose answer the test sets (none: "no CA connected"); it notes each
// question and runs the test's hook, if any, before it answers.
class ScriptedCA final : public port::CertValidator {
 public:
  using Reply = std::function<Result<IdentityCertValidateResponse>(const IdentityCertValidateRequest&)>;
  // An empty Reply is a valid script: ValidateIdentityCert then answers with the "no CA connected"
  // error.
  void Set(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  void OnQuestion(std::function<void(const IdentityCertValidateRequest&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // The question is noted under the lock, then reply and hook are copied out and run after it is
  // released. The mutex is not recursive, so a hook or reply that called Seen() or Set() would
  // deadlock if it ran inside. The note is made before the notify, so a woken WaitSeen finds it
  // counted.
  Result<IdentityCertValidateResponse> ValidateIdentityCert(IdentityCertValidateRequest& q) override {
    Reply reply;
    std::function<void(const IdentityCertValidateRequest&)> hook;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(q);
      reply = reply_;
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook(q);
    if (!reply) return Error("no CA connected");
    return reply(q);
  }
  std::vector<IdentityCertValidateRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Whether `n` questions came within ten seconds.
  bool WaitSeen(size_t n) const {
    // The predicate is tested before the first wait, so questions that came earlier count as well.
    // On timeout this returns false, and a test fails with a message instead of hanging.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  // Forgets the questions as well as the script, so a count taken from Seen() afterwards starts at
  // zero.
  void Reset() {
    std::lock_guard lock(mu_);
    seen_.clear();
    reply_ = nullptr;
    hook_ = nullptr;
  }
  static Reply Valid() {
    return [](const IdentityCertValidateRequest& q) {
      IdentityCertValidateResponse a;
      // The request's own id is copied back, which ties the answer to the question it was given
      // for.
      a.RequestID = q.RequestID;
      a.Valid = true;
      a.ReasonCode = "ok";
      return Result<IdentityCertValidateResponse>(a);
    };
  }
  static Reply Invalid(std::string code) {
    // The code is captured by value because the closure is stored and run long after the argument
    // is gone. Valid is left at its default, and the fixed Reason is what the refusal text later
    // quotes.
    return [code](const IdentityCertValidateRequest& q) {
      IdentityCertValidateResponse a;
      a.RequestID = q.RequestID;
      a.ReasonCode = code;
      a.Reason = "says the CA";
      return Result<IdentityCertValidateResponse>(a);
    };
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Reply reply_;                                               // guarded by mu_
  std::function<void(const IdentityCertValidateRequest&)> hook_;  // guarded by mu_
  std::vector<IdentityCertValidateRequest> seen_;             // guarded by mu_
};

// Rows, ledger and memory at one moment.
struct Snapshot {
  // One line per stored signer in id order, so that two snapshots compare as plain strings.
  std::string rows;
  // The same for the registry, with the wrong-code count added. A refused change that had bumped
  // the counter would show here and nowhere else.
  std::string memory;
  int64_t entries = 0;
  // Stays empty while the ledger has no entries. With the count it shows that no entry was added
  // and that the last one is still the same.
  std::string head;  // the last entry's hash, hex
  bool operator==(const Snapshot&) const = default;
};
// gtest uses this to print both sides of a failed comparison; the rows are already one per line,
// so the differing signer is easy to find.
std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
  return os << "entries " << s.entries << " head " << s.head << "\nrows\n" << s.rows << "memory\n" << s.memory;
}

// A record as the database keeps it, and as memory holds it (the wrong-code
// count is memory's only).
std::string StoredText(const SignerRecord& s) { return StrCat(json::Encode(s), " code=", s.VerificationCode); }
// For whole snapshots of memory. A comparison of a row with memory must use StoredText on both
// sides, because the row has no attempts to compare.
std::string HeldText(const SignerRecord& s) { return StrCat(StoredText(s), " attempts=", s.VerifyAttempts); }

class SignersTest : public kovrin::testing::BackendTest {
 public:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it is tested
    // for here; without this the code below would go on to open a database.
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = OpenDB("signers.db");
    ASSERT_NE(db_, nullptr);
    auto units = kovrin::testing::TestUnits::Open(*db_, clock_);
    ASSERT_TRUE(units) << units.error().message();
    units_ = std::move(*units);
    // The changes under test are built over the fixture's own registry, units, CA and clock, so
    // tests can look at and alter the same state from outside. The one-hour enroll_ttl is what
    // separates p-1, registered 10 minutes ago, from p-late, registered two hours ago.
    changes_ = std::make_unique<kovrin::testing::SignerChangesFor>(
        registry_, *units_, units_->writes(),
        kovrin::testing::SignerChangesOptions{.ca = &ca_, .enroll_ttl = Duration::Hours(1), .clock = &clock_});
    Reset();
  }

  port::SignerChanges& changes() { return changes_->changes(); }

  // Every signer as the test starts, stored and held; the clock at Start()
  // and the CA unscripted.
  void Reset() {
    // Rows and registry are emptied one signer at a time; the ledger is not touched and keeps
    // growing across resets. Tests therefore compare entry counts with an earlier snapshot and
    // never with a fixed number.
    auto rows = units_->store().LoadSigners();
    ASSERT_TRUE(rows) << rows.error().message();
    for (const SignerRecord& s : *rows) ASSERT_TRUE(units_->store().DeleteSigner(s.SignerID));
    for (const port::SignerPtr& s : registry_.List()) registry_.Delete(s->SignerID);
    // Tests that advance the clock or script the CA leave both altered. Putting them back here
    // lets expected texts name 10:00:00 exactly and keeps an old hook, with its references to a
    // finished scope, from running.
    clock_.Set(Start());
    ca_.Reset();
    Add("root-1", "Rita Root", "root");
    Add("super-1", "Sam <Super>", "super_admin");
    Add("super-2", "Sue", "super_admin");
    Add("admin-1", "Ann", "admin");
    // The token is what the push-token case looks the signer up by, so no other signer may be
    // given the same one.
    Add("user-1", "Ulla", "user", [](SignerRecord& s) { s.PushToken = "tok-user-1"; });
    Add("p-1", "Pat \"P\" <1>", "user", [](SignerRecord& s) {
      s.Approved = false;
      s.VerificationCode = "1234";
      s.RegisteredAt = Start().Add(Duration::Minutes(-10));
    });
    // A pending signer with no name, for checking that the payload still writes "name":"" and does
    // not leave the key out.
    Add("p-2", "", "user", [](SignerRecord& s) {
      s.Approved = false;
      s.VerificationCode = "5678";
      s.RegisteredAt = Start().Add(Duration::Minutes(-5));
    });
    // Registered two hours before Start(), past the one-hour window, so registering again restarts
    // the window with a fresh code.
    Add("p-late", "Late", "user", [](SignerRecord& s) {
      s.Approved = false;
      s.VerificationCode = "1111";
      s.RegisteredAt = Start().Add(Duration::Hours(-2));
    });
    Add("c-1", "Carl", "user", [](SignerRecord& s) {
      s.PendingIdentityCert = base::ToBytes("parked-cert");
      s.PendingIdentityCertAt = Start().Add(Duration::Hours(-1));
    });
  }

  // Fills 32 bytes with one value, length times 7 plus the last character: "p-2" gives 3*7+50 =
  // 71. Tests can thus present a signer's stored key without looking it up. Ids of equal length
  // and ending share a key, as admin-1 and super-1 do with 98. The id must not be empty, since
  // back() needs a character.
  static Bytes KeyOf(const std::string& id) { return Bytes(32, static_cast<uint8_t>(id.size() * 7 + id.back())); }

  void Add(const std::string& id, const std::string& name, const std::string& role,
           const std::function<void(SignerRecord&)>& more = {}) {
    // Starts from an approved signer registered 48 hours ago and lets `more` alter it, so each
    // call in Reset() states just what is special about its signer.
    SignerRecord s;
    s.SignerID = id;
    s.Name = name;
    s.PublicKey = KeyOf(id);
    s.KeyType = "ed25519";
    s.Role = role;
    s.RegisteredAt = Start().Add(Duration::Hours(-48));
    s.LastSeen = s.RegisteredAt;
    s.Approved = true;
    if (more) more(s);
    // `more` may have moved RegisteredAt, as it does for the pending signers, so LastSeen is set
    // to match once more. Approved ones keep the value from 48 hours back.
    if (!s.Approved) s.LastSeen = s.RegisteredAt;
    // The row goes in first, because the next line moves the record into the registry and leaves
    // nothing to store. Both must hold the same record, or the row and memory checks would differ
    // before any change ran.
    ASSERT_TRUE(units_->store().InsertSigner(s));
    registry_.Replace(std::move(s));
  }
  // A change of a record made by somebody else: row and memory.
  void Change(const std::string& id, const std::function<void(SignerRecord&)>& change) {
    // Works on a copy and writes it straight to store and registry, without the lane and without a
    // ledger entry. That lets a test call it while it holds the lane itself, or from inside a CA
    // question.
    SignerRecord s = Live(id);
    change(s);
    ASSERT_TRUE(units_->store().SaveSigner(s));
    registry_.Replace(std::move(s));
  }

  // Returns a copy, so the value stays as it was when the registry later replaces the record. The
  // id must exist, otherwise the check stops the whole run; for a signer that may be gone, use
  // Memory().
  SignerRecord Live(const std::string& id) {
    port::SignerPtr s = registry_.Get(id);
    KOVRIN_CHECK(s != nullptr);
    return *s;
  }
  AdminActor Actor(const std::string& id, AdminSurface surface = AdminSurface::kRoute) {
    AdminActor a;
    // The actor is a copy of the record at the time of the call. Tests build it inside the lambda
    // that runs the change, so it is read just before that change and not when the table is made.
    a.Signer = Live(id);
    a.Surface = surface;
    // A signed action carries one signature by the actor, a route call none. This is where the
    // expected signature counts of 1 and 0 in the cases come from.
    if (surface == AdminSurface::kAction) {
      a.Signatures = {core::ledger::Signature{id, a.Signer.Role, Bytes{0x01, 0xfe}, clock_.Now()}};
    }
    return a;
  }

  Snapshot Snap() {
    // Rows, memory and ledger are read one after another with no common lock, so the picture holds
    // together only while no other change can run: after the threads are joined, or while the test
    // holds the lane.
    Snapshot out;
    auto rows = units_->store().LoadSigners();
    KOVRIN_CHECK(rows.ok());
    // Sorted here and again for memory, so that the order in which the store or the registry lists
    // signers cannot make equal states look different.
    std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.SignerID < b.SignerID; });
    for (const SignerRecord& s : *rows) out.rows += StoredText(s) + "\n";
    auto held = registry_.List();
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a->SignerID < b->SignerID; });
    for (const port::SignerPtr& s : held) out.memory += HeldText(*s) + "\n";
    auto n = units_->ledger().Count();
    KOVRIN_CHECK(n.ok());
    out.entries = *n;
    if (*n > 0) out.head = base::HexEncode(LastEntry().EntryHash);
    return out;
  }
  core::ledger::LedgerEntry LastEntry() {
    // Sequence numbers are taken to start at 1 and have no gaps, so the count is also the last
    // entry's number: with 7 entries, entry 7 is fetched. An empty ledger stops the run, hence the
    // test for n > 0 in Snap().
    auto n = units_->ledger().Count();
    KOVRIN_CHECK(n.ok() && *n > 0);
    auto e = units_->ledger().GetBySequence(*n);
    KOVRIN_CHECK(e.ok() && e->has_value());
    return **e;
  }
  // The stored row of `id`, as Stored(); "<none>" when there is none.
  std::string Row(const std::string& id) {
    auto s = units_->store().LoadSigner(id);
    KOVRIN_CHECK(s.ok());
    return *s ? StoredText(**s) : "<none>";
  }
  std::string Memory(const std::string& id) {
    port::SignerPtr s = registry_.Get(id);
    return s ? StoredText(*s) : "<none>";
  }

  // Declaration order matters from here on. Members are destroyed in reverse, so the changes go
  // before the units, database, CA, registry and clock they were built over.
  kovrin::testing::FakeClock clock_{Start()};
  adapter::repo::SignerRegistry registry_{clock_};
  ScriptedCA ca_;
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<kovrin::testing::TestUnits> units_;
  std::unique_ptr<kovrin::testing::SignerChangesFor> changes_;
};

// The entry a change writes: its action, resource and payload, and who it
// names as the actor.
struct WantEntry {
  // Compared with the ledger entry as exact text, so a payload that gains a key, reorders its keys
  // or escapes differently fails the case.
  std::string action;
  std::string payload;
  std::string actor;
  std::string actor_role;
  size_t signatures = 0;
};

struct Case {
  const char* name;
  // Runs once, before the snapshot that counts as "before", so what it does is part of the
  // starting state and not of the change.
  std::function<void(SignersTest&)> prepare;  // not part of the change
  // Called four times per case, three times under a fault and once for real. It must build its
  // input afresh on every call and rely on no trace of an earlier one.
  std::function<Status(SignersTest&)> run;
  // The signer whose row and memory must agree afterwards, and the ResourceID the entry must name.
  // It may be absent at the start, as ph-new is, or at the end, as after a revocation.
  std::string target;
  std::optional<WantEntry> entry;              // none: the change writes no entry
  // Not always a success: the third wrong code removes the signer and still answers kForbidden, so
  // the case names that refusal as its "made" answer.
  Answer made = kOk;                           // the answer when it is made
  std::function<void(SignersTest&)> check;     // more, once made
  bool answers_failure = true;                 // false: a failure is only logged
};

std::vector<Case> Cases() {
  using T = SignersTest;
  // The head of the payload shared by the three approvals. Expected payloads list their keys in
  // alphabetical order and write numbers as strings, such as "identity_cert_size":"0".
  const std::string approved_p1 =
      R"({"approved_at":"2026-03-01T10:00:00Z","approved_by":"admin-1","approved_by_name":"Ann",)";
  return {
      {"approve",
       nullptr,
       [](T& t) {
         return StatusOf(t.changes().Approve(t.Actor("admin-1"), {.SignerID = "p-1", .VerificationCode = "1234"}));
       },
       "p-1",
       WantEntry{"UPDATE",
                 approved_p1 + R"("identity_cert_size":"0","name":"Pat \"P\" \u003c1\u003e","role":"user",)"
                               R"("signer_id":"p-1"})",
                 "admin-1", "admin"},
       kOk,
       [](T& t) {
         SignerRecord s = t.Live("p-1");
         EXPECT_TRUE(s.Approved);
         EXPECT_EQ(s.ApprovedBy, "admin-1");
         EXPECT_EQ(s.ApprovedAt, Start());
         EXPECT_EQ(s.VerificationCode, "");
       }},
      {"approve with a certificate the CA accepts",
       [](T& t) { t.ca_.Set(ScriptedCA::Valid()); },
       [](T& t) {
         // The four bytes of "cert" are what the payload reports as "identity_cert_size":"4".
         return StatusOf(t.changes().Approve(
             t.Actor("admin-1"),
             {.SignerID = "p-1", .VerificationCode = "1234", .IdentityCert = base::ToBytes("cert")}));
       },
       "p-1",
       WantEntry{"UPDATE",
                 approved_p1 + R"("identity_cert_size":"4","name":"Pat \"P\" \u003c1\u003e","role":"user",)"
                               R"("signer_id":"p-1"})",
                 "admin-1", "admin"},
       kOk,
       [](T& t) {
         EXPECT_EQ(t.Live("p-1").IdentityCert, base::ToBytes("cert"));
         EXPECT_TRUE(t.Live("p-1").IdentityCertVerified);
       }},
      {"approve parking the certificate (no CA)",
       nullptr,
       [](T& t) {
         // The CA is left unscripted and answers with an error. The approval is made all the same:
         // the certificate waits in PendingIdentityCert, and the payload gives its size as "0".
         return StatusOf(t.changes().Approve(
             t.Actor("admin-1"),
             {.SignerID = "p-1", .VerificationCode = "1234", .IdentityCert = base::ToBytes("cert")}));
       },
       "p-1",
       WantEntry{"UPDATE",
                 approved_p1 + R"("identity_cert_size":"0","name":"Pat \"P\" \u003c1\u003e","role":"user",)"
                               R"("signer_id":"p-1"})",
                 "admin-1", "admin"},
       kOk,
       [](T& t) { EXPECT_EQ(t.Live("p-1").PendingIdentityCert, base::ToBytes("cert")); }},
      {"the third wrong code removes the signer",
       [](T& t) {
         // Two wrong codes are spent beforehand, so the baseline holds attempts=2. A faulted third
         // try must leave the count at 2; were it to move, the snapshots would differ and the next
         // try would no longer be the third.
         for (int i = 1; i <= 2; ++i) {
           auto r = t.changes().Approve(t.Actor("admin-1"), {.SignerID = "p-1", .VerificationCode = "0000"});
           ASSERT_EQ(AnswerOf(StatusOf(r)),
                     Answer(ErrorKind::kForbidden, StrCat("invalid verification code (attempt ", i, "/3)")));
         }
       },
       [](T& t) {
         // The removal is a change to the rows but writes no ledger entry, and its answer is an
         // error even when it succeeds.
         return StatusOf(t.changes().Approve(t.Actor("admin-1"), {.SignerID = "p-1", .VerificationCode = "0000"}));
       },
       "p-1",
       std::nullopt,
       {ErrorKind::kForbidden, "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-register"},
       [](T& t) { EXPECT_EQ(t.Row("p-1"), "<none>"); }},
      {"revoke",
       nullptr,
       [](T& t) { return StatusOf(t.changes().Revoke(t.Actor("super-1"), "user-1")); },
       "user-1",
       WantEntry{"REVOKE", R"({"name":"Ulla","role":"user","signer_id":"user-1"})", "super-1", "super_admin"},
       kOk,
       [](T& t) { EXPECT_EQ(t.Row("user-1"), "<none>"); }},
      {"revoke, a signed action",
       nullptr,
       [](T& t) { return StatusOf(t.changes().Revoke(t.Actor("super-1", AdminSurface::kAction), "user-1")); },
       "user-1",
       WantEntry{"REVOKE", R"({"name":"Ulla","role":"user","signer_id":"user-1"})", "super-1", "super_admin", 1}},
      {"rename",
       nullptr,
       [](T& t) { return t.changes().Rename(t.Actor("admin-1"), "p-1", "Pat <new>"); },
       "p-1",
       std::nullopt,
       kOk,
       [](T& t) { EXPECT_EQ(t.Live("p-1").Name, "Pat <new>"); }},
      {"promote",
       nullptr,
       [](T& t) { return StatusOf(t.changes().Promote(t.Actor("super-1"), {.SignerID = "user-1", .Role = "admin"})); },
       "user-1",
       WantEntry{"PROMOTE", R"({"name":"Ulla","previous_role":"user","target_key_id":"user-1","target_role":"admin"})",
                 "super-1", "super_admin"},
       kOk,
       [](T& t) { EXPECT_EQ(t.Live("user-1").Role, "admin"); }},
      {"promote, a signed action",
       nullptr,
       [](T& t) {
         return StatusOf(
             t.changes().Promote(t.Actor("root-1", AdminSurface::kAction), {.SignerID = "super-1", .Role = "root"}));
       },
       "super-1",
       WantEntry{"PROMOTE",
                 R"({"name":"Sam \u003cSuper\u003e","previous_role":"super_admin","target_key_id":"super-1",)"
                 R"("target_role":"root"})",
                 "root-1", "root", 1}},
      {"assign to a group",
       nullptr,
       [](T& t) { return t.changes().AssignToGroup(t.Actor("super-1"), {.SignerID = "user-1", .GroupID = "grp-a"}); },
       "user-1",
       WantEntry{"UPDATE", R"({"name":"Ulla","previous_role":"user","role":"admin","server_group":"grp-a"})",
                 "super-1", "super_admin"},
       kOk,
       [](T& t) {
         EXPECT_EQ(t.Live("user-1").Role, "admin");
         EXPECT_EQ(t.Live("user-1").ServerGroup, "grp-a");
       }},
      {"role grant",
       [](T& t) { t.ca_.Set(ScriptedCA::Valid()); },
       [](T& t) {
         return StatusOf(
             t.changes().GrantRole(t.Actor("admin-1"), {.SignerID = "user-1", .Cert = base::ToBytes("grant")}));
       },
       "user-1",
       std::nullopt,
       kOk,
       [](T& t) {
         EXPECT_EQ(t.Live("user-1").IdentityCert, base::ToBytes("grant"));
         EXPECT_TRUE(t.Live("user-1").IdentityCertVerified);
       }},
      {"re-check of a parked certificate",
       [](T& t) { t.ca_.Set(ScriptedCA::Valid()); },
       [](T& t) {
         // The re-check answers nothing, so this always reports Ok. The case turns answers_failure
         // off for that reason, and a fault is then judged by the snapshot alone.
         t.changes().RecheckIdentityCerts();
         return Ok();
       },
       "c-1",
       std::nullopt,
       kOk,
       [](T& t) {
         EXPECT_EQ(t.Live("c-1").IdentityCert, base::ToBytes("parked-cert"));
         EXPECT_TRUE(t.Live("c-1").PendingIdentityCert.empty());
       },
       false},
      {"register a new signer",
       nullptr,
       [](T& t) {
         // The presented record names no code and no approval. The stored one must take its code
         // from FreshCode, its time from the clock, and start out unapproved.
         SignerRecord s;
         s.SignerID = "ph-new";
         s.Name = "New phone";
         s.PublicKey = Bytes(32, 0x42);
         s.KeyType = "ed25519";
         s.Platform = "ios";
         return StatusOf(t.changes().Register({.Presented = s, .FreshCode = "4321"}));
       },
       "ph-new",
       std::nullopt,
       kOk,
       [](T& t) {
         SignerRecord s = t.Live("ph-new");
         EXPECT_FALSE(s.Approved);
         EXPECT_EQ(s.VerificationCode, "4321");
         EXPECT_EQ(s.RegisteredAt, Start());
       }},
      {"register again after the window",
       nullptr,
       [](T& t) {
         // Presents the stored key but no name. The check then shows which side wins for each
         // field: code, time and model are new, while the name "Late" is kept from the stored
         // record.
         SignerRecord s;
         s.SignerID = "p-late";
         s.PublicKey = SignersTest::KeyOf("p-late");
         s.KeyType = "ed25519";
         s.Model = "Pixel";
         return StatusOf(t.changes().Register({.Presented = s, .FreshCode = "2222"}));
       },
       "p-late",
       std::nullopt,
       kOk,
       [](T& t) {
         SignerRecord s = t.Live("p-late");
         EXPECT_EQ(s.VerificationCode, "2222");
         EXPECT_EQ(s.RegisteredAt, Start());
         EXPECT_EQ(s.Model, "Pixel");
         EXPECT_EQ(s.Name, "Late");
       }},
      {"root by the enrolment token",
       nullptr,
       [](T& t) {
         // The signer acts for itself, so the entry names p-2 as the actor, with the role it has
         // just gained ("root") and not the one it had; previous_role keeps "user". The key
         // presented must be p-2's stored key.
         return StatusOf(t.changes().PromoteSelf({.SignerID = "p-2",
                                                  .PublicKey = SignersTest::KeyOf("p-2"),
                                                  .Role = "root",
                                                  .Via = std::string(core::admin::kViaEnrollToken)}));
       },
       "p-2",
       WantEntry{"PROMOTE",
                 R"({"name":"","previous_role":"user","target_key_id":"p-2",)"
                 R"("target_role":"root","via":"enroll_token"})",
                 "p-2", "root"},
       kOk,
       [](T& t) {
         EXPECT_TRUE(t.Live("p-2").Approved);
         EXPECT_EQ(t.Live("p-2").ApprovedBy, "p-2");
       }},
      {"super_admin by the review token",
       nullptr,
       [](T& t) {
         return StatusOf(t.changes().PromoteSelf({.SignerID = "p-2",
                                                  .PublicKey = SignersTest::KeyOf("p-2"),
                                                  .Role = "super_admin",
                                                  .Via = std::string(core::admin::kViaReviewToken)}));
       },
       "p-2",
       WantEntry{"PROMOTE",
                 R"({"name":"","previous_role":"user","target_key_id":"p-2","target_role":"super_admin",)"
                 R"("via":"review_token"})",
                 "p-2", "super_admin"}},
      {"root by a CA's root certificate",
       [](T& t) { t.Change("root-1", [](SignerRecord& s) { s.Approved = false; }); },
       [](T& t) -> Status {
         auto r = t.changes().PromoteRoot(
             {.SignerID = "p-2", .PublicKey = SignersTest::KeyOf("p-2"), .Cert = base::ToBytes("root-cert")});
         // Success here still has several possible outcomes, which StatusOf would hide, so
         // kChanged is checked before the value is dropped.
         if (!r) return r.error();
         EXPECT_EQ(*r, port::RootChange::kChanged);
         return Ok();
       },
       "p-2",
       WantEntry{"PROMOTE",
                 R"({"name":"","previous_role":"user","target_key_id":"p-2",)"
                 R"("target_role":"root","via":"ca_root_cert"})",
                 "p-2", "root"},
       kOk,
       [](T& t) {
         EXPECT_EQ(t.Live("p-2").Role, "root");
         EXPECT_EQ(t.Live("p-2").IdentityCert, base::ToBytes("root-cert"));
       }},
      {"push settings",
       nullptr,
       [](T& t) {
         // Saving the settings also counts as contact: LastSeen moves from 48 hours back to
         // Start().
         return t.changes().SetPushSettings({.SignerID = "user-1", .PushToken = "tok-new", .Sandbox = true});
       },
       "user-1",
       std::nullopt,
       kOk,
       [](T& t) {
         EXPECT_EQ(t.Live("user-1").PushToken, "tok-new");
         EXPECT_EQ(t.Live("user-1").LastSeen, Start());
       }},
      {"request key",
       nullptr,
       [](T& t) -> Status {
         auto r = t.changes().SetRequestKey(
             {.SignerID = "admin-1", .RequestKey = Bytes(65, 4), .SignedWith = SignersTest::KeyOf("admin-1")});
         // The answer holds a flag besides the error. It is tested here because Ok with a false
         // flag would otherwise pass for a change that was made.
         if (!r) return r.error();
         EXPECT_TRUE(*r);
         return Ok();
       },
       "admin-1",
       std::nullopt,
       kOk,
       [](T& t) { EXPECT_EQ(t.Live("admin-1").RequestKey, Bytes(65, 4)); }},
      {"a dead push token cleared",
       nullptr,
       [](T& t) { return t.changes().ClearPushToken("tok-user-1"); },
       "user-1",
       std::nullopt,
       kOk,
       [](T& t) { EXPECT_EQ(t.Live("user-1").PushToken, ""); }},
  };
}

// Adds nothing to the fixture. The case table is written against SignersTest, and this gives the
// parameterised tests a suite name of their own.
class SignerChangesTest : public SignersTest {};

TEST_P(SignerChangesTest, EachChangeStandsWholeOrNotAtAll) {
  using Fault = std::function<void(kovrin::testing::TestUnits&)>;
  const std::pair<const char*, Fault> faults[] = {
      {"writes refused", [](kovrin::testing::TestUnits& u) { u.FailNextWrites(); }},
      {"entry refused", [](kovrin::testing::TestUnits& u) { u.FailNextEntry(); }},
      {"commit fails", [](kovrin::testing::TestUnits& u) { u.FailNextCommit(); }},
  };
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Reset();
    if (c.prepare) c.prepare(*this);
    if (HasFatalFailure()) return;
    // Taken once and used for the three faults without a reset between them. Each faulted run has
    // to leave exactly this state, which is also what makes it a sound start for the next.
    const Snapshot before = Snap();
    for (const auto& [fault, fail] : faults) {
      SCOPED_TRACE(fault);
      // Arms the fault just before the run, after the baseline was read, so that it meets the
      // change and not the preparation.
      fail(*units_);
      const Answer a = AnswerOf(c.run(*this));
      if (c.answers_failure) {
        EXPECT_EQ(a, Answer(ErrorKind::kInternal, kNotMade));
      }
      EXPECT_EQ(Snap(), before) << "something of the change stands";
    }

    // The same call with no fault armed. That it now succeeds also shows that the failed tries
    // left nothing behind that blocks the change, such as a lane still held.
    const Answer a = AnswerOf(c.run(*this));
    EXPECT_EQ(a, c.made);
    const Snapshot after = Snap();
    // Guards against a change that answers as expected but does nothing; the row and memory check
    // below would not notice that, as both would still agree on the old record.
    EXPECT_NE(after.rows, before.rows) << "nothing was stored";
    EXPECT_EQ(Row(c.target), Memory(c.target)) << "row and memory disagree";
    // A case without an expected entry asserts that none was written, so an entry newly added to
    // such a change fails here.
    EXPECT_EQ(after.entries, before.entries + (c.entry ? 1 : 0));
    if (c.entry) {
      const core::ledger::LedgerEntry e = LastEntry();
      EXPECT_EQ(e.Action, c.entry->action);
      EXPECT_EQ(e.ResourceType, "admin");
      EXPECT_EQ(e.ResourceID, c.target);
      EXPECT_EQ(e.Payload, c.entry->payload);
      EXPECT_EQ(e.ActorKeyID, c.entry->actor);
      EXPECT_EQ(e.ActorRole, c.entry->actor_role);
      EXPECT_EQ(e.Signatures.size(), c.entry->signatures);
    }
    // Runs after the common checks, when the change is in place, and looks at the fields that only
    // this case cares about.
    if (c.check) c.check(*this);
    // Everything else as it was.
    for (const port::SignerPtr& s : registry_.List()) {
      if (s->SignerID != c.target) {
        EXPECT_EQ(Row(s->SignerID), Memory(s->SignerID)) << s->SignerID;
      }
    }
  }
}

// The last-seen touch is nobody's change: the row and memory, no unit, no
// entry, no lane (it goes through while a change holds it).
TEST_P(SignerChangesTest, TheLastSeenTouchWritesTheRowAndMemoryOnly) {
  // Moves time on to 10:03, so the value written by the touch differs from any time the fixture
  // gave a signer.
  clock_.Advance(Duration::Minutes(3));
  const Snapshot before = Snap();
  {
    // Held by the very thread that calls Touch. If the touch entered the lane, it would have to
    // wait for a hold that cannot be released until it returns.
    auto hold = changes_->lane().Enter();
    ASSERT_TRUE(hold);
    changes().Touch("admin-1");
  }
  const Snapshot after = Snap();
  // Just the entry count is compared, because the rows and memory are meant to differ here; the
  // two lines below check those.
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_EQ(Live("admin-1").LastSeen, clock_.Now());
  EXPECT_EQ(Row("admin-1"), Memory("admin-1"));
  // A signer that is not there is no error.
  changes().Touch("ghost");
  EXPECT_EQ(Snap(), after);
}

// A refusal changes nothing; the texts and kinds of each surface.
TEST_P(SignerChangesTest, RankRefusals) {
  using T = SignersTest;
  struct Refusal {
    const char* name;
    std::function<Status(T&)> run;
    Answer want;
  };
  // These helpers return closures that run later from the table, so they capture by value, and the
  // actor is built inside, at the time of the call. The names are string literals, so copying the
  // pointers is enough.
  auto promote = [](const char* by, const char* id, const char* role, AdminSurface s = AdminSurface::kRoute) {
    return [=](T& t) { return StatusOf(t.changes().Promote(t.Actor(by, s), {.SignerID = id, .Role = role})); };
  };
  // Asks whether a promotion would be allowed without making it. For a signed action its refusal
  // names the ranks, where Promote itself says just "not permitted".
  auto check_promote = [](const char* by, const char* id, const char* role, AdminSurface s) {
    return [=](T& t) { return StatusOf(t.changes().CheckPromote(t.Actor(by, s), {.SignerID = id, .Role = role})); };
  };
  auto revoke = [](const char* by, const char* id, AdminSurface s = AdminSurface::kRoute) {
    return [=](T& t) { return StatusOf(t.changes().Revoke(t.Actor(by, s), id)); };
  };
  auto assign = [](const char* by, const char* id) {
    return [=](T& t) { return t.changes().AssignToGroup(t.Actor(by), {.SignerID = id, .GroupID = "grp-a"}); };
  };
  const AdminSurface kAction = AdminSurface::kAction;
  const ErrorKind kForbidden = ErrorKind::kForbidden;
  // Some rows fix which rule answers first when two apply. Root revoking itself gets "cannot
  // revoke root signer" and not the text about oneself, and super-1 assigning itself hears about
  // its own role and not about a peer.
  const Refusal refusals[] = {
      {"own role", promote("super-1", "super-1", "admin"), {kForbidden, "cannot change your own role"}},
      {"root's own role", promote("root-1", "root-1", "admin"), {kForbidden, "cannot change your own role"}},
      {"a peer's role", promote("super-1", "super-2", "admin"),
       {kForbidden, "super_admin cannot change the role of a super_admin signer"}},
      {"root's role", promote("super-1", "root-1", "user"),
       {kForbidden, "super_admin cannot change the role of a root signer"}},
      {"a role above one's own, route", promote("super-1", "user-1", "root"),
       {kForbidden, "super_admin cannot promote to root"}},
      {"a role above one's own, action", promote("super-1", "user-1", "root", kAction), {kForbidden, "not permitted"}},
      {"a role above one's own, proposal", check_promote("super-1", "user-1", "root", kAction),
       {kForbidden, "super_admin cannot promote to root"}},
      {"an admin promoting", promote("admin-1", "user-1", "admin"), {kForbidden, "admin cannot promote to admin"}},
      {"an unknown role", promote("root-1", "user-1", "king"), {ErrorKind::kInvalid, "unknown role: king"}},
      {"no such signer", promote("root-1", "ghost", "admin"), {ErrorKind::kNotFound, "target signer not found"}},
      {"revoke root", revoke("super-1", "root-1"), {kForbidden, "cannot revoke root signer"}},
      {"root revoking itself", revoke("root-1", "root-1"), {kForbidden, "cannot revoke root signer"}},
      {"revoke oneself", revoke("super-1", "super-1"), {kForbidden, "cannot revoke yourself"}},
      {"revoke a peer", revoke("super-1", "super-2"), {kForbidden, "super_admin cannot revoke a super_admin signer"}},
      {"revoke above", revoke("admin-1", "super-1", kAction), {kForbidden, "admin cannot revoke a super_admin signer"}},
      {"revoke, not an admin", revoke("user-1", "p-1"), {kForbidden, "admin role required"}},
      {"revoke no such signer", revoke("root-1", "ghost"), {ErrorKind::kNotFound, "signer not found"}},
      {"assign, an admin", assign("admin-1", "user-1"), {kForbidden, "only super_admin can assign admins to groups"}},
      {"assign oneself", assign("super-1", "super-1"), {kForbidden, "cannot change your own role"}},
      {"assign a peer", assign("super-1", "super-2"),
       {kForbidden, "super_admin cannot change the role of a super_admin signer"}},
      {"assign no such signer", assign("root-1", "ghost"), {ErrorKind::kNotFound, "device not found"}},
  };
  // Root acts on any other signer.
  EXPECT_TRUE(changes().AssignToGroup(Actor("root-1"), {.SignerID = "super-2", .GroupID = "grp-b"}));
  // Leaves super-2 at super_admin whatever the group assignment did to its role. The rows about a
  // peer need that, since they expect "a super_admin signer" in the text.
  EXPECT_TRUE(changes().Promote(Actor("root-1"), {.SignerID = "super-2", .Role = "super_admin"}));
  const Snapshot before = Snap();
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(AnswerOf(r.run(*this)), r.want);
    // Compared with the one snapshot taken before the loop, after root's two accepted changes, so
    // a trace left by an earlier refusal cannot slip into the baseline.
    EXPECT_EQ(Snap(), before);
  }
}

// A change waits for the one before it and then checks the record as that
// one left it: a target raised meanwhile to root, or to the actor's rank, is
// refused and stays.
TEST_P(SignerChangesTest, ARoleRaisedMeanwhileIsSeen) {
  // raised_to is the role user-1 gets while the racing change waits. The actor is super-1 in all
  // four rows, so both "root" and "super_admin" put the target out of its reach.
  struct Racer {
    const char* name;
    const char* raised_to;
    std::function<Status(SignersTest&)> run;
    Answer want;
  };
  const Racer racers[] = {
      {"revoke", "root", [](SignersTest& t) { return StatusOf(t.changes().Revoke(t.Actor("super-1"), "user-1")); },
       {ErrorKind::kForbidden, "cannot revoke root signer"}},
      {"revoke", "super_admin",
       [](SignersTest& t) { return StatusOf(t.changes().Revoke(t.Actor("super-1"), "user-1")); },
       {ErrorKind::kForbidden, "super_admin cannot revoke a super_admin signer"}},
      {"promote", "super_admin",
       [](SignersTest& t) {
         return StatusOf(t.changes().Promote(t.Actor("super-1", AdminSurface::kAction),
                                             {.SignerID = "user-1", .Role = "admin"}));
       },
       {ErrorKind::kForbidden, "super_admin cannot change the role of a super_admin signer"}},
      {"assign", "root",
       [](SignersTest& t) {
         return t.changes().AssignToGroup(t.Actor("super-1"), {.SignerID = "user-1", .GroupID = "grp-a"});
       },
       {ErrorKind::kForbidden, "super_admin cannot change the role of a root signer"}},
  };
  for (const Racer& r : racers) {
    SCOPED_TRACE(StrCat(r.name, " of a signer raised to ", r.raised_to));
    Reset();
    // Matches neither kOk nor any wanted answer, so a change that never ran cannot pass. The other
    // thread writes it, and it is read only after the join.
    Answer got{ErrorKind::kUnset, "not run"};
    // Declared outside the inner block because the join must come after the hold is gone; joining
    // while holding the lane would wait for a change that is itself waiting.
    std::thread change;
    Snapshot raised;
    {
      // The change before: the raise, made while it holds the lane.
      auto hold = changes_->lane().Enter();
      // Asserted before the thread starts. A fatal return past a running thread would destroy a
      // joinable std::thread, which ends the program.
      ASSERT_TRUE(hold);
      // Shows that the thread is running, not that it has reached the lane. The result is the same
      // either way, because the raise is complete before the lane is free.
      std::atomic<bool> started{false};
      change = std::thread([&] {
        started = true;
        got = AnswerOf(r.run(*this));
      });
      while (!started.load()) std::this_thread::yield();
      // Written directly and not through changes(), which would wait for the lane that this thread
      // is holding.
      Change("user-1", [&](SignerRecord& s) { s.Role = r.raised_to; });
      // The state after the raise, not before it, is what must remain once the waiting change has
      // been refused.
      raised = Snap();
    }
    change.join();
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(Live("user-1").Role, r.raised_to);
    EXPECT_EQ(Snap(), raised);
  }
}

// root raises a user to super_admin while a super_admin revokes it, for
// real on two threads: one of the two wins, never both, and row, memory and
// ledger tell the same story.
TEST_P(SignerChangesTest, ARevocationAndARacingRaiseNeverBothTakeEffect) {
  // Which thread wins is up to the scheduler, so the race is run twenty times and both outcomes
  // are accepted, each with its own checks below.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(StrCat("round ", round));
    Reset();
    const int64_t entries = Snap().entries;
    // A starting gate: each thread adds one and spins until the count is 2, so that neither call
    // gets a head start from the other thread's creation.
    std::atomic<int> go{0};
    Status raised = Error("not run");
    Status revoked = Error("not run");
    std::thread up([&] {
      go.fetch_add(1);
      while (go.load() < 2) std::this_thread::yield();
      raised = StatusOf(changes().Promote(Actor("root-1"), {.SignerID = "user-1", .Role = "super_admin"}));
    });
    std::thread out([&] {
      go.fetch_add(1);
      while (go.load() < 2) std::this_thread::yield();
      revoked = StatusOf(changes().Revoke(Actor("super-1"), "user-1"));
    });
    up.join();
    out.join();
    // If the raise goes first, the target is a peer that super-1 may not revoke; if the revocation
    // goes first, there is no one left to raise. Both succeeding would mean one of them judged an
    // outdated record.
    ASSERT_FALSE(raised && revoked) << "a super_admin was revoked by its peer";
    if (revoked) {
      EXPECT_EQ(Row("user-1"), "<none>");
      EXPECT_EQ(Memory("user-1"), "<none>");
      EXPECT_EQ(LastEntry().Action, "REVOKE");
      // Gone before the raise looked.
      EXPECT_EQ(AnswerOf(raised), Answer(ErrorKind::kNotFound, "target signer not found"));
    } else {
      ASSERT_TRUE(raised) << raised.error().message();
      EXPECT_EQ(Live("user-1").Role, "super_admin");
      EXPECT_EQ(Row("user-1"), Memory("user-1"));
      EXPECT_EQ(LastEntry().Action, "PROMOTE");
      EXPECT_EQ(AnswerOf(revoked), Answer(ErrorKind::kForbidden, "super_admin cannot revoke a super_admin signer"));
    }
    // Exactly one entry for the round, the winner's; the loser's refusal must not appear in the
    // ledger.
    EXPECT_EQ(Snap().entries, entries + 1);
  }
}

// The CA may take seconds: an approval asks it before it enters the lane,
// so other changes are not held up meanwhile.
TEST_P(SignerChangesTest, AnApprovalAsksTheCABeforeTheLane) {
  ca_.Set(ScriptedCA::Valid());
  Result<SignerRecord> approved = Error("not run");
  std::thread approval;
  {
    auto hold = changes_->lane().Enter();
    ASSERT_TRUE(hold);
    approval = std::thread([&] {
      approved = changes().Approve(Actor("admin-1"),
                                   {.SignerID = "p-1", .VerificationCode = "1234", .IdentityCert = base::ToBytes("c")});
    });
    // With the question asked inside the lane, the approval would be stuck behind this hold and
    // the wait would time out. EXPECT and not ASSERT, because returning here would leave the
    // thread unjoined.
    EXPECT_TRUE(ca_.WaitSeen(1)) << "the CA was not asked while another change held the lane";
  }
  approval.join();
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_TRUE(Live("p-1").IdentityCertVerified);
  // One question is enough: the record did not change in the meantime, so the answer obtained
  // before the lane still applies inside it.
  EXPECT_EQ(ca_.Seen().size(), 1u);
  // A wrong code is not worth a question.
  ca_.Reset();
  // A working answer is set again, so the empty list below means that the CA was not asked, not
  // that it could not reply.
  ca_.Set(ScriptedCA::Valid());
  auto wrong = changes().Approve(Actor("admin-1"),
                                 {.SignerID = "p-2", .VerificationCode = "0000", .IdentityCert = base::ToBytes("c")});
  EXPECT_EQ(AnswerOf(StatusOf(wrong)), Answer(ErrorKind::kForbidden, "invalid verification code (attempt 1/3)"));
  EXPECT_TRUE(ca_.Seen().empty());
}

// The record changed while the CA was asked about it (here its role): the
// answer was about another question, and the CA is asked again about the
// record as it is. A refusal is answered with the CA's reason.
TEST_P(SignerChangesTest, ACertificateIsDecidedOnTheRecordAsItIs) {
  ca_.Set(ScriptedCA::Valid());
  std::atomic<bool> raised{false};
  ca_.OnQuestion([&](const IdentityCertValidateRequest&) {
    // exchange returns the old value, so the change is made during the first question alone. The
    // answer to it is then about role "user" while the record says "admin", and the second
    // question finds a record that stays put.
    if (!raised.exchange(true)) Change("p-1", [](SignerRecord& s) { s.Role = "admin"; });
  });
  auto approved = changes().Approve(
      Actor("super-1"), {.SignerID = "p-1", .VerificationCode = "1234", .IdentityCert = base::ToBytes("c")});
  ASSERT_TRUE(approved) << approved.error().message();
  const auto seen = ca_.Seen();
  // Two questions, one for each state of the record: the first answer is discarded although it was
  // favourable.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].SignerRole, "user");
  EXPECT_EQ(seen[1].SignerRole, "admin");
  EXPECT_TRUE(Live("p-1").IdentityCertVerified);
  EXPECT_NE(LastEntry().Payload.find(R"("role":"admin")"), std::string::npos) << LastEntry().Payload;

  // Also clears the CA's hook, so the second half runs without the role change of the first.
  Reset();
  ca_.Set(ScriptedCA::Invalid("revoked"));
  const Snapshot before = Snap();
  auto refused = changes().Approve(
      Actor("admin-1"), {.SignerID = "p-1", .VerificationCode = "1234", .IdentityCert = base::ToBytes("c")});
  ASSERT_FALSE(refused);
  // The text carries the CA's Reason; the machine-readable code "revoked" is not in it and travels
  // in the error's detail, read below.
  EXPECT_EQ(AnswerOf(refused.error()), Answer(ErrorKind::kInvalid, "identity cert rejected: says the CA"));
  const auto* why = refused.error().As<port::IdentityCertRefused>();
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->Answer.ReasonCode, "revoked");
  // A refusal by the CA leaves p-1 pending with its code and count untouched. That is unlike an
  // unreachable CA, where the approval goes through and the certificate is parked.
  EXPECT_EQ(Snap(), before);
}

// Racing approvals of one pending signer count their wrong codes one by
// one, and the right one never approves a removed signer.
TEST_P(SignerChangesTest, RacingCodesCountOneByOne) {
  // Five is the three tries that are counted plus two that arrive after the signer has been
  // removed.
  constexpr int kRacers = 5;
  std::vector<Answer> got(kRacers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kRacers) std::this_thread::yield();
      // The codes run from "0000" to "0004" and none is p-1's "1234". Each thread writes its own
      // element of a vector sized beforehand, so the answers need no lock.
      got[static_cast<size_t>(i)] = AnswerOf(StatusOf(changes().Approve(
          Actor("admin-1"), {.SignerID = "p-1", .VerificationCode = StrCat("000", i)})));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> texts;
  for (const Answer& a : got) texts.push_back(a.second);
  // Which thread gets which answer is open, but the set of answers is not. Sorting makes it
  // comparable: attempts 1 and 2, two signers not found, and one removal. A lost count would show
  // as a repeated attempt number.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "invalid verification code (attempt 1/3)", "invalid verification code (attempt 2/3)",
                       "signer not found", "signer not found",
                       "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-register"}));
  EXPECT_EQ(Row("p-1"), "<none>");
  EXPECT_EQ(Memory("p-1"), "<none>");
}

// TEST_P bodies do not run until their suite is instantiated, so a new suite built on this fixture
// needs a line like this one.
KOVRIN_BOTH_BACKENDS(SignerChangesTest);

// The registration rule the change applies is the registry's own.
TEST(RegisteredTest, AgreesWithTheRegistry) {
  kovrin::testing::FakeClock clock(Start());
  SignerRecord stored;
  stored.SignerID = "ph";
  stored.Name = "Stored";
  stored.PublicKey = Bytes(32, 1);
  stored.KeyType = "ed25519";
  stored.Role = "admin";
  stored.Approved = true;
  stored.RegisteredAt = Start().Add(Duration::Hours(-5));
  stored.LastSeen = stored.RegisteredAt;
  stored.PushToken = "tok";
  // The same signer with no key type and no name on record, for the row where the presented record
  // fills them in.
  SignerRecord untyped = stored;
  untyped.KeyType.clear();
  untyped.Name.clear();
  // The key defaults to 1, the byte the stored record's key is filled with, so a row presents
  // another key only by passing a different value.
  auto presented = [](std::string key_type, std::string name, uint8_t key = 1) {
    SignerRecord p;
    p.SignerID = "ph";
    p.Name = std::move(name);
    p.PublicKey = Bytes(32, key);
    p.KeyType = std::move(key_type);
    p.Platform = "android";
    p.Model = "Pixel";
    p.OSVersion = "15";
    return p;
  };
  struct Row {
    const char* name;
    std::optional<SignerRecord> stored;
    SignerRecord presented;
  } rows[] = {
      {"new", std::nullopt, presented("ed25519", "Phone")},
      {"new without a role", std::nullopt, presented("", "")},
      {"refresh", stored, presented("ed25519", "Other")},
      {"refresh, the type learnt", untyped, presented("p256", "Named")},
      {"refresh, no type sent", stored, presented("", "")},
      {"another key", stored, presented("ed25519", "", 2)},
      {"another type", stored, presented("p256", "")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new registry per row, so the record left by one registration is not the stored one of the
    // next.
    adapter::repo::SignerRegistry registry(clock);
    if (r.stored) registry.Replace(*r.stored);
    const Status st = registry.Register(r.presented);
    // The registry's refusal is turned into nullopt, the form in which core::signer::Registered
    // refuses, so both sides can be compared as optionals.
    const std::optional<SignerRecord> want = st ? std::optional<SignerRecord>(*registry.Get("ph")) : std::nullopt;
    const std::optional<SignerRecord> got =
        core::signer::Registered(r.stored ? &*r.stored : nullptr, r.presented, clock.Now());
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(json::Encode(*got), json::Encode(*want));
    }
  }
}

}  // namespace
}  // namespace kovrin::admin
