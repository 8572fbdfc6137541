// Admin changes proposed and approved from the phone alone.
#include "adapter/httpapi/native/api.h"

namespace kovrin::adapter::httpapi::native {

// Each handler here hands its request to NotImplemented and returns that response unchanged. None
// of them reads a field of the request, touches a member or relies on another having run, so a
// propose and its approve share no state here and may be called in any order. The request goes on
// by non-const reference, so a change made to it further down reaches the caller.
Response API::ProposeNetGrant(Request& req) { return NotImplemented(req); }
Response API::ProposeNetRevoke(Request& req) { return NotImplemented(req); }
Response API::ApproveNetGrant(Request& req) { return NotImplemented(req); }
Response API::ProposeNotifyChannelSave(Request& req) { return NotImplemented(req); }
Response API::ProposeNotifyChannelDelete(Request& req) { return NotImplemented(req); }
Response API::ApproveNotifyChannelChange(Request& req) { return NotImplemented(req); }
Response API::ProposeRelayEnroll(Request& req) { return NotImplemented(req); }
Response API::ApproveRelayEnroll(Request& req) { return NotImplemented(req); }
Response API::ProposeRelayLeave(Request& req) { return NotImplemented(req); }
Response API::ApproveRelayLeave(Request& req) { return NotImplemented(req); }
Response API::ProposeClientPolicySet(Request& req) { return NotImplemented(req); }
Response API::ProposeClientPolicyRequire(Request& req) { return NotImplemented(req); }
Response API::ProposeClientPolicyClear(Request& req) { return NotImplemented(req); }
Response API::ApproveClientPolicyChange(Request& req) { return NotImplemented(req); }

}  // namespace kovrin::adapter::httpapi::native
