// Identity certificates uploaded with a role grant, checked with the CA at
// once or later, and the re-check of those it could not settle, in process.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/onboard_fixture.h"
#include "support/fake_units.h"
#include "support/test_signer.h"

namespace kovrin::api::testing_families {
namespace {

using protocol::IdentityCertValidateRequest;
using protocol::IdentityCertValidateResponse;

// Drives identity certificates through upload and re-check against a scripted CA, and reads the
// outcome from the signer records. A certificate is either current, with a verified flag, or
// pending; an upload picks the place from the CA's answer, and a re-check later promotes, confirms
// or clears it. The later tests add a gateway key that can fail on chosen signatures and units
// that record saved signers, to check the order, signing and saving of the questions.
TEST_F(OnboardTest, CAAnswersOnUpload) {
  const PeerKey k = PeerKey::Ed25519(60);
  AddSigner("grant-1", k, "admin");
  BuildWithCA();
  // Takes the certificate as plain text and encodes it for the body. The loop passes the case
  // name, so each case uploads different bytes and a leftover from another case cannot pass for
  // its own.
  auto upload = [&](const std::string& cert) {
    return Call("POST", "/v1/signers/grant-1/role_grant",
                StrCat("{\"cert\":\"", base::Base64Encode(base::AsBytes(cert)), "\"}"), "grant-1", &k);
  };
  struct Case {
    const char* name;
    ScriptedCA::Answer answer;
    int status;
    bool current;  // the certificate became the current one
    bool verified;
    bool pending;
  };
  // Only a refusal with a known reason turns the upload away with 400. With no CA connected or an
  // unknown code the certificate is parked, and with no capable CA at all it becomes current but
  // unverified.
  const Case cases[] = {
      {"none connected", ScriptedCA::Fails(Error("no CA connected")), 200, false, false, true},
      {"valid", ScriptedCA::Valid(), 200, true, true, false},
      {"revoked", ScriptedCA::Invalid("revoked"), 400, false, false, false},
      {"unknown code", ScriptedCA::Invalid("not_today"), 200, false, false, true},
      {"never capable", ScriptedCA::Fails(port::ErrNoCertCapableCA()), 200, true, false, false},
  };
  for (const auto& c : cases) {
    // The cases share one signer, so all four certificate fields are reset; otherwise the state
    // left by "valid" would show up in the cases after it.
    signers_.UpdateIfPresent("grant-1", nullptr, [](core::signer::SignerRecord& r) {
      r.IdentityCert.clear();
      r.IdentityCertVerified = false;
      r.PendingIdentityCert.clear();
      r.PendingIdentityCertAt.reset();
    });
    ca_.Set(c.answer);
    Response r = upload(c.name);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    auto s = signers_.Get("grant-1");
    // Compares against this case's bytes, so false covers both an empty field and some other
    // certificate.
    EXPECT_EQ(s->IdentityCert == base::ToBytes(c.name), c.current) << c.name;
    EXPECT_EQ(s->IdentityCertVerified, c.verified) << c.name;
    EXPECT_EQ(s->PendingIdentityCert == base::ToBytes(c.name), c.pending) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(Body(r)["verified"], c.verified) << c.name;
    }
  }
  // The question names the signer and its key, typed and with an id.
  auto seen = ca_.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Type, "identity_cert_validate_request");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(seen.back().RequestID.rfind("certval-", 0), 0u);
  EXPECT_EQ(seen.back().SignerPublicKeyHex, base::HexEncode(k.pub()));
  EXPECT_EQ(seen.back().SignerRole, "admin");

  // Order of refusals.
  const PeerKey user = PeerKey::Ed25519(61);
  AddSigner("plain", user, "user");
  // The body here is well formed, so the refusal can only come from the caller's role. The calls
  // after it target the caller's own record and get past that check to the body errors.
  Response other = Call("POST", "/v1/signers/grant-1/role_grant", "{\"cert\":\"Y2VydA==\"}", "plain", &user);
  EXPECT_EQ(Err(other), "only admin+ can upload a role grant for another signer");
  EXPECT_EQ(Err(Call("POST", "/v1/signers/plain/role_grant", "{}", "plain", &user)), "cert is required");
  EXPECT_EQ(Err(Call("POST", "/v1/signers/plain/role_grant", "{\"cert\":\"!\"}", "plain", &user)), "cert is not base64");
  EXPECT_EQ(Err(Call("POST", "/v1/signers/plain/role_grant", "[]", "plain", &user)), "invalid JSON body");
}

