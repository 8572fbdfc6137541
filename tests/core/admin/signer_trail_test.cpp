// The signers' entries byte for byte: the ledger's hash chain covers each
// payload, so the bytes below are those the gateway has always written for
// the entry, names that need escaping included.
#include <gtest/gtest.h>

#include <string>

#include "core/admin/signer_trail.h"

namespace kovrin::core::admin {
namespace {

// Names that exercise the payload's escaping: HTML-unsafe characters and a
// quote, non-ASCII text and U+2028, bytes that are not UTF-8, control
// characters and DEL, a backslash and a slash.
struct Name {
  // Shown in the failure trace in place of the text, which may hold control characters or broken
  // UTF-8.
  const char* label;
  std::string text;
  // Written out by hand and not computed by an escaper, so that the tests do not repeat the logic
  // they check. It has no surrounding quotes; each test splices it between its own.
  std::string json;  // as it appears inside the payload's quotes
};
const Name kNames[] = {
    {"empty", "", ""},
    {"plain", "Ann", "Ann"},
    {"html", "Sam <Super> & \"co\"", R"(Sam \u003cSuper\u003e \u0026 \"co\")"},
    {"unicode", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "caf\xc3\xa9 \\u2028 \xf0\x9f\x98\x80"},
    {"not utf-8", "bad\xff\xfe utf8", R"(bad\ufffd\ufffd utf8)"},
    {"control", "ctl\x01\x1f\t\n\x7f", "ctl\\u0001\\u001f\\t\\n\x7f"},
    {"backslash", "back\\slash /", R"(back\\slash /)"},
};

// Shared by the tests below, since these builders describe the change only and leave the actor and
// the signatures blank. The checks are non-fatal, so a loop goes on to its remaining names after a
// failure.
void ExpectUnsigned(const ledger::NewEntryParams& e) {
  EXPECT_EQ(e.ActorKeyID, "");
  EXPECT_EQ(e.ActorRole, "");
  EXPECT_TRUE(e.Signatures.empty());
}

// The promoted key becomes the ResourceID and is repeated in the payload as target_key_id.
TEST(SignerTrailTest, Promotion) {
  for (const Name& n : kNames) {
    SCOPED_TRACE(n.label);
    auto e = PromotionEntry({.Name = n.text, .PreviousRole = "user", .TargetKeyID = "t-1", .TargetRole = "admin"});
    EXPECT_EQ(e.Action, "PROMOTE");
    EXPECT_EQ(e.ResourceType, "admin");
    EXPECT_EQ(e.ResourceID, "t-1");
    // Only the name varies from round to round; the keys stand in byte order, name first and
    // target_role last.
    EXPECT_EQ(e.Payload,
              "{\"name\":\"" + n.json + R"(","previous_role":"user","target_key_id":"t-1","target_role":"admin"})");
    ExpectUnsigned(e);
  }
}

// A self-promotion has the same action, resource and leading keys as a plain promotion. The one
// difference is the via key, which comes last.
TEST(SignerTrailTest, SelfPromotionNamesItsWay) {
  for (const Name& n : kNames) {
    SCOPED_TRACE(n.label);
    auto e = SelfPromotionEntry(
        {.Promotion = {.Name = n.text, .PreviousRole = "user", .TargetKeyID = "t-1", .TargetRole = "root"},
         .Via = std::string(kViaCARootCert)});
    EXPECT_EQ(e.Action, "PROMOTE");
    EXPECT_EQ(e.ResourceType, "admin");
    EXPECT_EQ(e.ResourceID, "t-1");
    EXPECT_EQ(e.Payload, "{\"name\":\"" + n.json +
                             R"(","previous_role":"user","target_key_id":"t-1",)"
                             R"("target_role":"root","via":"ca_root_cert"})");
    ExpectUnsigned(e);
  }
  // The loop covers escaping with one way only; this case and the next fix the text of the other
  // two constants. Renaming either value would change the bytes.
  auto token = SelfPromotionEntry(
      {.Promotion = {.Name = "Phone", .PreviousRole = "user", .TargetKeyID = "ph-1", .TargetRole = "root"},
       .Via = std::string(kViaEnrollToken)});
  EXPECT_EQ(token.Payload,
            R"({"name":"Phone","previous_role":"user","target_key_id":"ph-1",)"
            R"("target_role":"root","via":"enroll_token"})");
  // Also shows that the target role is taken from the caller: super_admin here, root in the cases
  // above.
  auto review = SelfPromotionEntry(
      {.Promotion = {.Name = "", .PreviousRole = "user", .TargetKeyID = "ph-2", .TargetRole = "super_admin"},
       .Via = std::string(kViaReviewToken)});
  EXPECT_EQ(
      review.Payload,
      R"({"name":"","previous_role":"user","target_key_id":"ph-2","target_role":"super_admin","via":"review_token"})");
  EXPECT_EQ(review.ResourceID, "ph-2");
}

