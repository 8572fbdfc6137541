/*
 * Pins what the request trail writes to the ledger and what can be read back from it. Payload
 * records are encoded to JSON and compared with literal text, read back through ReadTrailPayload,
 * and wrapped into ledger entries by the builder functions. The later tests start from hand-made
 * entries and go the other way, to the facts of a session and to the outcomes that RequestOutcomes
 * gathers from a run of entries. Each test makes its own data through the two helpers below, so no
 * state passes between tests.
 */
#include "core/access/request_trail.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ledger/hash.h"

namespace kovrin::core::access {
namespace {

using ledger::LedgerEntry;

// A denied request. Its requester, host and user end up in the payload of a CA refusal, its status
// and reason in both time-out payloads. The em dash in the reason shows whether non-ASCII text
// gets through unescaped.
ApprovalRequest Request() {
  ApprovalRequest r;
  r.RequestID = "req-1";
  r.RequesterID = "dev-7";
  r.TargetHost = "web.example.com";
  r.TargetUser = "deploy";
  r.Status = std::string(kStatusDenied);
  r.DeniedReason = "no approval at step 2 within 30m0s \u2014 timed out";
  return r;
}

// Fills only what the readers look at. Role, signatures, sequence and time keep their defaults, so
// a test that depends on one of them must set it itself, as the hash test does.
LedgerEntry Entry(std::string_view action, std::string_view type, std::string_view id, std::string payload,
                  std::string actor = "dev-7") {
  LedgerEntry e;
  e.Action = std::string(action);
  e.ResourceType = std::string(type);
  e.ResourceID = std::string(id);
  e.Payload = std::move(payload);
  e.ActorKeyID = std::move(actor);
  return e;
}

// The bytes of each payload exactly as gateways have always written them
// (the ledger's hash chain covers them): the creation by the sorted member
// map of the client API, the decision by the plain writer, the endings by
// Go's quoted form, falling back to a JSON string where that is not JSON.
TEST(RequestTrail, WritersGiveTheBytesAlreadyInTheLedger) {
  ApprovalRequest r = Request();
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"created",
       json::Encode(RequestCreated{
           .DeviceKey = "dev-7", .ServerGroup = "grp-1", .TargetHost = "a<b>&c.example", .TargetUser = "root"}),
       R"({"device_key":"dev-7","server_group":"grp-1","target_host":"a\u003cb\u003e\u0026c.example","target_user":"root"})"},
      {"decision", json::Encode(RequestDecision{.Decision = "approve", .SignerName = "Ann <ops>", .Step = 2}),
       R"({"decision":"approve","signer_name":"Ann \u003cops\u003e","step":2})"},
      {"decision without a name", json::Encode(RequestDecision{.Decision = "deny", .Step = 1}),
       R"({"decision":"deny","signer_name":"","step":1})"},
      {"missing key", json::Encode(RequestFailed::MissingKey()),
       R"({"status":"failed","reason":"missing ephemeral pubkey"})"},
      // Go's quoted form keeps "<" and printable non-ASCII as they are.
      {"CA refusal", json::Encode(RequestFailed::CASign("dial \"ca\": <refused> \u00e9\U0001F600", r)),
       "{\"error\":\"dial \\\"ca\\\": <refused> \u00e9\U0001F600\",\"target_host\":\"web.example.com\","
       "\"principal\":\"deploy\",\"device_key\":\"dev-7\"}"},
      // A bell and a stray byte have no JSON form in Go's quoting: the text
      // is written as a JSON string instead.
      {"CA refusal with a control character", json::Encode(RequestFailed::CASign("bad\a<x>\xff", r)),
       R"({"error":"bad\u0007\u003cx\u003e\ufffd","target_host":"web.example.com","principal":"deploy","device_key":"dev-7"})"},
      {"step time-out", json::Encode(RequestFailed::StepTimeout(2, r)),
       "{\"timeout\":\"step\",\"step\":2,\"status\":\"denied\","
       "\"reason\":\"no approval at step 2 within 30m0s \u2014 timed out\"}"},
      {"signing time-out", json::Encode(RequestFailed::SigningTimeout(r)),
       "{\"timeout\":\"signing\",\"status\":\"denied\","
       "\"reason\":\"no approval at step 2 within 30m0s \u2014 timed out\"}"},
  };
  // Whole strings are compared, not parsed values, so member order, spacing and the choice of
  // escapes all count.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RequestTrail, RecordsReadBackWhatTheyWrite) {
  ApprovalRequest r = Request();
  const RequestCreated created{.DeviceKey = "d", .ServerGroup = "g", .TargetHost = "h", .TargetUser = "u"};
  // The reader returns an optional. Comparing it directly with a record makes an empty result fail
  // just as a wrong one does.
  EXPECT_EQ(ReadTrailPayload<RequestCreated>(json::Encode(created)), created);
  const RequestDecision decision{.Decision = "deny", .SignerName = "Bob", .Step = 3};
  EXPECT_EQ(ReadTrailPayload<RequestDecision>(json::Encode(decision)), decision);
  for (const RequestFailed& f : {RequestFailed::MissingKey(), RequestFailed::CASign("bad\a", r),
                                 RequestFailed::StepTimeout(2, r), RequestFailed::SigningTimeout(r)}) {
    EXPECT_EQ(ReadTrailPayload<RequestFailed>(json::Encode(f)), f) << json::Encode(f);
  }
}

