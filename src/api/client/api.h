// The workstation client's side of the client and phone API, the routes of
// the route table (api/common/routes.cpp) tagged Family::kClient: enrolment,
// the certificate request and its polls, and the gateway's identity that
// signs every answer about a request.
//
// One API serves the whole process and is shared by every request task. Its
// one state is the memo of its answers' signatures (signature_memo.h), which
// locks itself, as its collaborators do.
#pragma once

#include <string_view>
#include <vector>

#include "api/client/signature_memo.h"
#include "api/common/admin_notices.h"
#include "api/common/family_routes.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/admin_devices.h"
#include "port/approvals.h"
#include "port/audit_log.h"
#include "port/devices.h"
#include "port/payload_signer.h"
#include "port/servers.h"
#include "protocol/messages.h"

namespace kovrin::api::client {

// The collaborators, each owned by the gateway process and outliving the API.
struct Deps {
  // Whose key a certificate request names: a device first, then a signer
  // with the id.
  port::SignerCRUD& signers;
  port::DeviceCRUD& devices;
  const port::ServerLookup& servers;
  port::Approvals& engine;  // takes the requests and answers their polls
  // Enrolments, and what a device's requests tell of it.
  port::DeviceChanges& device_changes;
  port::AuditLog& audit;
  const port::FreezeState& freeze;
  // The gateway key, which signs every answer about a request.
  const port::PayloadSigner& identity;
  // The notices of devices waiting for approval.
  api::common::AdminNotices& notices;
  const Clock& clock = base::SystemClock();
  logging::Logger logger = logging::Default();  // the process logger
};

class API final : public api::common::FamilyRoutes {
 public:
  explicit API(Deps deps);
  // The handlers of the family's rows, by pattern (Routes mounts them).
  std::vector<Served> Handlers() override;

  // A stand-in handler for a gateway without a key of its own: 503 "gateway
  // key not initialized" for its identity.
  std::vector<Served> GatewayKeyOff() const;

  // Enrolment (enroll.cpp).
  Response DeviceEnroll(Request& req);
  // The certificate request, its polls and the gateway's identity (cert.cpp).
  Response CertRequest(Request& req);
  Response CertPoll(Request& req);
  Response GatewayIdentity(Request& req);

  // Stores the client name and version of "X-ZOR-Client" ("unreported" for
  // none), where they changed, and the last-seen time on the device (see
  // port::DeviceChanges::NoteSighting). Write failures are not reported.
  void NoteDeviceClient(const Request& req, std::string_view device_id);

 private:
  // The request's logger with "component".
  logging::Logger Clog(const Request& req, std::string_view component) const;
  // The answer to a certificate request or poll, `msg` signed with the
  // gateway key and written as signed; a signing failure answers 500 "could
  // not sign the answer".
  Response SignedPollAnswer(int status, protocol::CertPollResponse msg) const;

  Deps deps_;
  // The gateway key for the answers about requests: a poll answered as
  // before gets the signature made before.
  SignatureMemo answer_key_;
};

}  // namespace kovrin::api::client
