// Every change of an enrolled device as one unit, on both databases: a unit
// whose writes, entry or commit fail leaves rows, ledger and memory exactly
// as they were and answers that the change was not made; a unit that
// commits leaves the three agreeing, with the entry's bytes as always.
#include "admin/devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/repo/device_registry.h"
#include "adapter/repo/signer_registry.h"
#include "admin/lane.h"
#include "base/local_writes.h"
#include "base/strings.h"
#include "crypto/keys.h"
#include "json/writer.h"
#include "port/cert_question.h"
#include "support/db_backend.h"
#include "support/test_env.h"
#include "support/test_signer.h"
#include "support/test_units.h"

namespace kovrin::admin {
namespace {

using core::device::EnrolledDevice;
using core::ledger::LedgerEntry;
using kovrin::testing::FakeClock;
using kovrin::testing::TestUnits;

// The whole message is compared, not a part of it, for a unit that failed at its writes, at its
// entry or at its commit. The answer does not tell the three apart: the text is the same, and the
// table test expects the same kind, kInternal, for each.
constexpr std::string_view kNotMade = "the change was not made: it could not be recorded";

// An Ed25519 key that signs the admins' confirmations.
class Key {
 public:
  // The seed is 32 copies of one byte, so Key(41) is the same key pair on every run. A key that
  // cannot be derived stops at KOVRIN_CHECK here instead of turning up later as a refused
  // signature.
  explicit Key(uint8_t seed) {
    auto k = crypto::Ed25519PrivateKeyFromSeed(Bytes(32, seed));
    KOVRIN_CHECK(k.ok());
    auto pub = crypto::Ed25519PublicBytes(*k);
    KOVRIN_CHECK(pub.ok());
    key_ = std::make_unique<crypto::Key>(std::move(*k));
    pub_ = std::move(*pub);
  }
  const Bytes& pub() const { return pub_; }
  // Ed25519 signatures are deterministic: the same key over the same text gives the same bytes.
  // The table test depends on this when it signs approve:pend:t1 a second time and expects exactly
  // the signature that the ledger entry holds.
  Bytes Sign(std::string_view text) const {
    auto s = crypto::Ed25519Sign(*key_, base::AsBytes(text));
    KOVRIN_CHECK(s.ok());
    return std::move(*s);
  }
  // The confirmation of "<word>:<id>:<ts>", as a route receives it.
  port::DeviceConfirmation Confirm(std::string_view word, std::string_view id, std::string_view ts = "t1") const {
    // The timestamp is signed and also sent beside the signature, since the receiver needs it to
    // rebuild the text. Confirm("approve", "pend") signs approve:pend:t1 and carries t1; if either
    // is changed afterwards, the two no longer match.
    return {.Signature = base::Base64Encode(Sign(StrCat(word, ":", id, ":", ts))), .Timestamp = std::string(ts)};
  }

 private:
  std::unique_ptr<crypto::Key> key_;
  Bytes pub_;
};

// A CA whose verdict on every certificate the test sets (on the test's
// thread); it notes the questions it was asked.
class ScriptedCA final : public port::CertValidator {
 public:
  Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(
      protocol::IdentityCertValidateRequest& q) override {
    // Noted before the verdict is looked at, so a question that gets no answer is kept as well.
    asked.push_back(q);
    // An unset verdict fails the call itself, which is not the same as a verdict of false: here
    // nobody judged the certificate, there it was judged and refused.
    if (!valid) return Error::Of(base::ErrorKind::kUnavailable, "no CA connected");
    protocol::IdentityCertValidateResponse a;
    a.RequestID = q.RequestID;
    a.Valid = *valid;
    // The code and the reason come back through the code under test. The reason ends the message
    // "identity cert rejected: the CA revoked it", and the code is read from the
    // IdentityCertRefused error, so a change here needs the same change in RefusalsChangeNothing.
    a.ReasonCode = *valid ? "ok" : "revoked";
    a.Reason = *valid ? "" : "the CA revoked it";
    return a;
  }
  std::optional<bool> valid;  // none: no CA answers
  std::vector<protocol::IdentityCertValidateRequest> asked;
};

// 2026-01-01T00:00:00Z, the clock's start.
const Time kT0 = Time::FromUnix(1767225600);

// Public: the table of changes below works on it.
class DevicesTest : public kovrin::testing::BackendTest {
 public:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure in the base class ends only the base's SetUp, not this one.
    // Without the check, Open would go on with no backend behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    Open("devices.db");
  }
  void TearDown() override { Close(); }