// Payloads older gateways wrote, and ones a reader must survive: read as they
// always were, with nothing failing.
TEST(RequestTrail, ReadersTakeOldAndOddPayloads) {
  // Empty text, text that is not JSON, and JSON that is not an object all give nullopt, so one
  // check covers them.
  EXPECT_EQ(ReadTrailPayload<RequestDecision>(""), std::nullopt);
  EXPECT_EQ(ReadTrailPayload<RequestDecision>("not json"), std::nullopt);
  EXPECT_EQ(ReadTrailPayload<RequestDecision>("[1,2]"), std::nullopt);
  // A member of another type is left empty; the others are read.
  auto odd = ReadTrailPayload<RequestDecision>(R"({"decision":7,"signer_name":"Ann","step":"2"})");
  // Stops the test on an empty optional, because the next check dereferences it.
  ASSERT_TRUE(odd);
  // The number 7 is not turned into text, nor the text "2" into a step: both members stay at their
  // defaults.
  EXPECT_EQ(*odd, (RequestDecision{.Decision = "", .SignerName = "Ann", .Step = 0}));
  // An ending of an older writer: an error text alone.
  auto old = ReadTrailPayload<RequestFailed>(R"({"error":"CA offline"})");
  ASSERT_TRUE(old);
  // No member of a payload names its cause, so it has to be worked out from the members present.
  // An error text by itself counts as a CA refusal, and "failed" is the outcome although no status
  // was written.
  EXPECT_EQ(old->Why, RequestFailed::Cause::kCASign);
  EXPECT_EQ(old->Outcome(), "failed");
  EXPECT_EQ(old->Explanation(), "CA offline");
  auto timeout = ReadTrailPayload<RequestFailed>(R"({"timeout":"step","step":4,"status":"denied","reason":"r"})");
  ASSERT_TRUE(timeout);
  // The value "step" of the timeout member selects this cause, and the number beside it says which
  // step ran out.
  EXPECT_EQ(timeout->Why, RequestFailed::Cause::kStepTimeout);
  EXPECT_EQ(timeout->Step, 4);
  EXPECT_EQ(timeout->Outcome(), "denied");
}

