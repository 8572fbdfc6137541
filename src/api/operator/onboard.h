// What the approvals of signers and devices share: the answers of a
// refusal. Internal to this module.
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

// The 400 answer of a CA's refusal: {"error": "identity cert rejected: " +
// reason, "reason_code": code}.
adapter::httpapi::Response CertRejected(const protocol::IdentityCertValidateResponse& answer);

// The answer of a refused or failed change of a signer: the error's status
// (by its kind, or by `route`'s rule), {"error": its text}, and the CA's
// "reason_code" when it is a CA's refusal of an identity certificate.
adapter::httpapi::Response Refused(const Error& e, std::optional<api::common::ErrorRoute> route = std::nullopt);

}  // namespace kovrin::api::operators::onboard
