// The enrolment across restarts of the assembled gateway: restored from the
// files beside the database (or in the working directory on PostgreSQL),
// refused when the file is malformed, ignored beside Apple settings or a
// configured relay; the relay's tasks start with serving.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "adapter/push/push_route.h"
#include "adapter/push/relay_enroller.h"
#include "adapter/push/relay_fakes.h"
#include "gateway/server.h"
#include "support/capture_sink.h"
#include "support/pg_test_db.h"
#include "support/test_env.h"

namespace kovrin::gateway {
namespace {

using adapter::push::testfakes::FakeRelay;
using adapter::push::testfakes::Issued;
using adapter::push::testfakes::Word;

// The process logger goes to a sink for the test's length.
class CapturedDefaultLog {
 public:
  // The old logger is saved in the initialiser list, before the body replaces it. The sink is
  // declared ahead of before_ and is therefore ready when the body uses it.
  CapturedDefaultLog() : before_(logging::Default()) {
    logging::SetDefault(logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink));
  }
  // Runs even when a failed ASSERT leaves the test early, so later tests do not log into this
  // sink.
  ~CapturedDefaultLog() { logging::SetDefault(before_); }
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();

 private:
  logging::Logger before_;
};

class RelayRestartTest : public ::testing::Test {
 protected:
  // The database lives in the temporary directory, so the relay files beside it do too and vanish
  // with it. Port 0 lets the system choose a free port, and DefaultRelayURL points enrolment at
  // the fake relay, which issues a token but keeps answering that approval is pending.
  RelayRestartTest() {
    cfg_ = DefaultConfig();
    cfg_.DBDriver = "sqlite";
    cfg_.DBPath = dir_.Sub("gateway.db");
    cfg_.GatewayKey.KeyPath = dir_.Sub("gateway_key.pem");
    cfg_.GatewayKey.TPMDisabled = true;
    cfg_.ListenAddr = "127.0.0.1:0";
    cfg_.UpdateCheckEnabled = false;
    cfg_.PublicURL = "https://gw.example.com";
    cfg_.DefaultRelayURL = relay_.URL();
    relay_.Script("/v1/register", {Issued("tok-1")});
    relay_.Script("/v1/status", {Word(403, "pending")});
  }
  // Replaces any earlier content; the temporary stream is flushed and closed before the function
  // returns.
  void WriteIDFile(const std::string& text) { std::ofstream(dir_.Sub("relay_customer_id")) << text; }

  CapturedDefaultLog log_;
  testing::TempDir dir_;
  FakeRelay relay_;
  Config cfg_;
};

TEST_F(RelayRestartTest, EnrolmentSurvivesARestartAndItsWatchRunsWithServing) {
  {
    // This server is destroyed at the end of the block, before the second one is built, so the
    // second can know of the enrolment only from what was stored on disk.
    auto first = NewServer(cfg_);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)->push_route().State(), "");
    ASSERT_TRUE((*first)->relay_enroller().Enroll("acme-corp").ok());
  }
  auto second = NewServer(cfg_);
  ASSERT_TRUE(second) << second.error().message();
  GatewayServer& gw = **second;
  EXPECT_EQ(gw.push_route().State(), "awaiting_approval");
  EXPECT_EQ(gw.push_route().CustomerID(), "acme-corp");
  EXPECT_TRUE(gw.push_route().CanLeave());
  EXPECT_TRUE(gw.push_route().Enabled());
  // Once when the enrolment took its token, once at the restart.
  const auto loaded = log_.sink->Records("relay_token_loaded");
  // Counts both servers, since the sink outlives them; the record at index 1 is the restart's.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1]["component"], "push_relay");
  EXPECT_EQ(loaded[1]["level"], "INFO");
  EXPECT_EQ(loaded[1]["path"], dir_.Sub("relay_token"));
  EXPECT_EQ(loaded[1]["customer_id"], "acme-corp");
  EXPECT_EQ(loaded[1]["note"],
            "notifications start working once Harbrane approves this gateway, if they have not already");
  // Still one registration after two starts: the restart used the stored token and did not ask for
  // a new one.
  EXPECT_EQ(relay_.Count("/v1/register"), 1u);

  // Serving starts the approval watch; the shutdown ends it.
  const size_t before = relay_.Count("/v1/status");
  // Start runs on its own thread because it does not return while the gateway serves. The checks
  // up to the join are EXPECT, not ASSERT: leaving early would destroy a joinable thread, which
  // terminates the process.
  std::thread serving([&] { EXPECT_TRUE(gw.Start().ok()); });
  EXPECT_TRUE(testing::Eventually([&] { return relay_.Count("/v1/status") > before; }));
  EXPECT_TRUE(gw.Shutdown(base::Duration()).ok());
  serving.join();
}