TEST(RequestTrail, BuildersMakeTheEntriesTheWritersAppend) {
  // One fixed time serves both signatures, so SignedAt can be compared exactly.
  const Time at = Time::FromUnix(1800000000);
  // The device key is given once, in the payload record, and must also turn up as the actor and as
  // the fingerprint of the signature. The role "device" goes to both the actor and the signature.
  auto created = RequestCreatedEntry(
      "req-1", RequestCreated{.DeviceKey = "dev-7", .ServerGroup = "g", .TargetHost = "h", .TargetUser = "u"},
      "device", Bytes{1, 2}, at);
  EXPECT_EQ(created.Action, "CREATE");
  EXPECT_EQ(created.ResourceType, "session");
  EXPECT_EQ(created.ResourceID, "req-1");
  EXPECT_EQ(created.ActorKeyID, "dev-7");
  EXPECT_EQ(created.ActorRole, "device");
  // The size is asserted first because the next check indexes the list.
  ASSERT_EQ(created.Signatures.size(), 1u);
  EXPECT_EQ(created.Signatures[0],
            (ledger::Signature{.CertFingerprint = "dev-7", .Role = "device", .Sig = Bytes{1, 2}, .SignedAt = at}));

  // Tier 2 of this signature becomes "step":2 in the payload, and ApproverKeyID becomes both actor
  // and fingerprint. The signer's name and role come from the separate arguments of the builder.
  ApprovalSignature sig{
      .ApproverKeyID = "phone-1", .Signature = Bytes{9}, .Tier = 2, .Decision = "approve", .Timestamp = at};
  auto decided = DecisionEntry("req-1", sig, "Ann", "admin");
  EXPECT_EQ(decided.Action, "UPDATE");
  EXPECT_EQ(decided.ResourceType, "approval");
  EXPECT_EQ(decided.Payload, R"({"decision":"approve","signer_name":"Ann","step":2})");
  EXPECT_EQ(decided.ActorKeyID, "phone-1");
  EXPECT_EQ(decided.ActorRole, "admin");
  ASSERT_EQ(decided.Signatures.size(), 1u);
  EXPECT_EQ(decided.Signatures[0],
            (ledger::Signature{.CertFingerprint = "phone-1", .Role = "admin", .Sig = Bytes{9}, .SignedAt = at}));

  // A CA refusal is the CA's act; every other ending the system's.
  auto by_ca = RequestFailedEntry("req-1", RequestFailed::CASign("x", Request()));
  auto by_system = RequestFailedEntry("req-1", RequestFailed::MissingKey());
  // Both endings act on the session, not on an approval, and carry no signature. They share the
  // role "system" too, so only the actor id checked below tells them apart.
  for (const auto& p : {by_ca, by_system}) {
    EXPECT_EQ(p.Action, "UPDATE");
    EXPECT_EQ(p.ResourceType, "session");
    EXPECT_EQ(p.ResourceID, "req-1");
    EXPECT_EQ(p.ActorRole, "system");
    EXPECT_TRUE(p.Signatures.empty());
  }
  EXPECT_EQ(by_ca.ActorKeyID, "ca");
  EXPECT_EQ(by_system.ActorKeyID, "system");
}

// The same bytes give the same entry hash: an entry written before these
// records and one written by them chain alike.
TEST(RequestTrail, EntriesHashAsBefore) {
  // This payload is typed out by hand, so the comparison does not rest on the writer under test.
  LedgerEntry before = Entry("UPDATE", "session", "req-1", R"({"status":"failed","reason":"missing ephemeral pubkey"})",
                             "system");
  before.ActorRole = "system";
  before.Sequence = 5;
  before.CATimestamp = Time::FromUnix(1800000000);
  // Copying keeps sequence, time, actor and role equal. Only the payload is then replaced, so a
  // different hash could come from nothing but its bytes.
  LedgerEntry now = before;
  now.Payload = RequestFailedEntry("req-1", RequestFailed::MissingKey()).Payload;
  EXPECT_EQ(ledger::EntryHash(now), ledger::EntryHash(before));
}