  // Takes things down before what they were built on: devices_ before the lane, the lane before
  // the units, the units before the database. The registries are left for Open to replace, when no
  // Devices refers to them any more. Resetting an empty pointer does nothing, so TearDown can call
  // this after a set-up that stopped half-way.
  void Close() {
    devices_.reset();
    lane_.reset();
    units_.reset();
    db_.reset();
  }
  // Builds everything over one database, with new registries, so memory starts empty before Seed
  // fills it. The clock and the CA's verdict are not renewed: what one change leaves in them is
  // still there for the next. The ASSERTs leave only this function, so a caller that must not go
  // on has to check HasFatalFailure.
  void Open(const std::string& file) {
    db_ = OpenDB(file);
    ASSERT_TRUE(db_);
    auto u = TestUnits::Open(*db_, clock_);
    ASSERT_TRUE(u) << u.error().message();
    units_ = std::move(*u);
    signer_reg_ = std::make_unique<adapter::repo::SignerRegistry>(clock_);
    device_reg_ = std::make_unique<adapter::repo::EnrolledDeviceRegistry>(clock_);
    lane_ = std::make_unique<Lane>(*units_, writes_);
    // One registry object is given as both .devices and .installs, and the test looks at that same
    // object through device_reg_. In the same way .records is the writer that the seeding uses.
    devices_ = std::make_unique<Devices>(Devices::Deps{.lane = *lane_,
                                                       .devices = *device_reg_,
                                                       .installs = *device_reg_,
                                                       .signers = *signer_reg_,
                                                       .records = units_->writes(),
                                                       .ca = ca_,
                                                       .identity = *gateway_key_,
                                                       .clock = clock_});
    Seed();
  }
  // A new database (the next SQLite file, or a new PostgreSQL database),
  // seeded.
  void Fresh() {
    // Close comes first because db_ was opened on the database that pg_ stands for, and has to be
    // gone before pg_ is let go.
    Close();
    if (!IsSQLite()) {
      pg_.reset();
      auto pg = kovrin::testing::TestPostgresDatabase::Create(*kovrin::testing::ServerEnv("KOVRIN_TEST_PG"));
      ASSERT_TRUE(pg) << pg.error().message();
      pg_ = std::move(*pg);
    }
    // The counter is raised before it is used: the first call names devices-1.db, the next
    // devices-2.db, and none meets the devices.db of SetUp.
    Open(StrCat("devices-", ++fresh_, ".db"));
  }

  // Signers go into memory only, without a row, unlike the devices below. A role, key or owner
  // that these tests see accepted was therefore found in the registry.
  void AddSigner(std::string id, std::string role, const Key& key, bool approved = true) {
    core::signer::SignerRecord s;
    s.SignerID = std::move(id);
    s.PublicKey = key.pub();
    s.KeyType = "ed25519";
    s.Role = std::move(role);
    s.Approved = approved;
    s.RegisteredAt = kT0;
    s.LastSeen = kT0;
    signer_reg_->Replace(std::move(s));
  }
  // A device in its row and in memory; `attempts` wrong codes counted in
  // memory only.
  void AddDevice(std::string id, bool approved, std::string code, int attempts = 0) {
    EnrolledDevice d;
    d.DeviceID = std::move(id);
    d.Name = "ws";
    d.Hostname = "host1";
    // All seeded devices share this key. Enrolling one of them again with it is the same identity
    // coming back, while Bytes(32, 7) is another key and must be refused as a conflict.
    d.PublicKey = device_key_.pub();
    d.KeyType = "ed25519";
    d.KeySource = "tpm";
    d.EnrolledAt = clock_.Now();
    d.LastSeen = clock_.Now();
    d.Approved = approved;
    if (approved) {
      d.EnrolledBy = "adm";
      d.ApprovedAt = clock_.Now();
    }
    d.VerificationCode = std::move(code);
    ASSERT_TRUE(units_->writes().PutDevice(d));
    // Set after the row is written, so the writer never sees the count and only the registry gets
    // it. Moved up, this line would hand the count to PutDevice too.
    d.VerifyAttempts = attempts;
    device_reg_->Replace(std::move(d));
  }
  // Each device stands for one starting state: pend waits with its code and no wrong tries, pend3
  // has two, so its next wrong code is the third, appr can be revoked, and rev is unapproved, as a
  // deletion demands. The signer pen is not approved and so cannot become an owner.
  void Seed() {
    AddSigner("adm", "admin", admin_key_);
    AddSigner("sa", "super_admin", super_key_);
    AddSigner("usr", "user", user_key_);
    AddSigner("pen", "user", user_key_, /*approved=*/false);
    AddDevice("pend", false, "1234");
    AddDevice("pend3", false, "5678", 2);
    AddDevice("appr", true, "");
    AddDevice("rev", false, "");
  }

