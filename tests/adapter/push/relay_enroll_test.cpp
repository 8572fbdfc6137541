// The relay enroller against a fake relay: the checks before an enrolment
// (the public URL among them), enrolling (registered, name taken, relay
// unreachable), leaving, the relay forgetting the gateway, and a
// registration that finishes after its sender was retired.
#include "adapter/push/relay_enroller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adapter/push/apns.h"
#include "base/strings.h"
#include "relay_fakes.h"
#include "support/capture_sink.h"
#include "support/test_env.h"
#include "support/test_signer.h"

namespace kovrin::adapter::push {
namespace {

using testfakes::FakeRelay;
using testfakes::Issued;
using testfakes::Word;
using testing::HttpResponse;

// Runs RelayEnroller against a scripted relay and checks the three places where an enrolment
// shows: the files beside the database, the state of the push route, and the log. The fixture
// holds what these share, and each test scripts the relay first, then calls Build, then Enroll,
// Check or Leave. Background tasks run on their own threads, with sleeps that return at once for a
// set number of turns and then park. Tests therefore wait for a log record or a request before
// they check what a task did.
constexpr std::string_view kPublicURL = "https://gw.example.com";

// The refusal of a public URL the relay cannot call back.
std::string HTTPSRefusal(std::string_view url) {
  // Quotes the configured URL exactly as it was given, so a missing one appears as a pair of empty
  // quotes.
  return StrCat("the relay checks the application by calling this gateway back over https, and this gateway's "
                "public address is \"",
                url,
                "\" \xE2\x80\x94 whoever runs the server has to give it a domain first (install.sh --autocert "
                "<domain>)");
}

// Collects one field over several records; a record without it adds an empty string, so positions
// still match the records.
std::vector<std::string> Texts(const std::vector<json::Value>& records, const char* key) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.value(key, ""));
  return out;
}

// Members are destroyed in reverse order, so the enroller goes first, while the sleeper, route,
// key and relay that its tasks use still exist. New members that the tasks touch belong above it.
class RelayEnrollTest : public ::testing::Test {
 protected:
  // URL and CustomerID stay unset, as on a gateway that has never enrolled. The status answer
  // keeps the approval watch at "pending" unless a test scripts another one.
  void SetUp() override {
    cfg_.DBPath = dir_.Sub("gateway.db");
    cfg_.PublicURL = std::string(kPublicURL);
    cfg_.DefaultURL = relay_.URL();
    relay_.Script("/v1/status", {Word(403, "pending")});
  }

  // The route on an unconfigured direct sender, as a gateway without [apns]
  // starts.
  void Build(const RelaySettings& cfg, size_t task_turns = 0) {
    auto direct = New({.Logger = log_});
    ASSERT_TRUE(direct.ok());
    // Dropping a relay that was never there is how the route gets its direct sender.
    route_.DropRelay(std::shared_ptr<Sender>(std::move(*direct)));
    // The enroller's tasks sleep through a pointer to this object. A test that calls Build again
    // must reset enroller_ first, or a task could still be using the sleeper replaced here. With
    // zero turns a task parks at its first sleep.
    sleeper_ = std::make_unique<testfakes::TaskSleeper>(task_turns);
    RelayEnrollerDeps d;
    d.route = &route_;
    d.gateway_key = key_.get();
    d.logger = log_;
    d.tasks = sleeper_->Options();
    enroller_ = std::make_unique<RelayEnroller>(cfg, std::move(d));
  }

  std::string IDFile() const { return dir_.Sub("relay_customer_id"); }
  std::string TokenFile() const { return dir_.Sub("relay_token"); }
  std::vector<json::Value> Logged(std::string_view msg) const { return sink_->Records(msg); }

  testing::TempDir dir_;
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  logging::Logger log_{logging::Level::kDebug, logging::Format::kJSON, sink_};
  FakeRelay relay_;
  std::unique_ptr<testing::TestSigner> key_ = testing::TestSigner::Generate();
  RelaySettings cfg_;
  PushRoute route_;
  std::unique_ptr<testfakes::TaskSleeper> sleeper_;
  std::unique_ptr<RelayEnroller> enroller_;  // before the route and the relay go
};