TEST_F(RelayRestartTest, MalformedStoredNamesStartOnDirectPush) {
  // The three names are refused for a space, a capital letter and being only two letters long.
  // None of them stops the gateway from starting.
  for (const char* text : {"acme corp\n", "Acme\n", "ab\n"}) {
    WriteIDFile(text);
    auto gw = NewServer(cfg_);
    ASSERT_TRUE(gw) << gw.error().message();
    EXPECT_EQ((*gw)->push_route().State(), "") << text;
    EXPECT_FALSE((*gw)->push_route().CanLeave());
  }
  const auto refused = log_.sink->Records("relay_enrollment_unreadable");
  // One record for each of the three starts; the sink keeps them, so the counts below build on
  // this number.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0]["level"], "ERROR");
  EXPECT_EQ(refused[0]["component"], "push_relay");
  EXPECT_EQ(refused[0]["path"], dir_.Sub("relay_customer_id"));
  EXPECT_EQ(refused[0]["hint"], "delete the file and enroll again from the app");
  // A file that cannot be read (a directory here) is said too; a missing
  // one is no enrolment and says nothing.
  std::filesystem::remove(dir_.Sub("relay_customer_id"));
  // A directory under the file's name exists but cannot be read as a file, which raises the count
  // from 3 to 4.
  std::filesystem::create_directory(dir_.Sub("relay_customer_id"));
  {
    auto gw = NewServer(cfg_);
    ASSERT_TRUE(gw);
    EXPECT_EQ((*gw)->push_route().State(), "");
    EXPECT_EQ(log_.sink->Records("relay_enrollment_unreadable").size(), 4u);
  }
  std::filesystem::remove(dir_.Sub("relay_customer_id"));
  auto gw = NewServer(cfg_);
  ASSERT_TRUE(gw);
  EXPECT_EQ((*gw)->push_route().State(), "");
  // The count stays at 4 because the path is now absent, which is the normal case of a gateway
  // that never enrolled.
  EXPECT_EQ(log_.sink->Records("relay_enrollment_unreadable").size(), 4u);
}

TEST_F(RelayRestartTest, AppleSettingsOrAConfiguredRelayWinOverTheFile) {
  // The stored name is well formed, so if it is not restored below, the settings are the reason
  // and not the file.
  WriteIDFile("acme-corp\n");
  {
    Config c = cfg_;
    c.APNsTopic = "com.example.app";
    auto gw = NewServer(c);
    ASSERT_TRUE(gw) << gw.error().message();
    EXPECT_EQ((*gw)->push_route().State(), "");
  }
  // A second fake, separate from relay_, so that requests to the configured relay and to the
  // default one are counted apart.
  FakeRelay configured;
  configured.Script("/v1/status", {Word(403, "unknown")});
  Config c = cfg_;
  c.PushRelayURL = configured.URL();
  c.PushRelayAuthToken = "cfg-token";
  c.PushRelayCustomerID = "cfg-id";
  auto gw = NewServer(c);
  ASSERT_TRUE(gw) << gw.error().message();
  adapter::push::PushRoute& route = (*gw)->push_route();
  // The relay is scripted to answer "unknown", yet the state is still the one for a held token: it
  // has not been asked yet.
  EXPECT_EQ(route.State(), "awaiting_approval");
  EXPECT_EQ(route.CustomerID(), "cfg-id");
  // An enrolment that comes from the config file cannot be left from the app, and CheckLeave gives
  // the reason to show.
  EXPECT_FALSE(route.CanLeave());
  auto leave = (*gw)->relay_enroller().CheckLeave();
  ASSERT_FALSE(leave.ok());
  EXPECT_EQ(leave.error().message(),
            "the push relay is set in this gateway's config file ([push_relay]); whoever runs the server has to "
            "remove it there");
  // The relay forgetting a configured gateway changes nothing here: it has
  // no gone hook.
  route.Refresh();
  // Exactly one request in total, the one made by Refresh, so building the server did not contact
  // the relay. The "unknown" answer then moves the state to "removed" while the customer id stays.
  EXPECT_EQ(configured.Count("/v1/status"), 1u);
  EXPECT_EQ(route.State(), "removed");
  EXPECT_EQ(route.CustomerID(), "cfg-id");
  // The unused enrolment file is left on disk, and no reset is logged.
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("relay_customer_id")));
  EXPECT_TRUE(log_.sink->Records("relay_registration_reset").empty());
  EXPECT_EQ(relay_.Count("/v1/register"), 0u);
}

