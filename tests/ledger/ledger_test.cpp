/*
 * Drives a Ledger through appends, reads, queries, validation and closing, once on SQLite and once
 * on PostgreSQL. Tests append through MustAppend or Append, where clock_ supplies the timestamp,
 * then compare what comes back with raw rows read through db_ or with hashes worked out
 * separately. The damage tests write past the triggers with BehindTheTriggers and then validate;
 * BreakOf separates a broken chain from a failure to read it. Sequences start at 1 and follow the
 * order of appends, so many expected numbers below depend on how many entries a test appended
 * before them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "core/ledger/hash.h"
#include "ledger/ledger_fixture.h"

namespace kovrin::ledger {
namespace {

using core::ledger::Hash;
using core::ledger::HashEntry;
using core::ledger::LedgerEntry;
using core::ledger::NewEntryParams;
using core::ledger::ValidationError;
using testing::Backend;
using testing::LedgerFixture;

class LedgerTest : public LedgerFixture {};

// The break a validation reported, if it reported one.
std::optional<ValidationError> BreakOf(const Status& st) {
  // A sound chain and a failure to read one both come back as nullopt, so a test that expects a
  // break must look at the status itself to tell which of the two it got.
  if (st) return std::nullopt;
  const ValidationError* v = st.error().As<ValidationError>();
  if (v == nullptr) return std::nullopt;
  // A broken chain is never the caller's fault.
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kInternal) << st.error().message();
  // Returned by value because callers such as BreakOf(ledger_->ValidateAll()) pass a temporary
  // status that is gone once the statement ends.
  return *v;
}

TEST_P(LedgerTest, EntriesChainFromZeroAndReadBackWhole) {
  std::vector<std::string> changed;
  // The hook receives a string_view, so the text is copied into changed rather than kept as a
  // view. Two appends must give two calls, in append order, each carrying the resource type.
  ledger_->SetOnChange([&](std::string_view t) { changed.emplace_back(t); });

  NewEntryParams first = Params("CREATE", "session", "req-1");
  first.Signatures = {{"signer-a", "admin", {1, 2, 3}, Time::FromUnix(1767225600)}};
  const LedgerEntry e1 = MustAppend(first);
  // Moves the second entry 1.5 seconds on, so the two timestamps differ. The clock then reads 1500
  // ms past the first append, which is why the check on e1 subtracts that much from Now().
  clock_.Advance(Duration::Milliseconds(1500));
  const LedgerEntry e2 = MustAppend(Params("UPDATE", "approval", "req-1", R"({"decision":"approve","n":1})"));

  EXPECT_EQ(e1.Sequence, 1);
  EXPECT_EQ(e1.PrevHash, Hash{});
  EXPECT_EQ(e2.Sequence, 2);
  // This equality is the chain itself: each entry stores its predecessor's hash, and the first,
  // having none, stores the zero hash.
  EXPECT_EQ(e2.PrevHash, e1.EntryHash);
  EXPECT_EQ(e1.EntryID.size(), 36u);
  EXPECT_NE(e1.EntryID, e2.EntryID);
  EXPECT_TRUE(e1.CATimestamp.Equal(clock_.Now().Add(Duration::Milliseconds(-1500))));
  EXPECT_EQ(e1.CATimestamp.OffsetSeconds(), 0);
  // An absent payload is hashed as the text null.
  EXPECT_EQ(e1.EntryHash, HashEntry(1, "CREATE", "session", "req-1", base::AsBytes("null"), "actor-1",
                                            Hash{}, e1.CATimestamp));
  EXPECT_EQ(changed, (std::vector<std::string>{"session", "approval"}));

  // Compares whole entries, so fields outside the hash, such as the role, the signatures and the
  // nanoseconds, must survive storage too.
  for (const LedgerEntry& want : {e1, e2}) {
    auto got = ledger_->GetBySequence(want.Sequence);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, want);
  }
  // A sequence past the head is a successful read with an empty optional, not an error.
  EXPECT_FALSE(ledger_->GetBySequence(3).value().has_value());
  auto head = ledger_->Head();
  ASSERT_TRUE(head && head->has_value());
  EXPECT_EQ((*head)->Sequence, 2);

  // Reads the raw columns, because a round trip through the ledger would hide a change in the
  // stored text that its own reader undoes.
  auto stored = db_->QueryRow("SELECT payload, signatures, ca_timestamp, created_at, ca_sig FROM ledger "
                              "WHERE sequence = 1");
  ASSERT_TRUE(stored && stored->has_value());
  const dbx::Row& row = **stored;
  // Stored and hashed forms differ here: the column keeps the payload as it was given, while the
  // hash takes the text null in its place.
  EXPECT_EQ(row.As<std::string>(0).value(), "");
  EXPECT_EQ(row.As<std::string>(1).value(),
            R"([{"cert_fp":"signer-a","role":"admin","sig":"AQID","signed_at":"2026-01-01T00:00:00Z"}])");
  // The fixture's clock starts at 123456789 ns past the second, and all nine digits are kept. The
  // signature time above falls on a whole second and so has no fraction.
  EXPECT_EQ(row.As<std::string>(2).value(), "2026-01-01T00:00:00.123456789Z");
  EXPECT_EQ(row.As<std::string>(3).value(), row.As<std::string>(2).value());
  EXPECT_TRUE(row.IsNull(4));
  auto sigs = db_->QueryRow("SELECT signatures FROM ledger WHERE sequence = 2");
  // An entry without signatures stores the JSON text null, not an SQL NULL, which would not read
  // back as a string here.
  EXPECT_EQ((*sigs)->As<std::string>(0).value(), "null");
  EXPECT_TRUE(ledger_->ValidateAll());
}

TEST_P(LedgerTest, DatabaseRefusesChangesAndGaps) {
  for (int i = 0; i < 3; ++i) MustAppend(Params("CREATE", "rule", StrCat("r", i)));
  auto upd = db_->Exec("UPDATE ledger SET action = 'X' WHERE sequence = 1");
  ASSERT_FALSE(upd);
  EXPECT_NE(upd.error().message().find("LEDGER VIOLATION: UPDATE is forbidden on append-only ledger"),
            std::string::npos)
      << upd.error().message();
  // Entry 3 is the last one, whose removal would leave no gap behind, so the trigger has to refuse
  // it on its own account.
  auto del = db_->Exec("DELETE FROM ledger WHERE sequence = 3");
  ASSERT_FALSE(del);
  EXPECT_NE(del.error().message().find("LEDGER VIOLATION: DELETE is forbidden on append-only ledger"),
            std::string::npos);
  // Three entries exist, so the only sequence the trigger accepts is 4, and 5 would leave a hole.
  // The single blob argument serves as both prev_hash and entry_hash; their values do not matter,
  // as the sequence is what gets refused.
  auto gap = db_->Exec(
      "INSERT INTO ledger (entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, "
      "actor_key_id, actor_role, signatures, ca_timestamp, created_at) "
      "VALUES ('x', 5, $1, $1, 'A', 'b', 'c', '', 'd', 'e', 'null', 'f', 'g')",
      {dbx::Arg::Blob(Hash{})});
  ASSERT_FALSE(gap);
  // Only the PostgreSQL message names the two numbers, so the expected text differs by backend.
  const std::string want = IsSQLite()
                               ? "LEDGER VIOLATION: sequence must be monotonically increasing without gaps"
                               : "LEDGER VIOLATION: sequence must be monotonically increasing without gaps "
                                 "(expected 4, got 5)";
  EXPECT_NE(gap.error().message().find(want), std::string::npos) << gap.error().message();
  EXPECT_EQ(ledger_->Count().value(), 3);
  EXPECT_TRUE(ledger_->ValidateAll());
  // The schema script runs on every start without harm.
  EXPECT_TRUE(Ledger::OpenWithDB(*db_, clock_));
}

// Each row of the table damages entry 2 of a fresh three-entry chain.
TEST_P(LedgerTest, TamperingIsFoundAtItsSequence) {
  // One change to entry 2 and the verdict it should bring. set receives the entry as appended, so
  // that a clause can be worked out from its own timestamp.
  struct Case {
    std::string what;
    std::function<std::string(const LedgerEntry&)> set;  // SET clause for entry 2
    std::string message;  // empty: still sound
  };
  const std::string tamper = "entry_hash does not match recomputed hash (possible tampering)";
  // The hash covers sequence, action, resource type and id, payload, actor key, previous hash and
  // the whole seconds of the timestamp. Changes to those must be found; changes to the role, the
  // signatures, created_at or the fraction of a second leave the chain sound, and the last rows
  // pin that down.
  const std::vector<Case> cases = {
      {"payload", [](auto&) { return R"(payload = '{"decision":"deny"}')"; }, tamper},
      {"empty payload", [](auto&) { return "payload = ''"; }, tamper},
      {"action", [](auto&) { return "action = 'DELETE'"; }, tamper},
      {"resource_id", [](auto&) { return "resource_id = 'other'"; }, tamper},
      {"actor_key_id", [](auto&) { return "actor_key_id = 'mallory'"; }, tamper},
      {"ca_timestamp second",
       [](const LedgerEntry& e) {
         // From 00:00:00.123456789 to 00:00:01.123456789: the unix second that goes into the hash
         // changes from 1767225600 to 1767225601.
         return StrCat("ca_timestamp = '", e.CATimestamp.Add(Duration::Seconds(1)).RFC3339Nano(), "'");
       },
       tamper},
      {"ca_timestamp fraction",
       [](const LedgerEntry& e) {
         // From 00:00:00.123456789 to 00:00:00.999999999: the largest change that stays within the
         // same second, so the recomputed hash is still equal.
         return StrCat("ca_timestamp = '",
                       e.CATimestamp.Truncate(Duration::Seconds(1)).Add(Duration::Nanoseconds(999999999)).RFC3339Nano(),
                       "'");
       },
       ""},
      {"actor_role", [](auto&) { return "actor_role = 'root'"; }, ""},
      {"signatures", [](auto&) { return "signatures = '[]'"; }, ""},
      {"created_at", [](auto&) { return "created_at = 'yesterday'"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty table. ledger_ stays open meanwhile and has appended before,
    // so its next append must notice that its old head is gone and begin again at 1; otherwise the
    // damaged row would not be sequence 2.
    BehindTheTriggers("DELETE FROM ledger");
    MustAppend(Params("CREATE", "session", "a", R"({"decision":"approve"})"));
    const LedgerEntry e2 = MustAppend(Params("UPDATE", "approval", "a", R"({"decision":"approve"})"));
    MustAppend(Params("UPDATE", "session", "a"));
    // The damage goes in only after entry 3 is linked, so entry 3 still holds the hash that entry
    // 2 had when it was appended.
    BehindTheTriggers(StrCat("UPDATE ledger SET ", c.set(e2), " WHERE sequence = 2"));
    const Status st = ledger_->ValidateAll();
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    auto v = BreakOf(st);
    ASSERT_TRUE(v) << (st ? "sound" : st.error().message());
    EXPECT_EQ(v->Sequence, 2);
    EXPECT_EQ(v->Message, c.message);
    EXPECT_EQ(st.error().message(), StrCat("ledger validation failed at sequence 2: ", c.message));
  }
}

// Validation reads each entry as every reader does: a stored signatures list
// that does not decode is a read failure at its sequence, not a sound chain.
TEST_P(LedgerTest, MalformedSignaturesAreAReadFailureAtTheirSequence) {
  // Covers broken JSON, JSON of the wrong shape, a signature that is not base64 and a time that
  // does not parse. A well-formed but altered list is another matter: the tampering table expects
  // '[]' to pass.
  const std::vector<std::string> bad = {"{", "", R"({"cert_fp":"a"})", "[1]", R"([{"sig":"not base64!"}])",
                                        R"([{"signed_at":"yesterday"}])"};
  for (const std::string& sigs : bad) {
    SCOPED_TRACE(sigs);
    BehindTheTriggers("DELETE FROM ledger");
    for (int i = 0; i < 3; ++i) MustAppend(Params("CREATE", "session", StrCat("s", i)));
    BehindTheTriggers(StrCat("UPDATE ledger SET signatures = '", sigs, "' WHERE sequence = 2"));
    // ValidateChain(3, 3) fails as well, although the bad row lies outside its range: checking the
    // link of entry 3 takes the hash of entry 2, and reading that entry decodes its signatures.
    for (const Status& st : {ledger_->ValidateAll(), ledger_->ValidateChain(3, 3)}) {
      ASSERT_FALSE(st);
      // The error must not carry a ValidationError, or a caller would take an unreadable row for a
      // proven break in the chain.
      EXPECT_EQ(st.error().As<ValidationError>(), nullptr);
      EXPECT_TRUE(st.error().message().starts_with("get entry at sequence 2: unmarshal signatures: "))
          << st.error().message();
    }
    auto got = ledger_->GetBySequence(2);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("unmarshal signatures: ")) << got.error().message();
    EXPECT_TRUE(ledger_->ValidateChain(1, 1)) << "entries before it are still sound";
  }
}

TEST_P(LedgerTest, BrokenLinksAndGapsAreFound) {
  std::vector<LedgerEntry> e;
  for (int i = 0; i < 5; ++i) e.push_back(MustAppend(Params("CREATE", "server", StrCat("s", i))));

  // prev_hash also goes into entry 3's own hash, so this one change breaks both the link and the
  // hash. The message expected below shows that the link is compared first.
  BehindTheTriggers(IsSQLite() ? "UPDATE ledger SET prev_hash = zeroblob(32) WHERE sequence = 3"
                               : "UPDATE ledger SET prev_hash = decode(repeat('00', 32), 'hex') WHERE sequence = 3");
  auto v = BreakOf(ledger_->ValidateAll());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Sequence, 3);
  // e counts from 0, so e[1] is entry 2, whose hash entry 3 should have carried. The 64 zeros are
  // the 32 zero bytes in hex.
  EXPECT_EQ(v->Message, StrCat("prev_hash mismatch: expected ", base::HexEncode(e[1].EntryHash), ", got ",
                               std::string(64, '0')));
  // The range is anchored on the stored entry_hash of entry 3, which the update left alone, so
  // entry 4 still links to it.
  EXPECT_TRUE(ledger_->ValidateChain(4, 5)) << "a range after the break is sound on its own";

  // Entry 3 keeps its zeroed prev_hash, so the chain now has two breaks. Validation must report
  // the first one it reaches, the gap at 2.
  BehindTheTriggers("DELETE FROM ledger WHERE sequence = 2");
  v = BreakOf(ledger_->ValidateAll());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Sequence, 2);
  EXPECT_EQ(v->Message, "missing entry (gap in sequence)");
  // The range starts at 3 but needs entry 2 as its anchor. A missing anchor is reported at its own
  // sequence, 2, with a shorter message than a gap met inside a range.
  v = BreakOf(ledger_->ValidateChain(3, 5));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Sequence, 2);
  EXPECT_EQ(v->Message, "missing entry");
  // A range whose start is past its end succeeds, even on this damaged chain.
  EXPECT_TRUE(ledger_->ValidateChain(5, 4)) << "an empty range";
}

TEST_P(LedgerTest, RemovingTheLastEntryGoesUnnoticed) {
  for (int i = 0; i < 3; ++i) MustAppend(Params("CREATE", "server", StrCat("s", i)));
  // Entries 1 and 2 still link and hash correctly, and nothing after them points to a missing one,
  // so validation up to the current head has no break to report.
  BehindTheTriggers("DELETE FROM ledger WHERE sequence = 3");
  EXPECT_TRUE(ledger_->ValidateAll());
  // The next append links to the new head.
  const LedgerEntry next = MustAppend(Params("CREATE", "server", "s9"));
  // The number 3 is given out a second time: the append counts from the head in the database, not
  // from this ledger's own last append, which was also 3.
  EXPECT_EQ(next.Sequence, 3);
  EXPECT_TRUE(ledger_->ValidateAll());
}

// Each gateway links its appends to the head it last knew; when another
// gateway has appended since, the append lands on the real head.
TEST_P(LedgerTest, AppendsInterleavedWithAnotherGateway) {
  // Declared before the ledger opened on it, so that it is destroyed after it.
  auto other_db = Connect();
  // Opened while the table is still empty, so at its first append this ledger has not yet seen a1.
  auto other = Ledger::OpenWithDB(*other_db, clock_);
  ASSERT_TRUE(other);
  const LedgerEntry a1 = MustAppend(Params("CREATE", "rule", "a1"));
  auto b1 = (*other)->Append(Params("CREATE", "rule", "b1"));
  ASSERT_TRUE(b1) << b1.error().message();
  // By now ledger_ last appended sequence 1, while the head is b1 at 2. The append must still
  // succeed, as 3 linked to b1, instead of failing on a stale head.
  const LedgerEntry a2 = MustAppend(Params("CREATE", "rule", "a2"));
  auto b2 = (*other)->Append(Params("CREATE", "rule", "b2"));
  ASSERT_TRUE(b2) << b2.error().message();
  EXPECT_EQ(b1->Sequence, 2);
  EXPECT_EQ(b1->PrevHash, a1.EntryHash);
  EXPECT_EQ(a2.Sequence, 3);
  EXPECT_EQ(a2.PrevHash, b1->EntryHash);
  EXPECT_EQ(b2->Sequence, 4);
  EXPECT_TRUE(ledger_->ValidateAll());
}

TEST_P(LedgerTest, LongChainsValidateAcrossReadSlices) {
  for (int i = 0; i < 1100; ++i) MustAppend(Params("CREATE", "rule", StrCat("r", i)));
  EXPECT_TRUE(ledger_->ValidateAll());
  // The range checked next starts at 600, so the damage lies 430 entries into it, and the break
  // must be reported by its sequence, 1030, not by its place in the range or in a slice.
  BehindTheTriggers("UPDATE ledger SET resource_id = 'x' WHERE sequence = 1030");
  auto v = BreakOf(ledger_->ValidateChain(600, 1100));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Sequence, 1030);
}

TEST_P(LedgerTest, QueriesByResourceAndType) {
  for (int i = 1; i <= 5; ++i) MustAppend(Params("UPDATE", "approval", StrCat("req-", i)));
  // Shares the id req-2 with approval entry 2, so a QueryByResource that matched on the id alone
  // would return two entries instead of one.
  MustAppend(Params("CREATE", "session", "req-2"));
  auto recent = ledger_->QueryRecentByResourceType("approval", 2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  // Newest first: with five approvals and a limit of 2, the result is 5 and then 4.
  EXPECT_EQ((*recent)[0].Sequence, 5);
  EXPECT_EQ((*recent)[1].Sequence, 4);
  // A limit of 0 means no entries, not no limit.
  EXPECT_TRUE(ledger_->QueryRecentByResourceType("approval", 0).value().empty());
  EXPECT_EQ(ledger_->CountByResourceType("approval").value(), 5);
  EXPECT_EQ(ledger_->CountByResourceType("nothing").value(), 0);
  EXPECT_EQ(ledger_->Count().value(), 6);
  auto by_res = ledger_->QueryByResource("session", "req-2");
  ASSERT_TRUE(by_res);
  ASSERT_EQ(by_res->size(), 1u);
  EXPECT_EQ((*by_res)[0].Sequence, 6);
}

// Stored times carry from zero to nine fraction digits, so as texts they do
// not sort as instants ("…:00Z" sorts after "…:00.5Z").
TEST_P(LedgerTest, TimeRangesAreExactAtSecondBoundaries) {
  const Time s = Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z
  // Listed in rising order, so the number in each comment is both the sequence the entry gets and
  // its rank in time.
  const std::vector<Time> times = {
      s.Add(Duration::Seconds(-1)),                     // 1: 23:59:59Z
      s,                                                // 2: 00:00:00Z
      s.Add(Duration::Milliseconds(500)),               // 3: 00:00:00.5Z
      s.Add(Duration::Nanoseconds(999999999)),          // 4: 00:00:00.999999999Z
      s.Add(Duration::Seconds(1)),                      // 5: 00:00:01Z
      s.Add(Duration::Nanoseconds(1000000001)),         // 6: 00:00:01.000000001Z
      s.Add(Duration::Seconds(2)),                      // 7: 00:00:02Z
  };
  for (size_t i = 0; i < times.size(); ++i) {
    clock_.Set(times[i]);
    // i counts from 0 and sequences from 1, so odd i gives LOGIN to sequences 2, 4 and 6, and i <
    // 4 makes 1 to 4 sessions. The other type, web_session, ends in the same word, so a loose
    // match on the type would show up.
    MustAppend(Params(i % 2 == 0 ? "CREATE" : "LOGIN", i < 4 ? "session" : "web_session", StrCat(i)));
  }
  struct Case {
    Time from, to;
    std::vector<int64_t> want;
  };
  // Both bounds are inclusive: {s, s} finds entry 2. In the second row, from 00:00:00.5Z to
  // 00:00:01Z, a comparison of texts would let entry 2 in as well, because "00:00:00Z" sorts after
  // "00:00:00.5Z"; compared as instants, the range holds 3, 4 and 5. A start later than the end
  // gives an empty result, not an error.
  const std::vector<Case> cases = {
      {s, s, {2}},
      {s.Add(Duration::Milliseconds(500)), s.Add(Duration::Seconds(1)), {3, 4, 5}},
      {s.Add(Duration::Nanoseconds(1)), s.Add(Duration::Nanoseconds(999999999)), {3, 4}},
      {s.Add(Duration::Seconds(-1)), s, {1, 2}},
      {s.Add(Duration::Nanoseconds(-1)), s.Add(Duration::Nanoseconds(1000000000)), {2, 3, 4, 5}},
      {s.Add(Duration::Seconds(1)), s.Add(Duration::Seconds(5)), {5, 6, 7}},
      {s.Add(Duration::Seconds(3)), s.Add(Duration::Seconds(9)), {}},
      {s.Add(Duration::Seconds(1)), s, {}},
      // Bounds in another zone mean the same instants.
      {s.In(7200), s.Add(Duration::Milliseconds(500)).In(-3600), {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StrCat(c.from.RFC3339Nano(), " .. ", c.to.RFC3339Nano()));
    auto all = ledger_->QueryByTimeRange(c.from, c.to);
    ASSERT_TRUE(all) << all.error().message();
    std::vector<int64_t> got;
    for (const auto& e : *all) got.push_back(e.Sequence);
    EXPECT_EQ(got, c.want);

    // The narrower queries must return the matching part of c.want, so their expectations are
    // worked out from it by the rule used when appending.
    std::vector<int64_t> want_session, want_login;
    for (int64_t seq : c.want) {
      if (seq <= 4) want_session.push_back(seq);
      // Picks the even sequences, which are the LOGIN entries: for 4, (4 - 1) % 2 is 1.
      if ((seq - 1) % 2 == 1) want_login.push_back(seq);
    }
    auto typed = ledger_->QueryByResourceTypeAndTimeRange("session", c.from, c.to);
    ASSERT_TRUE(typed);
    got.clear();
    for (const auto& e : *typed) got.push_back(e.Sequence);
    EXPECT_EQ(got, want_session);
    EXPECT_EQ(ledger_->CountByActionAndTimeRange("LOGIN", c.from, c.to).value(),
              static_cast<int64_t>(want_login.size()));
  }
}

TEST_P(LedgerTest, BadInputAndUnreadableRows) {
  auto bad = ledger_->Append(Params("CREATE", "rule", "r", "{not json"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid payload: ")) << bad.error().message();
  NewEntryParams nul = Params("CREATE", "rule", "r");
  // The explicit length keeps the byte after the NUL; built from the literal alone, the string
  // would end at "a".
  nul.ResourceID = std::string("a\0b", 3);
  auto refused = ledger_->Append(nul);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("insert ledger entry: ")) << refused.error().message();
  // Neither refused append may leave a row behind. The insert below also relies on this, since it
  // needs the table empty to be accepted as sequence 1.
  EXPECT_EQ(ledger_->Count().value(), 0);

  // A NULL payload written behind the ledger's back is a read failure.
  const Hash h = HashEntry(1, "A", "b", "c", base::AsBytes("null"), "d", Hash{}, Time::FromUnix(0));
  // Sequence 1 on an empty table satisfies the triggers, so they can stay in place. The stored
  // hash is the correct one for these fields with an absent payload, which leaves the NULL itself
  // as the only thing to fail on.
  ASSERT_TRUE(db_->Exec("INSERT INTO ledger (entry_id, sequence, prev_hash, entry_hash, action, resource_type, "
                        "resource_id, payload, actor_key_id, actor_role, signatures, ca_timestamp, created_at) "
                        "VALUES ('x', 1, $1, $2, 'A', 'b', 'c', NULL, 'd', 'e', 'null', "
                        "'1970-01-01T00:00:00Z', 'x')",
                        {dbx::Arg::Blob(Hash{}), dbx::Arg::Blob(h)}));
  auto got = ledger_->GetBySequence(1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("scan ledger entry: ")) << got.error().message();
  const Status st = ledger_->ValidateAll();
  ASSERT_FALSE(st);
  // As with undecodable signatures, a row that cannot be read is kept apart from a broken chain.
  EXPECT_EQ(st.error().As<ValidationError>(), nullptr);
  EXPECT_TRUE(st.error().message().starts_with("get entry at sequence 1: scan ledger entry: "))
      << st.error().message();
}

TEST_P(LedgerTest, CloseLeavesTheDatabaseOpen) {
  MustAppend(Params("CREATE", "rule", "r"));
  ASSERT_TRUE(ledger_->Close());
  // Closing twice must succeed both times.
  ASSERT_TRUE(ledger_->Close());
  auto r = ledger_->Append(Params("CREATE", "rule", "r2"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kUnavailable);
  // Reads and validation are refused after Close too, not just appends.
  EXPECT_FALSE(ledger_->Count());
  EXPECT_FALSE(ledger_->ValidateAll());
  // The ledger was opened on a handle that the fixture holds, so Close must leave that handle
  // working.
  EXPECT_TRUE(db_->Ping());
}

// Wraps s in single quotes so that the shell takes it as one argument, spaces included. A quote
// inside closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// An independent implementation recomputes every hash from the stored rows.
TEST_P(LedgerTest, StoredHashesMatchAnIndependentImplementation) {
  const std::vector<std::string> payloads = {"", R"({"k":"v"})", R"({"name":"Zoë \u2014 日本","n":[1,2.5]})", "null",
                                             "  [ 1 ,2 ]  "};
  for (size_t i = 0; i < 12; ++i) {
    // The steps add up and grow with i, so both the seconds and the fractions vary from entry to
    // entry. The first step is zero.
    clock_.Advance(Duration::Nanoseconds(static_cast<int64_t>(i) * 1234567891));
    NewEntryParams p = Params(i % 2 ? "UPDATE" : "CREATE", "approval", i == 3 ? "" : StrCat("req-", i),
                              payloads[i % payloads.size()]);
    // Key lengths run from 0 to 11, the empty key included.
    p.ActorKeyID = std::string(i, 'k');
    MustAppend(p);
  }
  const std::string script = std::string(KOVRIN_SOURCE_DIR) + "/tests/ledger/verify_ledger.py";
  const std::string cmd = IsSQLite() ? StrCat("python3 ", ShellQuote(script), " sqlite ", ShellQuote(SQLitePath()))
                                     : StrCat("python3 ", ShellQuote(script), " postgres ",
                                              ShellQuote(pg_->conninfo()));
  // Standard error is joined to the output so that a failing script's message appears in the test
  // log.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  // Waits for the script to end; 0 means that it exited normally with code 0.
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  // The count guards against a script that succeeds without having read the rows.
  EXPECT_NE(out.find("12 entries verified"), std::string::npos) << out;
}

// The database hashes an entry exactly as the ledger does, over the inputs
// where a second writer of the framing would go wrong first.
TEST_P(LedgerTest, TheDatabaseHashesEntriesAsTheLedgerDoes) {
  if (IsSQLite()) GTEST_SKIP() << "only PostgreSQL links entries itself";
  Hash prev;
  // Gives 32 distinct non-zero bytes (0xf0, 0xf1 and so on up to 0xff, then from 0xe0), so a
  // dropped, swapped or sign-extended byte changes the hash.
  for (size_t i = 0; i < prev.size(); ++i) prev[i] = static_cast<uint8_t>(0xf0 ^ i);
  const std::string long_text(70000, 'x');  // a length beyond two bytes
  const std::string long_payload = StrCat(R"({"k":")", std::string(1 << 20, 'p'), R"("})");
  struct Case {
    const char* name;
    int64_t seq;
    std::string action, type, id, payload, actor;
    Hash prev;
    int64_t seconds;
  };
  // An absent payload and the payload null must hash alike. The sequence 1 << 32 | 1 is
  // 4294967297, with a one in both its upper and lower half, so losing either half would show. The
  // times run from year 1 to year 9999 and include negative seconds.
  const Case cases[] = {
      {"sequence 1 after nothing", 1, "CREATE", "session", "req-1", R"({"a":1})", "actor", Hash{}, 1767225600},
      {"absent payload", 2, "CREATE", "session", "req-1", "", "actor", prev, 1767225600},
      {"payload null", 2, "CREATE", "session", "req-1", "null", "actor", prev, 1767225600},
      {"empty texts", 3, "", "", "", "{}", "", prev, 0},
      {"multi-byte UTF-8", 4, "\xc3\x84NDERN", "sesi\xc3\xb3n", "\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x8e\x89",
       "{\"name\":\"Zo\xc3\xab \xe2\x80\x94 \xe6\x97\xa5\"}", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", prev, 1767225600},
      {"long texts", 5, long_text, long_text, long_text, long_payload, long_text, prev, 1767225600},
      {"one second before 1970", 6, "CREATE", "t", "r", "", "a", prev, -1},
      {"year 1", 7, "CREATE", "t", "r", "", "a", prev, -62135596800},
      {"year 9999", 8, "CREATE", "t", "r", "", "a", prev, 253402300799},
      {"a sequence above 32 bits", int64_t{1} << 32 | 1, "CREATE", "t", "r", "", "a", prev, 1767225600},
      {"the largest sequence", INT64_MAX, "CREATE", "t", "r", "", "a", prev, 1767225600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function gets the payload as given and has to turn an absent one into null itself; on
    // the other side HashedPayload does that before HashEntry is called.
    auto row = db_->QueryRow("SELECT ledger_entry_hash($1, $2, $3, $4, $5, $6, $7, $8)",
                             {c.seq, c.action, c.type, c.id, c.payload, c.actor, dbx::Arg::Blob(c.prev), c.seconds});
    ASSERT_TRUE(row && row->has_value()) << (row ? "no row" : row.error().message());
    const Bytes got = (*row)->As<Bytes>(0).value();
    const Hash want = HashEntry(c.seq, c.action, c.type, c.id, base::AsBytes(core::ledger::HashedPayload(c.payload)),
                                c.actor, c.prev, Time::FromUnix(c.seconds));
    EXPECT_EQ(base::HexEncode(got), base::HexEncode(want));
  }
}

// Entries with those inputs go in whichever way an append takes (linked to
// the head this ledger trusts, or linked by the database after another writer
// or after its own first), read back as they were appended and validate.
TEST_P(LedgerTest, EdgeInputsChainWhicheverWayTheyGoIn) {
  auto other_db = Connect();
  ASSERT_TRUE(other_db);
  auto other = Ledger::OpenWithDB(*other_db, clock_);
  ASSERT_TRUE(other) << other.error().message();
  const std::string long_text(70000, 'x');
  struct Case {
    const char* name;
    std::string id, payload, actor;
    Time at;
  };
  const Case cases[] = {
      {"absent payload", "r", "", "a", Time::FromUnix(1767225600, 1)},
      {"payload null", "r", "null", "a", Time::FromUnix(1767225600, 999999999)},
      {"multi-byte UTF-8", "\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x8e\x89", "{\"name\":\"Zo\xc3\xab \xe2\x80\x94\"}",
       "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", Time::FromUnix(1767225601)},
      {"long texts", long_text, StrCat(R"({"k":")", long_text, R"("})"), long_text, Time::FromUnix(1767225602)},
      {"before 1970", "r", R"([1,2])", "a", Time::FromUnix(-86400 * 365 * 30, 5)},
      {"empty texts", "", "", "", Time::FromUnix(0)},
  };
  std::vector<LedgerEntry> appended;
  // The ledger alone (its first appends, then linked to the head it trusts),
  // then the two taking turns (each finding the other's entry at the head).
  for (Ledger* writer : {ledger_.get(), ledger_.get(), ledger_.get(), other->get(), ledger_.get(), other->get()}) {
    // Six rounds of six cases make 36 entries. ledger_ writes the first 18 alone; after that each
    // round begins behind the other ledger's entries and continues behind the writer's own.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The clock also runs backwards, within a round and between rounds, so the chain must follow
      // the order of appends and not that of the timestamps.
      clock_.Set(c.at);
      NewEntryParams p = Params("CREATE", "session", c.id, c.payload);
      p.ActorKeyID = c.actor;
      auto e = writer->Append(p);
      ASSERT_TRUE(e) << e.error().message();
      EXPECT_TRUE(e->CATimestamp.Equal(c.at));
      appended.push_back(*e);
    }
  }
  for (const LedgerEntry& want : appended) {
    auto got = ledger_->GetBySequence(want.Sequence);
    ASSERT_TRUE(got && got->has_value()) << want.Sequence;
    // What Append returned must equal the stored row even where the database did the linking,
    // since the writer then has to learn the sequence and hashes from it.
    EXPECT_EQ(**got, want) << want.Sequence;
  }
  EXPECT_EQ(ledger_->Count().value(), static_cast<int64_t>(appended.size()));
  const Status st = ledger_->ValidateAll();
  EXPECT_TRUE(st) << st.error().message();
}

// A database that hashes an entry otherwise than the ledger stops the process
// at the first batch it links, rather than answer with that entry: the entry
// is in, and the chain shows it.
TEST_P(LedgerTest, ADatabaseThatHashesOtherwiseStopsTheWriter) {
  if (IsSQLite()) GTEST_SKIP() << "only PostgreSQL links entries itself";
  // In this style the child is forked right here and works on the database this test already has.
  // The threadsafe style would run the test again from its start, and the checks after the death
  // could not count on finding the child's entry.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        // A handle of its own: the parent's connections are not touched.
        auto db = Connect();
        auto l = Ledger::OpenWithDB(*db, clock_);
        // After the ledger opened, whose schema script would put it back.
        if (!l || !db->ExecScript("CREATE OR REPLACE FUNCTION ledger_entry_hash(seq BIGINT, action TEXT, "
                                  "resource_type TEXT, resource_id TEXT, payload TEXT, actor_key_id TEXT, "
                                  "prev_hash BYTEA, unix_seconds BIGINT) RETURNS BYTEA AS $$ "
                                  "SELECT sha256(int8send(seq) || prev_hash) $$ LANGUAGE sql STABLE")) {
          // This exit is a death too, but its text does not match the pattern expected below, so a
          // failed setup is not mistaken for the failed check.
          std::fprintf(stderr, "setup failed\n");
          std::_Exit(3);
        }
        (void)(*l)->Append(Params("CREATE", "rule", "r"));
      },
      "check failed: .*EntryHash");
  ASSERT_TRUE(Ledger::OpenWithDB(*db_, clock_));  // the schema script puts the function back
  // The child's entry was committed before the process stopped. Its hash covers only the sequence
  // and the previous hash, so recomputing it from all the fields gives another value at sequence
  // 1.
  auto brk = BreakOf(ledger_->ValidateAll());
  ASSERT_TRUE(brk);
  EXPECT_EQ(brk->Sequence, 1);
  EXPECT_EQ(brk->Message, "entry_hash does not match recomputed hash (possible tampering)");
}

// Gives every TEST_P above one run per backend, named by BackendName; the tests of linking inside
// the database skip themselves on SQLite.
INSTANTIATE_TEST_SUITE_P(Both, LedgerTest, ::testing::Values(Backend::kSQLite, Backend::kPostgres),
                         testing::BackendName);

}  // namespace
}  // namespace kovrin::ledger
