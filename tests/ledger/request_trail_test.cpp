// The request's trail on a real ledger: entries as gateways wrote them before
// the typed records, and the same entries written by the records, chain,
// validate and read alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/access/request_trail.h"
#include "ledger/ledger_fixture.h"

namespace kovrin::ledger {
namespace {

using core::access::ApprovalRequest;
using core::ledger::LedgerEntry;
using core::ledger::NewEntryParams;
using core::access::RequestCreated;
using core::access::RequestFailed;
using core::access::RequestOutcome;
using core::access::RequestOutcomes;
using testing::Backend;
using testing::LedgerFixture;

class RequestTrailLedgerTest : public LedgerFixture {};

// Each pair is appended twice, first with the old payload and then as the records build it, so a
// difference in form shows up as two neighbouring entries whose payload strings differ.
TEST_P(RequestTrailLedgerTest, OldAndNewEntriesValidateAndReadAlike) {
  ApprovalRequest r;
  r.RequestID = "req-b";
  r.RequesterID = "dev-7";
  r.TargetHost = "web.example.com";
  r.TargetUser = "deploy";
  r.Status = "denied";
  // This text must match the req-b payload below letter for letter: payloads are compared as
  // strings, and the outcome read back is compared with this field.
  r.DeniedReason = "no approval at step 1 within 30m0s \u2014 approver did not answer";
  // Tier 1 and the "deny" decision appear in the req-c payload as step 1 and its decision; the key
  // id and signature bytes are not part of that payload.
  const core::access::ApprovalSignature deny{
      .ApproverKeyID = "phone-1", .Signature = {7}, .Tier = 1, .Decision = "deny", .Timestamp = clock_.Now()};

  // Each pair: the payload as gateways have always written it, and the entry
  // the records build today.
  struct Pair {
    std::string old_payload;
    NewEntryParams now;
  };
  // Key order and escaping count here: quotes inside the CA error are escaped, while <y> stays as
  // it is.
  const std::vector<Pair> pairs = {
      {R"({"device_key":"dev-7","server_group":"g","target_host":"web.example.com","target_user":"deploy"})",
       core::access::RequestCreatedEntry(
           "req-a",
           RequestCreated{
               .DeviceKey = "dev-7", .ServerGroup = "g", .TargetHost = "web.example.com", .TargetUser = "deploy"},
           "device", {1}, clock_.Now())},
      {R"({"decision":"deny","signer_name":"Ann","step":1})", core::access::DecisionEntry("req-c", deny, "Ann", "admin")},
      {R"({"status":"failed","reason":"missing ephemeral pubkey"})",
       core::access::RequestFailedEntry("req-a", RequestFailed::MissingKey())},
      {"{\"error\":\"CA error: \\\"x\\\" <y>\",\"target_host\":\"web.example.com\",\"principal\":\"deploy\","
       "\"device_key\":\"dev-7\"}",
       core::access::RequestFailedEntry("req-d", RequestFailed::CASign("CA error: \"x\" <y>", r))},
      {"{\"timeout\":\"step\",\"step\":1,\"status\":\"denied\",\"reason\":\"no approval at step 1 within 30m0s "
       "\u2014 approver did not answer\"}",
       core::access::RequestFailedEntry("req-b", RequestFailed::StepTimeout(1, r))},
  };
  for (const Pair& p : pairs) {
    // Copying the built entry keeps every other field equal, so only the payload can differ within
    // a pair.
    NewEntryParams old = p.now;
    old.Payload = p.old_payload;
    MustAppend(old);
    MustAppend(p.now);
  }
  ASSERT_TRUE(ledger_->ValidateAll());

  std::vector<LedgerEntry> read;
  // Sequences start at 1, so pair i lands at 2i+1 and 2i+2; five pairs give entries 1 to 10, held
  // in read[0] to read[9].
  for (int64_t seq = 1; seq <= static_cast<int64_t>(2 * pairs.size()); ++seq) {
    auto e = ledger_->GetBySequence(seq);
    ASSERT_TRUE(e && *e) << seq;
    read.push_back(**e);
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(read[2 * i].Payload, pairs[i].old_payload);
    EXPECT_EQ(read[2 * i + 1].Payload, read[2 * i].Payload) << "entry " << 2 * i + 2 << " differs from the old form";
  }

  RequestOutcomes outcomes;
  // Entries are noted newest first, so the failure of req-a (entries 6 and 5) comes before its
  // creation (2 and 1) and must remain its outcome.
  for (auto it = read.rbegin(); it != read.rend(); ++it) outcomes.Note(*it, true);
  EXPECT_EQ(outcomes.Outcome("req-a"), (RequestOutcome{"failed", "missing ephemeral pubkey"}));
  EXPECT_EQ(outcomes.Outcome("req-b"), (RequestOutcome{"denied", r.DeniedReason}));
  // A deny decision carries no reason in its payload, so the outcome is denied with an empty one.
  EXPECT_EQ(outcomes.Outcome("req-c"), (RequestOutcome{"denied", ""}));
  EXPECT_EQ(outcomes.Outcome("req-d"), (RequestOutcome{"failed", "CA error: \"x\" <y>"}));
  const auto facts = core::access::ReadSessionEntry(read[0]);
  EXPECT_EQ(facts.DeviceKey, "dev-7");
  EXPECT_EQ(facts.TargetHost, "web.example.com");
  // The creation payload has no principal key; the value comes from its target_user.
  EXPECT_EQ(facts.Principal, "deploy");
}

INSTANTIATE_TEST_SUITE_P(Both, RequestTrailLedgerTest, ::testing::Values(Backend::kSQLite, Backend::kPostgres),
                         testing::BackendName);

}  // namespace
}  // namespace kovrin::ledger