  // The signer is copied out of the registry when the actor is made, so an actor shows the role
  // and key of that moment. For a change that takes a confirmation, the entry must in the end hold
  // the confirmation's signature bytes.
  port::AdminActor Route(const std::string& id) {
    auto s = signer_reg_->Get(id);
    KOVRIN_CHECK(s != nullptr);
    return {.Signer = *s, .Signatures = port::RouteSignature(*s, clock_.Now()), .Surface = port::AdminSurface::kRoute};
  }
  // An action arrives already signed, so its changes need no confirmation: Revoke is passed
  // std::nullopt. The three bytes are no real Ed25519 signature; the table test expects to find
  // them in the entry just as they are here.
  port::AdminActor Action(const std::string& id) {
    auto s = signer_reg_->Get(id);
    KOVRIN_CHECK(s != nullptr);
    return {.Signer = *s,
            .Signatures = {core::ledger::Signature{s->SignerID, s->Role, Bytes{0x01, 0x02, 0xfe}, clock_.Now()}},
            .Surface = port::AdminSurface::kAction};
  }

  // A device as a text: every stored field and the code. The approval time
  // has no column (memory alone holds it), so it is left out.
  static std::string Text(EnrolledDevice d) {
    // The device is a copy, so the caller's record keeps its approval time. The code is written
    // beside the JSON, which makes two devices that differ in the code alone give different texts.
    d.ApprovedAt.reset();
    return StrCat(json::Encode(d), " code=", d.VerificationCode);
  }
  // The rows, memory (with the wrong codes counted there) and the ledger.
  struct State {
    std::vector<std::string> rows, memory;
    // Kept apart from the texts because rows and memory are compared with each other, and a count
    // that only memory holds would make them differ. The numbers stay in the order of List while
    // memory is sorted, so the two lists do not match index by index.
    std::vector<int> attempts;
    int64_t entries = 0;
    std::string head;
    // All five members take part, so a failed unit that left rows and memory right but raised a
    // count or added an entry is still found.
    bool operator==(const State&) const = default;
  };
  State Snapshot() {
    State s;
    // EXPECT is used in this function because ASSERT cannot stand in one that returns a value. A
    // read that fails marks the test as failed and leaves its part of the state empty, or -1 for
    // the number of entries.
    auto rows = units_->store().LoadDevices();
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const EnrolledDevice& d : *rows) s.rows.push_back(Text(d));
    }
    for (const port::DevicePtr& d : device_reg_->List()) {
      s.memory.push_back(Text(*d));
      s.attempts.push_back(d->VerifyAttempts);
    }
    std::sort(s.rows.begin(), s.rows.end());
    std::sort(s.memory.begin(), s.memory.end());
    auto n = units_->ledger().Count();
    EXPECT_TRUE(n) << n.error().message();
    s.entries = n ? *n : -1;
    auto head = units_->ledger().Head();
    EXPECT_TRUE(head);
    // An empty ledger has no head, and the text then stays empty. The newest hash is compared
    // besides the count, which finds a last entry that was replaced while the length stayed the
    // same.
    if (head && *head) s.head = base::HexEncode((*head)->EntryHash);
    return s;
  }
  std::vector<LedgerEntry> EntriesAfter(int64_t seq) {
    std::vector<LedgerEntry> out;
    auto n = units_->ledger().Count();
    KOVRIN_CHECK(n.ok());
    // Relies on sequence numbers that start at 1 and have no gaps, so that the count is also the
    // last number. With 0 entries before and 1 now, the loop reads number 1 alone; with no new
    // entry it does not run.
    for (int64_t i = seq + 1; i <= *n; ++i) {
      auto e = units_->ledger().GetBySequence(i);
      KOVRIN_CHECK(e.ok() && e->has_value());
      out.push_back(std::move(**e));
    }
    return out;
  }

  FakeClock clock_{kT0};
  ScriptedCA ca_;
  std::unique_ptr<kovrin::testing::TestSigner> gateway_key_ = kovrin::testing::TestSigner::Generate();
  // Four seeds give four different keys, so one signer's confirmation cannot pass for another's.
  // The revocation by adm that is signed with super_key_ needs this.
  const Key admin_key_{41}, super_key_{42}, user_key_{43}, device_key_{44};
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<TestUnits> units_;
  std::unique_ptr<adapter::repo::SignerRegistry> signer_reg_;
  std::unique_ptr<adapter::repo::EnrolledDeviceRegistry> device_reg_;
  base::LocalWrites writes_;
  std::unique_ptr<Lane> lane_;
  std::unique_ptr<Devices> devices_;
  int fresh_ = 0;
};

