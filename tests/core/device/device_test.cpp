/*
 * Checks the record of an enrolled device: cleaning up the claim about where its key lives,
 * comparing a later claim with the stored one, the time limit for approval, and the JSON form.
 * Claims are a pair of source and fallback reason. The JSON leaves out the verification code and
 * its attempt count, so a decoded record equals the original only without them.
 */
#include "core/device/device.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::device {
namespace {

// A reason is kept only for software, and only as lower-case letters, digits and underscores, up
// to 32 bytes. A bad reason is blanked while the source stays; an unknown source blanks both.
// Sources are case-sensitive, so TPM is unknown.
TEST(NormalizeKeyClaim, Cases) {
  struct Case {
    std::string source, reason;
    KeyClaim want;
  };
  const std::string reason32(32, 'a');
  const Case cases[] = {
      {"tpm", "ignored", {"tpm", ""}},
      {"secure_enclave", "x", {"secure_enclave", ""}},
      {"software", "no_tpm_2", {"software", "no_tpm_2"}},
      {"software", reason32, {"software", reason32}},
      {"software", reason32 + "a", {"software", ""}},
      {"software", "", {"software", ""}},
      {"software", "No_TPM", {"software", ""}},
      {"software", "no tpm", {"software", ""}},
      {"software", "no-tpm", {"software", ""}},
      {"TPM", "", {"", ""}},
      {"yubikey", "x", {"", ""}},
      {"", "x", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeKeyClaim(c.source, c.reason), c.want) << c.source << "/" << c.reason;
}

// An empty side, stored or claimed, conflicts with nothing. Once a source is stored the reason
// counts too, so software with no reason conflicts with software and no_tpm.
TEST(EnrolledDevice, KeyClaimConflicts) {
  EnrolledDevice none;
  EXPECT_FALSE(none.KeyClaimConflicts("tpm", ""));
  EnrolledDevice d;
  d.KeySource = "software";
  d.FallbackReason = "no_tpm";
  EXPECT_FALSE(d.KeyClaimConflicts("", ""));
  EXPECT_FALSE(d.KeyClaimConflicts("software", "no_tpm"));
  EXPECT_TRUE(d.KeyClaimConflicts("software", "other"));
  EXPECT_TRUE(d.KeyClaimConflicts("software", ""));
  EXPECT_TRUE(d.KeyClaimConflicts("tpm", ""));
}

// The window is 30 minutes and includes its end: the device expires one nanosecond later. Approval
// lifts the limit altogether.
TEST(EnrolledDevice, EnrolmentWindow) {
  EnrolledDevice d;
  d.EnrolledAt = Time::FromUnix(1767225600);
  const Time deadline = d.EnrolledAt.Add(Duration::Minutes(30));
  EXPECT_EQ(d.EnrollExpiresAt(), deadline);
  EXPECT_FALSE(d.EnrollExpired(deadline));
  EXPECT_TRUE(d.EnrollExpired(deadline.Add(Duration::Nanoseconds(1))));
  d.Approved = true;
  EXPECT_FALSE(d.EnrollExpired(deadline.Add(Duration::Hours(1000))));
}

TEST(EnrolledDevice, JSON) {
  EnrolledDevice d;
  d.DeviceID = "dev-1";
  d.Name = "laptop";
  d.Hostname = "lt";
  d.OSType = "linux";
  d.OSVersion = "6.1";
  // The byte 0xfb encodes to +w==, which tells standard padded base64 from the URL alphabet, where
  // the first character would be a minus.
  d.PublicKey = {0xfb};
  d.KeyType = "ed25519";
  d.EnrolledAt = Time::FromUnix(1767225600);
  d.LastSeen = Time::FromUnix(1767225600);
  d.VerificationCode = "1234";
  d.VerifyAttempts = 1;
  EXPECT_EQ(json::Encode(d),
            R"({"device_id":"dev-1","name":"laptop","hostname":"lt","os_type":"linux","os_version":"6.1",)"
            R"("public_key":"+w==","key_type":"ed25519","enrolled_at":"2026-01-01T00:00:00Z","approved":false,)"
            R"("last_seen":"2026-01-01T00:00:00Z","identity_cert_verified":false})");
  d.KeySource = "software";
  d.FallbackReason = "no_tpm";
  d.EnrolledBy = "s1";
  d.OwnerSignerID = "s2";
  d.Approved = true;
  d.ApprovedAt = Time::FromUnix(1767225660);
  d.ClientVersion = "1.2.3";
  d.ClientName = "ZOR-Client";
  d.ClientOutdated = true;
  d.IdentityCert = {1};
  d.IdentityCertVerified = true;
  const std::string full = json::Encode(d);
  // The verification code must not leak into the JSON.
  EXPECT_EQ(full.find("1234"), std::string::npos);
  auto back = json::Decode<EnrolledDevice>(full);
  ASSERT_TRUE(back.ok());
  // Decoding can't bring back the two members that were not written, so they are cleared before
  // comparing.
  EnrolledDevice want = d;
  want.VerificationCode.clear();
  want.VerifyAttempts = 0;
  EXPECT_EQ(*back, want);
  EXPECT_NE(full.find(R"("client_version":"1.2.3","client_name":"ZOR-Client","client_outdated":true,)"),
            std::string::npos);
}

}  // namespace
}  // namespace kovrin::core::device
