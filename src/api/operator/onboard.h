// What the approvals of signers and devices share: the check of the
// verification code, and the answers of a refusal. Internal to this module.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/httpapi/message.h"
#include "api/common/error_status.h"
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

// The 400 answer of a CA's refusal: {"error": "identity cert rejected: " +
// reason, "reason_code": code}.
adapter::httpapi::Response CertRejected(const protocol::IdentityCertValidateResponse& answer);

// The answer of a refused or failed change of a signer: the error's status
// (by its kind, or by `route`'s rule), {"error": its text}, and the CA's
// "reason_code" when it is a CA's refusal of an identity certificate.
adapter::httpapi::Response Refused(const Error& e, std::optional<api::common::ErrorRoute> route = std::nullopt);

}  // namespace kovrin::api::operators::onboard
