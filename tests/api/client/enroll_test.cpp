// Workstation clients' enrolment: its window and its key claims, in process
// on a fake clock.
#include <string>

#include "api/common/onboard_fixture.h"

namespace kovrin::api::testing_families {
namespace {

TEST_F(DeviceTest, EnrolmentWindowIsThirtyMinutes) {
  json::Value first = Body(Enroll("d1"));
  EXPECT_EQ(first["status"], "enrolled");
  const std::string code = first["verification_code"];
  // The clock is fake and stands still between calls, so the expiry can be compared exactly.
  EXPECT_EQ(first["expires_at"], clock_.Now().Add(Duration::Minutes(30)).RFC3339());
  // At 29 minutes the window is still open, so enrolling again gives the same code instead of a
  // new one.
  clock_.Advance(Duration::Minutes(29));
  EXPECT_EQ(Body(Enroll("d1"))["verification_code"], code);
  // The client reads its own record.
  Request own = MakeRequest("GET", "/v1/devices/d1");
  own.headers.Set("X-Device-Key-ID", "d1");
  EXPECT_EQ(Body(Serve(own))["expired"], false);
  // Now 31 minutes after the first enrolment, one past the window.
  clock_.Advance(Duration::Minutes(2));
  Request own2 = MakeRequest("GET", "/v1/devices/d1");
  own2.headers.Set("X-Device-Key-ID", "d1");
  EXPECT_EQ(Body(Serve(own2))["expired"], true);
  json::Value again = Body(Enroll("d1"));
  // Enrolling after expiry opens a full new window counted from now, not from the first enrolment.
  EXPECT_EQ(again["expires_at"], clock_.Now().Add(Duration::Minutes(30)).RFC3339());
  // The code must not reach the logs.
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
  // A claim once made stays: "tpm" followed by "software" keeps "tpm" and logs the refusal, while
  // a claim made after an enrolment without one is recorded. An unknown source is stored as empty.
  // A reason with capitals, a hyphen or too many letters is dropped, but the source beside it is
  // kept.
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
    // An empty second string means the case enrols once.
    if (*c.second != '\0') {
      ASSERT_EQ(Enroll(c.id, c.second).status, 200) << c.id;
    }
    auto d = devices_.Get(c.id);
    EXPECT_EQ(d->KeySource, c.source) << c.id;
    EXPECT_EQ(d->FallbackReason, c.reason) << c.id;
    // Null skips the check; it does not assert that nothing was logged.
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << c.id;
    }
  }
}

}  // namespace
}  // namespace kovrin::api::testing_families
