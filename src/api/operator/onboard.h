// What the approvals of signers and devices share: the check of the
// verification code, and the verdict on a CA's answer about an identity
// certificate. Internal to this module.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/httpapi/message.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "core/signer/signer.h"
#include "port/record_edit.h"
#include "protocol/messages.h"

namespace kovrin::api::operators::onboard {

// Wrong codes after which a pending signer or device is deleted.
inline constexpr int kMaxCodeAttempts = 3;

// What one verification code did to a pending signer or device.
struct CodeCheck {
  bool present = false;    // the record was there to be checked
  int wrong_attempts = 0;  // after a wrong code the new count, else 0
  bool removed = false;    // the last allowed wrong code: the record is gone
  bool unsaved = false;    // that removal failed in the store: the record stays as it was
};

// Compares `code` with the record's verification code, counts a wrong one and
// removes the record at the kMaxCodeAttempts-th, all in one registry step
// (`Edit` of the signer or device registry) on the record as it is then: so
// racing approvals are counted one by one, and a record that a racing
// approval has approved meanwhile is never removed. An approved record, or one
// without a code, passes. `on_remove` (may be empty) runs as the record goes,
// under the registry's lock: it deletes the row, so that a registration
// arriving right after cannot lose its row to this removal; when it returns
// false (the row could not be deleted) the record stays as it was, uncounted.
template <class Registry>
CodeCheck CheckCode(Registry& registry, std::string_view id, std::string_view code,
                    const std::function<bool()>& on_remove) {
  CodeCheck out;
  out.present = registry.Edit(id, [&](auto& rec) {
    if (rec.Approved || rec.VerificationCode.empty() || rec.VerificationCode == code) {
      return port::EditVerdict::kKeep;
    }
    out.wrong_attempts = ++rec.VerifyAttempts;
    if (out.wrong_attempts < kMaxCodeAttempts) return port::EditVerdict::kReplace;
    if (on_remove && !on_remove()) {
      out.unsaved = true;
      out.wrong_attempts = 0;
      return port::EditVerdict::kKeep;
    }
    out.removed = true;
    return port::EditVerdict::kRemove;
  });
  return out;
}

// What an identity certificate becomes after the CA was asked.
enum class CertDecision {
  kAccepted,    // current, verified
  kRejected,    // refused; nothing changes
  kUnverified,  // current, not verified: no CA has ever offered the check
  kParked,      // pending, for the re-check when a CA connects
};

// The first matching row of the decision table: a valid answer accepts; an
// invalid one with one of the eight rejecting reason codes rejects; the error
// that no CA ever offered the check leaves it unverified; anything else parks.
CertDecision DecideCert(const Result<protocol::IdentityCertValidateResponse>& answer);

// The decision's effect on the record: accepted and unverified make `cert`
// current (and clear the pending one), parked makes it the pending one at
// `now` in UTC, rejected changes nothing.
void ApplyCertDecision(CertDecision d, core::signer::SignerRecord& rec, ByteView cert, Time now);

// Whether `reason_code` is one of the eight codes that reject a certificate.
bool IsRejectingReason(std::string_view reason_code);

// The 400 answer of a CA's refusal: {"error": "identity cert rejected: " +
// reason, "reason_code": code}.
adapter::httpapi::Response CertRejected(const protocol::IdentityCertValidateResponse& answer);

}  // namespace kovrin::api::operators::onboard
