#include "adapter/audit/forwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "crypto/digest.h"
#include "dbx/db.h"
#include "ledger/ledger.h"
#include "protocol/canonical.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"
#include "support/test_signer.h"
#include "support/capture_sink.h"

namespace kovrin::adapter::audit {
namespace {

using kovrin::testing::FakeHttpServer;
using kovrin::testing::HttpRequest;
using kovrin::testing::HttpResponse;

using kovrin::testing::CaptureSink;

// The ledger as the forwarder sees it, with reads that can be made to fail.
class FlakyLedger final : public port::AuditLog {
 public:
  explicit FlakyLedger(ledger::Ledger& inner) : inner_(inner) {}
  void FailRead(int64_t seq) { fail_seq_ = seq; }

  Result<core::ledger::LedgerEntry> Append(const core::ledger::NewEntryParams& p) override { return inner_.Append(p); }
  Result<int64_t> Count() override { return inner_.Count(); }
  Result<int64_t> CountByResourceType(std::string_view t) override { return inner_.CountByResourceType(t); }
  Result<std::optional<core::ledger::LedgerEntry>> GetBySequence(int64_t seq) override {
    if (seq == fail_seq_) return Error("database is locked");
    return inner_.GetBySequence(seq);
  }
  Result<std::vector<core::ledger::LedgerEntry>> QueryRecentByResourceType(std::string_view t, int64_t n) override {
    return inner_.QueryRecentByResourceType(t, n);
  }
  Result<std::vector<core::ledger::LedgerEntry>> QueryByResourceTypeAndTimeRange(std::string_view t, Time from,
                                                                                 Time to) override {
    return inner_.QueryByResourceTypeAndTimeRange(t, from, to);
  }
  Status ValidateAll() override { return inner_.ValidateAll(); }

 private:
  ledger::Ledger& inner_;
  std::atomic<int64_t> fail_seq_{0};
};

// What the fake SIEM makes of one post.
struct Received {
  json::Value body;
  bool signature_ok = false;
};

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(dir_.Sub("l.db")));
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    auto l = ledger::Ledger::OpenWithDB(*db_, clock_);
    ASSERT_TRUE(l);
    ledger_ = std::move(*l);
    flaky_ = std::make_unique<FlakyLedger>(*ledger_);
    server_.SetHandler([this](const HttpRequest& r) { return Handle(r); });
  }

  // Checks the batch's signature with the test key's public half, over the
  // canonical JSON of the body without "gateway_sig".
  HttpResponse Handle(const HttpRequest& r) {
    Received got;
    auto v = json::Parse(r.body);
    if (v) {
      got.body = *v;
      auto canonical = protocol::CanonicalJSONText(r.body);
      auto sig = base::Base64Decode((*v)["gateway_sig"].value("signature", ""));
      if (canonical && sig) {
        const auto digest = crypto::Sha256(*canonical);
        got.signature_ok = kovrin::testing::VerifyEd25519(key_->PublicKey(), digest, *sig) &&
                           (*v)["gateway_sig"].value("signer_id", "") == key_->KeyID();
      }
    }
    std::lock_guard lock(mu_);
    received_.push_back(got);
    cv_.notify_all();
    return HttpResponse{.status = status_.load()};
  }

  std::unique_ptr<Forwarder> Make(std::string url, std::string ca_file = "") {
    ForwarderOptions opts;
    opts.SigningClock = &clock_;
    opts.Logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_);
    opts.Interval = interval_;
    opts.Timeout = Duration::Seconds(5);
    auto f = Forwarder::New(*flaky_, std::move(url), std::move(ca_file), key_.get(), opts);
    KOVRIN_CHECK(f.ok());
    return std::move(*f);
  }

  void Append(std::string id, std::string payload = "") {
    core::ledger::NewEntryParams p;
    p.Action = "UPDATE";
    p.ResourceType = "approval";
    p.ResourceID = std::move(id);
    p.Payload = std::move(payload);
    p.ActorKeyID = "signer-1";
    p.ActorRole = "admin";
    ASSERT_TRUE(ledger_->Append(p));
  }

  std::vector<Received> Batches() {
    std::lock_guard lock(mu_);
    return received_;
  }

  static std::vector<std::string> Ids(const json::Value& batch) {
    std::vector<std::string> out;
    for (const auto& e : batch["entries"]) out.push_back(e.value("resource_id", ""));
    return out;
  }

  kovrin::testing::TempDir dir_;
  kovrin::testing::FakeClock clock_{Time::FromUnix(1767225600, 750000000)};
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::unique_ptr<kovrin::testing::TestSigner> key_ = kovrin::testing::TestSigner::Generate();
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::unique_ptr<FlakyLedger> flaky_;
  Duration interval_ = Duration::Hours(1);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;  // guarded by mu_
  std::atomic<int> status_{200};
  FakeHttpServer server_;
};

