// What every handler of the client and phone API reads of a request beyond
// its body: the caller, the request's logger; and the answers the families
// share for the same failure.
#pragma once

#include <optional>
#include <string_view>

#include "adapter/httpapi/message.h"
#include "logging/logging.h"
#include "port/signers.h"

namespace kovrin::api::common {

// The header naming the caller's key: a signer's or a device's id.
inline constexpr std::string_view kKeyIDHeader = "X-Device-Key-ID";

// The approved signer named by "X-Device-Key-ID", or nullptr. Trusts the
// header: proof of the key is the signature check's business.
port::SignerPtr Actor(const adapter::httpapi::Request& req, const port::SignerGetter& signers);

// Whether `s` is a signer of the root role.
bool IsRoot(const port::SignerPtr& s);

// 401 "authentication required" without an approved caller, 403 "admin role
// required" below admin; nullopt lets the call on.
std::optional<adapter::httpapi::Response> RequireAdmin(const adapter::httpapi::Request& req,
                                                       const port::SignerGetter& signers);

// 403 "only root can manage notification channels" unless the caller is a
// root signer; nullopt lets the call on.
std::optional<adapter::httpapi::Response> RequireChannelAdmin(const adapter::httpapi::Request& req,
                                                              const port::SignerGetter& signers);
// 501 "notification channels are not available on this gateway": the answer
// of every channel route of a gateway without a channel console.
adapter::httpapi::Response NoNotifyChannels();

// The request's logger (`fallback`, the process logger, without one) with
// "component".
logging::Logger Clog(const adapter::httpapi::Request& req, const logging::Logger& fallback, std::string_view component);

}  // namespace kovrin::api::common
