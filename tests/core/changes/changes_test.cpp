/*
 * Checks the reading of the since text, a comma-separated list of kind:rev pairs, into a Table,
 * and the step that turns a Table into the kinds to watch. ParseSince doesn't judge kinds, so
 * bogus survives parsing and is dropped later by WatchedKinds. Refusals are pinned to their exact
 * message and to the kInvalid kind.
 */
#include "core/changes/changes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kovrin::core::changes {
namespace {

TEST(ParseSince, Accepted) {
  // Tabs around a kind or a revision are trimmed, and blank text gives an empty table. A repeated
  // kind keeps its last revision, so signer:1,signer:9 yields 9. Revisions may carry a sign.
  struct Case {
    std::string in;
    Table want;
  } cases[] = {
      {"signer:3,device:7", {{"signer", 3}, {"device", 7}}},
      {"\tsigner:3\t,\tdevice:7\t", {{"signer", 3}, {"device", 7}}},
      {"signer\t:\t3", {{"signer", 3}}},
      {"   ", {}},
      {"", {}},
      {"server_group:4", {{"server_group", 4}}},
      {"bogus:-2,x:+5", {{"bogus", -2}, {"x", 5}}},
      {"signer:1,signer:9", {{"signer", 9}}},
      {"rule:9223372036854775807", {{"rule", INT64_MAX}}},
  };
  for (const auto& c : cases) {
    auto t = ParseSince(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.in;
  }
}

TEST(ParseSince, Refused) {
  const std::string format = "invalid since format: expected kind:rev[,kind:rev]";
  // A broken shape gets the general format message, and an empty revision counts as one. A
  // revision that isn't a number, or is one above INT64_MAX, names its kind instead.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"signer:3, device:7", format},
      {"signer=3", format},
      {R"({"signer":3})", format},
      {"[signer:3]", format},
      {"signer:1:2", format},
      {"signer:3,,device:7", format},
      {"signer:3,", format},
      {"signer", format},
      {":3", format},
      {"signer:", format},
      {"signer:abc", "invalid revision for kind \"signer\": expected kind:rev[,kind:rev]"},
      {"signer:9223372036854775808", "invalid revision for kind \"signer\": expected kind:rev[,kind:rev]"},
  };
  for (const auto& c : cases) {
    auto t = ParseSince(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().message(), c.err) << c.in;
    EXPECT_EQ(t.error().Kind(), base::ErrorKind::kInvalid) << c.in;
  }
}

TEST(WatchedKinds, MapsAliasesDropsUnknownAndDuplicates) {
  // server_group and group both map to group, which must come out once. Revision 0 still makes
  // freeze a watched kind.
  Table t = {{"server_group", 1}, {"group", 2}, {"notify_channel", 3}, {"bogus", 4}, {"freeze", 0}};
  auto w = WatchedKinds(t);
  // Sorting keeps the check independent of the order in which WatchedKinds returns the kinds.
  std::sort(w.begin(), w.end());
  EXPECT_EQ(w, (std::vector<std::string>{"freeze", "group", "notify_channels"}));
  EXPECT_TRUE(WatchedKinds({}).empty());
}

TEST(KnownKinds, FifteenInOrder) {
  ASSERT_EQ(kKnownKinds.size(), 15u);
  EXPECT_EQ(kKnownKinds.front(), "signer");
  EXPECT_EQ(kKnownKinds.back(), "freeze");
  Table t = {{"a", 1}};
  Table c = Clone(t);
  // Writing through the clone must leave the source table at 1.
  c["a"] = 2;
  EXPECT_EQ(t["a"], 1);
}

}  // namespace
}  // namespace kovrin::core::changes