// One change: how to make it, what it answers when its unit commits (a
// refusal for the third wrong code, which deletes the device), and the entry
// it writes, if any.
struct Change {
  std::string what;
  // Runs four times for each change, once per fault and then for real, on one database. Each run
  // must start from the same state, so what it moves outside the unit has to be put back by the
  // loop, as the clock is, or set to the same value again, as ca_.valid is.
  std::function<Status(DevicesTest&)> make;
  std::string answer;  // "" for a success
  struct Entry {
    std::string action, resource_id, payload, actor, role;
    bool confirmed = false;  // signed by the admin's confirmation (else the action's approver)
  };
  // None means that the change must add nothing to the ledger, and the test checks that as well.
  std::optional<Entry> entry;
  std::string device;  // the device it changes
  std::function<void(const EnrolledDevice*)> after;  // the device as committed (null: gone)
};

std::vector<Change> Changes() {
  using T = DevicesTest;
  return {
      {"enrol a new device",
       [](T& t) -> Status {
         // Enrolling takes no actor and no confirmation. The device is stored unapproved with its
         // code, and the ledger stays as it is.
         auto r = t.devices_->Enroll({.DeviceID = "new-1", .Name = "laptop", .Hostname = "h", .PublicKey = Bytes(32, 7),
                                      .KeyType = "ed25519", .KeySource = "software", .FallbackReason = "vm",
                                      .VerificationCode = "0042"},
                                     logging::Default());
         if (!r) return r.error();
         return Ok();
       },
       "", std::nullopt, "new-1",
       [](const EnrolledDevice* d) {
         ASSERT_NE(d, nullptr);
         EXPECT_FALSE(d->Approved);
         EXPECT_EQ(d->VerificationCode, "0042");
         EXPECT_EQ(d->KeySource, "software");
         EXPECT_EQ(d->FallbackReason, "vm");
       }},
      {"enrol again, past the window",
       [](T& t) -> Status {
         // The clock keeps these 31 minutes after the committed run, since a new database does not
         // reset it. The enrolment time expected below, kT0 plus 31 minutes, holds because no
         // change ahead of this one in the table moves the clock.
         t.clock_.Advance(Duration::Minutes(31));
         auto r = t.devices_->Enroll({.DeviceID = "pend", .Name = "other", .Hostname = "host2",
                                      .PublicKey = t.device_key_.pub(), .KeyType = "ed25519", .KeySource = "software",
                                      .VerificationCode = "9999"},
                                     logging::Default());
         if (!r) return r.error();
         return Ok();
       },
       "", std::nullopt, "pend",
       [](const EnrolledDevice* d) {
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->Name, "ws");  // a name is only filled in
         EXPECT_EQ(d->Hostname, "host2");
         EXPECT_EQ(d->KeySource, "tpm");  // a recorded key source never changes
         EXPECT_EQ(d->VerificationCode, "9999");
         EXPECT_TRUE(d->EnrolledAt.Equal(kT0.Add(Duration::Minutes(31))));
       }},
      {"approve with a certificate and an owner",
       [](T& t) -> Status {
         // The verdict stays set for the changes that follow, which does not matter to them: none
         // sends a certificate.
         t.ca_.valid = true;
         auto r = t.devices_->Approve(t.Route("adm"), {.DeviceID = "pend",
                                                       .Confirmation = t.admin_key_.Confirm("approve", "pend"),
                                                       .VerificationCode = "1234",
                                                       .IdentityCert = base::Base64Encode(Bytes{9, 8, 7}),
                                                       .OwnerSignerID = "usr"});
         if (!r) return r.error();
         return Ok();
       },
       "", Change::Entry{"UPDATE", "pend", R"({"approved_by":"adm","device_id":"pend","owner_signer_id":"usr"})",
                         "adm", "admin", true},
       "pend",
       [](const EnrolledDevice* d) {
         ASSERT_NE(d, nullptr);
         EXPECT_TRUE(d->Approved);
         EXPECT_EQ(d->EnrolledBy, "adm");
         EXPECT_EQ(d->OwnerSignerID, "usr");
         EXPECT_EQ(d->IdentityCert, (Bytes{9, 8, 7}));
         EXPECT_TRUE(d->IdentityCertVerified);
         // The approval uses the code up; rows and memory must both have lost it, since the code
         // is part of the text they are compared by.
         EXPECT_EQ(d->VerificationCode, "");
       }},
      {"the third wrong code",
       [](T& t) -> Status {
         // The seeded count is 2 and the right code is 5678, so 0000 is the third wrong one. The
         // count must survive each failed unit unchanged, or the later runs of this same call
         // would no longer be a third try.
         auto r = t.devices_->Approve(
             t.Route("adm"),
             {.DeviceID = "pend3", .Confirmation = t.admin_key_.Confirm("approve", "pend3"), .VerificationCode = "0000"});
         if (!r) return r.error();
         return Ok();
       },
       "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-enroll", std::nullopt, "pend3",
       [](const EnrolledDevice* d) { EXPECT_EQ(d, nullptr); }},
      {"revoke on a route",
       [](T& t) { return t.devices_->Revoke(t.Route("adm"), "appr", t.admin_key_.Confirm("revoke", "appr")); }, "",
       Change::Entry{"REVOKE", "appr", R"({"device_id":"appr"})", "adm", "admin", true}, "appr",
       [](const EnrolledDevice* d) {
         ASSERT_NE(d, nullptr);
         EXPECT_FALSE(d->Approved);
         EXPECT_EQ(d->EnrolledBy, "adm");  // everything else stays
       }},
      {"revoke as an action", [](T& t) { return t.devices_->Revoke(t.Action("sa"), "appr", std::nullopt); }, "",
       Change::Entry{"REVOKE", "appr", R"({"device_id":"appr"})", "sa", "super_admin"}, "appr",
       [](const EnrolledDevice* d) {
         ASSERT_NE(d, nullptr);
         EXPECT_FALSE(d->Approved);
       }},
      {"delete", [](T& t) { return t.devices_->Delete(t.Route("sa"), "rev", t.super_key_.Confirm("delete", "rev")); },
       "", Change::Entry{"DELETE", "rev", R"({"device_id":"rev"})", "sa", "super_admin", true}, "rev",
       [](const EnrolledDevice* d) { EXPECT_EQ(d, nullptr); }},
      {"rename and re-own on a route",
       [](T& t) {
         // Update takes no confirmation and leaves no entry, even though it changes the owner.
         // SetOwner makes the same change of owner for an action and does leave one.
         return t.devices_->Update(t.Route("adm"), {.DeviceID = "appr", .Name = "renamed", .OwnerSignerID = "usr"});
       },
       "", std::nullopt, "appr",
       [](const EnrolledDevice* d) {
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->Name, "renamed");
         EXPECT_EQ(d->OwnerSignerID, "usr");
       }},
      {"set the owner as an action", [](T& t) { return t.devices_->SetOwner(t.Action("sa"), "appr", "usr"); }, "",
       Change::Entry{"UPDATE", "appr", R"({"device_id":"appr","owner_signer_id":"usr"})", "sa", "super_admin"},
       "appr",
       [](const EnrolledDevice* d) {
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->OwnerSignerID, "usr");
       }},
  };
}

