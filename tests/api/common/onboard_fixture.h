// The families in process on a fake clock with what the signers' and devices'
// roads need besides: a capturing ledger, a root-enrolment gate and guard, a
// notifier, a push sender that records, and a CA whose answers the test
// writes. DeviceTest adds approved admins and a workstation client's key.
#pragma once

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/family_fixture.h"
#include "core/ledger/entry.h"
#include "port/payload_signer.h"
#include "protocol/canonical.h"
#include "support/fake_audit_log.h"
#include "support/fake_notifier.h"

namespace kovrin::api::testing_families {

using protocol::IdentityCertValidateRequest;
using protocol::IdentityCertValidateResponse;

// A CA link whose answers the test writes.
class ScriptedCA final : public port::CertValidator {
 public:
  using Answer = std::function<Result<IdentityCertValidateResponse>(const IdentityCertValidateRequest&)>;
  // Counts from the next validation on. A call that has already copied the former answer finishes
  // with that one.
  void Set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Records the request and copies the answer under the lock, then runs the copy after releasing
  // it. An answer may therefore block, or call Set or Seen, without a deadlock. The request is
  // recorded even when no answer is set.
  Result<IdentityCertValidateResponse> ValidateIdentityCert(IdentityCertValidateRequest& r) override {
    Answer a;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
      a = answer_;
    }
    if (!a) return Error("no CA connected");
    return a(r);
  }
  // Returns a copy, so the caller can go through it while other requests come in.
  std::vector<IdentityCertValidateRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Copies the RequestID of the request into the answer, as Invalid does, so the reply belongs to
  // the question.
  static Answer Valid() {
    return [](const IdentityCertValidateRequest& r) {
      IdentityCertValidateResponse a;
      a.RequestID = r.RequestID;
      a.Valid = true;
      a.ReasonCode = "ok";
      return Result<IdentityCertValidateResponse>(a);
    };
  }
  // A refusal by the CA is still a successful Result: the call worked and the response carries the
  // code. Use Fails for a call that brings no response at all.
  static Answer Invalid(std::string code) {
    return [code](const IdentityCertValidateRequest& r) {
      IdentityCertValidateResponse a;
      a.RequestID = r.RequestID;
      a.ReasonCode = code;
      a.Reason = "says the CA";
      return Result<IdentityCertValidateResponse>(a);
    };
  }
  static Answer Fails(Error e) {
    return [e](const IdentityCertValidateRequest&) { return Result<IdentityCertValidateResponse>(e); };
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;  // guarded by mu_; empty: no CA connected
  std::vector<IdentityCertValidateRequest> seen_;  // guarded by mu_
};

// The root-enrolment gate over the registry: a root exists once an approved
// signer holds the role; one token, used once.
class FakeGate final : public port::RootEnrollment {
 public:
  explicit FakeGate(const port::SignerLookup& signers) : signers_(signers) {}
  // Looks at the registry on each call, so approving or removing a root shows at once. A root that
  // is still waiting for approval doesn't count.
  bool RootExists() override {
    for (const auto& s : signers_.List()) {
      if (s->Approved && s->Role == "root") return true;
    }
    return false;
  }
  // The comparison and the clearing happen under one lock, so of two concurrent calls with the
  // right token one succeeds. A wrong candidate leaves the token in place. The check for an empty
  // token_ comes first, because an empty candidate would otherwise match when nothing has been
  // minted.
  bool ConsumeToken(std::string_view candidate) override {
    std::lock_guard lock(mu_);
    if (token_.empty() || candidate != token_) return false;
    token_.clear();
    return true;
  }
  // Replaces the current token, used or not; the former one stops working.
  void Mint(std::string t) {
    std::lock_guard lock(mu_);
    token_ = std::move(t);
  }

