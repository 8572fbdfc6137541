// The servers and groups a device's rules reach, in process.
#include <atomic>
#include <thread>

#include "api/common/family_fixture.h"

namespace kovrin::api::testing_families {
namespace {

// Checks which servers and groups a device's rules reach, with hand-built rules served from a list
// each test owns. Rules are filled in before the API is used, then the lookups run and their
// results or log records are compared. The servers and the log sink come from the fixture, so what
// one API logged can still be counted after another is built.
struct StaticRules final : port::RuleReader {
  core::access::RuleList list;
  core::access::RuleList Rules() const override { return list; }
};

TEST_F(FamiliesTest, DanglingServerIsLoggedOncePerIdAcrossThreads) {
  StaticRules rules;
  // Three rules but two distinct missing servers: the repeat of dangling-a shows that the record
  // is kept per server id, not per rule.
  for (const char* server : {"dangling-a", "dangling-b", "dangling-a"}) {
    auto r = std::make_shared<core::access::ConditionAccessRule>();
    r->ID = std::string("rule-") + server;
    r->DeviceIDs = {"*"};
    r->ServerID = server;
    r->Principal = "root";
    rules.list.push_back(r);
  }
  Deps d;
  d.servers = &servers_;
  d.rules = &rules;
  d.logger = logging::New("debug", "json", sink_);
  kovrin::testing::Families api(Config{}, d);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(api.operators().ServersForDevice("dev-" + std::to_string(i)).empty()); });
  }
  for (auto& t : threads) t.join();
  auto logs = sink_->Records("dangling_rule_skipped");
  // Sixteen lookups over three matching rules meet a dangling server 48 times, yet leave two
  // records.
  ASSERT_EQ(logs.size(), 2u);
  std::set<std::string> ids;
  for (auto& l : logs) {
    ids.insert(l["server_id"].get<std::string>());
    EXPECT_EQ(l["component"], "rules");
    EXPECT_EQ(l["level"], "WARN");
    EXPECT_EQ(l["note"], "rule references a server not in the registry");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"dangling-a", "dangling-b"}));
  // Another API of the same process remembers them too.
  kovrin::testing::Families other(Config{}, d);
  other.operators().ServersForDevice("dev-x");
  EXPECT_EQ(sink_->Records("dangling_rule_skipped").size(), 2u);
}

TEST_F(FamiliesTest, GroupsForDeviceFollowRegistryOrder) {
  StaticRules rules;
  for (const char* g : {"gb", "ga", "gc"}) {
    core::server::ServerGroup group;
    group.ID = g;
    group.Name = g;
    group.CreatedAt = clock_.Now();
    servers_.AddGroup(group);
    // Gives each group its own creation time, so the order gb, ga, gc is unambiguous. It differs
    // from both the alphabetical and the rule order, which would put ga first.
    clock_.Advance(Duration::Seconds(1));
  }
  int n = 0;
  for (auto [id, group] : {std::pair{"s1", "ga"}, std::pair{"s2", "gb"}, std::pair{"s3", "gc"}}) {
    core::server::Server s;
    s.ID = id;
    s.Hostname = std::string(id) + ".example.com";
    s.GroupID = group;
    ASSERT_TRUE(servers_.AddServer(s).ok());
    // The break comes after AddServer, so s3 and its group gc are registered but unreachable for
    // the device.
    if (++n == 3) break;  // s3 is in no rule
    auto r = std::make_shared<core::access::ConditionAccessRule>();
    r->ID = std::string("r-") + id;
    r->DeviceIDs = {"dev-g"};
    r->ServerID = id;
    r->Principal = "deploy";
    rules.list.push_back(r);
  }
  Deps d;
  d.servers = &servers_;
  d.rules = &rules;
  kovrin::testing::Families api(Config{}, d);
  auto groups = api.operators().GroupsForDevice("dev-g");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].ID, "gb");
  EXPECT_EQ(groups[1].ID, "ga");
  EXPECT_TRUE(api.operators().GroupsForDevice("dev-other").empty());
}

}  // namespace
}  // namespace kovrin::api::testing_families
