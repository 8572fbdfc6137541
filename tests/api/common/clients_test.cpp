// The client header grammar and the client tally.
#include <gmock/gmock.h>

#include <map>
#include <thread>

#include "api/common/family_fixture.h"

namespace kovrin::api::testing_families {
namespace {

using api::common::ClientHeader;
using api::common::ClientListing;
using api::common::ClientRegistry;
using api::common::kMaxClientSightings;
using api::common::ParseClientHeader;

TEST(ClientHeader, Grammar) {
  struct Case {
    std::string value;
    std::string name;
    std::string version;
  };
  // The name is 39 + 2 + 3 = 44 bytes. The cut at 40 leaves half of the two-byte letter, which
  // cleaning then removes, so 39 remain.
  const std::string long_name = std::string(39, 'a') + "\xc3\xa9" + "zzz";  // é cut after its first byte
  // The first slash parts name from version; a later one is dropped, so "a/b/c" gives "a" and
  // "bc". In the last case 35 dots and a blank use up 36 of the 40 bytes, so only "1234" of the
  // digits fits, and the blank is removed afterwards.
  const Case cases[] = {
      {"ZOR-Client/2.4.1 (macOS 14)", "ZOR-Client", "2.4.1macOS14"},
      {"  zor-cli/1.0  ", "zor-cli", "1.0"},
      {"zor-cli", "zor-cli", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"/1.0", "", "1.0"},
      {"a/b/c", "a", "bc"},
      {"n\xc3\xa4me/1_2+3", "nme", "1_2+3"},
      {long_name + "/1", std::string(39, 'a'), "1"},
      // Cut to 40 bytes first, then cleaned: the blanks count against the limit.
      {"x" + std::string(39, ' ') + "tail/1", "x", "1"},
      {"x/" + std::string(35, '.') + " " + "123456789", "x", std::string(35, '.') + "1234"},
  };
  for (const auto& c : cases) {
    ClientHeader h = ParseClientHeader(c.value);
    EXPECT_EQ(h.name, c.name) << c.value;
    EXPECT_EQ(h.version, c.version) << c.value;
  }
}

TEST(ClientRegistryTest, KeepsTwoHundredAndCountsTheRest) {
  ClientRegistry reg;
  const Time t0 = Time::FromUnix(1767225600);
  // Record returns true only when it lists a new client.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(reg.Record("c" + std::to_string(i), "1", t0));
  EXPECT_FALSE(reg.Record("c200", "1", t0));
  EXPECT_FALSE(reg.Record("c201", "1", t0));
  EXPECT_FALSE(reg.Record("c5", "1", t0.Add(Duration::Seconds(5))));  // listed ones still count
  // A record without a name is neither listed nor counted as dropped: the count below stays at 2.
  EXPECT_FALSE(reg.Record("", "1", t0));
  ClientListing l = reg.List();
  ASSERT_EQ(l.clients.size(), 200u);
  EXPECT_EQ(l.dropped, 2u);
  // The list starts with the client seen last, and "c5" is the only one recorded after t0.
  EXPECT_EQ(l.clients[0].Name, "c5");
  EXPECT_EQ(l.clients[0].Requests, 2u);
  EXPECT_TRUE(l.clients[0].FirstSeen.Equal(t0));
  // Equal times: name and version one after the other, in byte order.
  // ("c01" < "c1001" < "c101" < "c11").
  EXPECT_EQ(l.clients[1].Name, "c0");
  EXPECT_EQ(l.clients[2].Name, "c100");
  EXPECT_EQ(l.clients[3].Name, "c10");
  EXPECT_EQ(l.clients[4].Name, "c101");
}

TEST(ClientRegistryTest, TieOrderJoinsNameAndVersion) {
  ClientRegistry reg;
  const Time t = Time::FromUnix(1767225600);
  // Ordering by name alone would put both "a" entries ahead of "ab". Joined with the version,
  // "ab2" falls between "ab1" and "ac".
  reg.Record("ab", "2", t);
  reg.Record("a", "b1", t);
  reg.Record("a", "c", t);
  ClientListing l = reg.List();
  ASSERT_EQ(l.clients.size(), 3u);
  // "ab1" < "ab2" < "ac"
  EXPECT_EQ(l.clients[0].Name + "/" + l.clients[0].Version, "a/b1");
  EXPECT_EQ(l.clients[1].Name + "/" + l.clients[1].Version, "ab/2");
  EXPECT_EQ(l.clients[2].Name + "/" + l.clients[2].Version, "a/c");
}

TEST(ClientRegistryTest, ConcurrentRecordsCountEveryRequest) {
  ClientRegistry reg;
  const Time t = Time::FromUnix(1767225600);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 500; ++j) {
        // There are 300 names for 200 places, so some must be dropped. Which ones depends on the
        // threads' timing, so only totals are checked.
        reg.Record("c" + std::to_string(j % 300), "1", t.Add(Duration::Seconds(i)));
        // Lists now and then so that reads overlap with the other threads' writes.
        if (j % 50 == 0) (void)reg.List();
      }
    });
  }
  for (auto& th : threads) th.join();
  ClientListing l = reg.List();
  uint64_t total = l.dropped;
  for (const auto& s : l.clients) total += s.Requests;
  EXPECT_EQ(l.clients.size(), 200u);
  // Listed requests and dropped ones together must make 8 x 500 = 4000; a lost update would leave
  // fewer.
  EXPECT_EQ(total, 8u * 500u);
}

}  // namespace
}  // namespace kovrin::api::testing_families