// Pairs each refusal with its exact text. The Apple settings are looked at before the name: "A"
// alone would break the name pattern, yet the Apple message wins.
TEST_F(RelayEnrollTest, CheckRefusesInOrder) {
  const std::string apple =
      "this gateway sends push with its own Apple key ([apns] in its config); the relay cannot be turned on beside it";
  const std::string pattern =
      "use 3-63 characters: lowercase letters, digits, dot, dash or underscore, starting with a letter or digit "
      "(e.g. \"acme-corp\")";
  const auto https = HTTPSRefusal;
  struct Case {
    std::string name;
    std::function<void(RelaySettings&)> set;
    std::string id;
    std::string error;  // empty: may enrol
  } cases[] = {
      // Which Apple settings count is the assembly's reading (its restart
      // test has the table).
      {"apple settings", [](RelaySettings& c) { c.AppleSettings = true; }, "acme-corp", apple},
      {"apple settings, even with a bad name", [](RelaySettings& c) { c.AppleSettings = true; }, "A", apple},
      {"two characters", nullptr, "ab", pattern},
      {"64 characters", nullptr, std::string(64, 'a'), pattern},
      {"63 characters", nullptr, std::string(63, 'a'), ""},
      {"leading dash", nullptr, "-acme", pattern},
      {"leading dot", nullptr, ".acme", pattern},
      {"upper case", nullptr, "Acme", pattern},
      {"blank inside", nullptr, "acme corp", pattern},
      {"well formed", nullptr, "acme-corp", ""},
      {"letter, dot, underscore", nullptr, "a._", ""},
      {"http public url", [](RelaySettings& c) { c.PublicURL = "http://gw.example.com"; }, "acme-corp",
       https("http://gw.example.com")},
      {"https without a host", [](RelaySettings& c) { c.PublicURL = "https://"; }, "acme-corp", https("https://")},
      {"no public url", [](RelaySettings& c) { c.PublicURL = ""; }, "acme-corp", https("")},
      {"upper-case scheme", [](RelaySettings& c) { c.PublicURL = "HTTPS://gw.example.com:8443/"; }, "acme-corp", ""},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy, so one case's setting does not carry over into the next.
    RelaySettings cfg = cfg_;
    if (c.set) c.set(cfg);
    Build(cfg);
    const Status st = enroller_->Check(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    enroller_.reset();
  }

  // A relay in use refuses another, with its state.
  Build(cfg_);
  auto relay = NewRelay(relay_.URL(), "tok", "");
  ASSERT_TRUE(relay.ok());
  // The relay is put on the route directly here, not by Enroll, and the last argument is false.
  // CheckLeave and Leave must then refuse, because there is no enrolment of the enroller's own to
  // undo. Having a token already, the sender reports awaiting_approval.
  route_.UseRelay(std::move(*relay), "acme", false);
  const Status st = enroller_->Check("other-name");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "this gateway already uses the push relay (state: awaiting_approval)");
  auto leave = enroller_->CheckLeave();
  ASSERT_FALSE(leave.ok());
  EXPECT_EQ(leave.error().message(),
            "the push relay is set in this gateway's config file ([push_relay]); whoever runs the server has to "
            "remove it there");
  ASSERT_FALSE(enroller_->Leave().ok());
}

// The public URL's authority read as every URL of the gateway is: one that
// the relay could not call back (a malformed host or port) is refused now,
// not when the relay tries it.
TEST_F(RelayEnrollTest, PublicURLNeedsAnHTTPSAuthorityWithAHost) {
  struct Case {
    std::string_view url;
    bool ok;
  } cases[] = {
      {"https://gw.example.com", true},
      {"https://[::1]:8443/", true},
      {"https://[2001:db8::1]", true},
      {"https://user:pw@gw.example.com/", true},
      {"https://gw.example.com:/", true},  // an empty port is no port
      {"https://gw.example.com/[x]?q=[#f", true},  // brackets past the authority
      {"https://[::1", false},
      {"https://gw.example.com@/", false},  // the host is after the last "@"
      {"https://:443/", false},
      {"https://[]/", false},
      {"https:/gw.example.com", false},
      {"https://gw.example.com/a b", false},
      // A host or port that no URL reader takes.
      {"https://[::1]x/", false},
      {"https://[::1]:x/", false},
      {"https://gw.example.com:port/", false},
      {"https://gw[1].example.com/", false},
      {"https://gw.example.com]/", false},
  };
  for (const Case& c : cases) {
    RelaySettings cfg = cfg_;
    cfg.PublicURL = std::string(c.url);
    Build(cfg);
    const Status st = enroller_->Check("acme-corp");
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.url;
      EXPECT_EQ(st.error().message(), HTTPSRefusal(c.url)) << c.url;
    }
    enroller_.reset();
  }
}

