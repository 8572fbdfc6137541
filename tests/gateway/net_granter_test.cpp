/*
 * Tests NetGranter, which runs a hook program to open or close access for one address, and
 * BuildNetGranter, which makes one from the configuration and logs the result. The fixture writes
 * a small shell script as the hook that echoes its arguments, so a test can read from Output
 * exactly what was passed. Time comes from a fake clock and log records go to a capturing sink,
 * which makes both predictable.
 */
#include "gateway/net_granter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/strings.h"
#include "support/capture_sink.h"
#include "support/test_env.h"

namespace kovrin::gateway {
namespace {

using base::Duration;

class NetGranterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    hook_ = dir_.Sub("hook.sh");
    // The shell's printf repeats its format for each argument, so every one ends in "|" and an
    // empty one shows as two bars in a row. The temporary stream closes at the end of this
    // statement, so the script is complete before it is run.
    std::ofstream(hook_) << "#!/bin/sh\nprintf '%s|' \"$@\"\n";
    ASSERT_EQ(::chmod(hook_.c_str(), 0700), 0);
  }

  std::unique_ptr<NetGranter> Make() {
    netaccess::Config cfg;
    cfg.Hook = hook_;
    auto g = netaccess::Granter::New(cfg);
    KOVRIN_CHECK(g.ok());
    return std::make_unique<NetGranter>(std::move(*g), clock_);
  }

  testing::TempDir dir_;
  std::string hook_;
  testing::FakeClock clock_;
  // Must stay declared before log_, whose initialiser uses it; members are initialised in
  // declaration order.
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  logging::Logger log_ = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_)
                             .With({{"component", "netaccess"}});
};

TEST_F(NetGranterTest, AllowRevokeCheckAndWindow) {
  auto g = Make();
  const Time until = clock_.Now().Add(Duration::Hours(8));
  port::HookOutcome r = g->Allow({}, "gr_0a1b2c3d", " ::ffff:203.0.113.7 ", "signer-1", until);
  ASSERT_TRUE(r.Result.ok()) << r.Result.error().message();
  // The surrounding spaces are trimmed and the IPv4-mapped IPv6 form is reduced to plain IPv4 with
  // /32. The fields are action, address, grant id, expiry in Unix seconds and signer.
  EXPECT_EQ(r.Output, StrCat("allow|203.0.113.7/32|gr_0a1b2c3d|", until.Unix(), "|signer-1|"));

  // Moves the clock so that the time in the revoke output must be read at the call and not when
  // the granter was made.
  clock_.Advance(Duration::Minutes(3));
  r = g->Revoke({}, "", "2001:db8::7/128", "signer-2");
  ASSERT_TRUE(r.Result.ok()) << r.Result.error().message();
  // A revoke passes the current time where an allow passes the expiry. The empty grant id still
  // takes its place, so later fields do not shift.
  EXPECT_EQ(r.Output, StrCat("revoke|2001:db8::7/128||", clock_.Now().Unix(), "|signer-2|"));

  // A range or a non-address never reaches the hook.
  r = g->Allow({}, "gr_1", "203.0.113.0/24", "signer-1", until);
  EXPECT_EQ(r.Result.error().message(), "give a single address, not a range");
  EXPECT_EQ(r.Output, "");
  r = g->Revoke({}, "gr_1", "-x", "signer-1");
  EXPECT_EQ(r.Result.error().message(), "not an IP address: -x");

  EXPECT_EQ(*g->CheckAddress(" 203.0.113.7 "), "203.0.113.7/32");
  EXPECT_EQ(g->CheckAddress("127.0.0.1").error().message(), "127.0.0.1 is not an address anyone reaches us from");
  // A zero duration selects the default of 8 hours, 48 hours is cut to the 24 hour maximum, and 1
  // hour lies within it and is kept.
  EXPECT_EQ(g->Window(Duration()), Duration::Hours(8));
  EXPECT_EQ(g->Window(Duration::Hours(48)), Duration::Hours(24));
  EXPECT_EQ(g->Window(Duration::Hours(1)), Duration::Hours(1));
}

TEST_F(NetGranterTest, BuildLogsWhatItFound) {
  config::NetAccessConfig cfg;
  EXPECT_EQ(BuildNetGranter(cfg, log_), nullptr);
  EXPECT_EQ(sink_->Lines().size(), 0u);  // no hook configured: silence

  // A relative path is refused. The result is a null pointer plus one error record, so a caller
  // has to be ready for null both here and when no hook is set.
  cfg.Hook = "hook.sh";
  EXPECT_EQ(BuildNetGranter(cfg, log_), nullptr);
  auto recs = sink_->Records("netaccess_hook_unusable");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_EQ(recs[0]["component"], "netaccess");
  EXPECT_EQ(recs[0]["hook"], "hook.sh");
  EXPECT_EQ(recs[0]["err"], "hook must be an absolute path, got \"hook.sh\"");
  EXPECT_EQ(recs[0]["effect"], "the open-the-firewall action will refuse until this is fixed");

  cfg.Hook = hook_;
  cfg.MaxTTL = Duration::Hours(12);
  auto g = BuildNetGranter(cfg, log_);
  ASSERT_NE(g, nullptr);
  recs = sink_->Records("netaccess_hook_ready");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["hook"], hook_);
  EXPECT_EQ(recs[0]["default_ttl"], "8h0m0s");
  EXPECT_EQ(recs[0]["max_ttl"], "12h0m0s");
  // The configured maximum replaces the built-in 24 hours, so 20 hours is cut to 12.
  EXPECT_EQ(g->Window(Duration::Hours(20)), Duration::Hours(12));
}

}  // namespace
}  // namespace kovrin::gateway