 private:
  const port::SignerLookup& signers_;
  std::mutex mu_;
  std::string token_;  // guarded by mu_
};

// Hands out a hold on each call and never makes a caller wait. It shows how often the guard was
// asked for, not that holders exclude each other.
class CountingGuard final : public port::RootGuard {
 public:
  Result<std::unique_ptr<Hold>> Acquire() override {
    ++acquired;
    return std::unique_ptr<Hold>(new Hold());
  }
  std::atomic<int> acquired{0};
};

// Keeps the admin notifications as "token|topic|body" and drops the other two kinds of push, so
// Sent and WaitFor speak of admin notifications only.
class RecordingPush final : public port::PushSender {
 public:
  bool Enabled() const override { return true; }
  void SendApprovalPush(std::string_view, port::ApprovalPushPayload, std::optional<bool>) override {}
  void SendAdminNotify(std::string_view token, bool, std::string_view topic, std::string_view,
                       std::string_view body) override {
    std::lock_guard lock(mu_);
    sent_.push_back(StrCat(token, "|", topic, "|", body));
    cv_.notify_all();
  }
  void SendWebActionPush(std::string_view, bool, std::string_view, std::string_view, std::string_view) override {}
  // Waits until at least n messages have been recorded since the fixture was made, not since this
  // call, so one that arrived earlier counts. The limit is ten seconds of real time, whatever the
  // fake clock says; false means it ran out.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;  // guarded by mu_
};

class OnboardTest : public FamiliesTest {
 protected:
  void SetUp() override {
    // Set before Build, which reads the settings. Build is all that the base SetUp does, so
    // calling that too would only build twice.
    cfg_.SignerEnrollTTL = Duration::Hours(1);
    Build();
  }
  void extra_deps(Deps& d) override {
    d.audit = &audit_;
    d.enroll = &gate_;
    d.root_guard = &guard_;
    d.notify = &notifier_;
    d.push = &push_;
    d.cert_validator = validator_;
  }
  // Builds with the CA as the identity-certificate check; a later Build has none.
  void BuildWithCA() {
    // Build calls extra_deps, which reads validator_ there and then, so the pointer has to be set
    // only around that call.
    validator_ = &ca_;
    Build();
    validator_ = nullptr;
  }

  // Without a key the request goes out unsigned and `as` has no effect.
  Response Call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& as = "", const PeerKey* key = nullptr) {
    Request req = MakeRequest(method, target, body);
    if (key != nullptr) SignRequest(req, as, *key, Now(), NextNonce());
    return Serve(req);
  }
  // `extra` is pasted in as it stands before the closing brace, so it must start with a comma, as
  // in ,"x":1. The id isn't escaped either and must be plain text.
  static std::string RegisterBody(const std::string& id, const PeerKey& k, const std::string& extra = "") {
    return StrCat("{\"device_id\":\"", id, "\",\"public_key\":\"", base::Base64Encode(k.pub()), "\",\"key_type\":\"",
                  k.type(), "\",\"name\":\"Phone ", id, "\"", extra, "}");
  }
  Response Register(const std::string& id, const PeerKey& k, const std::string& extra = "") {
    return Call("POST", "/v1/signers/register", RegisterBody(id, k, extra));
  }
  // For error responses only: the body must be JSON with a string member "error".
  static std::string Err(const Response& r) { return Body(r)["error"].get<std::string>(); }
  bool Logged(std::string_view event) const {
    for (const auto& l : sink_->Lines()) {
      // Matches the text of the JSON line, with both quotes around the name, so "a.b" doesn't
      // match an event "a.bc". It depends on the logger writing no space after the colon.
      if (l.find(StrCat("\"msg\":\"", event, "\"")) != std::string::npos) return true;
    }
    return false;
  }
  std::string AllLogs() const {
    std::string all;
    for (const auto& l : sink_->Lines()) all += l;
    return all;
  }
  // Whether a verification code appears in a logged value as a number of its
  // own: not inside a longer run of digits and letters (a clock's fraction
  // of a second, an id) and not as part of a timestamp.
  bool CodeLogged(const std::string& code) const {
    for (const auto& rec : sink_->Records()) {
      for (auto it = rec.begin(); it != rec.end(); ++it) {
        if (it.key() == "time") continue;
        // Numbers, lists and objects are searched in their JSON text, so a code logged as a number
        // or deep inside an object is found too.
        const std::string v = it->is_string() ? it->get<std::string>() : it->dump();
        if (base::Time::ParseRFC3339(v)) continue;
        // Moves on by one character after each hit, because a later occurrence may stand alone
        // where the first did not. For the code 123456, "code=123456." counts, while "0.1234567"
        // does not: a digit follows it.
        for (size_t p = v.find(code); p != std::string::npos; p = v.find(code, p + 1)) {
          const size_t end = p + code.size();
          // The cast is needed because isalnum is undefined for negative char values, which bytes
          // outside ASCII can have.
          const bool alone_before = p == 0 || !std::isalnum(static_cast<unsigned char>(v[p - 1]));
          const bool alone_after = end == v.size() || !std::isalnum(static_cast<unsigned char>(v[end]));
          if (alone_before && alone_after) return true;
        }
      }
    }
    return false;
  }