TEST_F(ForwarderTest, WithoutURLItStaysIdle) {
  Append("a");
  auto f = Make("");
  f->Start();
  f->Stop();
  auto disabled = sink_->Records("audit_forwarder_disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].value("reason", ""), "no SIEM URL configured");
  EXPECT_EQ(disabled[0].value("component", ""), "audit_forwarder");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ForwarderTest, SendsEntriesAfterTheStartCountInOneSignedBatch) {
  Append("before-1");
  Append("before-2");
  auto f = Make(server_.URL());
  EXPECT_EQ(f->LastSeq(), 2);
  Append("a");
  Append("b", R"({"decision":"approve","n":1})");
  Append("c");

  ASSERT_TRUE(f->ForwardOnce());
  ASSERT_EQ(server_.RequestCount(), 1u);
  const HttpRequest req = server_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/audit");
  EXPECT_EQ(req.Header("content-type"), "application/json");

  const auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  const json::Value& b = batches[0].body;
  EXPECT_TRUE(batches[0].signature_ok) << req.body;
  EXPECT_EQ(Ids(b), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(b.value("source", ""), "gateway");
  EXPECT_EQ(b.value("sent_at", ""), "2026-01-01T00:00:00Z");
  EXPECT_EQ(b.value("batch_id", "").size(), 36u);
  EXPECT_EQ(b["gateway_sig"].value("key_type", ""), "ed25519");

  const json::Value& plain = b["entries"][0];
  EXPECT_FALSE(plain.contains("payload"));
  EXPECT_FALSE(plain.contains("sequence"));
  EXPECT_FALSE(plain.contains("entry_hash"));
  EXPECT_EQ(plain.value("timestamp", ""), "2026-01-01T00:00:00Z");
  EXPECT_EQ(plain.value("source", ""), "gateway");
  EXPECT_EQ(plain.value("actor_key_id", ""), "signer-1");
  EXPECT_EQ(plain.value("actor_role", ""), "admin");
  ASSERT_TRUE(b["entries"][1]["payload"].is_string());
  EXPECT_EQ(b["entries"][1]["payload"].get<std::string>(), R"({"decision":"approve","n":1})");

  EXPECT_EQ(f->LastSeq(), 5);
  auto sent = sink_->Records("audit_forwarded");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("entries", 0), 3);
  EXPECT_EQ(sent[0].value("seq_from", 0), 3);
  EXPECT_EQ(sent[0].value("seq_to", 0), 5);
  EXPECT_EQ(sent[0].value("batch_id", ""), b.value("batch_id", "").substr(0, 8));

  ASSERT_TRUE(f->ForwardOnce());
  EXPECT_EQ(server_.RequestCount(), 1u) << "nothing new, nothing sent";
}

TEST_F(ForwarderTest, RefusedBatchIsAFailureAndGoesAgain) {
  auto f = Make(server_.URL());
  Append("a");
  Append("b");
  status_ = 201;
  const Status st = f->ForwardOnce();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SIEM refused the batch: 201 Created");
  EXPECT_EQ(f->LastSeq(), 0);
  auto rejected = sink_->Records("audit_forward_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].value("status", 0), 201);
  EXPECT_EQ(rejected[0].value("entries", 0), 2);

  status_ = 200;
  Append("c");
  ASSERT_TRUE(f->ForwardOnce());
  const auto batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(Ids(batches[1].body), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(batches[0].body.value("batch_id", ""), batches[1].body.value("batch_id", ""));
  EXPECT_EQ(f->LastSeq(), 3);
}

TEST_F(ForwarderTest, CursorStopsBeforeAnEntryThatCouldNotBeRead) {
  auto f = Make(server_.URL());
  for (const char* id : {"a", "b", "c", "d"}) Append(id);
  flaky_->FailRead(3);
  ASSERT_TRUE(f->ForwardOnce());
  EXPECT_EQ(f->LastSeq(), 2);
  auto read = sink_->Records("audit_forward_error");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].value("stage", ""), "read");
  EXPECT_EQ(read[0].value("seq", 0), 3);

  EXPECT_FALSE(f->ForwardOnce()) << "the unreadable entry heads the backlog";
  EXPECT_EQ(server_.RequestCount(), 1u);

  flaky_->FailRead(0);
  ASSERT_TRUE(f->ForwardOnce());
  const auto batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(Ids(batches[0].body), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Ids(batches[1].body), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(f->LastSeq(), 4);
}

TEST_F(ForwarderTest, TransportAndSigningFailuresKeepTheCursor) {
  auto gone = std::make_unique<FakeHttpServer>();
  const std::string url = gone->URL();
  gone->Stop();
  auto f = Make(url);
  Append("a");
  ASSERT_FALSE(f->ForwardOnce());
  auto errors = sink_->Records("audit_forward_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value("stage", ""), "post");
  EXPECT_EQ(f->LastSeq(), 0);

  ForwarderOptions opts;
  opts.Logger = logging::Logger(logging::Level::kDebug, logging::Format::kJSON, sink_);
  auto made = Forwarder::New(*flaky_, server_.URL(), "", nullptr, opts);
  ASSERT_TRUE(made);
  auto unsigned_f = std::move(*made);
  Append("b");
  ASSERT_FALSE(unsigned_f->ForwardOnce());
  errors = sink_->Records("audit_forward_error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].value("stage", ""), "sign");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ForwarderTest, TLSVerifiesAgainstTheCAFileInsteadOfTheSystemRoots) {
  auto pki = kovrin::testing::MakeTestPki(dir_.path().string());
  ASSERT_TRUE(pki) << pki.error().message();
  FakeHttpServer tls([this](const HttpRequest& r) { return Handle(r); }, pki->ServerTls());
  auto untrusted = Make(tls.URL());
  auto trusted = Make(tls.URL(), pki->ca_cert_file);
  Append("a");

  ASSERT_FALSE(untrusted->ForwardOnce());
  auto errors = sink_->Records("audit_forward_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value("stage", ""), "post");

  const Status st = trusted->ForwardOnce();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(trusted->LastSeq(), 1);
  EXPECT_EQ(untrusted->LastSeq(), 0);
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(Batches()[0].signature_ok);
}

// A CA file that cannot be used fails the start instead of leaving the SIEM
// trusted on the system roots.
TEST_F(ForwarderTest, AnUnusableCAFileFailsTheStart) {
  const std::string missing = dir_.Sub("missing-ca.pem");
  const std::string empty = dir_.Sub("empty-ca.pem");
  std::ofstream(empty) << "not a certificate\n";
  const std::string dir = dir_.path().string();
  for (const std::string& path : {missing, empty, dir}) {
    SCOPED_TRACE(path);
    auto f = Forwarder::New(*flaky_, "https://siem.example", path, key_.get());
    ASSERT_FALSE(f.ok());
    const std::string prefix = StrCat("siem: load ca_file ", path, ": ");
    EXPECT_EQ(f.error().message().substr(0, prefix.size()), prefix) << f.error().message();
    EXPECT_GT(f.error().message().size(), prefix.size());
  }
}

TEST_F(ForwarderTest, LoopForwardsUntilStopped) {
  interval_ = Duration::Milliseconds(5);
  auto f = Make(server_.URL());
  f->Start();
  f->Start();
  Append("a");
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !received_.empty(); }));
  }
  f->Stop();
  f->Stop();
  EXPECT_EQ(Ids(Batches()[0].body), (std::vector<std::string>{"a"}));
  auto started = sink_->Records("audit_forwarder_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].value("after_seq", -1), 0);
}

TEST_F(ForwarderTest, StartLogDoesNotShowURLCredentials) {
  auto f = Make("https://siem-user:s3cret@siem.example/ingest?token=abc");
  f->Start();
  f->Stop();
  auto started = sink_->Records("audit_forwarder_started");
  ASSERT_EQ(started.size(), 1u);
  const std::string all = sink_->Text();
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_EQ(all.find("abc"), std::string::npos) << all;
}

}  // namespace
}  // namespace kovrin::adapter::audit
