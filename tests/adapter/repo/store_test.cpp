/*
 * Exercises the record store against a real database, writing signers, devices, servers, groups
 * and rules and reading them back. Builder functions make one record with its fields filled and
 * one nearly bare; a test saves them through the store or the writer built on it, loads them again
 * and compares whole records, and where the stored form matters it reads the column with raw SQL.
 * Two things are shared within a test: the list of change notifications, filled by the first hook
 * on the store, and the captured log. The migration suite opens its stores itself, because its
 * tests need to prepare or close the database around that step.
 */
#include "adapter/repo/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "adapter/repo/record_writer.h"
#include "base/strings.h"
#include "repo_fixture.h"
#include "support/capture_sink.h"

namespace kovrin::adapter::repo {
namespace {

using core::access::ApprovalStep;
using core::access::ConditionAccessRule;
using core::device::EnrolledDevice;
using core::server::Server;
using core::server::ServerGroup;
using core::signer::SignerRecord;
using testing::Backend;
using kovrin::testing::CaptureSink;
using testing::DBFixture;

// Every byte value, NUL and high bytes included.
Bytes AllBytes() {
  Bytes b;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// The fixed times carry whole seconds, so they survive storage unchanged and records built from
// them can be compared directly.
const Time kPlus2 = Time::FromCivil(2026, 3, 4, 5, 6, 7, 0, 2 * 3600);  // +02:00
// The offset is negative and not a whole hour, and in UTC the moment falls in the next year:
// 23:59:58 at -05:30 is 2026-01-01T05:29:58Z. Losing the offset's sign or its minutes would show.
const Time kMinus0530 = Time::FromCivil(2025, 12, 31, 23, 59, 58, 0, -(5 * 3600 + 30 * 60));
// This is 2026-01-01T00:00:00Z.
const Time kUTC = Time::FromUnix(1767225600);

// Gives the stored fields values that differ from their defaults, so a column that is dropped or
// swapped with another shows up as an inequality. VerifyAttempts is left alone because it does not
// survive a round trip.
SignerRecord FullSigner(std::string id) {
  SignerRecord s;
  s.SignerID = std::move(id);
  s.Name = "Zoë Ødegård — 東京";
  // Starts with a zero byte and has another in the middle, so handling the key as a C string would
  // cut it. The round-trip test spells out these five bytes in hex, so the two must change
  // together.
  s.PublicKey = Bytes{0x00, 0xff, 0x00, 0x80, 0x7f};
  s.KeyType = "p256";
  s.Platform = "ios";
  s.Model = "iPhone15,2";
  s.OSVersion = "17.4.1";
  s.Role = "admin";
  s.ServerGroup = "grp-1";
  s.RegisteredAt = kPlus2;
  s.Approved = true;
  s.ApprovedAt = kMinus0530;
  s.ApprovedBy = "root-phone";
  s.LastSeen = kUTC;
  s.IdentityCert = AllBytes();
  s.IdentityCertVerified = true;
  s.PendingIdentityCert = Bytes{0x00, 0x00, 0x01};
  s.PendingIdentityCertAt = kUTC.Add(Duration::Seconds(5));
  s.PushToken = "a1b2c3";
  s.PushSandbox = true;
  s.PushPubKey = Bytes(65, 0x04);
  s.RequestKey = Bytes(65, 0xfe);
  s.VerificationCode = "0421";
  return s;
}

// Leaves the names, keys, certificates and optional times at their defaults, to show that empty
// and absent values survive too. It also serves to overwrite a full record, where a column left
// untouched would keep its old value.
SignerRecord EmptySigner(std::string id) {
  SignerRecord s;
  s.SignerID = std::move(id);
  s.KeyType = "ed25519";
  s.Platform = "android";
  s.Role = "user";
  s.RegisteredAt = kUTC;
  s.LastSeen = kUTC;
  return s;
}

// ApprovedAt, ClientOutdated and VerifyAttempts are left unset because they are not stored. A
// loaded device can therefore be compared with this one as it is, without a helper like Stored.
EnrolledDevice FullDevice(std::string id) {
  EnrolledDevice d;
  d.DeviceID = std::move(id);
  d.Name = "Laptop of Zoë";
  d.Hostname = "zoe-mbp";
  d.OSType = "darwin";
  d.OSVersion = "14.4";
  d.PublicKey = AllBytes();
  d.KeyType = "p256";
  d.KeySource = "software";
  d.FallbackReason = "no_tpm";
  d.EnrolledBy = "admin-1";
  d.OwnerSignerID = "phone-1";
  d.EnrolledAt = kMinus0530;
  d.Approved = true;
  d.LastSeen = kPlus2;
  d.ClientVersion = "1.4.2";
  d.ClientName = "ZOR-Client";
  d.IdentityCert = Bytes{0x30, 0x00, 0xff};
  d.IdentityCertVerified = true;
  d.VerificationCode = "9911";
  return d;
}

EnrolledDevice EmptyDevice(std::string id) {
  EnrolledDevice d;
  d.DeviceID = std::move(id);
  d.KeyType = "ed25519";
  d.EnrolledAt = kUTC;
  d.LastSeen = kUTC;
  return d;
}

// The hostname is a parameter because the table refuses two servers with the same one; tests that
// save several servers must pass a different name for each.
Server FullServer(std::string id, std::string hostname) {
  Server s;
  s.ID = std::move(id);
  s.Name = "Datenbank Süd";
  s.Hostname = std::move(hostname);
  s.IP = "10.0.0.5";
  s.Port = 22;
  // The first entry repeats Port, so clearing this list still leaves a port from which the list
  // can be filled again on load.
  s.Ports = {22, 2222};
  s.GroupID = "grp-1";
  s.Principals = {"deploy", "root", "ünïcode"};
  s.Tags = {"prod", "db"};
  s.CreatedAt = kPlus2;
  s.CreatedBy = "admin-1";
  return s;
}

ConditionAccessRule FullRule(std::string id) {
  ConditionAccessRule r;
  r.ID = std::move(id);
  r.Name = "Prod DB — deploy";
  r.DeviceIDs = {"dev-1", "dev-2"};
  r.SourceNetwork = "10.0.0.0/8";
  r.ServerID = "srv-1";
  r.Principal = "deploy";
  // The second name holds angle brackets and an ampersand to pin down how the stored JSON escapes
  // them. The order of the steps counts, since the chain is compared as a list.
  r.ApprovalChain = {{1, "phone-1", "Zoë"}, {2, "phone-2", "<Bob & Co>"}};
  r.TTLSeconds = 600;
  r.CreatedBy = "admin-1";
  r.CreatedAt = kPlus2;
  r.UpdatedAt = kMinus0530;
  return r;
}

// Opens one store per test on the fixture's database and puts the writer on top of it, so writes
// through either end in the same tables and the same hooks. The recording hook is registered
// before a test can add its own.
class StoreTest : public DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    store_ = Open(*db_);
    ASSERT_NE(store_, nullptr);
    writes_ = std::make_unique<RecordWriter>(*store_, nullptr, nullptr);
  }