// A failing run prints the number of its fault: 0 for the writes, 1 for the entry, 2 for the
// commit.
enum class Fault { kWrites, kEntry, kCommit };

TEST_P(DevicesTest, AFailedUnitChangesNothingAndACommittedOneAgreesEverywhere) {
  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.what);
    Fresh();
    // The ASSERTs inside Fresh and Open return from those functions only; without this check the
    // loop would go on with a fixture that is half built.
    if (HasFatalFailure()) return;
    for (Fault f : {Fault::kWrites, Fault::kEntry, Fault::kCommit}) {
      SCOPED_TRACE(static_cast<int>(f));
      const Time at = clock_.Now();
      const State before = Snapshot();
      switch (f) {
        case Fault::kWrites: units_->FailNextWrites(); break;
        case Fault::kEntry: units_->FailNextEntry(); break;
        case Fault::kCommit: units_->FailNextCommit(); break;
      }
      Status st = c.make(*this);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), kNotMade);
      EXPECT_EQ(st.error().Kind(), base::ErrorKind::kInternal);
      // The change may have moved the clock. Left alone, the second enrolment would add 31 minutes
      // in each of its four runs and commit at 124 minutes instead of the 31 it expects.
      clock_.Set(at);
      EXPECT_EQ(Snapshot(), before);
    }

    const State before = Snapshot();
    Status st = c.make(*this);
    // A refusal can still be a committed unit: the third wrong code answers with an error and has
    // deleted the device. The checks of rows, memory and ledger below are therefore the same for
    // both answers.
    if (c.answer.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.answer);
    }
    const State after = Snapshot();
    // Rows and memory agree, and the change is in both.
    EXPECT_EQ(after.rows, after.memory);
    // Rows would equal memory even if the change had done nothing; this line rules that out.
    EXPECT_NE(after.rows, before.rows);
    // The pointer object that Get returns lives until the end of this whole expression, so the raw
    // pointer is good during the call and must not be kept beyond it.
    c.after(device_reg_->Get(c.device).get());
    auto row = units_->store().LoadDevice(c.device);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->has_value(), device_reg_->Get(c.device) != nullptr);
    const std::vector<LedgerEntry> entries = EntriesAfter(before.entries);
    if (!c.entry) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    const LedgerEntry& e = entries[0];
    EXPECT_EQ(e.Action, c.entry->action);
    EXPECT_EQ(e.ResourceType, "system");
    EXPECT_EQ(e.ResourceID, c.entry->resource_id);
    EXPECT_EQ(e.Payload, c.entry->payload);
    EXPECT_EQ(e.ActorKeyID, c.entry->actor);
    EXPECT_EQ(e.ActorRole, c.entry->role);
    ASSERT_EQ(e.Signatures.size(), 1u);
    EXPECT_EQ(e.Signatures[0].CertFingerprint, c.entry->actor);
    EXPECT_EQ(e.Signatures[0].Role, c.entry->role);
    if (c.entry->confirmed) {
      const Key& k = c.entry->actor == "sa" ? super_key_ : admin_key_;
      // UPDATE can be read as approve because the approval is the only confirmed UPDATE in the
      // table; setting the owner is an UPDATE too, but is not confirmed. Another confirmed change
      // with that action would need its own word here.
      const std::string word = c.entry->action == "UPDATE" ? "approve" : c.entry->action == "REVOKE" ? "revoke" : "delete";
      EXPECT_EQ(e.Signatures[0].Sig, k.Sign(StrCat(word, ":", c.entry->resource_id, ":t1")));
    } else {
      EXPECT_EQ(e.Signatures[0].Sig, (Bytes{0x01, 0x02, 0xfe}));
    }
    ASSERT_TRUE(units_->ledger().ValidateAll());
  }
}

