/*
 * Checks access rules from validation through matching to their encoded forms, and then the
 * functions that go through whole lists of rules. Many tests take the rule from ValidRule(),
 * change one thing and look at the effect, so that rule has to pass Validate. Validate also writes
 * to the rule it checks, by filling in a missing lifetime. Roles and servers are looked up through
 * callables backed by maps, so the list functions run without a store.
 */
#include "core/access/rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::access {
namespace {

// The source network stays empty, which admits any address. The lifetime of 600 differs from the
// default of 3600, so a kept value can be told from a filled-in one. Two steps with different
// signers let a test break the chain at either step.
ConditionAccessRule ValidRule() {
  ConditionAccessRule r;
  r.ID = "r-1";
  r.Name = "prod";
  r.DeviceIDs = {"dev-1"};
  r.ServerID = "srv-1";
  r.Principal = "root";
  r.ApprovalChain = {{1, "s1", "Alice"}, {2, "s2", "Bob"}};
  r.TTLSeconds = 600;
  return r;
}

TEST(RuleValidate, Messages) {
  struct Case {
    const char* what;
    // Edits a fresh valid rule in place. An empty want means that the edited rule must still
    // validate.
    std::function<void(ConditionAccessRule&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](ConditionAccessRule&) {}, ""},
      {"no id", [](ConditionAccessRule& r) { r.ID.clear(); }, "rule_id is required"},
      {"no devices", [](ConditionAccessRule& r) { r.DeviceIDs.clear(); },
       R"(device_ids is required (use ["*"] for wildcard))"},
      {"six devices", [](ConditionAccessRule& r) { r.DeviceIDs = {"a", "b", "c", "d", "e", "f"}; },
       "device_ids: at most 5 devices per rule, got 6"},
      {"five devices",
       [](ConditionAccessRule& r) {
         // Five is the limit itself, so this passes where the six above fail.
         r.DeviceIDs = {"a", "b", "c", "d", "e"};
       },
       ""},
      {"empty entry",
       [](ConditionAccessRule& r) {
         r.DeviceIDs = {"a", ""};
       },
       "device_ids: entries must not be empty"},
      {"double star",
       [](ConditionAccessRule& r) {
         // The wildcard gets no exception from the duplicate check.
         r.DeviceIDs = {"*", "*"};
       },
       R"(device_ids: duplicate device "*")"},
      {"duplicate quoted",
       [](ConditionAccessRule& r) {
         // The message quotes the id with escapes, so the quote inside a"b shows as \".
         r.DeviceIDs = {"a\"b", "x", "a\"b"};
       },
       R"(device_ids: duplicate device "a\"b")"},
      {"empty before duplicate",
       [](ConditionAccessRule& r) {
         // Entries are checked in list order. The repeat at index 1 is met before the empty entry
         // at index 2, so the duplicate is what gets reported.
         r.DeviceIDs = {"a", "a", ""};
       },
       R"(device_ids: duplicate device "a")"},
      {"no server", [](ConditionAccessRule& r) { r.ServerID.clear(); }, "server_id is required"},
      {"no principal", [](ConditionAccessRule& r) { r.Principal.clear(); }, "principal is required"},
      {"no chain", [](ConditionAccessRule& r) { r.ApprovalChain.clear(); },
       "approval_chain must have at least one step"},
      {"first step numbered 2", [](ConditionAccessRule& r) { r.ApprovalChain[0].Step = 2; },
       "approval chain step 0: expected step number 1, got 2"},
      {"second step numbered 3", [](ConditionAccessRule& r) { r.ApprovalChain[1].Step = 3; },
       "approval chain step 1: expected step number 2, got 3"},
      {"no signer", [](ConditionAccessRule& r) { r.ApprovalChain[1].SignerID.clear(); },
       "approval chain step 2: signer_id is required"},
      {"same signer twice", [](ConditionAccessRule& r) { r.ApprovalChain[1].SignerID = "s1"; },
       "approval chain: signer \"s1\" is named at step 1 and step 2 \u2014 each step must name a different signer"},
      {"bad cidr", [](ConditionAccessRule& r) { r.SourceNetwork = "10.0.0.1"; },
       "invalid source_network CIDR: 10.0.0.1"},
      {"garbage cidr", [](ConditionAccessRule& r) { r.SourceNetwork = "any"; }, "invalid source_network CIDR: any"},
      {"v4 cidr", [](ConditionAccessRule& r) { r.SourceNetwork = "10.0.0.0/8"; }, ""},
      {"v6 cidr", [](ConditionAccessRule& r) { r.SourceNetwork = "2001:db8::/32"; }, ""},
      {"star network", [](ConditionAccessRule& r) { r.SourceNetwork = "*"; }, ""},
  };
  for (const Case& c : cases) {
    // A new rule is made for each row, because both the change and Validate write to it.
    ConditionAccessRule r = ValidRule();
    c.change(r);
    Status st = r.Validate();
    if (c.want.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // good status.
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().message(), c.want) << c.what;
      // The kind must outlive wrapping, so a caller that adds context still reports invalid input.
      EXPECT_EQ(st.error().Wrap("create rule").Kind(), base::ErrorKind::kInvalid) << c.what;
    }
  }
}