  // Uses EXPECT and a null return because ASSERT cannot be used in a function that returns a
  // value; SetUp turns the null into a fatal failure. The hook captures this, so a store opened
  // here must not report changes after the fixture is gone.
  std::unique_ptr<Store> Open(dbx::DB& db) {
    // The text streamed after a check is evaluated only when the check fails, so error() is not
    // asked of a good result.
    auto s = New(db, logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_));
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->SetOnChange([this](std::string_view kind, std::string_view op, std::string_view id) {
      calls_.push_back(StrCat(kind, " ", op, " ", id));
    });
    return std::move(*s);
  }

  // Unwraps a result. An error marks the test as failed but does not stop it, and the caller gets
  // a default value: an empty optional for a single load, an empty list for a bulk load, false for
  // HasRoot. Callers that dereference an optional must still assert on it first.
  template <class T>
  static T Must(Result<T> r) {
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : T{};
  }

  // Shared by the logger and the test, which searches the captured lines by fragments of their
  // JSON text.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // Declared before the writer that is built on it, so the writer is destroyed first.
  std::unique_ptr<Store> store_;
  // One entry per notification in the order received, as in "signer upsert s". Tests clear it to
  // look only at what follows.
  std::vector<std::string> calls_;
  // The gateway's own writes on the shared database, which run the store's
  // statements and hooks.
  std::unique_ptr<RecordWriter> writes_;
};

// What a record looks like after a round trip: times cut to whole seconds,
// fields that are not stored at their zero values.
SignerRecord Stored(SignerRecord s) {
  // Cuts and does not round: 05:06:07.999 becomes 05:06:07. The optional times below are cut only
  // when present, so an absent one stays absent.
  s.RegisteredAt = s.RegisteredAt.Truncate(Duration::Seconds(1));
  s.LastSeen = s.LastSeen.Truncate(Duration::Seconds(1));
  if (s.ApprovedAt) s.ApprovedAt = s.ApprovedAt->Truncate(Duration::Seconds(1));
  if (s.PendingIdentityCertAt) s.PendingIdentityCertAt = s.PendingIdentityCertAt->Truncate(Duration::Seconds(1));
  s.VerifyAttempts = 0;
  return s;
}

TEST_P(StoreTest, SignersRoundTripEveryField) {
  SignerRecord with_fraction = FullSigner("frac");
  // With 999 milliseconds, rounding to the nearest second would give 05:06:08, so this case tells
  // rounding from cutting.
  with_fraction.RegisteredAt = kPlus2.Add(Duration::Milliseconds(999));
  with_fraction.VerifyAttempts = 4;
  const std::vector<SignerRecord> cases = {FullSigner("full"), EmptySigner("empty"), with_fraction};
  // All rows are in place before the first one is read, so a load that ignored its id would return
  // the wrong record.
  for (const auto& s : cases) ASSERT_TRUE(store_->InsertSigner(s));
  for (const auto& s : cases) {
    SCOPED_TRACE(s.SignerID);
    auto got = Must(store_->LoadSigner(s.SignerID));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Stored(s));
  }
  auto got = Must(store_->LoadSigner("frac"));
  ASSERT_TRUE(got);
  // The offset is checked on its own as well: the time must come back at +02:00 and not as the
  // same instant in UTC, and ApprovedAt must keep its -19800 seconds.
  EXPECT_EQ(got->RegisteredAt.RFC3339Nano(), "2026-03-04T05:06:07+02:00");
  EXPECT_EQ(got->ApprovedAt->OffsetSeconds(), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(Must(store_->LoadSigners()).size(), 3u);
  // An unknown id is a successful load with an empty optional, not an error. Must would record a
  // failure if the load returned an error.
  EXPECT_FALSE(Must(store_->LoadSigner("nobody")));
  // Times are stored as text in the offset they carry, absent ones as "".
  EXPECT_EQ(RawText("SELECT registered_at FROM signers WHERE signer_id = 'full'"), "2026-03-04T05:06:07+02:00");
  EXPECT_EQ(RawText("SELECT approved_at FROM signers WHERE signer_id = 'empty'"), "");
  // Keys are stored as raw bytes, as the database itself sees them.
  EXPECT_EQ(RawText(IsSQLite() ? "SELECT lower(hex(public_key)) FROM signers WHERE signer_id = 'full'"
                               : "SELECT encode(public_key, 'hex') FROM signers WHERE signer_id = 'full'"),
            "00ff00807f");
  // The full 256 bytes arrive although the first of them is zero.
  EXPECT_EQ(RawText("SELECT length(identity_cert) FROM signers WHERE signer_id = 'full'"), "256");
}