TEST(RequestTrail, SessionEntriesTellTheirRequest) {
  struct Case {
    std::string name;
    LedgerEntry e;
    SessionEntryFacts want;
  };
  // The principal is read from "target_user" in a creation but from "principal" in a CA refusal. A
  // device named in the payload wins over the actor: the refusal gives "dev-2", not "ca". Where
  // the payload names none, or there is no payload, the actor stands in, giving "dev-3" and
  // "dev-4".
  const std::vector<Case> cases = {
      {"creation",
       Entry("CREATE", "session", "r",
             R"({"device_key":"dev-1","server_group":"g","target_host":"h1","target_user":"root"})"),
       {.DeviceKey = "dev-1", .TargetHost = "h1", .Principal = "root", .Error = ""}},
      {"CA refusal",
       Entry("UPDATE", "session", "r", R"({"error":"e","target_host":"h2","principal":"ops","device_key":"dev-2"})",
             "ca"),
       {.DeviceKey = "dev-2", .TargetHost = "h2", .Principal = "ops", .Error = "e"}},
      {"older failure naming no device", Entry("FAILED", "session", "r", R"({"error":"gone"})", "dev-3"),
       {.DeviceKey = "dev-3", .TargetHost = "", .Principal = "", .Error = "gone"}},
      {"no payload", Entry("CREATE", "session", "r", "", "dev-4"), {.DeviceKey = "dev-4"}},
  };
  for (const Case& c : cases) {
    // Each field is checked by itself, so a failure shows which one was misread.
    const SessionEntryFacts f = ReadSessionEntry(c.e);
    EXPECT_EQ(f.DeviceKey, c.want.DeviceKey) << c.name;
    EXPECT_EQ(f.TargetHost, c.want.TargetHost) << c.name;
    EXPECT_EQ(f.Principal, c.want.Principal) << c.name;
    EXPECT_EQ(f.Error, c.want.Error) << c.name;
  }
}

TEST(RequestTrail, OutcomesOfFinishedRequests) {
  const LedgerEntry missing =
      Entry("UPDATE", "session", "a", json::Encode(RequestFailed::MissingKey()), "system");
  const LedgerEntry ca = Entry("UPDATE", "session", "b", R"({"error":"CA down","target_host":"h"})", "ca");
  // Two endings share the id "c" and differ in both status and reason, so a mix-up of the two
  // would show in either field.
  const LedgerEntry timeout_first = Entry("UPDATE", "session", "c", R"({"timeout":"step","step":1,"status":"denied","reason":"late"})");
  const LedgerEntry timeout_later = Entry("UPDATE", "session", "c", R"({"timeout":"signing","status":"expired","reason":"later"})");
  const LedgerEntry deny = Entry("UPDATE", "approval", "d", R"({"decision":"deny","signer_name":"","step":1})");
  // An approval is no ending. Its request keeps the outcome "signed", the same as an id that was
  // never noted.
  const LedgerEntry approve = Entry("UPDATE", "approval", "e", R"({"decision":"approve","signer_name":"","step":1})");
  // An ending whose payload cannot be read still counts as one: the request is "failed", with an
  // empty reason.
  const LedgerEntry garbage = Entry("UPDATE", "session", "f", "{not json");
  const LedgerEntry older_failed = Entry("FAILED", "session", "g", R"({"error":"x"})");

  const std::vector<LedgerEntry> oldest_first = {missing, ca,      timeout_first, timeout_later,
                                                 deny,    approve, garbage,       older_failed};
  // The second argument of Note says whether entries arrive newest first. For "c", the upward pass
  // meets "late" first and must keep it when "later" follows. The downward pass meets "later"
  // first and must replace it with "late". Passing the wrong flag would keep the wrong ending.
  RequestOutcomes up;
  for (const auto& e : oldest_first) up.Note(e, false);
  RequestOutcomes down;
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it) down.Note(*it, true);

  struct Case {
    std::string id;
    RequestOutcome want;
  };
  const std::vector<Case> cases = {
      {"a", {"failed", "missing ephemeral pubkey"}},
      {"b", {"failed", "CA down"}},
      {"c", {"denied", "late"}},  // the first ending wins, whichever way the entries are read
      {"d", {"denied", ""}},
      {"e", {"signed", ""}},
      {"f", {"failed", ""}},
      {"g", {"signed", ""}},  // only the engine's "UPDATE" tells an ending
      {"unknown", {"signed", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(up.Outcome(c.id), c.want) << c.id << " oldest first";
    EXPECT_EQ(down.Outcome(c.id), c.want) << c.id << " newest first";
  }
}

}  // namespace
}  // namespace kovrin::core::access