TEST(RuleValidate, DefaultLifetimeIsFilledInBeforeTheNetworkCheck) {
  // Zero and negative lifetimes both count as unset and become one hour.
  for (int64_t ttl : {0, -5}) {
    ConditionAccessRule r = ValidRule();
    r.TTLSeconds = ttl;
    ASSERT_TRUE(r.Validate().ok());
    EXPECT_EQ(r.TTLSeconds, 3600);
  }
  // The network check comes after the lifetime step, so Validate fails here and yet leaves 3600 in
  // the rule. A caller must not take a failed call to mean an unchanged rule.
  ConditionAccessRule bad_net = ValidRule();
  bad_net.TTLSeconds = 0;
  bad_net.SourceNetwork = "nope";
  EXPECT_FALSE(bad_net.Validate().ok());
  EXPECT_EQ(bad_net.TTLSeconds, 3600);

  ConditionAccessRule bad_chain = ValidRule();
  bad_chain.TTLSeconds = 0;
  bad_chain.ApprovalChain.clear();
  EXPECT_FALSE(bad_chain.Validate().ok());
  EXPECT_EQ(bad_chain.TTLSeconds, 0);  // failed before the lifetime step

  ConditionAccessRule kept = ValidRule();
  ASSERT_TRUE(kept.Validate().ok());
  EXPECT_EQ(kept.TTLSeconds, 600);
}

TEST(RuleMatch, Devices) {
  ConditionAccessRule r = ValidRule();
  // Device ids are compared exactly, so "Dev-1" and "dev-1" are two devices.
  r.DeviceIDs = {"Dev-1", "dev-2"};
  EXPECT_TRUE(r.MatchesDevice("Dev-1"));
  EXPECT_FALSE(r.MatchesDevice("dev-1"));
  EXPECT_TRUE(r.MatchesDevice("dev-2"));
  EXPECT_FALSE(r.MatchesDevice(""));
  EXPECT_FALSE(r.IsWildcard());
  // The star counts wherever it stands in the list, not only when it is the sole entry.
  r.DeviceIDs = {"x", "*"};
  EXPECT_TRUE(r.MatchesDevice("anything"));
  EXPECT_TRUE(r.IsWildcard());
  // An empty list matches no device. Admitting all of them takes a written "*".
  r.DeviceIDs.clear();
  EXPECT_FALSE(r.MatchesDevice("x"));
}

