// An approver's signed answers to certificate requests in process, through
// the whole outer chain, with the real engine behind the families.
#include <string>

#include "api/common/cert_road_fixture.h"

namespace kovrin::api::testing_families {
namespace {

// Each row starts from an approval that would pass on its own and changes one or a few fields, so
// the status and error text come from that change. The rows pin the clock window from both sides:
// 299 s old and 119 s ahead pass, 310 s old and 130 s ahead are refused with 400.
TEST_F(CertRoadTest, ApprovalRefusals) {
  struct Case {
    const char* name;
    std::function<void(Answer&)> change;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"wrong step signer", [](Answer& a) { a.approver = kC; }, 403,
       "step 1 requires signer phone-b-01234567..., got phone-c-01234567..."},
      {"wrong step signer, v2", [](Answer& a) {
         a.approver = kC;
         a.v2 = true;
       },
       403, "step 1 requires signer phone-b-01234567..., got phone-c-01234567..."},
      // Who is to decide is told only to a signature that verifies.
      {"wrong step signer with another key, v2", [this](Answer& a) {
         a.approver = kC;
         a.v2 = true;
         a.signing_key = &b_;
       },
       401, "invalid approval signature"},
      {"wrong step signer with another key", [this](Answer& a) {
         a.approver = kC;
         a.signing_key = &b_;
       },
       401, "invalid approval signature"},
      {"another key", [this](Answer& a) { a.signing_key = &c_; }, 401, "invalid approval signature"},
      {"the request key", [this](Answer& a) { a.signing_key = &b_request_key_; }, 401, "invalid approval signature"},
      {"310 s old", [this](Answer& a) { a.ts = clock_.Now().Add(Duration::Seconds(-310)); }, 400,
       "approval timestamp too old"},
      {"130 s ahead", [this](Answer& a) { a.ts = clock_.Now().Add(Duration::Seconds(130)); }, 400,
       "approval timestamp in the future"},
      {"v2 over another fingerprint",
       [](Answer& a) {
         a.v2 = true;
         // The value has the length of a SHA-256 fingerprint in hex, so its shape gives no reason
         // for refusal. What fails is the signature, because the v2 text binds the fingerprint of
         // the request being answered.
         a.fingerprint = std::string(64, 'a');
       },
       401, "invalid approval signature"},
      {"299 s old passes", [this](Answer& a) { a.ts = clock_.Now().Add(Duration::Seconds(-299)); }, 200, ""},
      {"119 s ahead passes", [this](Answer& a) { a.ts = clock_.Now().Add(Duration::Seconds(119)); }, 200, ""},
      {"v2 in +05:30 passes",
       [this](Answer& a) {
         a.v2 = true;
         // The offset is 19800 seconds, five and a half hours. The instant is unchanged and only
         // its written form differs, so this row shows that a v2 time need not be written in UTC
         // to verify.
         a.ts = clock_.Now().In(5 * 3600 + 1800);
       },
       200, ""},
  };
  uint8_t fill = 1;
  for (const auto& c : cases) {
    Answer a;
    // The increment comes first, so the rows use 2, 3, 4 and so on. Each row gets a request of its
    // own; a row that passes decides its request and would otherwise spoil the rows after it.
    a.request_id = NewRequest(++fill);
    // Set before the row's change runs, so that the rows about time can overwrite it.
    a.ts = clock_.Now();
    c.change(a);
    Response r = Respond(a);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Body(r)["error"], c.error) << c.name;
      // A refusal must not use up the request: the engine still holds it as pending and the right
      // approver can still answer.
      EXPECT_EQ((*engine_->GetRequest(a.request_id))->GetStatus(), "pending") << c.name;
    }
  }
}

TEST_F(CertRoadTest, DecisionsAfterTheEndAndDemotedApprovers) {
  const std::string approved = NewRequest(1);
  Answer a;
  a.request_id = approved;
  a.ts = clock_.Now();
  ASSERT_EQ(Respond(a).status, 200);
  // The very same answer is sent again, so its signature and time are still good and the finished
  // state of the request is what refuses it.
  Response twice = Respond(a);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(Body(twice)["error"], "request already approved \u2014 no further decisions accepted");

  const std::string denied = NewRequest(2);
  a.request_id = denied;
  a.decision = "deny";
  ASSERT_EQ(Respond(a).status, 200);
  Response poll = Poll(denied);
  EXPECT_EQ(Body(poll)["status"], "denied");
  EXPECT_EQ(Body(poll)["message"], "approver denied request");
  EXPECT_TRUE(GatewaySigned(poll.body));

  // Demoted after the rule named it: the answer is refused, the request waits.
  const std::string waiting = NewRequest(3);
  signers_.UpdateIfPresent(kB, nullptr, [](core::signer::SignerRecord& s) { s.Role = "user"; });
  a.request_id = waiting;
  // The answer object is reused and still says "deny" from the part above. It has to be set back
  // so that the last part tests an approval.
  a.decision = "approve";
  Response demoted = Respond(a);
  // The role is looked up when the answer arrives, not when the request was made, and the refusal
  // leaves the request undecided.
  EXPECT_EQ(demoted.status, 403);
  EXPECT_EQ(Body(demoted)["error"], "admin role required");
  EXPECT_EQ((*engine_->GetRequest(waiting))->GetStatus(), "pending");
}

}  // namespace
}  // namespace kovrin::api::testing_families
