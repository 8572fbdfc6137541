// The re-check of parked and unverified identity certificates when a CA
// connects.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "admin/identity_certs.h"
#include "admin/signers.h"
#include "port/cert_question.h"

namespace kovrin::admin {
namespace {

using core::signer::SignerRecord;

// The questions of one re-check pass, each built and signed while the CA is
// still answering the one before: signing a question costs about as much as
// the CA's answer to it on a nearby CA, and the two need not wait for each
// other. The questions are still asked one after the other and in order; the
// helper thread builds question i + 1 only once question i has been taken, so
// at most one is ever built ahead of its turn.
class QuestionsAhead {
 public:
  using Question = Result<protocol::IdentityCertValidateRequest>;

  // `build(i)` makes question i; it runs on the helper thread.
  QuestionsAhead(size_t count, std::function<Question(size_t)> build)
      : count_(count), build_(std::move(build)), helper_([this](std::stop_token stop) { Run(stop); }) {}

  // The next question, in the order of their indices; exactly `count` calls.
  Question Take() {
    std::unique_lock lock(mu_);
    KOVRIN_CHECK(taken_++ < count_);
    cv_.wait(lock, [&] { return ready_.has_value(); });
    Question q = std::move(*ready_);
    ready_.reset();
    lock.unlock();
    cv_.notify_one();
    return q;
  }

 private:
  void Run(std::stop_token stop) {
    for (size_t i = 0; i < count_; ++i) {
      Question q = build_(i);
      {
        std::lock_guard lock(mu_);
        ready_.emplace(std::move(q));
      }
      cv_.notify_one();
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !ready_.has_value(); })) return;
    }
  }

  const size_t count_;
  const std::function<Question(size_t)> build_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Question> ready_;  // guarded by mu_: built, not yet taken
  size_t taken_ = 0;               // guarded by mu_
  std::jthread helper_;            // last: stopped and joined before the fields above go
};

bool SameCert(const Bytes& a, const Bytes& b) { return a == b; }

}  // namespace

void Signers::RecheckIdentityCerts() {
  std::lock_guard run(recheck_mu_);
  const logging::Logger& log = d_.logger;
  // Asks about the certificates `cert_of` picks (an empty one: not asked),
  // one signer after the other in registry order, and hands each answer on.
  auto ask_each = [&](const Bytes& (*cert_of)(const SignerRecord&), const auto& decide) {
    std::vector<port::SignerPtr> asked;
    for (port::SignerPtr& s : d_.signers.List()) {
      if (!cert_of(*s).empty()) asked.push_back(std::move(s));
    }
    if (asked.empty()) return;
    QuestionsAhead questions(asked.size(), [&](size_t i) {
      const SignerRecord& s = *asked[i];
      return port::CertQuestion(d_.key, d_.clock, s.SignerID, cert_of(s), s.PublicKey, s.KeyType, s.Role);
    });
    for (const port::SignerPtr& s : asked) {
      QuestionsAhead::Question q = questions.Take();
      // A question built in an earlier second than it is sent is signed
      // again: its signature carries the time it goes out, as one built on
      // the spot would.
      if (q && !q->GatewaySig.SignedAt.Equal(port::SignedAt(d_.clock))) {
        if (auto st = port::SignPayload(&d_.key, *q, d_.clock); !st) q = st.error().Wrap("sign cert validate request");
      }
      Result<protocol::IdentityCertValidateResponse> answer =
          q ? d_.ca.ValidateIdentityCert(*q) : Result<protocol::IdentityCertValidateResponse>(q.error());
      decide(*s, cert_of(*s), answer);
    }
  };

  // Each verdict changes the record only while it still holds the
  // certificate asked about (an upload meanwhile wins).
  auto pending_is = [](const Bytes& cert) {
    return [&cert](const SignerRecord& rec) { return SameCert(rec.PendingIdentityCert, cert); };
  };
  auto promote = [](const Bytes& cert, bool verified) {
    return [cert, verified](SignerRecord& rec) {
      rec.IdentityCert = cert;
      rec.IdentityCertVerified = verified;
      rec.PendingIdentityCert.clear();
      rec.PendingIdentityCertAt.reset();
    };
  };

  // Parked certificates first.
  ask_each(
      [](const SignerRecord& s) -> const Bytes& { return s.PendingIdentityCert; },
      [&](const SignerRecord& s, const Bytes& cert, const Result<protocol::IdentityCertValidateResponse>& answer) {
        switch (DecideCert(answer)) {
          case CertDecision::kAccepted:
            if (ChangeQuietly(s.SignerID, pending_is(cert), promote(cert, true))) {
              log.Info("identity_cert_promoted", {{"signer_id", s.SignerID}, {"cert_bytes", cert.size()}});
            }
            break;
          case CertDecision::kRejected: {
            bool kept = false;
            if (ChangeQuietly(s.SignerID, pending_is(cert), [&](SignerRecord& rec) {
                  rec.PendingIdentityCert.clear();
                  rec.PendingIdentityCertAt.reset();
                  kept = !rec.IdentityCert.empty();
                })) {
              log.Warn("identity_cert_pending_cleared", {{"signer_id", s.SignerID},
                                                         {"reason_code", answer->ReasonCode},
                                                         {"reason", answer->Reason},
                                                         {"cert_in_use_kept", kept}});
            }
            break;
          }
          case CertDecision::kUnverified:
            if (ChangeQuietly(s.SignerID, pending_is(cert), promote(cert, false))) {
              log.Warn("identity_cert_stored_unverified",
                       {{"signer_id", s.SignerID},
                        {"note", "no CA in this fleet advertises identity_cert_validate; upgrade the CA"}});
            }
            break;
          case CertDecision::kParked:
            if (!answer) {
              log.Debug("identity_cert_recheck_deferred",
                        {{"signer_id", s.SignerID}, {"error", answer.error().message()}});
            }
            break;
        }
      });

  // Then current certificates that no CA has confirmed yet.
  static const Bytes kNone;
  ask_each(
      [](const SignerRecord& s) -> const Bytes& { return s.IdentityCertVerified ? kNone : s.IdentityCert; },
      [&](const SignerRecord& s, const Bytes& cert, const Result<protocol::IdentityCertValidateResponse>& answer) {
        switch (DecideCert(answer)) {
          case CertDecision::kAccepted:
            if (ChangeQuietly(
                    s.SignerID, [&](const SignerRecord& rec) { return SameCert(rec.IdentityCert, cert); },
                    [](SignerRecord& rec) { rec.IdentityCertVerified = true; })) {
              log.Info("identity_cert_confirmed_late", {{"signer_id", s.SignerID}, {"cert_bytes", cert.size()}});
            }
            break;
          case CertDecision::kRejected:
            log.Warn("identity_cert_in_use_rejected", {{"signer_id", s.SignerID},
                                                       {"reason_code", answer->ReasonCode},
                                                       {"reason", answer->Reason},
                                                       {"action", "left in place; the signer must upload a new one"}});
            break;
          case CertDecision::kUnverified:
          case CertDecision::kParked:
            if (!answer) {
              log.Debug("identity_cert_confirm_deferred",
                        {{"signer_id", s.SignerID}, {"error", answer.error().message()}});
            }
            break;
        }
      });
}

}  // namespace kovrin::admin