TEST_P(StoreTest, DevicesRoundTripEveryField) {
  for (const auto& d : {FullDevice("full"), EmptyDevice("empty")}) {
    SCOPED_TRACE(d.DeviceID);
    // The copy gets values in the fields that are not stored, while the comparison below is
    // against the untouched original. It passes only if those fields come back at their defaults.
    EnrolledDevice in = d;
    in.ApprovedAt = kUTC;  // not stored
    in.ClientOutdated = true;  // not stored
    in.VerifyAttempts = 2;  // not stored
    ASSERT_TRUE(store_->InsertDevice(in));
    auto got = Must(store_->LoadDevice(d.DeviceID));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, d);
  }
}

TEST_P(StoreTest, GroupsServersAndRulesRoundTrip) {
  const ServerGroup g{"grp-1", "Prod — Süd", kMinus0530, "admin-1"};
  ASSERT_TRUE(store_->SaveGroup(g));
  // Compares an optional with a plain record, so a missing row counts as unequal and needs no
  // check of its own.
  EXPECT_EQ(Must(store_->LoadGroup("grp-1")), g);

  Server full = FullServer("srv-1", "db1.example.internal");
  Server bare;
  // Has no principals, tags or ports, to cover empty lists next to the filled ones of the first
  // server.
  bare.ID = "srv-2";
  bare.Hostname = "10.1.1.1";
  bare.GroupID = "grp-1";
  bare.CreatedAt = kUTC;
  ASSERT_TRUE(store_->SaveServer(full));
  ASSERT_TRUE(store_->SaveServer(bare));
  EXPECT_EQ(Must(store_->LoadServer("srv-1")), full);
  EXPECT_EQ(Must(store_->LoadServer("srv-2")), bare);
  EXPECT_EQ(RawText("SELECT ports FROM servers_store WHERE id = 'srv-1'"), "[22,2222]");
  // An empty list is written as the JSON text null, not as [] or an SQL NULL, and still loads as
  // an empty list.
  EXPECT_EQ(RawText("SELECT principals FROM servers_store WHERE id = 'srv-2'"), "null");

  ConditionAccessRule rule = FullRule("rule-1");
  rule.IssuerCert = Bytes{1, 2, 3};
  rule.IssuerSignature = Bytes{4, 5};
  ASSERT_TRUE(store_->SaveRule(rule));
  auto got = Must(store_->LoadRule("rule-1"));
  ASSERT_TRUE(got);
  ConditionAccessRule want = FullRule("rule-1");  // issuer's certificate and signature are not kept
  EXPECT_EQ(*got, want);
  // Next to the full list, the first device is also written to the single-value column, which a
  // load falls back on when the list cannot be used.
  EXPECT_EQ(RawText("SELECT device_id FROM rules_store WHERE rule_id = 'rule-1'"), "dev-1");
  EXPECT_EQ(RawText("SELECT approval_chain FROM rules_store WHERE rule_id = 'rule-1'"),
            "[{\"step\":1,\"signer_id\":\"phone-1\",\"signer_name\":\"Zoë\"},"
            "{\"step\":2,\"signer_id\":\"phone-2\",\"signer_name\":\"\\u003cBob \\u0026 Co\\u003e\"}]");
}

TEST_P(StoreTest, OlderSingleValueColumnsFillEmptyLists) {
  // A rule saved without devices is stored as "*" and reads back as ["*"].
  ConditionAccessRule any = FullRule("any");
  any.DeviceIDs.clear();
  ASSERT_TRUE(store_->SaveRule(any));
  EXPECT_EQ(RawText("SELECT device_id FROM rules_store WHERE rule_id = 'any'"), "*");
  EXPECT_EQ(Must(store_->LoadRule("any"))->DeviceIDs, std::vector<std::string>{"*"});

  // A port saved with an empty port list, and the list expected on load.
  struct Case {
    int port;
    std::vector<int> want;
  };
  // Port 22 fills the empty list with 22, while port 0 counts as no port and leaves the list
  // empty.
  for (const Case& c : {Case{22, {22}}, Case{0, {}}}) {
    SCOPED_TRACE(c.port);
    // Id and hostname are built from the port, giving p22 with h22 and p0 with h0, so the two
    // servers do not collide on the unique hostname.
    Server s = FullServer(StrCat("p", c.port), StrCat("h", c.port));
    s.Port = c.port;
    s.Ports.clear();
    ASSERT_TRUE(store_->SaveServer(s));
    EXPECT_EQ(Must(store_->LoadServer(s.ID))->Ports, c.want);
  }
}

