// What only the Redis store has: its keys, the stored JSON, the optimistic
// update seen from two gateways, damaged entries, and a server that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>

#include "adapter/state/state_store.h"
#include "base/strings.h"
#include "json/reader.h"
#include "json/writer.h"
#include "redis/test_server.h"
#include "support/test_env.h"
#include "support/capture_sink.h"

namespace kovrin::adapter::state {
namespace {

using core::access::ApprovalRequest;
using core::access::ConditionAccessRule;
using base::AsText;
using base::ToBytes;
using port::RequestPtr;
using port::StateStore;
using std::chrono::steady_clock;

// Builds a pending request under a one-step rule. No clock is passed here, so its times are not
// fixed and the tests compare stored bytes with each other or with this same object, not with
// literal times.
ApprovalRequest NewRequest(const std::string& id) {
  auto rule = std::make_shared<ConditionAccessRule>();
  rule->ID = "rule-1";
  rule->ApprovalChain = {{1, "signer-a", "Alice"}};
  return core::access::NewApprovalRequest(id, "device-1", "db.example.com", "root", rule);
}

using Lines = kovrin::testing::CaptureSink;

// The store under test talks through client_, while raw_ is a second client the tests use to look
// at keys and to change them behind the store's back. Because raw_ goes around the store, a key
// layout or encoding error cannot cancel itself out between a write and a read.
class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro is what declares addr, so it has to stand before the options are filled in.
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
    redis::Options o;
    o.Addr = addr;
    client_ = std::make_shared<redis::Client>(o);
    raw_ = std::make_shared<redis::Client>(o);
    // SetUp runs once for each test, so each test gets a prefix of its own. Nothing deletes the
    // keys afterwards, and the exact key counts below hold only because no other test writes under
    // the same prefix.
    prefix_ = testing::UniqueRedisPrefix();
    lines_ = std::make_shared<Lines>();
    // The lowest level keeps log lines from being filtered out, and the JSON format lets a test
    // parse them field by field.
    store_ = NewRedisStore(client_, prefix_, logging::Logger(logging::Level::kDebug, logging::Format::kJSON, lines_));
  }
  // Dereferences the reply unchecked, so use it only for keys that the test has stored and while
  // the server answers.
  std::string Raw(const std::string& key) { return raw_->Do({"GET", key})->str(); }

  std::shared_ptr<redis::Client> client_, raw_;
  std::string prefix_;
  std::shared_ptr<Lines> lines_;
  std::unique_ptr<StateStore> store_;
};

TEST_F(RedisStoreTest, KeysValuesAndNoExpiry) {
  const ApprovalRequest req = NewRequest("R");
  ASSERT_TRUE(store_->PutRequest("R", req));
  // The length 3 is given because the literal starts with a NUL byte, which would otherwise end
  // the string at once. The 0xff byte and the newline at the end of the certificate show up any
  // text conversion or trimming.
  const Bytes key = ToBytes(std::string("\x00k\xff", 3)), cert = ToBytes("cert bytes\n");
  ASSERT_TRUE(store_->PutEphemeralKey("R", key));
  ASSERT_TRUE(store_->PutCert("R", cert));
  // This read is what creates the pickedup set: Redis has no empty sets, so without a fetched
  // certificate the fifth key expected below would not exist.
  ASSERT_TRUE(store_->GetCert("R"));

  auto keys = raw_->Do({"KEYS", prefix_ + ":*"});
  ASSERT_TRUE(keys);
  std::set<std::string> names;
  for (const auto& k : keys->elements()) names.insert(k.str());
  const std::string p = prefix_;
  // The comparison is exact, so a new helper key in the store fails this test until it is listed
  // here. A std::set is used since KEYS returns names in no fixed order.
  EXPECT_EQ(names, (std::set<std::string>{p + ":req:R", p + ":reqids", p + ":eph:R", p + ":cert:R", p + ":pickedup"}));

  struct Want {
    std::string key, type;
  };
  for (const Want& w : {Want{p + ":req:R", "string"}, Want{p + ":reqids", "set"}, Want{p + ":eph:R", "string"},
                        Want{p + ":cert:R", "string"}, Want{p + ":pickedup", "set"}}) {
    EXPECT_EQ(raw_->Do({"TYPE", w.key})->str(), w.type) << w.key;
    // PTTL answers -1 for a key without expiry and -2 for a key that does not exist, so this also
    // fails if the key is gone.
    EXPECT_EQ(raw_->Do({"PTTL", w.key})->integer(), -1) << w.key << " must not expire";
  }
  EXPECT_EQ(Raw(p + ":req:R"), json::Encode(req));
  // The key is stored as its three raw bytes, with no base64 or JSON around it.
  EXPECT_EQ(Raw(p + ":eph:R"), std::string(AsText(key)));
  EXPECT_EQ(Raw(p + ":cert:R"), "cert bytes\n");
  EXPECT_EQ(raw_->Do({"SMEMBERS", p + ":reqids"})->elements(), std::vector<redis::Reply>{redis::Reply::String("R")});

  // An update rewrites the value, still without expiry, and leaves the set.
  ASSERT_TRUE(store_->UpdateRequest("R", [](ApprovalRequest& r) {
    r.Deny("denied by test");
    return Ok();
  }));
  EXPECT_EQ(raw_->Do({"PTTL", p + ":req:R"})->integer(), -1);
  // The searched text has no blank after the colon, so it relies on the writer's compact output.
  EXPECT_NE(Raw(p + ":req:R").find("\"denied_reason\":\"denied by test\""), std::string::npos);
}