TEST_F(RelayEnrollTest, EnrollRegistersRecordsAndSwitchesTheRoute) {
  relay_.Script("/v1/register", {Issued("tok-1")});
  Build(cfg_);
  // The direct sender has no settings, so push is off until the enrolment succeeds.
  EXPECT_FALSE(route_.Enabled());
  ASSERT_TRUE(enroller_->Enroll("acme-corp").ok());

  // The files hold the bare value and a newline, readable by the owner only; the token in
  // particular is a credential.
  EXPECT_EQ(testing::Slurp(IDFile()), "acme-corp\n");
  EXPECT_EQ(testing::ModeOf(IDFile()) & 0777, 0600u);
  EXPECT_EQ(testing::Slurp(TokenFile()), "tok-1\n");
  EXPECT_EQ(testing::ModeOf(TokenFile()) & 0777, 0600u);
  // A leftover temporary file would mean that the write was not completed by its rename.
  EXPECT_FALSE(std::filesystem::exists(IDFile() + ".tmp"));
  EXPECT_EQ(route_.State(), "awaiting_approval");
  EXPECT_EQ(route_.CustomerID(), "acme-corp");
  EXPECT_TRUE(route_.CanLeave());
  EXPECT_TRUE(route_.Enabled());
  auto leave = enroller_->CheckLeave();
  ASSERT_TRUE(leave.ok());
  EXPECT_EQ(*leave, "acme-corp");
  EXPECT_EQ(enroller_->PublicURL(), kPublicURL);

  // Registration comes first, since the status request needs the token that it returns.
  const auto reg = relay_.Requests().front();
  EXPECT_EQ(reg.target, "/v1/register");
  EXPECT_NE(reg.body.find(R"("id":"acme-corp")"), std::string::npos);
  EXPECT_NE(reg.body.find(R"("public_url":"https://gw.example.com")"), std::string::npos);
  // The approval watch checks at once with the new token.
  ASSERT_TRUE(testing::Eventually([&] { return relay_.Count("/v1/status") >= 1; }));
  for (const auto& r : relay_.Requests()) {
    if (r.Path() == "/v1/status") {
      EXPECT_EQ(r.Header("authorization"), "Bearer tok-1");
    }
  }
  const auto enrolled = Logged("relay_enrolled_from_phone");
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0]["component"], "push_relay");
  EXPECT_EQ(enrolled[0]["customer_id"], "acme-corp");
  EXPECT_EQ(enrolled[0]["public_url"], kPublicURL);
  EXPECT_EQ(enrolled[0]["path"], IDFile());
  // Logged only for a shared cluster, which this configuration is not.
  EXPECT_TRUE(Logged("relay_enrollment_node_local").empty());

  // A second enrolment is refused by the check, whatever the name.
  const Status again = enroller_->Enroll("other-name");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "this gateway already uses the push relay (state: awaiting_approval)");
}

// A taken name is final, unlike an unreachable relay: the enrolment is undone at once, with no
// file, no relay on the route and no retry in the background.
TEST_F(RelayEnrollTest, TakenNameLeavesNothingBehind) {
  relay_.Script("/v1/register", {Word(409, "name_taken")});
  Build(cfg_);
  const Status st = enroller_->Enroll("acme-corp");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "the name \"acme-corp\" is already registered with Harbrane's relay by another gateway \xE2\x80\x94 "
            "choose another name");
  EXPECT_FALSE(std::filesystem::exists(IDFile()));
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
  EXPECT_EQ(route_.State(), "");
  EXPECT_FALSE(route_.CanLeave());
  EXPECT_EQ(route_.Relay(), nullptr);
}