TEST(RuleMatch, SourceAddresses) {
  struct Case {
    std::string network, address;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "not an address", true},
      {"*", "192.168.1.1", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "192.168.1.1", false},
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "not an address", false},
      {"10.0.0.0/8", "10.1.2.3:5555", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:192.168.1.1", false},
      {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db80::1", false},
      {"2001:db8::/32", "10.1.2.3", false},
      // A peer address as shown, in brackets.
      {"::1/128", "[::1]", true},
      {"2001:db8::/32", "[2001:db8::1]", true},
      {"2001:db8::/32", "[2001:db8::1", false},
      {"2001:db8::/32", "2001:db8::1]", false},
      {"2001:db8::/32", "[[2001:db8::1]]", false},
      {"2001:db8::/32", "[2001:db8::1]:22", false},
      {"::/0", "[]", false},
      {"10.0.0.0/8", "[10.1.2.3]", true},
      {"10.0.0.0/8", "[::ffff:10.1.2.3]", true},
      {"fe80::/10", "[fe80::1%eth0]", false},  // a zone is no address
      {"10.0.0.1", "10.0.0.1", false},  // a network that does not parse admits nobody
  };
  for (const Case& c : cases) {
    ConditionAccessRule r = ValidRule();
    r.SourceNetwork = c.network;
    EXPECT_EQ(r.MatchesSourceIP(c.address), c.want) << c.network << " / " << c.address;
  }
}

TEST(RuleMatch, Requests) {
  ConditionAccessRule r = ValidRule();
  r.DeviceIDs = {"Dev-1"};
  r.SourceNetwork = "10.0.0.0/8";
  // The lower-case form ends in the bytes c3 a9 instead of c3 89, so folding ASCII letters alone
  // would not make the two equal.
  r.Principal = "Deploy\xc3\x89";  // ends in U+00C9
  struct Case {
    const char *server, *device, *source, *principal;
    bool want;
  };
  // Server, device, source and principal must all match. Each row that expects false spoils just
  // one of them, so no other part can be the cause of the refusal.
  const Case cases[] = {
      {"srv-1", "Dev-1", "10.1.2.3", "Deploy\xc3\x89", true},
      {"srv-1", "Dev-1", "10.1.2.3", "deploy\xc3\xa9", true},  // principal without regard to case
      {"srv-1", "Dev-1", "::ffff:10.1.2.3", "DEPLOY\xc3\x89", true},
      {"SRV-1", "Dev-1", "10.1.2.3", "deploy\xc3\xa9", false},  // server id exact
      {"srv-1", "dev-1", "10.1.2.3", "deploy\xc3\xa9", false},  // device id exact
      {"srv-1", "Dev-1", "11.1.2.3", "deploy\xc3\xa9", false},
      {"srv-1", "Dev-1", "10.1.2.3", "deploy", false},
      {"srv-1", "Dev-1", "10.1.2.3", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.MatchesRequest(c.server, c.device, c.source, c.principal), c.want)
        << c.server << " " << c.device << " " << c.source << " " << c.principal;
  }
  // With every device and every address admitted, only server and principal still decide, and an
  // empty source address does no harm.
  r.DeviceIDs = {"*"};
  r.SourceNetwork = "";
  EXPECT_TRUE(r.MatchesRequest("srv-1", "anyone", "", "DEPLOY\xc3\x89"));
}

TEST(Rule, SignersAndTier) {
  ConditionAccessRule r = ValidRule();
  EXPECT_TRUE(r.HasSigner("s2"));
  EXPECT_FALSE(r.HasSigner("S2"));
  EXPECT_FALSE(r.HasSigner(""));
  // The two-step chain calls for the super admin tier. Cut to its first step, or emptied, it falls
  // back to the admin tier, so an empty chain is handled without an error.
  EXPECT_EQ(r.MaxTier(), ApprovalTier::kSuperAdmin);
  r.ApprovalChain.resize(1);
  EXPECT_EQ(r.MaxTier(), ApprovalTier::kAdmin);
  r.ApprovalChain.clear();
  EXPECT_EQ(r.MaxTier(), ApprovalTier::kAdmin);
  // A step that sets nothing waits 30 minutes.
  EXPECT_EQ(ApprovalStep{}.Timeout(), Duration::Minutes(30));
}

