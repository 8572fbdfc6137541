// The catalogue of signed admin actions as the browser console and the phone
// API see it: describe a proposed action, execute it once it is signed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/ledger/entry.h"
#include "core/signer/signer.h"
#include "core/websession/records.h"
#include "json/reader.h"

namespace kovrin::port {

// The parameters of an action, as the proposer sent them (a JSON object).
using ActionParams = std::map<std::string, json::Value>;
// What an executed action gives back; always holds "status".
using ActionResult = std::map<std::string, json::Value>;

// Thread-safe; holds no state between the two calls (the caller keeps the
// pending action).
class WebActions {
 public:
  virtual ~WebActions() = default;
  // Checks the proposer's right and the parameters against the current state
  // and says what the action will do. Changes nothing. Refusals carry their
  // kind (the caller answers by it); an unknown name is an invalid "unknown
  // action: <name>".
  [[nodiscard]] virtual Result<core::websession::Descriptor> Describe(std::string_view action,
                                                                      const core::signer::SignerRecord& proposer,
                                                                      const ActionParams& params) = 0;
  // Runs a signed pending action: checks again, changes, records one ledger
  // entry (two for client_policy_require) with `signatures`, and gives the
  // result. A refused check changes nothing and records nothing.
  [[nodiscard]] virtual Result<ActionResult> Execute(std::string_view action,
                                                     const core::signer::SignerRecord& approver,
                                                     const core::websession::PendingAction& pending,
                                                     const std::vector<core::ledger::Signature>& signatures) = 0;
};

// The stand-in where no catalogue is built: every action refused, not
// configured, with "this gateway was built without the signable-action
// surface".
class NoWebActions final : public WebActions {
 public:
  static constexpr std::string_view kRefusal = "this gateway was built without the signable-action surface";
  Result<core::websession::Descriptor> Describe(std::string_view, const core::signer::SignerRecord&,
                                                const ActionParams&) override {
    return Error::Of(base::ErrorKind::kNotConfigured, std::string(kRefusal));
  }
  Result<ActionResult> Execute(std::string_view, const core::signer::SignerRecord&,
                               const core::websession::PendingAction&,
                               const std::vector<core::ledger::Signature>&) override {
    return Error::Of(base::ErrorKind::kNotConfigured, std::string(kRefusal));
  }
};

}  // namespace kovrin::port