TEST_F(RelayEnrollTest, UnreachableRelayEnrolsAndRegistersInTheBackground) {
  testfakes::ClosedPort closed;
  // The port is bound but does not listen, so each registration attempt fails immediately.
  cfg_.DefaultURL = closed.URL();
  Build(cfg_, /*task_turns=*/9);
  ASSERT_TRUE(enroller_->Enroll("acme-corp").ok());
  EXPECT_EQ(testing::Slurp(IDFile()), "acme-corp\n");
  // The id is stored although the relay never answered, while a token file can exist only once a
  // token was issued. That is the difference between "unregistered" and "awaiting_approval".
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
  EXPECT_EQ(route_.State(), "unregistered");
  EXPECT_TRUE(route_.CanLeave());

  // Nine sleeps return at once and the tenth parks the task, so the count stops at exactly ten and
  // the comparison cannot race with an eleventh attempt.
  ASSERT_TRUE(testing::Eventually([&] { return Logged("relay_registration_failed").size() == 10; }));
  const auto failed = Logged("relay_registration_failed");
  // The wait doubles from 5 seconds up to a ceiling: 5 × 2^7 = 640 seconds is 10m40s at the eighth
  // attempt, and later attempts keep that value.
  EXPECT_EQ(Texts(failed, "retry_in"), (std::vector<std::string>{"5s", "10s", "20s", "40s", "1m20s", "2m40s",
                                                                 "5m20s", "10m40s", "10m40s", "10m40s"}));
  for (size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(failed[i]["attempt"], i + 1);
    EXPECT_EQ(failed[i]["level"], "ERROR");
    EXPECT_EQ(failed[i]["component"], "push_relay");
    EXPECT_EQ(failed[i]["customer_id"], "acme-corp");
    EXPECT_EQ(failed[i]["public_url"], kPublicURL);
    EXPECT_EQ(failed[i]["hint"], "the relay must be able to reach public_url over https from the internet");
  }
  EXPECT_TRUE(Logged("relay_registration_pending").empty());
}

TEST_F(RelayEnrollTest, LeaveWithdrawsAndLeavesEvenWhenTheWithdrawalFails) {
  relay_.Script("/v1/register", {Issued("tok-1")});
  // The relay refuses the withdrawal, yet leaving must still succeed; otherwise a broken relay
  // could keep the gateway enrolled.
  relay_.Script("/v1/withdraw", {HttpResponse{.status = 500}});
  Build(cfg_);
  ASSERT_TRUE(enroller_->Enroll("acme-corp").ok());
  ASSERT_TRUE(enroller_->Leave().ok());

  EXPECT_EQ(relay_.Count("/v1/withdraw"), 1u);
  std::vector<std::string> order;
  // Reads all records, because Logged filters by one message and could not show which of the two
  // came first.
  for (const auto& r : sink_->Records()) {
    const std::string msg = r.value("msg", "");
    if (msg == "relay_withdraw_failed" || msg == "relay_left") order.push_back(msg);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"relay_withdraw_failed", "relay_left"}));
  const auto left = Logged("relay_left");
  EXPECT_EQ(left[0]["customer_id"], "acme-corp");
  EXPECT_EQ(Logged("relay_withdraw_failed")[0]["level"], "WARN");
  EXPECT_FALSE(std::filesystem::exists(IDFile()));
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
  EXPECT_EQ(route_.State(), "");
  EXPECT_EQ(route_.CustomerID(), "");
  EXPECT_FALSE(route_.CanLeave());
  EXPECT_FALSE(route_.Enabled());

  // Leaving is not repeatable: the second call finds no relay and says so.
  const Status again = enroller_->Leave();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "this gateway does not use the push relay");
  // The gateway may enrol again.
  EXPECT_TRUE(enroller_->Check("acme-corp").ok());
}

TEST_F(RelayEnrollTest, RelayThatForgetsTheGatewayResetsItOnce) {
  relay_.Script("/v1/register", {Issued("tok-1")});
  // A 403 with "unknown" means that the relay has lost the registration, whereas 403 with
  // "pending" only means waiting. The watch reacts to the word, not to the status code.
  relay_.Script("/v1/status", {Word(403, "unknown")});
  Build(cfg_, /*task_turns=*/3);
  ASSERT_TRUE(enroller_->Enroll("acme-corp").ok());
  // Enroll returns before the watch has seen the answer, so the reset has to be awaited.
  ASSERT_TRUE(testing::Eventually([&] { return !Logged("relay_registration_reset").empty(); }));
  EXPECT_EQ(route_.State(), "");
  EXPECT_FALSE(route_.CanLeave());
  EXPECT_FALSE(std::filesystem::exists(IDFile()));
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
  // Stops the tasks before counting; a task still running could otherwise log a second reset after
  // the check.
  enroller_->StopTasks();
  const auto reset = Logged("relay_registration_reset");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0]["customer_id"], "acme-corp");
  EXPECT_EQ(reset[0]["level"], "WARN");
  // The watch notes the loss unless the reset retired its sender first.
  EXPECT_LE(Logged("relay_registration_gone").size(), 1u);
}

