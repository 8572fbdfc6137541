// Identity certificates of signers and devices: asking the CA, the verdict,
// the upload of a role grant and the re-check when a CA connects.
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/onboard.h"
#include "api/common/request.h"
#include "api/operator/onboard.h"
#include "api/operator/signers.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "crypto/digest.h"
#include "json/writer.h"
#include "port/logged_audit.h"
#include "port/payload_signer.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;
using api::common::StoreWriteFailed;

namespace onboard {

bool IsRejectingReason(std::string_view reason_code) {
  static constexpr std::array<std::string_view, 8> kRejecting = {
      "revoked",       "key_not_hex",       "key_mismatch",       "cert_required",
      "decode_failed", "key_type_mismatch", "missing_signer_key", "missing_signer_key_type"};
  for (std::string_view r : kRejecting) {
    if (r == reason_code) return true;
  }
  return false;
}

CertDecision DecideCert(const Result<protocol::IdentityCertValidateResponse>& answer) {
  if (answer) {
    if (answer->Valid) return CertDecision::kAccepted;
    if (IsRejectingReason(answer->ReasonCode)) return CertDecision::kRejected;
    return CertDecision::kParked;
  }
  if (answer.error().Is(port::ErrNoCertCapableCA())) return CertDecision::kUnverified;
  return CertDecision::kParked;
}

void ApplyCertDecision(CertDecision d, core::signer::SignerRecord& rec, ByteView cert, Time now) {
  switch (d) {
    case CertDecision::kAccepted:
    case CertDecision::kUnverified:
      rec.IdentityCert.assign(cert.begin(), cert.end());
      rec.IdentityCertVerified = d == CertDecision::kAccepted;
      rec.PendingIdentityCert.clear();
      rec.PendingIdentityCertAt.reset();
      return;
    case CertDecision::kParked:
      rec.PendingIdentityCert.assign(cert.begin(), cert.end());
      rec.PendingIdentityCertAt = now.UTC();
      return;
    case CertDecision::kRejected:
      return;
  }
}

Response CertRejected(const protocol::IdentityCertValidateResponse& answer) {
  JSONObject o;
  o.Set("error", StrCat("identity cert rejected: ", answer.Reason));
  o.Set("reason_code", answer.ReasonCode);
  return WriteJSON(400, o);
}

}  // namespace onboard

namespace {

using onboard::CertDecision;

struct RoleGrantBody {
  std::string cert;
};
void ReadJSON(json::ObjectReader& r, RoleGrantBody& b) { r.Field("cert", b.cert); }

}  // namespace

Response SignerRoutes::SignerRoleGrant(Request& req) {
  const logging::Logger log = f_.Clog(req, "signer");
  port::SignerPtr actor = f_.Actor(req);
  if (!actor) return ErrorJSON(401, "authentication required");
  const std::string& target_id = req.PathValue("signerID");
  if (target_id != actor->SignerID && !core::access::IsAdmin(*actor)) {
    return ErrorJSON(403, "only admin+ can upload a role grant for another signer");
  }
  RoleGrantBody body;
  if (!DecodeBody(req, body).ok()) return ErrorJSON(400, "invalid JSON body");
  if (body.cert.empty()) return ErrorJSON(400, "cert is required");
  auto cert = base::Base64Decode(body.cert);
  if (!cert) return ErrorJSON(400, "cert is not base64");
  port::SignerPtr target = f_.deps.signers.Get(target_id);
  if (!target) return ErrorJSON(404, "signer not found");

  auto answer = f_.AskCAForCert(target->SignerID, *cert, target->PublicKey, target->KeyType, target->Role);
  const CertDecision d = onboard::DecideCert(answer);
  const std::string uploaded_by = actor->SignerID;
  switch (d) {
    case CertDecision::kRejected:
      log.Warn("role_grant_rejected", {{"signer_id", target_id},
                                       {"reason_code", answer->ReasonCode},
                                       {"reason", answer->Reason},
                                       {"uploaded_by", uploaded_by}});
      return onboard::CertRejected(*answer);
    case CertDecision::kParked:
      log.Info("role_grant_parked", {{"signer_id", target_id},
                                     {"reason_code", answer ? answer->ReasonCode : std::string()},
                                     {"ask_error", answer ? std::string() : answer.error().message()},
                                     {"uploaded_by", uploaded_by}});
      break;
    case CertDecision::kUnverified:
      log.Warn("role_grant_stored_unverified",
               {{"signer_id", target_id},
                {"cert_bytes", cert->size()},
                {"note", "no CA advertises identity_cert_validate; upgrade the CA to have grants checked"},
                {"uploaded_by", uploaded_by}});
      break;
    case CertDecision::kAccepted:
      break;
  }
  bool verified = false;
  bool unsaved = false;
  const Time now = f_.deps.clock.Now();
  const bool present = f_.deps.signers.UpdateIfPresent(target_id, nullptr, [&](core::signer::SignerRecord& rec) {
    const core::signer::SignerRecord was = rec;
    onboard::ApplyCertDecision(d, rec, *cert, now);
    verified = rec.IdentityCertVerified;
    if (!f_.deps.records.SaveSigner(rec)) {
      rec = was;
      unsaved = true;
    }
  });
  // Revoked while the CA was asked.
  if (!present) return ErrorJSON(404, "signer not found");
  if (unsaved) return StoreWriteFailed();
  log.Info("role_grant_uploaded",
           {{"signer_id", target_id}, {"cert_bytes", cert->size()}, {"uploaded_by", uploaded_by}});
  JSONObject o;
  o.Set("status", std::string("ok"));
  o.Set("cert_bytes", static_cast<int64_t>(cert->size()));
  o.Set("verified", verified);
  return WriteJSON(200, o);
}