// A wrong code below the third is counted in memory only; the third deletes
// the device only once its unit stands, and a failed unit leaves the count.
TEST_P(DevicesTest, WrongCodesAreCountedOneByOne) {
  // An empty string stands for success, so each answer can be compared as one text.
  auto approve = [&](const std::string& code) {
    auto r = devices_->Approve(
        Route("adm"), {.DeviceID = "pend", .Confirmation = admin_key_.Confirm("approve", "pend"), .VerificationCode = code});
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(approve("0000"), "invalid verification code (attempt 1/3)");
  EXPECT_EQ(approve("0001"), "invalid verification code (attempt 2/3)");
  EXPECT_EQ(device_reg_->Get("pend")->VerifyAttempts, 2);
  // The third wrong code meets a failing commit. Nothing was deleted, so the count must stay at 2
  // and not reach 3, and the next wrong code is the third one again.
  units_->FailNextCommit();
  EXPECT_EQ(approve("0002"), kNotMade);
  EXPECT_EQ(device_reg_->Get("pend")->VerifyAttempts, 2);
  EXPECT_EQ(approve("0003"), "verification code wrong 3 times \xe2\x80\x94 device deleted, must re-enroll");
  EXPECT_EQ(device_reg_->Get("pend"), nullptr);
  auto row = units_->store().LoadDevice("pend");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
}

// The refusals that matter: each in its kind and text, and nothing changes.
TEST_P(DevicesTest, RefusalsChangeNothing) {
  struct Refusal {
    std::string what;
    std::function<Status()> make;
    base::ErrorKind kind;
    std::string text;
  };
  auto approve = [&](std::string actor, port::DeviceApproval in) -> Status {
    auto r = devices_->Approve(Route(actor), in);
    if (!r) return r.error();
    return Ok();
  };
  auto enrol = [&](port::DeviceEnrolment in) -> Status {
    auto r = devices_->Enroll(in, logging::Default());
    if (!r) return r.error();
    return Ok();
  };
  // Where a case has more than one thing wrong, its text fixes the order of the checks. The
  // approvals by usr and of nope bring no code, yet they are answered with the role and the
  // missing device, so the code is looked at later than both.
  const Refusal cases[] = {
      {"a user approves", [&] { return approve("usr", {.DeviceID = "pend", .Confirmation = user_key_.Confirm("approve", "pend")}); },
       base::ErrorKind::kForbidden, "admin role required"},
      {"approve unknown", [&] { return approve("adm", {.DeviceID = "nope", .Confirmation = admin_key_.Confirm("approve", "nope")}); },
       base::ErrorKind::kNotFound, "device not found"},
      {"approve unsigned", [&] { return approve("adm", {.DeviceID = "pend", .VerificationCode = "1234"}); },
       base::ErrorKind::kInvalid, "signature required \xe2\x80\x94 signer must sign the approve action"},
      {"approve signed over another time",
       [&] {
         // The signature still covers approve:pend:t1 while t2 is sent beside it, so the text
         // rebuilt from the request is another one. The code is right, which leaves the time as
         // the only cause.
         port::DeviceConfirmation c = admin_key_.Confirm("approve", "pend");
         c.Timestamp = "t2";
         return approve("adm", {.DeviceID = "pend", .Confirmation = c, .VerificationCode = "1234"});
       },
       base::ErrorKind::kForbidden, "invalid signature \xe2\x80\x94 signer verification failed"},
      {"approve for a pending owner",
       [&] {
         return approve("adm", {.DeviceID = "pend", .Confirmation = admin_key_.Confirm("approve", "pend"),
                                .VerificationCode = "1234", .OwnerSignerID = "pen"});
       },
       base::ErrorKind::kInvalid, "owner_signer_id \"pen\" names a signer that is not approved yet"},
      {"approve with a refused certificate",
       [&] {
         // The verdict stays false for the cases after this one; none of them sends a certificate.
         ca_.valid = false;
         return approve("adm", {.DeviceID = "pend", .Confirmation = admin_key_.Confirm("approve", "pend"),
                                .VerificationCode = "1234", .IdentityCert = base::Base64Encode(Bytes{1})});
       },
       base::ErrorKind::kInvalid, "identity cert rejected: the CA revoked it"},
      {"an admin deletes",
       [&] { return devices_->Delete(Route("adm"), "rev", admin_key_.Confirm("delete", "rev")); },
       base::ErrorKind::kForbidden, "only root or super_admin can delete devices"},
      {"delete an approved device",
       [&] { return devices_->Delete(Route("sa"), "appr", super_key_.Confirm("delete", "appr")); },
       base::ErrorKind::kConflict, "cannot delete an approved device \xe2\x80\x94 revoke it first"},
      {"revoke with another's signature",
       [&] { return devices_->Revoke(Route("adm"), "appr", super_key_.Confirm("revoke", "appr")); },
       base::ErrorKind::kForbidden, "invalid signature"},
      {"a user re-owns", [&] { return devices_->Update(Route("usr"), {.DeviceID = "appr", .OwnerSignerID = "usr"}); },
       base::ErrorKind::kForbidden, "insufficient role to change device ownership"},
      {"an action re-owns to a pending signer", [&] { return devices_->SetOwner(Action("sa"), "appr", "pen"); },
       base::ErrorKind::kInvalid, "owner_signer_id is no longer an approved signer"},
      {"an action revokes an unknown device", [&] { return devices_->Revoke(Action("sa"), "nope", std::nullopt); },
       base::ErrorKind::kNotFound, "device not found"},
      {"enrol under a signer's id with another key",
       [&] { return enrol({.DeviceID = "adm", .PublicKey = Bytes(32, 7), .VerificationCode = "0001"}); },
       base::ErrorKind::kConflict, "identity already registered with a different key"},
      {"enrol a known device with another key",
       [&] { return enrol({.DeviceID = "appr", .PublicKey = Bytes(32, 7), .VerificationCode = "0001"}); },
       base::ErrorKind::kConflict, "identity already registered with a different key"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case. It holds the counts of wrong codes, so a refused approval that
    // brought the right code or none must not use up a try.
    const State before = Snapshot();
    Status st = c.make();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Kind(), c.kind);
    EXPECT_EQ(st.error().message(), c.text);
    EXPECT_EQ(Snapshot(), before);
  }
  // The CA's refusal carries its answer.
  ca_.valid = false;
  // Made once more outside the table, which compares only kind and text, because the type of the
  // error has to be looked into here.
  auto r = devices_->Approve(Route("adm"), {.DeviceID = "pend", .Confirmation = admin_key_.Confirm("approve", "pend"),
                                            .VerificationCode = "1234", .IdentityCert = base::Base64Encode(Bytes{1})});
  ASSERT_FALSE(r);
  const auto* refused = r.error().As<port::IdentityCertRefused>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Answer.ReasonCode, "revoked");
}