// Made independently with Python's json module (compact separators, then
// "<", ">", "&" and U+2028 escaped as the gateway's writer does).
constexpr std::string_view kCanonicalFixture =
    R"({"rule_id":"r-1","name":"Prod \u003cdb\u003e \u0026 \"ops\"\u2028","device_ids":["dev-1","*"],)"
    R"("source_network":"10.0.0.0/8","server_id":"srv-1","principal":"root","approval_chain":[)"
    R"({"step":1,"signer_id":"s1","signer_name":"Alice"},{"step":2,"signer_id":"s2","signer_name":"Bj)"
    "\xc3\xb6"
    R"(rn"}],"ttl_seconds":3600})";

TEST(RuleCanonicalBytes, FixedOrderAndEscaping) {
  ConditionAccessRule r;
  r.ID = "r-1";
  r.Name = "Prod <db> & \"ops\"\u2028";
  r.DeviceIDs = {"dev-1", "*"};
  r.SourceNetwork = "10.0.0.0/8";
  r.ServerID = "srv-1";
  r.Principal = "root";
  r.ApprovalChain = {{1, "s1", "Alice"}, {2, "s2", "Bj\xc3\xb6rn"}};
  r.TTLSeconds = 3600;
  // Not covered by the canonical bytes.
  r.CreatedBy = "s9";
  // These members get values that would show in the text if the canonical form took them in.
  // Leaving them unset would prove less.
  r.CreatedAt = Time::FromUnix(1767225600);
  r.UpdatedAt = Time::FromUnix(1767225601);
  r.IssuerCert = {1, 2, 3};
  r.IssuerSignature = {4, 5, 6};
  auto bytes = r.CanonicalBytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(base::AsText(*bytes), kCanonicalFixture);
}

// Unset lists are written as null, not as [], and empty text and zero are not dropped. The
// lifetime stays 0 here because only Validate fills it in, so encoding before or after validation
// can give different bytes.
TEST(RuleCanonicalBytes, EmptyMembersAreStillWritten) {
  ConditionAccessRule r;
  auto bytes = r.CanonicalBytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(base::AsText(*bytes),
            R"({"rule_id":"","name":"","device_ids":null,"source_network":"","server_id":"","principal":"",)"
            R"("approval_chain":null,"ttl_seconds":0})");
}

TEST(RuleJSON, MembersAndRoundTrip) {
  ConditionAccessRule r = ValidRule();
  r.CreatedBy = "s1";
  // Half a second is written as ".5", without trailing zeros.
  r.CreatedAt = Time::FromUnix(1767225600, 500000000);
  // The same second seen from an offset of 7200 seconds, so midnight UTC is written as
  // 02:00:00+02:00. The offset is kept, not turned into UTC.
  r.UpdatedAt = Time::FromUnix(1767225600).In(7200);
  const std::string plain = json::Encode(r);
  // Unlike the canonical form, this one holds creator and times. The issuer members are left out
  // altogether while they are empty.
  EXPECT_EQ(plain, R"({"rule_id":"r-1","name":"prod","device_ids":["dev-1"],"source_network":"","server_id":"srv-1",)"
                   R"("principal":"root","approval_chain":[{"step":1,"signer_id":"s1","signer_name":"Alice"},)"
                   R"({"step":2,"signer_id":"s2","signer_name":"Bob"}],"ttl_seconds":600,"created_by":"s1",)"
                   R"("created_at":"2026-01-01T00:00:00.5Z","updated_at":"2026-01-01T02:00:00+02:00"})");
  r.IssuerCert = {0xff};
  r.IssuerSignature = {0x00, 0x01};
  const std::string with_issuer = json::Encode(r);
  // Bytes are written as base64: ff gives "/w==" and 00 01 gives "AAE=". The closing brace in the
  // search text shows that the issuer members come last.
  EXPECT_NE(with_issuer.find(R"("issuer_cert":"/w==","issuer_signature":"AAE="})"), std::string::npos);
  auto back = json::Decode<ConditionAccessRule>(with_issuer);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, r);
  // Member names match without regard to case.
  auto folded = json::Decode<ConditionAccessRule>(R"({"RULE_ID":"x","Ttl_Seconds":5})");
  // Decoding does not ask for the other members, so a partial object is no error at this point.
  // Completeness is for Validate to check.
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->ID, "x");
  EXPECT_EQ(folded->TTLSeconds, 5);
}

