// Putting the gateway on the push relay from the phone, and taking it off;
// the restore of a stored enrolment at start; the relay credential; the
// background self-registration and approval watch of a relay sender.
//
// An enrolment lives in two files beside the database file (or in the
// working directory without one): "relay_customer_id" (the name registered
// under) and the relay token file. They, not the route, carry the enrolment
// across restarts, and they belong to one node: other gateways of a cluster
// stay on direct push.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter/push/apns.h"
#include "adapter/push/push_route.h"
#include "adapter/push/registrar.h"
#include "adapter/push/relay.h"
#include "base/background_task.h"
#include "base/error.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/payload_signer.h"
#include "port/relay_enroller.h"

namespace kovrin::adapter::push {

inline constexpr std::string_view kRelayCustomerIDFile = "relay_customer_id";
inline constexpr std::string_view kRelayTokenFile = "relay_token";

// What the relay enrolment reads of the gateway's settings; the assembly
// fills it from its start-up record.
struct RelaySettings {
  std::string URL;         // the relay to push through; empty: direct push
  std::string AuthToken;   // secret: the relay credential issued by hand
  std::string CACert;      // a CA file trusted for the relay, beside the system roots
  std::string CustomerID;  // the name registered under at the relay
  std::string TokenPath;   // the relay token file; empty: "relay_token" in RelayFilesDir
  // The relay that enrolments from the phone use, and a stored enrolment is
  // restored on.
  std::string DefaultURL;
  std::string PublicURL;  // the gateway's public address: the relay calls it back
  std::string DBPath;     // the database file; empty: none (PostgreSQL)
  // Any of the Apple settings that turn direct push on (team id, key id,
  // topic) is set.
  bool AppleSettings = false;
  // Other gateways share the database (Redis): an enrolment stays this
  // node's, which is said when it is made or restored.
  bool SharedCluster = false;
};

// Whether `id` may name a relay customer: 3 to 63 of a-z, 0-9, ".", "-",
// "_", the first a letter or digit.
bool ValidCustomerID(std::string_view id);
// The directory of the enrolment files: that of the database file path, "."
// without one.
std::string RelayFilesDir(const RelaySettings& s);
// TokenPath, else "relay_token" in RelayFilesDir.
std::string RelayTokenPath(const RelaySettings& s);
// With no relay URL and no Apple settings in `s`, the enrolment stored in the
// customer-id file: the relay URL becomes s.DefaultURL and the customer id
// the file's (said as "relay_enrollment_node_local" with SharedCluster). A
// missing file changes nothing, silently; a file that cannot be read or whose
// name is malformed is logged ("relay_enrollment_unreadable") and ignored.
// `log` carries "component" "push_relay".
RelaySettings WithStoredRelayEnrollment(RelaySettings s, const logging::Logger& log);

// How the background tasks wait. The default waits on the steady clock.
struct RelayTaskOptions {
  // Waits `d` unless `stop` is requested first; false when it was.
  std::function<bool(base::Duration d, std::stop_token stop)> sleep;
  // The approval watch's intervals: while waiting for approval, and while
  // approved. Zero: 30 s and 60 s.
  base::Duration watch_interval;
  base::Duration active_interval;
};

// The self-registration of one relay sender: registers under the customer
// id, retrying with a doubling delay (5 s up to 640 s) until it succeeds, the
// name is taken, the key cannot register, the sender is retired or Stop.
// The token is saved beside the token file and moved into place only while
// the sender is still in use, under `files_mu` (the enroller's lock), so a
// registration that ends after its sender was retired never replaces the
// token of a newer enrolment.
class RelayRegistration {
 public:
  RelayRegistration(std::unique_ptr<Registrar> registrar, std::string token_path, RelaySender& relay,
                    std::mutex& files_mu, std::string customer_id, std::string public_url, logging::Logger log,
                    RelayTaskOptions options);
  ~RelayRegistration();  // Stop
  RelayRegistration(const RelayRegistration&) = delete;
  RelayRegistration& operator=(const RelayRegistration&) = delete;

  // Runs the task on a thread of its own; once.
  void Start();
  // Ends the task (a registration in progress is cut) and waits for it.
  void Stop();
  // The task itself, in the calling thread.
  void Run(std::stop_token stop);