// Of the Apple settings the team id, the key id and the topic turn direct
// push on: each keeps a stored enrolment from being restored and refuses a
// new one; the key path alone does neither.
TEST_F(RelayRestartTest, AppleSettingsThatKeepTheRelayOff) {
  const std::string apple =
      "this gateway sends push with its own Apple key ([apns] in its config); the relay cannot be turned on beside it";
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    bool direct;
  } cases[] = {
      {"team id", [](Config& c) { c.APNsTeamID = "T"; }, true},
      {"key id", [](Config& c) { c.APNsKeyID = "K"; }, true},
      {"topic", [](Config& c) { c.APNsTopic = "com.x"; }, true},
      {"key path alone", [](Config& c) { c.APNsKeyPath = "/k.p8"; }, false},
  };
  // Each case starts from a fresh copy of cfg_, so settings do not add up, and runs two servers:
  // the first without a stored name, to try a new enrolment, the second with one, to see whether
  // it is restored.
  for (const Case& c : cases) {
    Config cfg = cfg_;
    c.set(cfg);
    {
      auto gw = NewServer(cfg);
      ASSERT_TRUE(gw) << c.name << ": " << gw.error().message();
      // Only asks whether enrolling would be allowed; the count of registrations at the end shows
      // that nothing was sent.
      const Status st = (*gw)->relay_enroller().Check("acme-corp");
      if (c.direct) {
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().message(), apple) << c.name;
      } else {
        EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
      }
    }
    WriteIDFile("acme-corp\n");
    {
      auto gw = NewServer(cfg);
      ASSERT_TRUE(gw) << c.name << ": " << gw.error().message();
      // Only the name was stored, without a token, so a restored enrolment is "unregistered" here
      // and not "awaiting_approval".
      EXPECT_EQ((*gw)->push_route().State(), c.direct ? "" : "unregistered") << c.name;
      EXPECT_EQ((*gw)->push_route().CanLeave(), !c.direct) << c.name;
    }
    // Removed so that the first server of the next case again finds no stored enrolment.
    std::filesystem::remove(dir_.Sub("relay_customer_id"));
  }
  EXPECT_EQ(relay_.Count("/v1/register"), 0u);  // a restored enrolment registers once serving
}

TEST_F(RelayRestartTest, ARelayWithoutCredentialOrCustomerRefusesToStart) {
  // A relay URL alone is not enough: the server refuses to start unless a token or a customer id
  // says who is calling.
  Config c = cfg_;
  c.PushRelayURL = relay_.URL();
  auto gw = NewServer(c);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().message(),
            "init push relay credential: push relay: url is set but neither auth_token nor customer_id is");
  c.PushRelayURL = "http://relay.example.com";
  // With a token present the credential step passes, so the error that remains is about the URL's
  // scheme.
  c.PushRelayAuthToken = "t";
  gw = NewServer(c);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().message(), "init push relay: push relay: url must use https");
}

// PostgreSQL has no database file: the files live in the working directory,
// where the enrolment wrote them, and are restored from there.
TEST(RelayRestartPostgres, EnrolmentInTheWorkingDirectorySurvivesARestart) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_PG", pg);
  auto db = testing::TestPostgresDatabase::Create(pg);
  ASSERT_TRUE(db) << db.error().message();
  testing::TempDir dir;
  FakeRelay relay;
  relay.Script("/v1/register", {Issued("tok-pg")});
  relay.Script("/v1/status", {Word(403, "pending")});
  // The working directory belongs to the whole process, so it has to be put back for the tests
  // that follow.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Restores the directory on every way out, including a failed ASSERT. It is declared after dir
  // and so is destroyed first, which means the process has left the temporary directory before
  // that is removed.
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{cwd};

  Config cfg = DefaultConfig();
  // With no driver named, the connection string below decides, and the gateway uses PostgreSQL.
  cfg.DBDriver = "";
  cfg.DatabaseConnStr = (*db)->conninfo();
  cfg.GatewayKey.KeyPath = dir.Sub("gateway_key.pem");
  cfg.GatewayKey.TPMDisabled = true;
  cfg.UpdateCheckEnabled = false;
  cfg.PublicURL = "https://gw.example.com";
  cfg.DefaultRelayURL = relay.URL();
  {
    auto first = NewServer(cfg);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE((*first)->relay_enroller().Enroll("acme-pg").ok());
  }
  // Both files appear in the temporary directory although no setting names it for them; it is
  // merely the current directory. Each holds one line ending in a newline, which the restart has
  // to strip.
  EXPECT_EQ(testing::Slurp(dir.Sub("relay_customer_id")), "acme-pg\n");
  EXPECT_EQ(testing::Slurp(dir.Sub("relay_token")), "tok-pg\n");
  auto second = NewServer(cfg);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->push_route().CustomerID(), "acme-pg");
  EXPECT_TRUE((*second)->push_route().CanLeave());
  EXPECT_EQ((*second)->push_route().State(), "awaiting_approval");
}

}  // namespace
}  // namespace kovrin::gateway