TEST_F(OnboardTest, RecheckSettlesParkedAndUnverifiedCertificates) {
  BuildWithCA();
  const Bytes parked = base::ToBytes("parked-cert");
  const Bytes unverified = base::ToBytes("unverified-cert");
  AddSigner("s-parked", PeerKey::Ed25519(70), "user");
  AddSigner("s-unver", PeerKey::Ed25519(71), "user");
  AddSigner("s-reject", PeerKey::Ed25519(72), "user");
  signers_.UpdateIfPresent("s-parked", nullptr, [&](core::signer::SignerRecord& r) { r.PendingIdentityCert = parked; });
  signers_.UpdateIfPresent("s-unver", nullptr, [&](core::signer::SignerRecord& r) { r.IdentityCert = unverified; });
  // This signer has both a verified certificate in use and a parked one, so a refusal of the
  // parked one can be told apart from a loss of the current one.
  signers_.UpdateIfPresent("s-reject", nullptr, [&](core::signer::SignerRecord& r) {
    r.IdentityCert = unverified;
    r.IdentityCertVerified = true;
    r.PendingIdentityCert = parked;
  });
  // Without an answer nothing moves.
  api_->operators().RevalidatePendingIdentityCerts();
  // No answer has been scripted yet, so the first pass must defer and leave the parked bytes where
  // they are.
  EXPECT_EQ(signers_.Get("s-parked")->PendingIdentityCert, parked);
  EXPECT_TRUE(Logged("identity_cert_recheck_deferred"));

  // The answer depends on the signer alone: s-reject gets key_mismatch, the other two get a valid
  // answer.
  ca_.Set([](const IdentityCertValidateRequest& r) {
    IdentityCertValidateResponse a;
    a.Valid = r.SignerID != "s-reject";
    a.ReasonCode = a.Valid ? "ok" : "key_mismatch";
    return Result<IdentityCertValidateResponse>(a);
  });
  api_->operators().RevalidatePendingIdentityCerts();
  auto p = signers_.Get("s-parked");
  // Promotion moves the parked bytes into the current field, sets the flag and empties the pending
  // field, all three together.
  EXPECT_EQ(p->IdentityCert, parked);
  EXPECT_TRUE(p->IdentityCertVerified);
  EXPECT_TRUE(p->PendingIdentityCert.empty());
  EXPECT_TRUE(signers_.Get("s-unver")->IdentityCertVerified);
  auto r = signers_.Get("s-reject");
  EXPECT_TRUE(r->PendingIdentityCert.empty());
  EXPECT_EQ(r->IdentityCert, unverified);  // the one in use is kept
  EXPECT_TRUE(Logged("identity_cert_promoted"));
  EXPECT_TRUE(Logged("identity_cert_confirmed_late"));
  EXPECT_TRUE(Logged("identity_cert_pending_cleared"));
}

