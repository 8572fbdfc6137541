/*
 * Checks that AppendAndLog passes an entry to the ledger, hands the ledger's result back and
 * writes a structured log line about it. A success is logged as ledger_append at debug level, a
 * failure as ledger_append_failed at error level. Both tests append once, switch the fake ledger
 * to failing and append again, while a capture sink keeps the lines. The second test repeats this
 * for several option sets and compares the names and order of the members, for which it searches
 * the line's text because a parsed object loses the order.
 */
#include "port/logged_audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "support/capture_sink.h"
#include "support/fake_audit_log.h"

namespace kovrin::port {
namespace {

core::ledger::NewEntryParams Params() {
  core::ledger::NewEntryParams p;
  p.Action = "UPDATE";
  p.ResourceType = "server";
  p.ResourceID = "srv-1";
  p.ActorKeyID = "phone-1";
  p.ActorRole = "admin";
  return p;
}

// The members of one JSON log line in the order written (nlohmann's parsed
// objects sort them): the names of its top-level members, found by position.
std::vector<std::string> Keys(const std::string& line) {
  // A line that is not a JSON object gives an empty list, which then fails the caller's
  // comparison.
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return {};
  std::vector<std::pair<size_t, std::string>> at;
  // Finds a name by its first quoted occurrence followed by a colon. This relies on no earlier
  // value or nested object containing the same text.
  for (const auto& [k, val] : v->items()) at.emplace_back(line.find("\"" + k + "\":"), k);
  // Pairs compare by their first element, so sorting puts the names in order of position.
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (auto& [pos, k] : at) out.push_back(std::move(k));
  return out;
}

class AppendAndLogTest : public ::testing::Test {
 protected:
  // Debug is the lowest level needed here, because the success line is written at debug and a
  // higher threshold would drop it. Loggers from repeated calls share one sink.
  logging::Logger Log() const {
    return logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_).With({{"component", "webadmin"}});
  }
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  testing::FakeAuditLog ledger_;
};

TEST_F(AppendAndLogTest, PassesEachAppendOnAndLogsIt) {
  auto entry = AppendAndLog(ledger_, Params(), Log());
  ASSERT_TRUE(entry) << entry.error().message();
  ASSERT_EQ(ledger_.Entries().size(), 1u);
  EXPECT_EQ(ledger_.Entries()[0].ResourceID, "srv-1");
  auto ok = sink_->Records("ledger_append");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["level"], "DEBUG");
  EXPECT_EQ(ok[0]["component"], "webadmin");
  // The sequence number comes from the entry the ledger returned, so the line can be matched to
  // its entry.
  EXPECT_EQ(ok[0]["seq"], entry->Sequence);
  EXPECT_EQ(ok[0]["resource_id"], "srv-1");
  EXPECT_EQ(ok[0]["actor"], "phone-1");

  // From here on appends fail, so the ledger must stay at one entry.
  ledger_.FailAppends(Error("insert ledger entry: disk full"));
  auto failed = AppendAndLog(ledger_, Params(), Log());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "insert ledger entry: disk full");  // passed on unchanged
  EXPECT_EQ(ledger_.Entries().size(), 1u);
  auto bad = sink_->Records("ledger_append_failed");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0]["level"], "ERROR");
  EXPECT_EQ(bad[0]["component"], "webadmin");
  EXPECT_EQ(bad[0]["action"], "UPDATE");
  EXPECT_EQ(bad[0]["resource_type"], "server");
  EXPECT_EQ(bad[0]["resource_id"], "srv-1");
  EXPECT_EQ(bad[0]["actor"], "phone-1");
  EXPECT_EQ(bad[0]["change"], "stands without its ledger entry");
  EXPECT_EQ(bad[0]["error"], "insert ledger entry: disk full");
}

// Each writer's lines keep the members they have always had, in their order.
TEST_F(AppendAndLogTest, OptionsKeepEachWritersMembers) {
  struct Case {
    std::string name;
    AppendLogOptions options;
    std::vector<std::string> failed;  // the failure line's members after the logger's own
    std::vector<std::string> appended;  // the success line's; empty = no line
  };
  // id_key renames the ID member on both lines, and an empty one drops it. The failure_ options
  // touch the failure line alone: the browser login row logs session_id without a resource type on
  // failure, yet resource_type and resource_id on success. An empty change leaves that member out.
  const std::vector<Case> cases = {
      {"admin change",
       {},
       {"action", "resource_type", "resource_id", "actor", "change", "error"},
       {"seq", "action", "resource_type", "resource_id", "actor"}},
      {"engine",
       {.id_key = "request_id", .actor = false, .change = ""},
       {"action", "resource_type", "request_id", "error"},
       {"seq", "action", "resource_type", "request_id"}},
      {"admin change, no success line",
       {.log_success = false},
       {"action", "resource_type", "resource_id", "actor", "change", "error"},
       {}},
      {"request creation", {.actor = false, .change = "", .log_success = false}, {"action", "resource_type", "resource_id", "error"}, {}},
      {"report",
       {.id_key = "", .failure_resource_type = false, .actor = false, .change = "", .log_success = false},
       {"action", "error"},
       {}},
      {"browser login",
       {.failure_id_key = "session_id", .failure_resource_type = false, .actor = false, .change = ""},
       {"action", "session_id", "error"},
       {"seq", "action", "resource_type", "resource_id"}},
  };
  const std::vector<std::string> head = {"time", "level", "msg", "component"};
  for (const Case& c : cases) {
    // A fresh sink and ledger for each row keep the line counts independent and undo the failure
    // set by the row before.
    auto sink = std::make_shared<testing::CaptureSink>();
    const logging::Logger log =
        logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink).With({{"component", "x"}});
    testing::FakeAuditLog ledger;
    ASSERT_TRUE(AppendAndLog(ledger, Params(), log, c.options)) << c.name;
    ledger.FailAppends(Error("boom"));
    ASSERT_FALSE(AppendAndLog(ledger, Params(), log, c.options)) << c.name;

    const std::vector<std::string> lines = sink->Lines();
    // The successful append comes first, so the failure is the last line in either case, and
    // lines[0] is the success line when there are two.
    ASSERT_EQ(lines.size(), c.appended.empty() ? 1u : 2u) << c.name;
    EXPECT_NE(lines.back().find("\"msg\":\"ledger_append_failed\""), std::string::npos) << c.name;
    std::vector<std::string> want = head;
    want.insert(want.end(), c.failed.begin(), c.failed.end());
    EXPECT_EQ(Keys(lines.back()), want) << c.name;
    if (!c.appended.empty()) {
      EXPECT_NE(lines[0].find("\"msg\":\"ledger_append\""), std::string::npos) << c.name;
      want = head;
      want.insert(want.end(), c.appended.begin(), c.appended.end());
      EXPECT_EQ(Keys(lines[0]), want) << c.name;
    }
  }
}

}  // namespace
}  // namespace kovrin::port