TEST_F(RedisStoreTest, EmptyPrefixMeansKovrin) {
  // An empty prefix puts the keys under the fixed name kovrin, which all users of this server
  // share. That is why the test takes a unique id, looks only at its own entries and deletes its
  // request at the end.
  auto store = NewRedisStore(client_, "");
  // Cuts off the first 12 characters of the generated prefix. The number depends on that helper's
  // format and must change with it.
  const std::string id = testing::UniqueRedisPrefix().substr(12);  // a fresh uuid
  ASSERT_TRUE(store->PutRequest(id, NewRequest(id)));
  EXPECT_EQ(raw_->Do({"EXISTS", "kovrin:req:" + id})->integer(), 1);
  EXPECT_EQ(raw_->Do({"SISMEMBER", "kovrin:reqids", id})->integer(), 1);
  ASSERT_TRUE(store->DeleteRequest(id));
  EXPECT_EQ(raw_->Do({"EXISTS", "kovrin:req:" + id})->integer(), 0);
}

// The change alters its copy before it fails, so equal bytes afterwards show that the altered copy
// was not written.
TEST_F(RedisStoreTest, FailedChangeLeavesTheStoredBytes) {
  ASSERT_TRUE(store_->PutRequest("R", NewRequest("R")));
  const std::string before = Raw(prefix_ + ":req:R");
  auto r = store_->UpdateRequest("R", [](ApprovalRequest& req) {
    req.Deny("not kept");
    return Status(Error("change failed"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(Raw(prefix_ + ":req:R"), before);
  // The abandoned WATCH did not stay on the connection: the next update goes through at once.
  int runs = 0;
  ASSERT_TRUE(store_->UpdateRequest("R", [&](ApprovalRequest&) {
    ++runs;
    return Ok();
  }));
  // A second run would mean that the first commit had been turned down although nobody else wrote.
  EXPECT_EQ(runs, 1);
}

// Traces one lost race: A reads 0 signatures, B commits one, A's commit is refused, and A's change
// runs again on a copy with 1. The stored order is therefore from-b, then from-a.
TEST_F(RedisStoreTest, SecondGatewaysChangeRunsAgainOnTheFreshCopy) {
  redis::Options o;
  o.Addr = client_->addr();
  // Same prefix, separate client: both stores work on the same keys but share no connection state.
  auto gateway_b = NewRedisStore(std::make_shared<redis::Client>(o), prefix_);
  ASSERT_TRUE(store_->PutRequest("R", NewRequest("R")));

  int runs_a = 0;
  std::vector<size_t> seen_by_a;
  auto r = store_->UpdateRequest("R", [&](ApprovalRequest& req) {
    seen_by_a.push_back(req.Signatures.size());
    // B writes only during A's first run. If it wrote on every run, A would lose each time and
    // reach the retry limit.
    if (runs_a++ == 0) {
      // Gateway B commits between A's read and A's EXEC.
      auto b = gateway_b->UpdateRequest("R", [](ApprovalRequest& other) {
        other.Signatures.push_back({.ApproverKeyID = "from-b", .Tier = 1, .Decision = "approve"});
        return Ok();
      });
      // EXPECT is needed here, because an ASSERT macro returns void and this lambda returns a
      // status.
      EXPECT_TRUE(b) << b.error().message();
    }
    req.Signatures.push_back({.ApproverKeyID = "from-a", .Tier = 1, .Decision = "approve"});
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(runs_a, 2);
  EXPECT_EQ(seen_by_a, (std::vector<size_t>{0, 1}));
  RequestPtr stored = *gateway_b->GetRequest("R");
  ASSERT_EQ(stored->Signatures.size(), 2u);
  EXPECT_EQ(stored->Signatures[0].ApproverKeyID, "from-b");
  EXPECT_EQ(stored->Signatures[1].ApproverKeyID, "from-a");
}

TEST_F(RedisStoreTest, GivesUpAfterFiftyConflicts) {
  ASSERT_TRUE(store_->PutRequest("R", NewRequest("R")));
  const std::string key = prefix_ + ":req:R";
  const std::string theirs = Raw(key);
  int runs = 0;
  auto r = store_->UpdateRequest("R", [&](ApprovalRequest& req) {
    ++runs;
    // Writing back the same bytes still counts as a change to a watched key, so each commit fails
    // while the stored value stays comparable with theirs.
    EXPECT_TRUE(raw_->Do({"SET", key, theirs}));  // someone else writes every time
    req.DeniedReason = "mine";
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update request R: too many write conflicts");
  // The limit counts runs of the change, the first included: 50 runs, not one run and 50 retries.
  EXPECT_EQ(runs, 50);
  EXPECT_EQ(Raw(key), theirs);
}

TEST_F(RedisStoreTest, StaleIdsAndDamagedValuesArePassedOver) {
  // All three ids enter the id set. The next two steps leave gone with an id but no value, and
  // damaged with a value that does not parse.
  for (const char* id : {"gone", "damaged", "fine"}) ASSERT_TRUE(store_->PutRequest(id, NewRequest(id)));
  ASSERT_TRUE(raw_->Do({"DEL", prefix_ + ":req:gone"}));
  ASSERT_TRUE(raw_->Do({"SET", prefix_ + ":req:damaged", "{not json"}));

  auto list = store_->ListRequests();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->RequestID, "fine");
  // Listing does not repair the set: one request is returned, yet all 3 ids are still members.
  EXPECT_EQ(raw_->Do({"SCARD", prefix_ + ":reqids"})->integer(), 3) << "stale members stay";

  // This check has to come before GetRequest, which does log the damaged entry into the same sink.
  EXPECT_TRUE(lines_->Lines().empty()) << "listing passes over without a log";
  auto damaged = store_->GetRequest("damaged");
  ASSERT_TRUE(damaged);
  // A read reports a damaged value as a success with a null pointer, just like a missing request;
  // only the log tells them apart.
  EXPECT_EQ(*damaged, nullptr);
  auto lines = lines_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto logged = json::Parse(lines[0]);
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)["msg"], "statestore_error");
  EXPECT_EQ((*logged)["level"], "ERROR");
  EXPECT_EQ((*logged)["component"], "statestore");
  EXPECT_EQ((*logged)["op"], "unmarshal request");
  EXPECT_EQ((*logged)["request_id"], "damaged");

  int runs = 0;
  auto update = store_->UpdateRequest("damaged", [&](ApprovalRequest&) {
    ++runs;
    return Ok();
  });
  EXPECT_FALSE(update);
  // Unlike a read, an update of a damaged entry fails, and with an error that callers cannot
  // mistake for a missing request.
  EXPECT_FALSE(update.error().Is(ErrRequestNotFound()));
  EXPECT_EQ(runs, 0);
  // The id is still in the set here, so the update decides by the value key and not by set
  // membership.
  EXPECT_TRUE(store_->UpdateRequest("gone", [](ApprovalRequest&) { return Ok(); }).error().Is(ErrRequestNotFound()));
}

// ---- a server that goes away and comes back

TEST(RedisStoreOutageTest, FailuresAreReportedInTimeAndTheStoreRecovers) {
  // This test pauses and kills its server, so it starts a private one from bin rather than disturb
  // the one the other tests share.
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS_SERVER", bin);
  testing::PrivateRedis server(bin);
  ASSERT_TRUE(server.Start());
  redis::Options o;
  o.Addr = server.addr();
  // A call may spend 300 ms connecting and 300 ms waiting for a reply; the 1500 ms bound below
  // leaves room for that and for a slow machine.
  o.CommandTimeout = Duration::Milliseconds(300);
  o.ConnectTimeout = Duration::Milliseconds(300);
  auto store = NewRedisStore(std::make_shared<redis::Client>(o), "kovrin");
  ASSERT_TRUE(store->PutRequest("R", NewRequest("R")));
  ASSERT_TRUE(store->PutCert("R", ToBytes("cert")));

  auto noop = [](ApprovalRequest&) { return Ok(); };
  struct Op {
    const char* name;
    std::function<std::optional<Error>()> run;  // the error, if it failed
  };
  // The operations return different result types; this generic lambda reduces each to its error,
  // or to nothing on success, so that one table can hold them.
  auto err = [](const auto& r) { return r.ok() ? std::optional<Error>() : std::optional<Error>(r.error()); };
  const Op ops[] = {
      {"put request", [&] { return err(store->PutRequest("R", NewRequest("R"))); }},
      {"get request", [&] { return err(store->GetRequest("R")); }},
      {"list requests", [&] { return err(store->ListRequests()); }},
      {"delete request", [&] { return err(store->DeleteRequest("R")); }},
      {"put ephemeral", [&] { return err(store->PutEphemeralKey("R", ToBytes("k"))); }},
      {"get ephemeral", [&] { return err(store->GetEphemeralKey("R")); }},
      {"delete ephemeral", [&] { return err(store->DeleteEphemeralKey("R")); }},
      {"put cert", [&] { return err(store->PutCert("R", ToBytes("c"))); }},
      {"get cert", [&] { return err(store->GetCert("R")); }},
      {"list picked up", [&] { return err(store->PickedUpIDs()); }},
      {"delete cert", [&] { return err(store->DeleteCert("R")); }},
      {"", [&] { return err(store->UpdateRequest("R", noop)); }},
  };
  auto check_all_fail = [&](const char* how) {
    for (const Op& op : ops) {
      auto start = steady_clock::now();
      auto e = op.run();
      const auto took = steady_clock::now() - start;
      // A failed ASSERT leaves only this lambda, so the test body goes on with its next step.
      ASSERT_TRUE(e.has_value()) << how << ": " << op.name << " reported success";
      // The update entry has an empty name because its message is not checked for an operation
      // prefix; only its failure, kind and duration are.
      if (*op.name != '\0') {
        // Searching with rfind from position 0 tests for a leading text, for example "put cert:
        // redis: ".
        EXPECT_EQ(e->message().rfind(StrCat(op.name, ": redis: "), 0), 0u) << e->message();
      }
      EXPECT_FALSE(e->Is(ErrRequestNotFound())) << how << ": an outage is not a missing request";
      EXPECT_LT(took, std::chrono::milliseconds(1500)) << how << ": " << op.name;
    }
  };

  server.Pause();  // accepts, never answers: every call runs into its time-out
  check_all_fail("paused");
  server.Resume();
  // Checks only that the call succeeds and not that R is present, since the calls made during the
  // pause included a delete of R.
  ASSERT_TRUE(store->GetRequest("R"));

  server.Kill();  // refuses at once
  check_all_fail("stopped");
  // The store keeps the address it was built with, so the restarted server has to listen on the
  // same one.
  ASSERT_TRUE(server.Start());
  // R is written again so that the read and the update below do not depend on what outlived the
  // deletes and the kill.
  ASSERT_TRUE(store->PutRequest("R", NewRequest("R"))) << "the store works again once Redis is back";
  auto got = store->GetRequest("R");
  ASSERT_TRUE(got);
  ASSERT_NE(*got, nullptr);
  EXPECT_TRUE(store->UpdateRequest("R", noop));
}

}  // namespace
}  // namespace kovrin::adapter::state