TEST_P(StoreTest, UnreadableValuesDecodeLeniently) {
  ASSERT_TRUE(store_->InsertSigner(FullSigner("s")));
  ASSERT_TRUE(store_->SaveServer(FullServer("srv", "h")));
  ASSERT_TRUE(store_->SaveRule(FullRule("r")));
  // Raw SQL goes around the store to plant values in rows that were saved correctly a moment
  // before. The loads below must still succeed, with each bad value replaced on its own.
  Raw("UPDATE signers SET approved = 2, push_sandbox = 2, registered_at = 'yesterday', approved_at = 'soon', "
      "pending_identity_cert_at = '' WHERE signer_id = 's'");
  Raw("UPDATE servers_store SET principals = '{not json', tags = '[1,2]', ports = '[]' WHERE id = 'srv'");
  Raw("UPDATE rules_store SET device_ids = 'null', approval_chain = '[{\"step\":\"x\"}]' WHERE rule_id = 'r'");

  auto s = Must(store_->LoadSigner("s"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Approved);  // only 1 is true
  EXPECT_FALSE(s->PushSandbox);
  // A required time that cannot be parsed becomes the zero time, whereas an optional one becomes
  // absent, the same as when its text is empty.
  EXPECT_TRUE(s->RegisteredAt.IsZero());
  EXPECT_FALSE(s->ApprovedAt.has_value());
  EXPECT_FALSE(s->PendingIdentityCertAt.has_value());

  auto srv = Must(store_->LoadServer("srv"));
  ASSERT_TRUE(srv);
  EXPECT_TRUE(srv->Principals.empty());
  EXPECT_TRUE(srv->Tags.empty());  // numbers are not texts
  // The stored list is [], so the value comes from the port column, which still holds the 22 of
  // the saved server.
  EXPECT_EQ(srv->Ports, std::vector<int>{22});

  auto r = Must(store_->LoadRule("r"));
  ASSERT_TRUE(r);
  // The JSON null counts as an empty list, so the device comes from the single-value column, where
  // saving the rule put its first device.
  EXPECT_EQ(r->DeviceIDs, std::vector<std::string>{"dev-1"});
  // One step of the wrong type drops the whole chain, and the rule itself still loads.
  EXPECT_TRUE(r->ApprovalChain.empty());
}

TEST_P(StoreTest, UpsertsOverwriteAndSavesNeverInsert) {
  // InsertSigner on an existing id overwrites every column.
  ASSERT_TRUE(store_->InsertSigner(FullSigner("s")));
  // The bare record goes over the full one, so a column missing from the overwrite would keep its
  // old value and break the comparison.
  ASSERT_TRUE(store_->InsertSigner(EmptySigner("s")));
  EXPECT_EQ(Must(store_->LoadSigner("s")), EmptySigner("s"));

  // SaveSigner rewrites an existing row.
  SignerRecord changed = FullSigner("s");
  changed.Role = "super_admin";
  ASSERT_TRUE(store_->SaveSigner(changed));
  EXPECT_EQ(Must(store_->LoadSigner("s")), changed);

  // ...and never creates one.
  calls_.clear();
  auto st = store_->SaveSigner(FullSigner("ghost"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(port::ErrRecordNotFound()));
  auto sd = writes_->SaveDevice(FullDevice("ghost"));
  ASSERT_FALSE(sd);
  EXPECT_TRUE(sd.error().Is(port::ErrRecordNotFound()));
  EXPECT_FALSE(Must(store_->LoadSigner("ghost")));
  EXPECT_FALSE(Must(store_->LoadDevice("ghost")));
  EXPECT_TRUE(calls_.empty());
  // Two saves failed, but this message appears once, for the signer, and names the id.
  ASSERT_EQ(sink_->Matching("\"msg\":\"save_signer_no_row\"").size(), 1u);
  EXPECT_NE(sink_->Matching("\"msg\":\"save_signer_no_row\"")[0].find("\"signer_id\":\"ghost\""), std::string::npos);

  // Devices: insert overwrites, save rewrites.
  ASSERT_TRUE(store_->InsertDevice(FullDevice("d")));
  ASSERT_TRUE(store_->InsertDevice(EmptyDevice("d")));
  EXPECT_EQ(Must(store_->LoadDevice("d")), EmptyDevice("d"));
  ASSERT_TRUE(writes_->SaveDevice(FullDevice("d")));
  EXPECT_EQ(Must(store_->LoadDevice("d")), FullDevice("d"));

  // SaveRule overwrites creation fields too; SaveGroup likewise.
  ConditionAccessRule r = FullRule("r");
  ASSERT_TRUE(store_->SaveRule(r));
  r.CreatedBy = "someone-else";
  r.CreatedAt = kUTC;
  r.DeviceIDs = {"*"};
  r.ApprovalChain.clear();
  ASSERT_TRUE(store_->SaveRule(r));
  EXPECT_EQ(Must(store_->LoadRule("r")), r);
  ASSERT_TRUE(store_->SaveGroup({"g", "one", kUTC, "a"}));
  ASSERT_TRUE(store_->SaveGroup({"g", "two", kPlus2, "b"}));
  EXPECT_EQ(Must(store_->LoadGroup("g")), (ServerGroup{"g", "two", kPlus2, "b"}));

  // A server's update leaves the creation time and author as stored.
  Server s = FullServer("srv", "a.example");
  ASSERT_TRUE(store_->SaveServer(s));
  // Changes the fields apart from the id. The empty IP and the cleared tags show that empty values
  // are written as well and do not mean "leave as it is".
  Server edit = s;
  edit.Name = "renamed";
  edit.Hostname = "b.example";
  edit.IP = "";
  edit.Port = 2200;
  edit.Ports = {2200};
  edit.GroupID = "grp-2";
  edit.Principals = {"ops"};
  edit.Tags.clear();
  edit.CreatedAt = kUTC;
  edit.CreatedBy = "intruder";
  ASSERT_TRUE(writes_->UpdateServer(edit));
  // What the update must leave behind: the edit, with the creation time and author of the first
  // save.
  Server want = edit;
  want.CreatedAt = s.CreatedAt;
  want.CreatedBy = s.CreatedBy;
  EXPECT_EQ(Must(store_->LoadServer("srv")), want);
  // SaveServer overwrites everything.
  ASSERT_TRUE(store_->SaveServer(edit));
  EXPECT_EQ(Must(store_->LoadServer("srv")), edit);
}

TEST_P(StoreTest, HooksRunInOrderAfterEachSuccessfulWrite) {
  std::vector<std::string> order;
  // These hooks hold references to locals of this test, so the store must not be written to after
  // the body has returned. They run after the fixture's own hook, hence the names.
  store_->SetOnChange([&](std::string_view, std::string_view, std::string_view) { order.push_back("second"); });
  store_->SetOnChange(nullptr);  // ignored
  store_->SetOnChange([&](std::string_view kind, std::string_view op, std::string_view id) {
    order.push_back("third");
    // A hook may read back through the store: the write is already visible.
    if (kind == kKindServer && op == kOpUpsert) {
      EXPECT_TRUE(Must(store_->LoadServer(id)).has_value());
    }
  });

  ASSERT_TRUE(store_->InsertSigner(FullSigner("s")));
  ASSERT_TRUE(store_->InsertDevice(FullDevice("d")));
  // Last-seen times move with nearly every request: nobody's change, no hook.
  ASSERT_TRUE(writes_->TouchSigner("s", kPlus2));
  ASSERT_TRUE(writes_->TouchDevice("d", kPlus2));
  ASSERT_TRUE(writes_->SaveDevice(FullDevice("d")));
  ASSERT_TRUE(store_->SaveGroup({"g", "n", kUTC, ""}));
  ASSERT_TRUE(store_->SaveServer(FullServer("srv", "h1")));
  ASSERT_TRUE(writes_->UpdateServer(FullServer("srv", "h1")));
  ASSERT_TRUE(store_->SaveRule(FullRule("r")));
  ASSERT_TRUE(store_->DeleteRule("r"));
  ASSERT_TRUE(writes_->DeleteServer("srv"));
  ASSERT_TRUE(store_->DeleteGroupStore("g"));
  ASSERT_TRUE(writes_->DeleteDevice("d"));
  ASSERT_TRUE(store_->DeleteSigner("s"));
  ASSERT_TRUE(store_->DeleteSigner("s"));  // no row: still reported as a delete
  // The two touch calls leave no entry. SaveDevice and UpdateServer report an upsert just as an
  // insert does, which is why the device and the server appear twice in a row.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "signer upsert s", "device upsert d", "device upsert d", "group upsert g",
                        "server upsert srv", "server upsert srv", "rule upsert r", "rule delete r",
                        "server delete srv", "group delete g", "device delete d", "signer delete s",
                        "signer delete s"}));
  // Two further hooks run for each recorded notification, so 13 entries give 26, in strict pairs
  // of second and third. A hook skipped or called out of turn breaks the pattern.
  ASSERT_EQ(order.size(), 2 * calls_.size());
  for (size_t i = 0; i < order.size(); i += 2) {
    EXPECT_EQ(order[i], "second");
    EXPECT_EQ(order[i + 1], "third");
  }

  // A hook added while the hooks run is called from the next write on.
  int late = 0;
  // The outer hook also runs on the second write; without this flag it would add another counter
  // then.
  bool added = false;
  store_->SetOnChange([&](std::string_view, std::string_view, std::string_view) {
    if (added) return;
    added = true;
    store_->SetOnChange([&](std::string_view, std::string_view, std::string_view) { ++late; });
  });
  ASSERT_TRUE(store_->SaveGroup({"g", "n", kUTC, ""}));
  // The write that added the hook finishes without calling it. The next write calls it once, which
  // brings the count to 1.
  EXPECT_EQ(late, 0);
  ASSERT_TRUE(store_->SaveGroup({"g", "n", kUTC, ""}));
  EXPECT_EQ(late, 1);
}

