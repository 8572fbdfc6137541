/*
 * Checks the hash that ties a ledger entry to its predecessor, and the JSON form of an entry.
 * HashEntry hashes the fields it is given, EntryHash does so for a whole entry after applying the
 * payload rule, and EntryHashMatches compares the stored hash with the computed ones. The byte
 * layout is checked against a short Python program, so a change of framing in the C++ code alone
 * makes the test fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "core/ledger/entry.h"
#include "core/ledger/hash.h"
#include "json/writer.h"
#include "support/run_command.h"

namespace kovrin::core::ledger {
namespace {

// The framing written out independently: fields as (length, bytes), the
// sequence and the seconds as 8 big-endian bytes. Input lines are
// "seq|action|type|id|payload|actor|prev hex|unix seconds", each text in hex.
constexpr const char* kPeer = R"py(
import hashlib, sys
def field(b): return len(b).to_bytes(4, "big") + b
for line in sys.stdin.read().split():
    f = line.split("|")
    t = [bytes.fromhex(x) for x in f[1:7]]
    data = int(f[0]).to_bytes(8, "big") + b"".join(field(x) for x in t[:5]) + t[5] + \
        int(f[7]).to_bytes(8, "big", signed=True)
    print(hashlib.sha256(data).hexdigest())
)py";

// Builds an entry that varies only in sequence, payload and time. EntryHash is left unset, so a
// test that needs a stored hash must fill it in.
LedgerEntry Entry(int64_t seq, std::string payload, Time at) {
  LedgerEntry e;
  e.Sequence = seq;
  e.Action = "UPDATE";
  e.ResourceType = "approval";
  e.ResourceID = "req-1";
  e.Payload = std::move(payload);
  e.ActorKeyID = "actor";
  e.PrevHash.fill(0x5a);
  e.CATimestamp = at;
  return e;
}

// In the peer the five texts carry a length of 4 bytes, while the previous hash goes in bare, as
// its size is fixed.
TEST(EntryHash, MatchesAnIndependentImplementation) {
  KOVRIN_REQUIRE_PYTHON();
  struct Case {
    int64_t seq;
    std::string action, type, id, payload, actor;
    Time at;
  };
  // The cases reach the edges of the framing: empty texts with length 0, bytes beyond ASCII, and
  // an actor of 300 bytes, whose length needs more than one byte (00 00 01 2c). The time of -1
  // second checks that seconds are written as a signed number.
  const std::vector<Case> cases = {
      {1, "CREATE", "session", "req-1", "null", "actor-1", Time::FromUnix(1767225600, 999999999)},
      {2, "", "", "", "", "", Time::FromUnix(0)},
      {987654321, "UPDATE", "approval", "Zo\xC3\xAB \xE6\x97\xA5", R"({"k":[1,2.5]})", std::string(300, 'k'),
       Time::FromUnix(-1, 500)},
  };
  std::string input;
  std::vector<Hash> got;
  for (const Case& c : cases) {
    Hash prev{};
    // Each case gets another previous hash, filled with the low byte of its sequence; 987654321
    // gives 0xb1.
    prev.fill(static_cast<uint8_t>(c.seq));
    got.push_back(HashEntry(c.seq, c.action, c.type, c.id, base::AsBytes(c.payload), c.actor, prev, c.at));
    // Hex keeps spaces and bars inside a text from breaking the peer's splitting, and an empty
    // text becomes an empty part between two bars. Only whole seconds are sent, so the hash must
    // ignore the nanoseconds to agree.
    input += StrCat(c.seq, "|", base::HexEncode(base::AsBytes(c.action)), "|", base::HexEncode(base::AsBytes(c.type)),
                    "|", base::HexEncode(base::AsBytes(c.id)), "|", base::HexEncode(base::AsBytes(c.payload)), "|",
                    base::HexEncode(base::AsBytes(c.actor)), "|", base::HexEncode(prev), "|", c.at.Unix(), "\n");
  }
  const auto r = testing::RunPython(kPeer, input);
  // The exit code comes first, so a failed script shows its own output instead of a hash mismatch.
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string want;
  for (const Hash& h : got) want += base::HexEncode(h) + "\n";
  EXPECT_EQ(r.out, want);
}

// An absent payload is hashed as the text null, the one rule every writer
// and the validation share.
TEST(EntryHash, EmptyPayloadHashesAsNull) {
  const Time at = Time::FromUnix(1767225600, 123);
  LedgerEntry empty = Entry(3, "", at);
  const LedgerEntry null_payload = Entry(3, "null", at);
  EXPECT_EQ(EntryHash(empty), EntryHash(null_payload));
  // HashEntry is given the text null explicitly, which shows that the substitution happens in
  // EntryHash.
  EXPECT_EQ(EntryHash(empty), HashEntry(3, "UPDATE", "approval", "req-1", base::AsBytes("null"), "actor",
                                        empty.PrevHash, at));
  EXPECT_EQ(HashedPayload(""), "null");
  EXPECT_EQ(HashedPayload("{}"), "{}");
  // Only the whole seconds of the time are covered.
  EXPECT_EQ(EntryHash(empty), EntryHash(Entry(3, "", Time::FromUnix(1767225600, 999999999))));
}

TEST(EntryHash, Matches) {
  const Time at = Time::FromUnix(1767225600);
  // Takes the entry by value, so empty and full stay without a hash and can be reused in the
  // table.
  auto with_hash = [](LedgerEntry e, Hash h) {
    e.EntryHash = h;
    return e;
  };
  const LedgerEntry empty = Entry(4, "", at);
  const LedgerEntry full = Entry(4, R"({"a":1})", at);
  // HashEntry doesn't replace an empty payload, so this is the hash over a payload of length 0 and
  // differs from EntryHash(empty).
  const Hash over_empty_text = HashEntry(4, "UPDATE", "approval", "req-1", {}, "actor", empty.PrevHash, at);
  struct Case {
    std::string what;
    LedgerEntry e;
    bool want;
  };
  // An entry with an empty payload matches under either form, null or empty text. The second form
  // must not be accepted for an entry that has a payload, or its content could change unnoticed.
  const std::vector<Case> cases = {
      {"empty payload hashed as null", with_hash(empty, EntryHash(empty)), true},
      {"empty payload hashed as empty text", with_hash(empty, over_empty_text), true},
      {"payload hashed as itself", with_hash(full, EntryHash(full)), true},
      {"payload with the hash of another payload", with_hash(full, EntryHash(empty)), false},
      {"payload with the hash of the empty text", with_hash(full, over_empty_text), false},
      {"zero hash", empty, false},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryHashMatches(c.e), c.want) << c.what;
}

TEST(LedgerEntryJSON, MembersAndPayload) {
  LedgerEntry e;
  e.EntryID = "id";
  e.Sequence = 7;
  e.Action = "CREATE";
  e.ResourceType = "rule";
  e.ResourceID = "r<1>";
  e.Payload = R"({"b":1,"a":2})";
  e.CATimestamp = Time::FromUnix(1767225600, 500000000);
  e.CreatedAt = e.CATimestamp;
  const std::string hash64 = base::Base64Encode(Hash{});
  EXPECT_EQ(json::Encode(e),
            StrCat(R"({"entry_id":"id","sequence":7,"prev_hash":")", hash64, R"(","entry_hash":")", hash64,
                   R"(","action":"CREATE","resource_type":"rule","resource_id":"r\u003c1\u003e",)",
                   R"("payload":{"b":1,"a":2},"actor_key_id":"","actor_role":"","signatures":null,)",
                   R"("ca_timestamp":"2026-01-01T00:00:00.5Z","created_at":"2026-01-01T00:00:00.5Z"})"));
  // A payload that isn't valid JSON is written as a string, which keeps the surrounding document
  // well formed.
  e.Payload = "{broken";
  EXPECT_NE(json::Encode(e).find(R"("payload":"{broken")"), std::string::npos);
}

}  // namespace
}  // namespace kovrin::core::ledger
