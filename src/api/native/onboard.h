// What the signer and device registrations share: the verification code, the
// ledger entries and small text helpers, from their homes in api/common.
// Internal to this module.
#pragma once

#include <utility>

#include "api/common/onboard.h"
#include "core/ledger/entry.h"
#include "logging/logging.h"
#include "port/audit_log.h"

namespace kovrin::api::native::onboard {

using api::common::DrawVerificationCode;
using api::common::kRevokeFirst;
using api::common::TextsPayload;

// Appends one entry of an admin change. False when the append failed: the
// change stands without its entry, which is logged by port::AppendAndLog
// (naming the change), and the caller answers 500 "ledger append failed".
// `audit` may be null (nothing is appended, true).
[[nodiscard]] inline bool AppendEntry(port::AuditLog* audit, const logging::Logger& log,
                                      core::ledger::NewEntryParams p) {
  if (audit == nullptr) return true;
  return api::common::AppendEntry(*audit, log, std::move(p));
}

}  // namespace kovrin::api::native::onboard