TEST_P(StoreTest, FailedWriteIsReportedLoggedAndRunsNoHook) {
  ASSERT_TRUE(store_->SaveServer(FullServer("srv-1", "db.example")));
  calls_.clear();
  // Same hostname, same case, other id: the table refuses it.
  auto st = store_->SaveServer(FullServer("srv-2", "db.example"));
  ASSERT_FALSE(st);
  // The store passes on an error whose database kind can still be read, so a caller can tell a
  // duplicate from other failures.
  EXPECT_EQ(dbx::KindOf(st.error()), dbx::ErrorKind::kUniqueViolation);
  EXPECT_FALSE(Must(store_->LoadServer("srv-2")));
  EXPECT_TRUE(calls_.empty());
  auto logged = sink_->Matching("\"msg\":\"store_write_failed\"");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_NE(logged[0].find("\"kind\":\"server\""), std::string::npos);
  EXPECT_NE(logged[0].find("\"id\":\"srv-2\""), std::string::npos);
  // A hostname that differs in case is a different value for the table.
  EXPECT_TRUE(store_->SaveServer(FullServer("srv-3", "DB.example")));

  // Text the database cannot hold fails the write the same way.
  SignerRecord bad = FullSigner("bad");
  // The explicit length of 10 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end after "nul".
  bad.Name = std::string("nul\0inside", 10);
  EXPECT_FALSE(store_->InsertSigner(bad));
  EXPECT_FALSE(Must(store_->LoadSigner("bad")));
  // The list was cleared before the failing writes, so the one entry is the server that was
  // accepted. The refused signer left none.
  EXPECT_EQ(calls_, std::vector<std::string>{"server upsert srv-3"});
}