namespace {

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

}  // namespace

void SignerRoutes::RevalidatePendingIdentityCerts() {
  std::lock_guard run(revalidate_mu_);
  port::SignerCRUD& signers = f_.deps.signers;
  // A record that cannot be saved keeps its certificates; the next pass asks again.
  auto persist = [this](const core::signer::SignerRecord& rec) { return f_.deps.records.SaveSigner(rec).ok(); };
  // Asks about the certificates `cert_of` picks (an empty one: not asked),
  // one signer after the other in registry order, and hands each answer on.
  auto ask_each = [&](const Bytes& (*cert_of)(const core::signer::SignerRecord&), const auto& decide) {
    std::vector<port::SignerPtr> asked;
    for (port::SignerPtr& s : signers.List()) {
      if (!cert_of(*s).empty()) asked.push_back(std::move(s));
    }
    if (asked.empty()) return;
    QuestionsAhead questions(asked.size(), [&](size_t i) {
      const core::signer::SignerRecord& s = *asked[i];
      return f_.CertQuestion(s.SignerID, cert_of(s), s.PublicKey, s.KeyType, s.Role);
    });
    for (const port::SignerPtr& s : asked) {
      QuestionsAhead::Question q = questions.Take();
      // A question built in an earlier second than it is sent is signed
      // again: its signature carries the time it goes out, as one built on
      // the spot would.
      if (q && !q->GatewaySig.SignedAt.Equal(port::SignedAt(f_.deps.clock))) {
        if (auto st = f_.SignQuestion(*q); !st) q = st.error();
      }
      Result<protocol::IdentityCertValidateResponse> answer =
          q ? f_.deps.cert_validator.ValidateIdentityCert(*q)
            : Result<protocol::IdentityCertValidateResponse>(q.error());
      decide(*s, cert_of(*s), answer);
    }
  };

  // Parked certificates first.
  ask_each(
      [](const core::signer::SignerRecord& s) -> const Bytes& { return s.PendingIdentityCert; },
      [&](const core::signer::SignerRecord& s, const Bytes& cert,
          const Result<protocol::IdentityCertValidateResponse>& answer) {
        switch (onboard::DecideCert(answer)) {
          case CertDecision::kAccepted:
            if (signers.PromotePendingIdentityCert(s.SignerID, cert, true, persist)) {
              f_.deps.logger.Info("identity_cert_promoted", {{"signer_id", s.SignerID}, {"cert_bytes", cert.size()}});
            }
            break;
          case CertDecision::kRejected: {
            bool kept = false;
            if (signers.ClearPendingIdentityCert(s.SignerID, cert, [&](const core::signer::SignerRecord& rec) {
                  kept = !rec.IdentityCert.empty();
                  return persist(rec);
                })) {
              f_.deps.logger.Warn("identity_cert_pending_cleared", {{"signer_id", s.SignerID},
                                                                    {"reason_code", answer->ReasonCode},
                                                                    {"reason", answer->Reason},
                                                                    {"cert_in_use_kept", kept}});
            }
            break;
          }
          case CertDecision::kUnverified:
            if (signers.PromotePendingIdentityCert(s.SignerID, cert, false, persist)) {
              f_.deps.logger.Warn("identity_cert_stored_unverified",
                                  {{"signer_id", s.SignerID},
                                   {"note", "no CA in this fleet advertises identity_cert_validate; upgrade the CA"}});
            }
            break;
          case CertDecision::kParked:
            if (!answer) {
              f_.deps.logger.Debug("identity_cert_recheck_deferred",
                                   {{"signer_id", s.SignerID}, {"error", answer.error().message()}});
            }
            break;
        }
      });

  // Then current certificates that no CA has confirmed yet.
  static const Bytes kNone;
  ask_each(
      [](const core::signer::SignerRecord& s) -> const Bytes& {
        return s.IdentityCertVerified ? kNone : s.IdentityCert;
      },
      [&](const core::signer::SignerRecord& s, const Bytes& cert,
          const Result<protocol::IdentityCertValidateResponse>& answer) {
        switch (onboard::DecideCert(answer)) {
          case CertDecision::kAccepted:
            if (signers.MarkIdentityCertVerified(s.SignerID, cert, persist)) {
              f_.deps.logger.Info("identity_cert_confirmed_late",
                                  {{"signer_id", s.SignerID}, {"cert_bytes", cert.size()}});
            }
            break;
          case CertDecision::kRejected:
            f_.deps.logger.Warn("identity_cert_in_use_rejected",
                                {{"signer_id", s.SignerID},
                                 {"reason_code", answer->ReasonCode},
                                 {"reason", answer->Reason},
                                 {"action", "left in place; the signer must upload a new one"}});
            break;
          case CertDecision::kUnverified:
          case CertDecision::kParked:
            if (!answer) {
              f_.deps.logger.Debug("identity_cert_confirm_deferred",
                                   {{"signer_id", s.SignerID}, {"error", answer.error().message()}});
            }
            break;
        }
      });
}

}  // namespace kovrin::api::operators