// The map is moved into the returned callable, which therefore owns it and can outlive the
// argument. An id that is not in the map gives nullopt, which is not the same as an id with an
// empty role: the first is skipped, the second counts as a plain user.
ApproverRoleLookup Roles(std::map<std::string, std::string> roles) {
  return [roles = std::move(roles)](std::string_view id) -> std::optional<std::string> {
    auto it = roles.find(std::string(id));
    if (it == roles.end()) return std::nullopt;
    return it->second;
  };
}

TEST(RuleApprovers, Validate) {
  ConditionAccessRule r = ValidRule();
  // Without a lookup there is nothing to check the signers against, and the rule passes.
  EXPECT_TRUE(ValidateApprovers(r, nullptr).ok());
  EXPECT_TRUE(ValidateApprovers(r, Roles({{"s1", "admin"}, {"s2", "root"}})).ok());
  EXPECT_TRUE(ValidateApprovers(r, Roles({})).ok());  // unknown signers are skipped
  // Role text is matched exactly here too, so "Admin" is an unknown role and not an admin.
  EXPECT_EQ(ValidateApprovers(r, Roles({{"s1", "admin"}, {"s2", "Admin"}})).error().message(),
            "approval chain step 2: signer s2 has unknown role \"Admin\"");
  // Both signers are unfit, and the chain is checked in order, so step 1 is reported and the bogus
  // role at step 2 is not.
  EXPECT_EQ(ValidateApprovers(r, Roles({{"s1", ""}, {"s2", "bogus"}})).error().message(),
            "approval chain step 1: signer s1 holds the user role and cannot be an approver \u2014 assign it admin "
            "or above first");
  // s1 is not in the map and is passed over. The role "signer" parses well but means the plain
  // user, so s2 gets the message about the user role and not the one about an unknown role.
  EXPECT_EQ(ValidateApprovers(r, Roles({{"s2", "signer"}})).error().message(),
            "approval chain step 2: signer s2 holds the user role and cannot be an approver \u2014 assign it admin "
            "or above first");
  EXPECT_EQ(ValidateApprovers(r, Roles({{"s2", "bogus"}})).error().Kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(ValidateApprovers(r, Roles({{"s2", "user"}})).error().Kind(), base::ErrorKind::kInvalid);
}

TEST(RuleApprovers, IneligibleRulesInOrder) {
  auto good = std::make_shared<ConditionAccessRule>(ValidRule());
  auto bad1 = std::make_shared<ConditionAccessRule>(ValidRule());
  bad1->ID = "bad1";
  // Each bad rule fails in its own way: u1 is a plain user, and the role of x1 does not parse.
  bad1->ApprovalChain = {{1, "u1", ""}};
  auto bad2 = std::make_shared<ConditionAccessRule>(ValidRule());
  bad2->ID = "bad2";
  bad2->ApprovalChain = {{1, "x1", ""}};
  // bad2 is put ahead of bad1 so that keeping the list's order can be told from sorting by id. The
  // null entry must be skipped, not dereferenced.
  const RuleList rules = {bad2, nullptr, good, bad1};
  auto lookup = Roles({{"s1", "admin"}, {"s2", "super_admin"}, {"u1", "user"}, {"x1", "weird"}});
  RuleList got = RulesWithIneligibleApprovers(rules, lookup);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->ID, "bad2");
  EXPECT_EQ(got[1]->ID, "bad1");
  // Without a lookup no rule can be called ineligible, in line with ValidateApprovers.
  EXPECT_TRUE(RulesWithIneligibleApprovers(rules, nullptr).empty());
}