TEST_P(StoreTest, HasRootCountsAnyRootSigner) {
  EXPECT_FALSE(Must(store_->HasRoot()));
  SignerRecord s = EmptySigner("admin");
  s.Role = "admin";
  ASSERT_TRUE(store_->InsertSigner(s));
  EXPECT_FALSE(Must(store_->HasRoot()));
  // The same record under a new id becomes a second signer, so the role is what changes the
  // answer. An unapproved root already counts.
  s.SignerID = "pending-root";
  s.Role = "root";
  s.Approved = false;
  ASSERT_TRUE(store_->InsertSigner(s));
  EXPECT_TRUE(Must(store_->HasRoot()));
}

TEST_P(StoreTest, LoadsComeInCreationOrder) {
  // Signers by registration instant whatever the offset, ties by id.
  auto signer = [](std::string id, Time at) {
    SignerRecord s = EmptySigner(std::move(id));
    s.RegisteredAt = at;
    return s;
  };
  // The signers registered around this time are saved out of order, so the order of insertion
  // cannot pass for the expected one.
  const Time t0 = Time::FromCivil(2026, 1, 1, 12, 0, 0);
  ASSERT_TRUE(store_->InsertSigner(signer("c", t0.Add(Duration::Hours(1)))));
  ASSERT_TRUE(store_->InsertSigner(signer("b", t0)));
  // 11:30 UTC written as 13:30+02:00: later text, earlier instant.
  ASSERT_TRUE(store_->InsertSigner(signer("z", t0.Add(-Duration::Minutes(30)).In(2 * 3600))));
  ASSERT_TRUE(store_->InsertSigner(signer("a", t0)));
  std::vector<std::string> ids;
  for (const auto& s : Must(store_->LoadSigners())) ids.push_back(s.SignerID);
  // By instant: z at 11:30, a and b at 12:00 in id order, c at 13:00. Sorting the stored texts
  // would put z last, because its text reads 13:30.
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "b", "c"}));

  // Rules in the order they were first saved, whatever their times and ids;
  // overwriting a rule keeps its place.
  const std::vector<std::string> saved = {"r-9", "r-1", "r-5", "r-3"};
  for (size_t i = 0; i < saved.size(); ++i) {
    ConditionAccessRule r = FullRule(saved[i]);
    // The first rule gets 12:00:00 and the fourth 11:59:57, so sorting by creation time would turn
    // the saved order around.
    r.CreatedAt = t0.Add(-Duration::Seconds(static_cast<int64_t>(i)));  // later saves, earlier times
    ASSERT_TRUE(store_->SaveRule(r));
  }
  // Saves r-1 again with a different creation time, and it stays in second place. After r-5 is
  // deleted, r-0 goes to the end although its id sorts first.
  ASSERT_TRUE(store_->SaveRule(FullRule("r-1")));
  ASSERT_TRUE(store_->DeleteRule("r-5"));
  ASSERT_TRUE(store_->SaveRule(FullRule("r-0")));
  auto rule_ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : Must(store_->LoadRules())) out.push_back(r.ID);
    return out;
  };
  const std::vector<std::string> want = {"r-9", "r-1", "r-3", "r-0"};
  EXPECT_EQ(rule_ids(), want);
  // A second gateway, or the same one after a restart, sees the same order.
  auto other = Connect();
  auto again = New(*other);
  ASSERT_TRUE(again);
  std::vector<std::string> other_ids;
  for (const auto& r : Must((*again)->LoadRules())) other_ids.push_back(r.ID);
  EXPECT_EQ(other_ids, want);

  // A gateway whose clock stands still, or was set back years, still puts
  // the rules it saves after every stored one, in the order it saves them.
  kovrin::testing::FakeClock stuck(Time::FromUnix(946684800));  // 2000-01-01
  auto behind = New(*other, logging::Default(), stuck);
  ASSERT_TRUE(behind);
  // The ids are saved in descending order, so sorting by id would swap them. With the clock
  // standing still, the time alone cannot separate the two either.
  ASSERT_TRUE((*behind)->SaveRule(FullRule("r-late-2")));
  ASSERT_TRUE((*behind)->SaveRule(FullRule("r-late-1")));
  std::vector<std::string> with_late = want;
  with_late.push_back("r-late-2");
  with_late.push_back("r-late-1");
  // Read through the first store, which must see rows written by another store on another
  // connection.
  EXPECT_EQ(rule_ids(), with_late);

  // Servers and groups by creation time, ties by id.
  Server s1 = FullServer("s-b", "h1");
  Server s2 = FullServer("s-a", "h2");
  Server s3 = FullServer("s-c", "h3");
  // Saved last but one second older, so it comes first. The other two share a creation time and
  // fall back on their ids, s-a before s-b.
  s3.CreatedAt = s1.CreatedAt.Add(-Duration::Seconds(1));
  for (const auto& s : {s1, s2, s3}) ASSERT_TRUE(store_->SaveServer(s));
  std::vector<std::string> server_ids;
  for (const auto& s : Must(store_->LoadServers())) server_ids.push_back(s.ID);
  EXPECT_EQ(server_ids, (std::vector<std::string>{"s-c", "s-a", "s-b"}));
}