// A route's revocation of an id without a row changes nothing and records
// nothing, and still succeeds; a row that memory lacks (another gateway's
// device not yet here) is revoked with its entry.
TEST_P(DevicesTest, RevokingWhatIsNotStored) {
  const State before = Snapshot();
  // For a route this is a success; the same revocation as an action is refused with "device not
  // found" in the table above.
  ASSERT_TRUE(devices_->Revoke(Route("adm"), "ghost", admin_key_.Confirm("revoke", "ghost")));
  EXPECT_EQ(Snapshot(), before);

  // A copy of an approved record, so that there is an approval to take away. It is written with
  // PutDevice alone and not put into the registry, which is what leaves memory without it.
  EnrolledDevice elsewhere = *device_reg_->Get("appr");
  elsewhere.DeviceID = "elsewhere";
  ASSERT_TRUE(units_->writes().PutDevice(elsewhere));
  const State stored = Snapshot();
  ASSERT_TRUE(devices_->Revoke(Route("adm"), "elsewhere", admin_key_.Confirm("revoke", "elsewhere")));
  auto row = units_->store().LoadDevice("elsewhere");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_FALSE((*row)->Approved);
  const auto entries = EntriesAfter(stored.entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Payload, R"({"device_id":"elsewhere"})");
}

// An approval asks the CA off the lane: another change goes through while
// the CA takes its time, and the approval then commits on the record as it
// is by then.
TEST_P(DevicesTest, TheCAIsAskedOffTheLane) {
  class SlowCA final : public port::CertValidator {
   public:
    explicit SlowCA(std::function<void()> meanwhile) : meanwhile_(std::move(meanwhile)) {}
    Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(
        protocol::IdentityCertValidateRequest& q) override {
      // Runs in the middle of the approval, on the approving thread, before the CA has answered.
      meanwhile_();
      protocol::IdentityCertValidateResponse a;
      a.RequestID = q.RequestID;
      a.Valid = true;
      return a;
    }
    std::function<void()> meanwhile_;
  };
  SlowCA ca([&] {
    // The lane holds a local-write section while it is held.
    ASSERT_EQ(writes_.OpenCount(), 0) << "the CA is asked on the lane";
    // Reached only when no section is open. Otherwise the ASSERT above leaves the lambda, and this
    // change, which needs the lane itself, is not tried while the approval holds it.
    ASSERT_TRUE(devices_->Update(Route("adm"), {.DeviceID = "pend", .Name = "renamed"}));
  });
  // The other CA needs a second Devices, but it shares the lane, the registries and the writer
  // with devices_. That makes the rename through devices_ a real rival of this approval.
  Devices changes(Devices::Deps{.lane = *lane_,
                                .devices = *device_reg_,
                                .installs = *device_reg_,
                                .signers = *signer_reg_,
                                .records = units_->writes(),
                                .ca = ca,
                                .identity = *gateway_key_,
                                .clock = clock_});
  auto r = changes.Approve(Route("adm"), {.DeviceID = "pend",
                                          .Confirmation = admin_key_.Confirm("approve", "pend"),
                                          .VerificationCode = "1234",
                                          .IdentityCert = base::Base64Encode(Bytes{5})});
  ASSERT_TRUE(r) << r.error().message();
  // The device was still named ws when the approval began. An approval that wrote back the record
  // as first read would undo the rename.
  EXPECT_EQ(r->Name, "renamed");
  EXPECT_TRUE(r->Approved);
  EXPECT_EQ(device_reg_->Get("pend")->Name, "renamed");
}

KOVRIN_BOTH_BACKENDS(DevicesTest);

}  // namespace
}  // namespace kovrin::admin