TEST(ServersForDevice, PrincipalsAndMissingServers) {
  // These rules are never validated, which lets the table hold an empty server id or principal
  // that Validate would refuse.
  auto rule = [](std::string id, std::vector<std::string> devices, std::string server, std::string principal) {
    auto r = std::make_shared<ConditionAccessRule>();
    r->ID = std::move(id);
    r->DeviceIDs = std::move(devices);
    r->ServerID = std::move(server);
    r->Principal = std::move(principal);
    return r;
  };
  std::map<std::string, server::Server> servers;
  servers["a"] = server::Server{.ID = "a", .Hostname = "a.example", .Principals = {"deploy", "root", "ops"}};
  servers["b"] = server::Server{.ID = "b", .Hostname = "b.example"};
  // The callable holds the map by reference, so the map must live as long as it. Each call returns
  // a copy of the record.
  ServerLookup lookup = [&](std::string_view id) -> std::optional<server::Server> {
    auto it = servers.find(std::string(id));
    if (it == servers.end()) return std::nullopt;
    return it->second;
  };
  // Nine of these rules name the device or the star, but rule 4 points at a server that does not
  // exist, rule 7 has no principal and rule 8 no server. What is left grants "web" on b, and root,
  // zeta, deploy, alpha and root again on a.
  const RuleList rules = {
      rule("1", {"other"}, "a", "nobody"),  // another device
      rule("2", {"dev"}, "b", "web"),      nullptr,
      rule("3", {"*"}, "a", "root"),       rule("4", {"dev"}, "gone", "root"),
      rule("5", {"dev"}, "a", "zeta"),  // not among the server's own principals
      rule("6", {"dev"}, "a", "deploy"),   rule("7", {"dev"}, "a", ""),
      rule("8", {"dev"}, "", "root"),  // no server
      rule("9", {"dev"}, "a", "alpha"),    rule("10", {"dev"}, "a", "root"),  // already granted
  };
  DeviceServers got = ServersForDevice("dev", rules, lookup);
  // Servers come in the order in which rules first reach them: rule 2 brings b, then rule 3 brings
  // a.
  ASSERT_EQ(got.Servers.size(), 2u);
  EXPECT_EQ(got.Servers[0].ID, "b");
  // Server b lists no principals of its own, so the one shown comes from the rule alone.
  EXPECT_EQ(got.Servers[0].Principals, (std::vector<std::string>{"web"}));
  EXPECT_EQ(got.Servers[1].ID, "a");
  EXPECT_EQ(got.Servers[1].Hostname, "a.example");
  // Granted principals that the server lists come first, in the server's order: deploy, root. The
  // others follow in rule order: zeta, alpha. "ops" is left out because no rule grants it, and the
  // second grant of root adds nothing.
  EXPECT_EQ(got.Servers[1].Principals, (std::vector<std::string>{"deploy", "root", "zeta", "alpha"}));
  // Only an id that was looked up and not found is reported. The empty id of rule 8 is not.
  EXPECT_EQ(got.MissingServerIDs, (std::vector<std::string>{"gone"}));
  // The live records are not changed.
  EXPECT_EQ(servers["a"].Principals, (std::vector<std::string>{"deploy", "root", "ops"}));

  // One rule names "other" and the other "dev", so neither reaches this device and both lists stay
  // empty.
  DeviceServers none = ServersForDevice("stranger", {rules[0], rules[1]}, lookup);
  EXPECT_TRUE(none.Servers.empty());
  EXPECT_TRUE(none.MissingServerIDs.empty());
}

}  // namespace
}  // namespace kovrin::core::access