// Root leaves and enrols again while the first enrolment's background
// registration still waits for the relay's answer; that late answer must not
// undo the second enrolment.
TEST_F(RelayEnrollTest, LateRegistrationOfALeftEnrolmentKeepsTheNewToken) {
  // Enroll's own attempt fails, so the registration goes on in the
  // background; its first attempt is held.
  relay_.Script("/v1/register", {HttpResponse{.status = 500}, Issued("tok-new")});
  // Requests are counted from zero, so index 1 is the background attempt. Enroll's own attempt
  // (index 0) takes the 500, the held one takes no scripted answer, and "tok-new" is left for the
  // second enrolment.
  relay_.Hold("/v1/register", 1);
  Build(cfg_, /*task_turns=*/2);
  ASSERT_TRUE(enroller_->Enroll("acme-corp").ok());
  // Leave must not run before the background request has reached the relay, or there would be no
  // late answer to test.
  ASSERT_TRUE(relay_.WaitHeld());
  // This plain pointer is used after Leave and after the second Enroll, so the test relies on a
  // retired sender staying alive. If it were freed, the new sender could also get the same address
  // and the comparison below would mean nothing.
  RelaySender* first = route_.Relay();
  ASSERT_TRUE(enroller_->Leave().ok());
  EXPECT_TRUE(first->Retired());

  ASSERT_TRUE(enroller_->Enroll("acme-corp").ok());
  EXPECT_EQ(testing::Slurp(TokenFile()), "tok-new\n");
  relay_.Release(Issued("tok-old"));
  // The discard record shows that the late answer has been handled; checking the files any earlier
  // would pass without testing anything.
  ASSERT_TRUE(testing::Eventually([&] { return !Logged("relay_registration_discarded").empty(); }));

  EXPECT_EQ(testing::Slurp(TokenFile()), "tok-new\n");
  EXPECT_FALSE(std::filesystem::exists(TokenFile() + ".pending"));
  EXPECT_EQ(testing::Slurp(IDFile()), "acme-corp\n");
  // The route must still use the second enrolment's sender, and the retired one must not have been
  // enabled by the token it received.
  EXPECT_NE(route_.Relay(), first);
  EXPECT_TRUE(route_.Enabled());
  EXPECT_FALSE(first->Enabled());
  EXPECT_TRUE(Logged("relay_registration_pending").empty());
}

TEST_F(RelayEnrollTest, EnrolmentOfOneNodeSaysSo) {
  relay_.Script("/v1/register", {Issued("tok-1")});
  // In a cluster the files written here exist on this node alone, which is what the warning tells
  // the operator.
  cfg_.SharedCluster = true;
  Build(cfg_);
  ASSERT_TRUE(enroller_->Enroll("acme-corp").ok());
  auto said = Logged("relay_enrollment_node_local");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["level"], "WARN");
  EXPECT_EQ(said[0]["customer_id"], "acme-corp");

  // The restore reads the file back, and with Redis says the same.
  RelaySettings restart = cfg_;
  // Works as a restart does: the settings name no relay, so the customer id comes from the stored
  // file and the URL from DefaultURL. The warning is logged a second time, hence two records
  // below.
  const RelaySettings restored = WithStoredRelayEnrollment(restart, log_);
  EXPECT_EQ(restored.URL, relay_.URL());
  EXPECT_EQ(restored.CustomerID, "acme-corp");
  EXPECT_EQ(Logged("relay_enrollment_node_local").size(), 2u);
  EXPECT_EQ(RelayTokenPath(restored), TokenFile());
  // An explicit token path wins over the place beside the database.
  restart.TokenPath = "/elsewhere/token";
  EXPECT_EQ(RelayTokenPath(restart), "/elsewhere/token");
  // Without a database path the files go to the working directory.
  restart.DBPath = "";
  EXPECT_EQ(RelayFilesDir(restart), ".");
}

}  // namespace
}  // namespace kovrin::adapter::push