// Holds a re-check inside its question about the old certificate while an upload replaces the
// pending one. The late answer concerns bytes that are no longer pending, so it must neither
// promote them nor clear the new ones.
TEST_F(OnboardTest, UploadDuringRecheckWins) {
  BuildWithCA();
  const PeerKey k = PeerKey::Ed25519(75);
  AddSigner("racer", k, "user");
  signers_.UpdateIfPresent("racer", nullptr,
                           [](core::signer::SignerRecord& r) { r.PendingIdentityCert = base::ToBytes("old"); });
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  bool go = false;
  ca_.Set([&](const IdentityCertValidateRequest& r) -> Result<IdentityCertValidateResponse> {
    if (r.Cert == base::ToBytes("old")) {
      std::unique_lock lock(mu);
      // Set under the mutex before waiting. The wait then releases the mutex, which lets the test
      // thread see the flag and go on to upload.
      asked = true;
      cv.notify_all();
      // The predicate keeps a spurious wakeup from letting the answer out before the upload is
      // done.
      cv.wait(lock, [&] { return go; });
      IdentityCertValidateResponse a;
      a.Valid = true;
      return a;
    }
    return Error("no CA connected");  // the upload is parked
  });
  std::thread recheck([&] { api_->operators().RevalidatePendingIdentityCerts(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
  }
  // This certificate differs from "old", so its question takes the error branch and never waits on
  // go, which is still false here.
  Response up = Call("POST", "/v1/signers/racer/role_grant", "{\"cert\":\"bmV3\"}", "racer", &k);
  EXPECT_EQ(up.status, 200);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  recheck.join();
  auto s = signers_.Get("racer");
  // Both checks are needed: the newer certificate is still parked, and the old one did not become
  // current despite its valid answer.
  EXPECT_EQ(s->PendingIdentityCert, base::ToBytes("new"));
  EXPECT_TRUE(s->IdentityCert.empty());
}

// The gateway key of the re-check tests; the signature calls listed in
// `fail_on` (counted from 1) fail.
class FlakyKey final : public port::PayloadSigner {
 public:
  Status Close() override { return key_->Close(); }
  Bytes CryptoPublicKey() const override { return key_->CryptoPublicKey(); }
  std::string KeyID() const override { return key_->KeyID(); }
  std::string KeyType() const override { return key_->KeyType(); }
  Bytes PublicKey() const override { return key_->PublicKey(); }
  // Counts each call, failed ones included, and signs with the wrapped key. Signatures made on
  // threads other than asker are also counted under the mutex, and waiters in SignedElsewhere are
  // woken.
  Result<Bytes> Sign(ByteView message) const override {
    // The increment comes first, so the first call is number 1; with fail_on set to {2} the second
    // call fails and the third signs again. The set is read without a lock, hence the rule on when
    // it may be changed.
    if (fail_on.count(++calls) != 0) return Error("key device gone");
    auto sig = key_->Sign(message);
    if (std::this_thread::get_id() != asker) {
      std::lock_guard lock(mu_);
      ++signed_elsewhere_;
      cv_.notify_all();
    }
    return sig;
  }
  std::string Source() const override { return key_->Source(); }

  // Whether `n` signatures have been made on threads other than `asker`,
  // within a bound.
  bool SignedElsewhere(int n) const {
    std::unique_lock lock(mu_);
    // Returns false once ten seconds pass without enough signatures, so a missing one fails the
    // test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return signed_elsewhere_ >= n; });
  }

  std::set<int> fail_on;  // set while no re-check runs
  // The initializer runs on the thread that constructs the key. For a fixture member that is the
  // thread running the test body.
  std::thread::id asker = std::this_thread::get_id();
  // Atomic because Sign may run on several threads at once, and mutable because Sign is const.
  mutable std::atomic<int> calls{0};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int signed_elsewhere_ = 0;  // guarded by mu_
  std::unique_ptr<kovrin::testing::TestSigner> key_ = kovrin::testing::TestSigner::FromSeed(Bytes(32, 9));
};

// The re-check with a gateway key and units that keep the signers saved.
class RecheckTest : public OnboardTest {
 protected:
  // Runs the base first, so its dependencies stay in place and only the key and units are set
  // here.
  void extra_deps(Deps& d) override {
    OnboardTest::extra_deps(d);
    d.identity = &key_;
    d.units = &units_;
  }
  // Parked signers p0..p<n-1>, each with the certificate "parked-<i>".
  void Park(int n) {
    // Removes every signer, so a repeated call starts from exactly n records whatever the previous
    // case left behind.
    for (const auto& s : signers_.List()) signers_.Delete(s->SignerID);
    for (int i = 0; i < n; ++i) {
      const std::string id = StrCat("p", i);
      AddSigner(id, PeerKey::Ed25519(static_cast<uint8_t>(90 + i)), "user");
      signers_.UpdateIfPresent(id, nullptr, [&](core::signer::SignerRecord& r) {
        r.PendingIdentityCert = base::ToBytes(StrCat("parked-", i));
      });
    }
  }
  // "promoted", "parked", "cleared" or "gone".
  std::string State(const std::string& id) const {
    auto s = signers_.Get(id);
    if (!s) return "gone";
    // Pending is tested first, so a signer with both a verified certificate and a parked one reads
    // as "parked".
    if (!s->PendingIdentityCert.empty()) return "parked";
    if (!s->IdentityCert.empty() && s->IdentityCertVerified) return "promoted";
    // A current certificate without the flag reads "unverified", which keeps it from being
    // mistaken for a promoted or cleared one.
    return s->IdentityCert.empty() ? "cleared" : "unverified";
  }

  FlakyKey key_;
  kovrin::testing::FakeUnits units_{audit_};
};

TEST_F(RecheckTest, QuestionsGoOneByOneInOrderSignedAsSent) {
  BuildWithCA();
  Park(4);
  for (int i = 0; i < 3; ++i) {
    const std::string id = StrCat("u", i);
    AddSigner(id, PeerKey::Ed25519(static_cast<uint8_t>(100 + i)), "admin");
    signers_.UpdateIfPresent(
        id, nullptr, [&](core::signer::SignerRecord& r) { r.IdentityCert = base::ToBytes(StrCat("current-", i)); });
  }
  // Already verified and with nothing parked, so v belongs to neither loop below and must not be
  // asked about.
  AddSigner("v", PeerKey::Ed25519(110), "admin");
  signers_.UpdateIfPresent("v", nullptr, [](core::signer::SignerRecord& r) {
    r.IdentityCert = base::ToBytes("verified");
    r.IdentityCertVerified = true;
  });
  // Builds the expected order: signers with a parked certificate first, then those with an
  // unverified current one, each group in the order of the list.
  std::vector<std::string> want;
  for (const auto& s : signers_.List()) {
    if (!s->PendingIdentityCert.empty()) want.push_back(s->SignerID);
  }
  for (const auto& s : signers_.List()) {
    if (!s->IdentityCert.empty() && !s->IdentityCertVerified) want.push_back(s->SignerID);
  }
  // Four parked and three unverified signers; v adds nothing.
  ASSERT_EQ(want.size(), 7u);

  // Every answer takes a second, and the next question of a pass is built
  // while the CA answers: it carries an older time than the second it is
  // sent in unless it is signed again.
  std::atomic<int> in_flight{0};
  std::vector<std::string> stale;
  bool overlapped = false;
  int n = 0;
  ca_.Set([&](const IdentityCertValidateRequest& r) {
    // fetch_add returns the count before the increment, so anything but 0 means another question
    // was still being answered.
    overlapped |= in_flight.fetch_add(1) != 0;
    ++n;
    // Question 4 ends the parked pass and question 7 the unverified one, so neither has a next to
    // wait for. During question 1, for example, two signatures must already have come from other
    // threads.
    if (n != 4 && n != 7) {
      EXPECT_TRUE(key_.SignedElsewhere(n + 1)) << "question " << n + 1 << " built ahead";
    }
    // Signing times are in whole seconds. A question built during the previous answer carries the
    // second before the clock advanced, so it lands in the stale list unless it was signed afresh.
    if (!r.GatewaySig.SignedAt.Equal(clock_.Now().UTC().Truncate(Duration::Seconds(1)))) stale.push_back(r.SignerID);
    // Must follow the wait above: the next question is then already signed when its time goes out
    // of date.
    clock_.Advance(Duration::Seconds(1));
    auto a = ScriptedCA::Valid()(r);
    in_flight.fetch_sub(1);
    return a;
  });
  api_->operators().RevalidatePendingIdentityCerts();

  const auto seen = ca_.Seen();
  std::vector<std::string> asked;
  std::set<std::string> ids;
  for (const auto& q : seen) {
    asked.push_back(q.SignerID);
    ids.insert(q.RequestID);
    EXPECT_EQ(q.GatewaySig.SignerID, key_.KeyID());
    // The digest is recomputed from the question as the CA received it, so the signature has to
    // fit what was finally sent.
    const auto digest = protocol::CanonicalHash(q);
    EXPECT_TRUE(kovrin::testing::VerifyEd25519(key_.PublicKey(), digest, q.GatewaySig.Signature)) << q.SignerID;
    // Holds for both kinds after the pass: a parked certificate has moved to the current field,
    // and an unverified one was there all along.
    EXPECT_EQ(q.Cert, signers_.Get(q.SignerID)->IdentityCert) << q.SignerID;  // the one asked about
  }
  EXPECT_EQ(asked, want);
  EXPECT_EQ(ids.size(), seen.size());
  EXPECT_EQ(stale, std::vector<std::string>{});
  EXPECT_FALSE(overlapped);

  std::vector<std::string> saved;
  for (const auto& r : units_.TakeSavedSigners()) {
    saved.push_back(r.SignerID);
    EXPECT_TRUE(r.IdentityCertVerified) << r.SignerID;
    EXPECT_TRUE(r.PendingIdentityCert.empty()) << r.SignerID;
  }
  // Equality with the asked order also shows that each signer was saved exactly once.
  EXPECT_EQ(saved, want);
  for (const auto& id : want) EXPECT_EQ(State(id), "promoted") << id;
}

TEST_F(RecheckTest, OneSignersTroubleLeavesTheOthersSettled) {
  BuildWithCA();
  using Answer = std::function<Result<IdentityCertValidateResponse>(const IdentityCertValidateRequest&, int n)>;
  struct Case {
    const char* name;
    // Numbers of the Sign calls that fail, counted within the case; {2} hits the question for p1.
    std::set<int> failed_signatures;
    Answer answer;                  // n counts the questions from 1
    std::vector<std::string> want;  // states of p0..p4
    std::vector<std::string> saved;
  };
  const Case cases[] = {
      {"the CA refuses one",
       {},
       [](const IdentityCertValidateRequest& r, int) {
         // Parked signers have no current certificate, so the refused p1 ends with both fields
         // empty. It is still saved, because clearing the pending one changed its record.
         return r.SignerID == "p1" ? ScriptedCA::Invalid("revoked")(r) : ScriptedCA::Valid()(r);
       },
       {"promoted", "cleared", "promoted", "promoted", "promoted"},
       {"p0", "p1", "p2", "p3", "p4"}},
      {"the CA goes midway",
       {},
       [](const IdentityCertValidateRequest& r, int n) {
         // Questions 1 and 2 settle p0 and p1. The other three get no answer, stay parked and are
         // not saved.
         return n <= 2 ? ScriptedCA::Valid()(r) : Result<IdentityCertValidateResponse>(Error("no CA connected"));
       },
       {"promoted", "promoted", "parked", "parked", "parked"},
       {"p0", "p1"}},
      {"a question cannot be signed",
       {2},
       [](const IdentityCertValidateRequest& r, int) { return ScriptedCA::Valid()(r); },
       {"promoted", "parked", "promoted", "promoted", "promoted"},
       {"p0", "p2", "p3", "p4"}},
      {"a signer goes while an earlier one is asked about",
       {},
       [this](const IdentityCertValidateRequest& r, int) {
         // Deletes p3 two questions ahead of its turn. The re-check must not bring the record back
         // or save it, and p4 must still be settled.
         if (r.SignerID == "p1") signers_.Delete("p3");
         return ScriptedCA::Valid()(r);
       },
       {"promoted", "promoted", "promoted", "gone", "promoted"},
       {"p0", "p1", "p2", "p4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Park(5);
    // Drops what was recorded up to here, so the comparison below sees only the saves of this
    // re-check.
    units_.TakeSavedSigners();
    key_.fail_on = c.failed_signatures;
    // The counter runs on across cases, so without the reset fail_on would name calls long past.
    key_.calls = 0;
    int n = 0;
    ca_.Set([&](const IdentityCertValidateRequest& r) { return c.answer(r, ++n); });
    api_->operators().RevalidatePendingIdentityCerts();
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) got.push_back(State(StrCat("p", i)));
    EXPECT_EQ(got, c.want);
    std::vector<std::string> saved;
    for (const auto& r : units_.TakeSavedSigners()) saved.push_back(r.SignerID);
    EXPECT_EQ(saved, c.saved);
  }
  // The question that could not be signed is deferred with its cause.
  bool deferred = false;
  // The records cover all cases, including those deferred when the CA went away, so the search
  // looks for the signer and the cause together.
  for (const auto& rec : sink_->Records("identity_cert_recheck_deferred")) {
    deferred |= rec["signer_id"] == "p1" && rec["error"] == "sign cert validate request: sign: key device gone";
  }
  EXPECT_TRUE(deferred);
}

}  // namespace
}  // namespace kovrin::api::testing_families