// The name is used both for the signer and for the approver, so each is escaped on its own within
// one payload.
TEST(SignerTrailTest, Approval) {
  const Time at = Time::FromCivil(2026, 3, 1, 10, 0, 0);
  for (const Name& n : kNames) {
    SCOPED_TRACE(n.label);
    auto e = ApprovalEntry({.SignerID = "p-1",
                            .Name = n.text,
                            .Role = "user",
                            .ApprovedAt = at,
                            .ApprovedBy = "adm-1",
                            .ApprovedByName = n.text,
                            .IdentityCertSize = 1234});
    EXPECT_EQ(e.Action, "UPDATE");
    EXPECT_EQ(e.ResourceType, "admin");
    EXPECT_EQ(e.ResourceID, "p-1");
    // The certificate's size is a quoted string, "1234", not a JSON number. Turning it into a
    // number would change the bytes although the value stays the same.
    EXPECT_EQ(e.Payload, R"({"approved_at":"2026-03-01T10:00:00Z","approved_by":"adm-1","approved_by_name":")" +
                             n.json + R"(","identity_cert_size":"1234","name":")" + n.json +
                             R"(","role":"user","signer_id":"p-1"})");
    ExpectUnsigned(e);
  }
  // Whole seconds, and a size of none.
  auto e = ApprovalEntry({.SignerID = "p-2", .ApprovedAt = at.Add(Duration::Milliseconds(987))});
  // The 987 milliseconds are cut off, not rounded: 10:00:00.987 is still written as 10:00:00Z. The
  // fields left unset appear as empty strings and the size as "0"; no key is dropped.
  EXPECT_EQ(e.Payload,
            R"({"approved_at":"2026-03-01T10:00:00Z","approved_by":"","approved_by_name":"","identity_cert_size":"0",)"
            R"("name":"","role":"","signer_id":"p-2"})");
}

// The signer's id is a separate argument and reaches only ResourceID; the payload does not repeat
// it. The role is recorded before and after the change.
TEST(SignerTrailTest, GroupAssignment) {
  for (const Name& n : kNames) {
    SCOPED_TRACE(n.label);
    auto e =
        GroupAssignmentEntry("u-1", {.Name = n.text, .PreviousRole = "user", .Role = "admin", .ServerGroup = n.text});
    EXPECT_EQ(e.Action, "UPDATE");
    EXPECT_EQ(e.ResourceType, "admin");
    EXPECT_EQ(e.ResourceID, "u-1");
    EXPECT_EQ(e.Payload, "{\"name\":\"" + n.json + R"(","previous_role":"user","role":"admin","server_group":")" +
                             n.json + "\"}");
    ExpectUnsigned(e);
  }
}

// Here the id is in both places, as ResourceID and as signer_id, unlike in a group assignment.
TEST(SignerTrailTest, Revocation) {
  for (const Name& n : kNames) {
    SCOPED_TRACE(n.label);
    auto e = RevocationEntry({.SignerID = "u-1", .Name = n.text, .Role = "admin"});
    EXPECT_EQ(e.Action, "REVOKE");
    EXPECT_EQ(e.ResourceType, "admin");
    EXPECT_EQ(e.ResourceID, "u-1");
    EXPECT_EQ(e.Payload, "{\"name\":\"" + n.json + R"(","role":"admin","signer_id":"u-1"})");
    ExpectUnsigned(e);
  }
}

}  // namespace
}  // namespace kovrin::core::admin
