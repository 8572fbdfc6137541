// The devices' entries byte for byte as the gateway has always written them:
// the chain covers these payloads, so a change here breaks every ledger
// written before it.
#include "core/admin/device_trail.h"

#include <gtest/gtest.h>

#include <string>

namespace kovrin::core::admin {
namespace {

// Texts that take every escape the writer knows: a quote, a backslash,
// control characters, a two-byte and a three-byte character, U+2028, the
// characters a browser treats as markup, and a NUL at the end.
const std::string kOdd("d\"e\\v\x01\t\xc3\xa9\xe2\x80\xa8<>&/\0", 17);
constexpr std::string_view kOddJSON = R"("d\"e\\v\u0001\t)" "\xc3\xa9" R"(\u2028\u003c\u003e\u0026/\u0000")";
// A NUL inside, and a byte that is not UTF-8 (written as U+FFFD).
const std::string kNul("a\0b", 3);
const std::string kBad("x\xff" "y");

struct Golden {
  const char* name;
  ledger::NewEntryParams got;
  std::string action, resource_id, payload;
};

TEST(DeviceTrailTest, EveryEntryHasTheBytesOfOlderWriters) {
  const std::string odd(kOddJSON);
  const Golden cases[] = {
      {"approved", DeviceApprovedEntry({.DeviceID = "d2", .ApprovedBy = "adm", .OwnerSignerID = "usr"}), "UPDATE", "d2",
       R"({"approved_by":"adm","device_id":"d2","owner_signer_id":"usr"})"},
      {"approved without owner", DeviceApprovedEntry({.DeviceID = "d2", .ApprovedBy = "adm"}), "UPDATE", "d2",
       R"({"approved_by":"adm","device_id":"d2","owner_signer_id":""})"},
      {"approved, odd texts", DeviceApprovedEntry({.DeviceID = kOdd, .ApprovedBy = kNul, .OwnerSignerID = kBad}),
       "UPDATE", kOdd,
       R"({"approved_by":"a\u0000b","device_id":)" + odd + R"(,"owner_signer_id":"x\ufffdy"})"},
      {"revoked", DeviceRevokedEntry("device-3-abcdefghij"), "REVOKE", "device-3-abcdefghij",
       R"({"device_id":"device-3-abcdefghij"})"},
      {"revoked, odd id", DeviceRevokedEntry(kOdd), "REVOKE", kOdd, R"({"device_id":)" + odd + "}"},
      {"revoked, empty id", DeviceRevokedEntry(""), "REVOKE", "", R"({"device_id":""})"},
      {"deleted", DeviceDeletedEntry("d5"), "DELETE", "d5", R"({"device_id":"d5"})"},
      {"deleted, odd id", DeviceDeletedEntry(kNul), "DELETE", kNul, R"({"device_id":"a\u0000b"})"},
      {"owner set", DeviceOwnerSetEntry({.DeviceID = "dev-2", .OwnerSignerID = "user-1"}), "UPDATE", "dev-2",
       R"({"device_id":"dev-2","owner_signer_id":"user-1"})"},
      {"owner cleared", DeviceOwnerSetEntry({.DeviceID = "dev-2"}), "UPDATE", "dev-2",
       R"({"device_id":"dev-2","owner_signer_id":""})"},
      {"owner set, odd texts", DeviceOwnerSetEntry({.DeviceID = kBad, .OwnerSignerID = kOdd}), "UPDATE", kBad,
       R"({"device_id":"x\ufffdy","owner_signer_id":)" + odd + "}"},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Action, c.action);
    EXPECT_EQ(c.got.ResourceType, "system");
    EXPECT_EQ(c.got.ResourceID, c.resource_id);
    EXPECT_EQ(c.got.Payload, c.payload);
    // The lane fills who acted.
    EXPECT_EQ(c.got.ActorKeyID, "");
    EXPECT_EQ(c.got.ActorRole, "");
    EXPECT_TRUE(c.got.Signatures.empty());
  }
}

}  // namespace
}  // namespace kovrin::core::admin
