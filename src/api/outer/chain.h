// The three middlewares the process chains in front of its whole router, the
// browser console's routes included: the request-signature check, the client
// tally and the minimum-version gate; and whether they may block on a
// request, which the server asks on the I/O thread.
//
// One chain serves the whole process and is shared by every request task. It
// holds no state of its own; the tally and its collaborators lock themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "adapter/httpapi/message.h"
#include "api/common/clients.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/client_policy.h"
#include "port/devices.h"
#include "port/nonce_guard.h"
#include "port/signers.h"

namespace kovrin::api::outer {

using adapter::httpapi::Blocking;
using adapter::httpapi::Handler;
using adapter::httpapi::Request;
using adapter::httpapi::Response;

// The download page named in the answer that refuses an outdated client.
inline constexpr std::string_view kDefaultDownloadURL = "https://downloads.harbrane.com/downloads/";

// The longest signed body; a longer one is refused with 413.
inline constexpr size_t kMaxSignedBody = 1 << 20;
// How far a signed request's time may lie from ours.
inline constexpr Duration kSigSkew = Duration::Seconds(300);
// How long a nonce stays used: a request first accepted at the edge of the
// skew keeps its time acceptable for twice the skew, and a little more covers
// clock steps between the two readings.
inline constexpr Duration kNonceWindow = Duration::Seconds(660);

// Settings, filled by the gateway process from its configuration.
struct Config {
  // [client_policy] download_url; empty: kDefaultDownloadURL.
  std::string DownloadURL;
};

// The collaborators, each owned by the gateway process and outliving the
// chain.
struct Deps {
  // Whose key signed: a signer first, then a device with the id.
  const port::SignerGetter& signers;
  const port::DeviceGetter& devices;
  // The replay guard of signed requests: one gateway's memory, or a
  // cluster's on Redis; port::NoNonceGuard makes every signed request a
  // replay (tests).
  port::NonceGuard& nonces;
  port::ClientPolicyConsole& client_policy;  // NoClientPolicyConsole: minimum versions off, the gate passes all
  api::common::ClientRegistry& clients;  // the tally the views show
  const Clock& clock = base::SystemClock();
  logging::Logger logger = logging::Default();  // the process logger
};

class Chain {
 public:
  Chain(Config cfg, Deps deps);
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // The signature check (signer first, then device; request key, then
  // enrolment key; the signed path is the decoded path the router matches;
  // 413 past 1 MiB; the nonce used only after the signature verified; 503
  // when the replay guard cannot tell), for any "/v1/" request naming a key.
  Handler WithRequestSig(Handler next);
  // Records the client name and version of "X-ZOR-Client".
  Handler WithClientTally(Handler next);
  // 426 for an outdated client on POST "/v1/cert/request" and
  // "/v1/devices/enroll" once its policy's deadline passed, "X-ZOR-Update" on
  // the answers to a known client below the minimum.
  Handler WithClientPolicy(Handler next);
  // The three, in the order the process chains them.
  Handler Wrap(Handler next);
  // Whether those three may block on `req`: kMay when it is signed and the
  // replay guard may block (Redis), or when the client policy is asked and
  // its lookup may block (a reload from the database now and then). The
  // server's check is this, then the router's.
  Blocking OuterBlocking(const Request& req) const;

  // Records a sighting of a client name and version (cleaned first; nothing
  // for an empty name); a new one is logged as "client_first_sighting". Also
  // the CA link's hook for each CA service that announces itself.
  void NoteClientName(std::string_view name, std::string_view version);

 private:
  // The signature's own checks on a found key; the failure's text is the
  // reason for the log.
  struct KeyClaim {
    std::string key_type;
    Bytes public_key;
    Bytes request_key;
  };
  struct SigFailure {
    int status;  // 401, 413 or 503
    std::string reason;
  };
  std::optional<SigFailure> VerifySig(Request& req, const std::string& key_id, const KeyClaim& claim);

  Config cfg_;
  Deps deps_;
};

}  // namespace kovrin::api::outer