  // The clock and the signer registry belong to the base class and so exist before these members
  // are made.
  kovrin::testing::FakeAuditLog audit_{clock_};
  FakeGate gate_{signers_};
  CountingGuard guard_;
  kovrin::testing::FakeNotifier notifier_;
  RecordingPush push_;
  ScriptedCA ca_;
  port::CertValidator* validator_ = nullptr;  // set by BuildWithCA for one build
};

class DeviceTest : public OnboardTest {
 protected:
  void SetUp() override {
    // The API is built first and the signers follow; they are seen without another Build because
    // the registry is shared.
    OnboardTest::SetUp();
    AddSigner("adm", admin_, "admin");
    AddSigner("sa", sa_, "super_admin");
    AddSigner("usr", user_, "user");
    AddSigner("pending", PeerKey::Ed25519(113), "user", /*approved=*/false);
  }
  // Sends the request unsigned. The devices enrolled through it all carry the public key of dev_,
  // whatever their id. `extra` follows the same rule as in RegisterBody.
  Response Enroll(const std::string& id, const std::string& extra = "") {
    return Call("POST", "/v1/devices/enroll",
                StrCat("{\"device_id\":\"", id, "\",\"public_key\":\"", base::Base64Encode(dev_.pub()),
                       "\",\"key_type\":\"ed25519\",\"name\":\"ws\",\"hostname\":\"host1\"", extra, "}"));
  }
  // The signed text is the three parts joined by colons, for example "approve:d1:1700000000". The
  // word ties the signature to one action and the id to one device.
  std::string Confirm(const std::string& word, const std::string& id, const std::string& ts, const PeerKey& k) {
    return k.Sign(StrCat(word, ":", id, ":", ts));
  }
  // Carries two signatures by the same key: one in the body over the confirmation text, and one in
  // the headers over the whole request. To approve as another signer give both `as` and its key;
  // giving one alone pairs an id with the wrong key.
  Response Approve(const std::string& id, const std::string& code, const std::string& extra = "",
                   const std::string& as = "adm", const PeerKey* key = nullptr, const std::string& ts = "1700000000") {
    const PeerKey& k = key != nullptr ? *key : admin_;
    return Call("POST", StrCat("/v1/devices/", id, "/approve"),
                StrCat("{\"signature\":\"", Confirm("approve", id, ts, k), "\",\"timestamp\":\"", ts,
                       "\",\"verification_code\":\"", code, "\"", extra, "}"),
                as, &k);
  }
  Response Signed(const std::string& method, const std::string& word, const std::string& id, const std::string& as,
                  const PeerKey& k) {
    // Deleting goes to the device's own path; for the other words the word is also the last path
    // segment.
    const std::string path = word == "delete" ? StrCat("/v1/devices/", id) : StrCat("/v1/devices/", id, "/", word);
    // The timestamp "t1" stands both in the signed text and in the body; the two have to agree for
    // the confirmation to match.
    return Call(method, path, StrCat("{\"signature\":\"", Confirm(word, id, "t1", k), "\",\"timestamp\":\"t1\"}"), as, &k);
  }
  // The seed bytes differ from each other and from the pending signer's 113, so no two of these
  // signers or the device share a key.
  const PeerKey admin_ = PeerKey::Ed25519(110), sa_ = PeerKey::Ed25519(111), user_ = PeerKey::Ed25519(112);
  const PeerKey dev_ = PeerKey::Ed25519(120);
};

}  // namespace kovrin::api::testing_families
