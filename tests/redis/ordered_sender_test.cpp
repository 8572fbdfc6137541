// The ordered sender: queue order kept across batches and writers, each
// reply to its own callback, error replies and failed batches, the bound,
// and Close.
#include "redis/ordered_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "redis/client.h"
#include "redis/test_server.h"
#include "support/test_env.h"

namespace kovrin::redis {
namespace {

using base::StrCat;
using testing::PrivateRedis;
using testing::UniqueRedisPrefix;

// Replies as they come, with a way to wait for a number of them.
class Replies {
 public:
  OrderedSender::Done Record(std::string tag) {
    return [this, tag = std::move(tag)](Result<Reply> r) {
      std::lock_guard lock(mu_);
      got_.push_back({tag, r ? (r->IsInteger() ? std::to_string(r->integer()) : r->str()) : "error: " + r.error().message()});
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, std::string>> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; }));
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

class OrderedSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_REDIS", addr);
    Options o;
    o.Addr = addr;
    client_ = std::make_shared<Client>(o);
    key_ = UniqueRedisPrefix() + ":sent";
  }
  void TearDown() override {
    if (client_) (void)client_->Do({"DEL", key_});
  }
  std::shared_ptr<Client> client_;
  std::string key_;
};

// Four writers at once: every command lands once, each writer's commands in
// its own order, and each callback gets the reply of its own command; with
// and without a linger.
class OrderedSenderOrderTest : public OrderedSenderTest, public ::testing::WithParamInterface<int> {};

TEST_P(OrderedSenderOrderTest, KeepsOrderAndMatchesReplies) {
  constexpr int kWriters = 4, kEach = 500;
  Replies replies;
  {
    // Small: writers wait for room too.
    OrderedSender sender(client_, 64, Duration::Milliseconds(GetParam()));
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          const std::string item = StrCat(w, ":", i);
          sender.Send({"RPUSH", key_, item}, replies.Record(item));
        }
      });
    }
    for (auto& t : writers) t.join();
    // An error reply fails its own command only.
    sender.Send({"HSET", key_, "f", "v"}, replies.Record("wrong type"));
    sender.Send({"LLEN", key_}, replies.Record("length"));
  }  // Close sends and answers what is queued
  auto got = replies.WaitFor(kWriters * kEach + 2);
  ASSERT_EQ(got.size(), static_cast<size_t>(kWriters * kEach + 2));
  EXPECT_EQ(got[kWriters * kEach].first, "wrong type");
  EXPECT_NE(got[kWriters * kEach].second.find("error: WRONGTYPE"), std::string::npos);
  EXPECT_EQ(got.back(), (std::pair<std::string, std::string>{"length", std::to_string(kWriters * kEach)}));

  auto list = client_->Do({"LRANGE", key_, "0", "-1"});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->elements().size(), static_cast<size_t>(kWriters * kEach));
  std::map<std::string, int> next;  // writer -> next item expected
  for (size_t i = 0; i < list->elements().size(); ++i) {
    const std::string& item = list->elements()[i].str();
    const std::string w = item.substr(0, item.find(':'));
    EXPECT_EQ(item, StrCat(w, ":", next[w]++));
    // RPUSH answers the length: the callbacks came in queue order with
    // their own replies.
    EXPECT_EQ(got[i], (std::pair<std::string, std::string>{item, std::to_string(i + 1)}));
  }
}

INSTANTIATE_TEST_SUITE_P(Linger, OrderedSenderOrderTest, ::testing::Values(0, 1));

TEST_F(OrderedSenderTest, AfterCloseSendFailsAtOnce) {
  OrderedSender sender(client_);
  sender.Close();
  sender.Close();
  Replies replies;
  sender.Send({"RPUSH", key_, "late"}, replies.Record("late"));
  auto got = replies.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "error: " + ErrClosed().message());
  EXPECT_EQ(client_->Do({"EXISTS", key_})->integer(), 0);
}

// A server that is gone fails the batch: every command of it gets the
// error, and later commands go through once the server is back.
TEST_F(OrderedSenderTest, FailedBatchFailsEachCommand) {
  auto binary = kovrin::testing::ServerEnv("KOVRIN_TEST_REDIS_SERVER");
  if (!binary) GTEST_SKIP() << "KOVRIN_TEST_REDIS_SERVER is not set";
  PrivateRedis server(*binary);
  ASSERT_TRUE(server.Start());
  Options o;
  o.Addr = server.addr();
  o.CommandTimeout = Duration::Milliseconds(500);
  o.ConnectTimeout = Duration::Milliseconds(500);
  OrderedSender sender(std::make_shared<Client>(o));
  Replies replies;
  server.Kill();
  sender.Send({"INCR", "k"}, replies.Record("a"));
  sender.Send({"INCR", "k"}, replies.Record("b"));
  auto got = replies.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [tag, text] : got) EXPECT_EQ(text.rfind("error: ", 0), 0u) << tag << " " << text;
  ASSERT_TRUE(server.Start());
  sender.Send({"INCR", "k"}, replies.Record("c"));
  got = replies.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"c", "1"}));
}

}  // namespace
}  // namespace kovrin::redis