TEST_P(StoreTest, ReopeningChangesNothing) {
  ASSERT_TRUE(store_->InsertSigner(FullSigner("s")));
  ASSERT_TRUE(store_->SaveRule(FullRule("r")));
  // Opening a store runs its schema step again on tables that already exist and hold rows, so that
  // step must be repeatable without touching them.
  for (int i = 0; i < 2; ++i) {
    auto again = New(*db_, logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(Must((*again)->LoadSigner("s")), Stored(FullSigner("s")));
    EXPECT_EQ(Must((*again)->LoadRules()).size(), 1u);
  }
  // The sink is the one given to the store opened in SetUp, so this covers that first opening as
  // well.
  EXPECT_TRUE(sink_->Matching("store_migration_failed").empty());
}

// The tables as an installation from before the column migrations made them.
constexpr std::string_view kOldSchema = R"sql(
CREATE TABLE signers (
  signer_id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', public_key BYTEA NOT NULL, key_type TEXT NOT NULL,
  platform TEXT NOT NULL, model TEXT NOT NULL DEFAULT '', os_version TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT 'user', server_group TEXT NOT NULL DEFAULT '', registered_at TEXT NOT NULL,
  approved INTEGER NOT NULL DEFAULT 0, last_seen TEXT NOT NULL);
CREATE TABLE enrolled_devices (
  device_id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', hostname TEXT NOT NULL DEFAULT '',
  os_type TEXT NOT NULL DEFAULT '', os_version TEXT NOT NULL DEFAULT '', public_key BYTEA NOT NULL,
  key_type TEXT NOT NULL DEFAULT 'ed25519', enrolled_by TEXT NOT NULL DEFAULT '', enrolled_at TEXT NOT NULL,
  approved INTEGER NOT NULL DEFAULT 0, last_seen TEXT NOT NULL);
CREATE TABLE servers_store (
  id TEXT PRIMARY KEY, hostname TEXT NOT NULL UNIQUE, ip TEXT NOT NULL DEFAULT '', port INTEGER NOT NULL DEFAULT 22,
  group_id TEXT NOT NULL, tags TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL,
  created_by TEXT NOT NULL DEFAULT '');
CREATE TABLE rules_store (
  rule_id TEXT PRIMARY KEY, name TEXT NOT NULL, device_id TEXT NOT NULL DEFAULT '*',
  source_network TEXT NOT NULL DEFAULT '*', server_id TEXT NOT NULL, principal TEXT NOT NULL,
  approval_chain TEXT NOT NULL DEFAULT '[]', ttl_seconds INTEGER NOT NULL DEFAULT 3600,
  created_by TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO signers (signer_id, name, public_key, key_type, platform, registered_at, approved, last_seen)
  VALUES ('old-phone', 'Old', X'0102', 'ed25519', 'ios', '2024-05-06T07:08:09Z', 1, '2024-05-06T07:08:09Z');
INSERT INTO enrolled_devices (device_id, public_key, enrolled_at, approved, last_seen)
  VALUES ('old-laptop', X'03', '2024-05-06T07:08:09Z', 1, '2024-05-06T07:08:09Z');
INSERT INTO servers_store (id, hostname, port, group_id, created_at) VALUES ('old-srv', 'old.example', 2022, 'g', '2024-05-06T07:08:09Z');
INSERT INTO rules_store (rule_id, name, device_id, server_id, principal, created_at, updated_at)
  VALUES ('old-rule', 'Old rule', 'old-laptop', 'old-srv', 'root', '2024-05-06T07:08:09Z', '2024-05-06T07:08:09Z');
)sql";

// Has no SetUp of its own, so a test can create old tables or close the database before any store
// is built.
class StoreMigrationTest : public DBFixture {};

TEST_P(StoreMigrationTest, OlderTablesGainTheirColumns) {
  // The script is written for SQLite, which accepts BYTEA as a column type but needs X'..' for
  // byte literals; just those literals change for PostgreSQL.
  std::string old(kOldSchema);
  if (!IsSQLite()) {  // bytea literals
    for (auto [from, to] : {std::pair{"X'0102'", "'\\x0102'"}, std::pair{"X'03'", "'\\x03'"}}) {
      // Replaces the first match, which is enough because each literal occurs once in the script.
      // If one is removed from the script, find returns npos and replace throws.
      old.replace(old.find(from), std::string_view(from).size(), to);
    }
  }
  // Must run before the store is built, so that the store finds the old tables and has to extend
  // them.
  Raw(old);
  auto sink = std::make_shared<CaptureSink>();
  auto store = New(*db_, logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(sink->Matching("store_migration_failed").empty());

  auto signer = (*store)->LoadSigner("old-phone");
  // Checks two things, that the load worked and that the row exists. The message asks for error()
  // only in the first case, since a missing row is a good result without one.
  ASSERT_TRUE(signer && *signer) << (signer ? "" : signer.error().message());
  EXPECT_EQ((*signer)->PublicKey, (Bytes{1, 2}));
  EXPECT_TRUE((*signer)->Approved);
  // From here on the fields have no column in the old table. Each must load as empty, false or
  // absent and not make the row unreadable.
  EXPECT_TRUE((*signer)->IdentityCert.empty());
  EXPECT_TRUE((*signer)->PushPubKey.empty());
  EXPECT_TRUE((*signer)->RequestKey.empty());
  EXPECT_TRUE((*signer)->PendingIdentityCert.empty());
  EXPECT_FALSE((*signer)->IdentityCertVerified);
  EXPECT_FALSE((*signer)->PushSandbox);
  EXPECT_FALSE((*signer)->ApprovedAt.has_value());
  EXPECT_FALSE((*signer)->PendingIdentityCertAt.has_value());
  EXPECT_EQ((*signer)->VerificationCode, "");
  EXPECT_EQ((*signer)->PushToken, "");

  auto device = (*store)->LoadDevice("old-laptop");
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->KeyType, "ed25519");
  EXPECT_EQ((*device)->ClientName, "");
  EXPECT_FALSE((*device)->IdentityCertVerified);

  auto server = (*store)->LoadServer("old-srv");
  ASSERT_TRUE(server && *server);
  // The old table has no list of ports, so the list is filled from the single port of the row,
  // 2022.
  EXPECT_EQ((*server)->Ports, std::vector<int>{2022});
  EXPECT_TRUE((*server)->Principals.empty());
  EXPECT_EQ((*server)->Name, "");

  auto rules = (*store)->LoadRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  // The old table has no device list either, and the single device of the row becomes a list of
  // one.
  EXPECT_EQ((*rules)[0].DeviceIDs, std::vector<std::string>{"old-laptop"});

  // New records take every column; a rule saved now follows the old one.
  ASSERT_TRUE((*store)->InsertSigner(FullSigner("new-phone")));
  EXPECT_EQ(*(*store)->LoadSigner("new-phone"), Stored(FullSigner("new-phone")));
  ASSERT_TRUE((*store)->InsertDevice(FullDevice("new-laptop")));
  EXPECT_EQ(*(*store)->LoadDevice("new-laptop"), FullDevice("new-laptop"));
  ASSERT_TRUE((*store)->SaveServer(FullServer("new-srv", "new.example")));
  EXPECT_EQ(*(*store)->LoadServer("new-srv"), FullServer("new-srv", "new.example"));
  ConditionAccessRule early = FullRule("new-rule");
  // 1970 is long before the old rule's 2024, so ordering by creation time would put the new rule
  // first. It must still come second.
  early.CreatedAt = Time::FromUnix(0);
  ASSERT_TRUE((*store)->SaveRule(early));
  rules = (*store)->LoadRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].ID, "old-rule");
  EXPECT_EQ((*rules)[1].ID, "new-rule");
}