 private:
  void Finish(const std::string& token);

  std::unique_ptr<Registrar> registrar_;  // saves to the side file
  std::string token_path_;
  std::string side_path_;
  RelaySender& relay_;
  std::mutex& files_mu_;
  std::string customer_id_;
  std::string public_url_;
  logging::Logger log_;
  RelayTaskOptions o_;
  base::BackgroundTask task_;  // last: stopped and joined before the fields above go
};

// The watch of one relay sender's approval: checks at once, then every 30 s
// while waiting, 60 s while approved, 300 s after more than 120 checks
// without approval or once the relay forgot the gateway. Ends when the
// sender is retired, when the relay has no status endpoint, or at Stop.
class RelayApprovalWatch {
 public:
  RelayApprovalWatch(RelaySender& relay, logging::Logger log, RelayTaskOptions options);
  ~RelayApprovalWatch();  // Stop
  RelayApprovalWatch(const RelayApprovalWatch&) = delete;
  RelayApprovalWatch& operator=(const RelayApprovalWatch&) = delete;

  void Start();
  void Stop();
  void Run(std::stop_token stop);

 private:
  RelaySender& relay_;
  logging::Logger log_;
  RelayTaskOptions o_;
  base::BackgroundTask task_;  // last: stopped and joined before the fields above go
};

struct RelayEnrollerDeps {
  PushRoute* route = nullptr;  // required
  const port::PayloadSigner* gateway_key = nullptr;  // must outlive the enroller
  PushKeyLookup push_keys;  // the phones' push keys, for the relay senders it builds
  TokenHook retire;  // a dead device token
  logging::Logger logger;  // given "component" "push_relay"
  RelayTaskOptions tasks;
  // For the senders it builds (clock, sleep between push attempts).
  RelayOptions relay_options;
};

// Thread-safe. Enroll, Leave and the gone hook are serialised by one lock,
// held across their relay calls; lock order: this lock, then the route's.
class RelayEnroller final : public port::RelayEnroller {
 public:
  // `settings`: the start-up settings after WithStoredRelayEnrollment.
  RelayEnroller(RelaySettings settings, RelayEnrollerDeps deps);
  ~RelayEnroller() override;  // StopTasks; waits for a running gone hook
  RelayEnroller(const RelayEnroller&) = delete;
  RelayEnroller& operator=(const RelayEnroller&) = delete;

  Status Check(std::string_view customer_id) override;
  Result<std::string> CheckLeave() override;
  Status Enroll(std::string_view customer_id) override;
  Status Leave() override;
  std::string PublicURL() const override;

  // The gone hook of `relay`, a sender it owns: when the relay no longer
  // knows the gateway, back to direct push, provided `relay` is still the
  // one in use (a retired sender's late answer changes nothing). Safe to
  // call after the enroller is gone.
  std::function<void()> GoneHook(const RelaySender* relay);

  // Gives `relay` its credential: the auth_token setting, else the saved
  // token; else a registration task, not started. Errors: "push relay: url
  // is set but neither auth_token nor customer_id is", the registrar's.
  Result<std::unique_ptr<RelayRegistration>> ResolveToken(RelaySender& relay, const RelaySettings& s);
  // The tasks at serving: starts `registration` (may be null) and the
  // approval watch of the route's relay sender, if any.
  void StartTasks(std::unique_ptr<RelayRegistration> registration);
  // Ends every task of every sender; later ones are not started.
  void StopTasks();

 private:
  struct Gate;
  Status CheckLocked(std::string_view customer_id) const;
  Status Reset();  // mu_ held
  void Gone(const RelaySender* relay);
  void Launch(std::unique_ptr<RelayRegistration> registration);  // mu_ held
  void Watch(RelaySender& relay);  // mu_ held

  const RelaySettings settings_;
  RelayEnrollerDeps d_;
  logging::Logger log_;
  std::shared_ptr<Gate> gate_;

  std::mutex mu_;  // serialises Enroll, Leave, gone and the token file moves
  bool stopped_ = false;  // guarded by mu_
  std::vector<std::unique_ptr<RelayRegistration>> registrations_;  // guarded by mu_
  std::vector<std::unique_ptr<RelayApprovalWatch>> watches_;  // guarded by mu_
};

}  // namespace kovrin::adapter::push
