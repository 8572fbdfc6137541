// Every action's descriptor and ledger entries against golden files that
// testdata/gen_golden.py works out on its own from the same cases
// (testdata/cases.json) and the same world; compared byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/test_env.h"
#include "webadmin/world.h"

namespace kovrin::webadmin::testing {
namespace {

const char kDir[] = "tests/webadmin/testdata/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ActionParams ParamsOf(const json::Value& v) {
  ActionParams p;
  for (auto it = v.begin(); it != v.end(); ++it) p[it.key()] = it.value();
  return p;
}

TEST(GoldenTest, EveryActionMatchesItsGoldenFile) {
  auto cases = json::Parse(ReadFile(std::string(kDir) + "cases.json"));
  ASSERT_TRUE(cases) << cases.error().message();
  std::set<std::string> covered;
  for (const json::Value& c : *cases) {
    const std::string name = c["name"].get<std::string>();
    const std::string action = c["action"].get<std::string>();
    const std::string actor = c["actor"].get<std::string>();
    SCOPED_TRACE(name);
    kovrin::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir.Sub("golden.db")), {});
    ASSERT_TRUE(db) << db.error().message();
    World w(**db, dir.path().string());
    if (c.contains("frozen")) {
      ASSERT_TRUE(w.freeze_.TriggerSoftFreeze("manual", "").ok());
    }
    if (c.contains("stored_channel")) {
      port::ChannelView v;
      v.ID = "ch-x";
      v.Kind = "slack";
      v.Name = "Ops";
      v.Target = "slack:https://old.example.com/\xE2\x80\xA6";
      w.console_->Put(v);
    }
    if (c.contains("relay_registered")) w.relay_.SetRegistered(c["relay_registered"].get<std::string>());

    const ActionParams params = ParamsOf(c["params"]);
    auto d = w.Propose(action, actor, params);
    ASSERT_TRUE(d) << d.error().message();
    auto r = w.Approve(action, actor, params);
    ASSERT_TRUE(r) << r.error().message();
    covered.insert(action);

    std::string got = StrCat("resource_type=", d->ResourceType, "\nresource_id=", d->ResourceID, "\ntitle=", d->Title,
                             "\n");
    for (const auto& line : d->Details) got += StrCat("detail=", line, "\n");
    // The changes already made as units write through them, the others
    // through the ledger port; a case runs one action.
    const auto entries = w.AllEntries();
    ASSERT_FALSE(entries.empty());
    for (const auto& e : entries) {
      got += StrCat("entry.action=", e.Action, "\nentry.resource_type=", e.ResourceType, "\nentry.resource_id=",
                    e.ResourceID, "\nentry.actor=", e.ActorKeyID, "\nentry.role=", e.ActorRole,
                    "\nentry.payload=", e.Payload, "\n");
      // The approver's signature is carried as it was received.
      EXPECT_EQ(e.Signatures, w.SignaturesOf(w.Signer(actor)));
    }
    EXPECT_EQ(got, ReadFile(StrCat(kDir, name, ".golden")));
  }
  EXPECT_EQ(covered.size(), Catalogue().size());
}

}  // namespace
}  // namespace kovrin::webadmin::testing