TEST_P(StoreMigrationTest, UnreadableRowIsLeftOutOfBulkLoadsOnly) {
  if (!IsSQLite()) GTEST_SKIP() << "PostgreSQL columns keep their types";
  auto sink = std::make_shared<CaptureSink>();
  auto store = New(*db_, logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->InsertSigner(FullSigner("good")));
  ASSERT_TRUE((*store)->InsertSigner(FullSigner("bad")));
  // SQLite keeps text that is not a number as text even in an INTEGER column, so this makes a row
  // whose flag cannot be read as a number.
  Raw("UPDATE signers SET approved = 'yes' WHERE signer_id = 'bad'");
  auto all = (*store)->LoadSigners();
  ASSERT_TRUE(all);
  // One bad row does not fail the bulk load: the other signer is returned, and the row left out is
  // logged once with its id.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].SignerID, "good");
  ASSERT_EQ(sink->Matching("\"msg\":\"store_row_unreadable\"").size(), 1u);
  EXPECT_NE(sink->Matching("store_row_unreadable")[0].find("\"id\":\"bad\""), std::string::npos);
  // Asked for by id, the same row gives an error and not an empty optional, so a caller can tell
  // it from a signer that does not exist.
  EXPECT_FALSE((*store)->LoadSigner("bad"));
}

TEST_P(StoreMigrationTest, ClosedDatabaseFailsEveryCall) {
  // Built on a database that is already closed: the schema step fails.
  auto closed = Connect();
  ASSERT_TRUE(closed->Close());
  auto refused = New(*closed);
  ASSERT_FALSE(refused);
  // The prefix names the step that failed, and the cause from the database layer follows it
  // unchanged.
  EXPECT_EQ(refused.error().message(), "init store schema: dbx: database is closed");

  // Built, then the database goes away: every call reports it.
  auto db = Connect();
  auto store = New(*db);
  ASSERT_TRUE(store);
  // Counts notifications. The failing writes below must leave it at zero.
  int hooks = 0;
  (*store)->SetOnChange([&](std::string_view, std::string_view, std::string_view) { ++hooks; });
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE((*store)->InsertSigner(FullSigner("s")));
  EXPECT_FALSE((*store)->SaveSigner(FullSigner("s")));
  EXPECT_FALSE((*store)->DeleteSigner("s"));
  EXPECT_FALSE((*store)->InsertDevice(FullDevice("d")));
  EXPECT_FALSE((*store)->SaveServer(FullServer("srv", "h")));
  EXPECT_FALSE((*store)->SaveRule(FullRule("r")));
  EXPECT_FALSE((*store)->SaveGroup({"g", "n", kUTC, ""}));
  EXPECT_EQ(hooks, 0);
  // The reads must give errors as well. An empty list, or false from HasRoot, would look like a
  // database without records.
  EXPECT_FALSE((*store)->HasRoot());
  EXPECT_FALSE((*store)->LoadSigners());
  EXPECT_FALSE((*store)->LoadDevices());
  EXPECT_FALSE((*store)->LoadGroups());
  EXPECT_FALSE((*store)->LoadServers());
  auto rules = (*store)->LoadRules();
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "load rules: dbx: database is closed");
  EXPECT_FALSE((*store)->LoadSigner("s"));
}

TEST(StoreUnreachable, PostgresThatIsNotThereFailsTheStore) {
  // Port 1 on loopback: nothing listens there.
  auto db = dbx::Open("postgres", "host=127.0.0.1 port=1 user=kovrin dbname=kovrin connect_timeout=2 sslmode=disable");
  // Opening succeeds although no server answers, so the failure first appears when the store runs
  // its schema step.
  ASSERT_TRUE(db);
  auto store = New(**db);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("init store schema: ")) << store.error().message();
  // The kind survives the added prefix, which lets a caller tell an unreachable server from a
  // schema that was refused.
  EXPECT_EQ(dbx::KindOf(store.error()), dbx::ErrorKind::kConnection);
}

// Tests declared with TEST_P run only for suites that are instantiated, so a new suite in this
// namespace needs a line of its own here.
KOVRIN_REPO_BACKENDS(StoreTest);
KOVRIN_REPO_BACKENDS(StoreMigrationTest);

}  // namespace
}  // namespace kovrin::adapter::repo
