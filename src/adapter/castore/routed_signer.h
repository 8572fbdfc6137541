// The routed CA signer: lets every gateway sharing a Redis server have
// certificates signed, whether or not a CA service is connected to it.
//
// A gateway whose own hub has a CA signs there (a local failure is returned,
// never routed). Any other gateway puts the request on the list
// "kovrin:ca:queue" and waits up to 30 s on "kovrin:ca:resp:<request id>"
// for the answer that a gateway with a CA posts there (kept 40 s). Every
// gateway runs one worker that serves the queue while its hub has a CA.
//
// A queued element is the request's own JSON form with one more member,
// "deadline" (RFC 3339, UTC): the end of its sender's wait. The worker drops
// an element past its deadline, so a backlog left by a CA outage neither
// signs stale requests nor delays fresh ones, and it signs only a request
// that the shared approval state holds as approved, with that very
// ephemeral key, principal and host, and without a certificate yet: an
// element that someone else put into Redis, or one replayed after its
// signing, is dropped ("ca_router_dropped_request" with the reason).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/background_task.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/ca_signer.h"
#include "port/state_store.h"

namespace kovrin::redis {
class Client;
}

namespace kovrin::adapter::castore {

struct RoutedSignerOptions {
  // The queue is "<prefix>:queue", an answer "<prefix>:resp:<id>".
  std::string prefix = "kovrin:ca";
  base::Duration sign_timeout = base::Duration::Seconds(30);
  // How long a worker waits on the queue in one go, and pauses while its hub
  // has no CA or Redis failed.
  base::Duration queue_wait = base::Duration::Seconds(1);
  base::Duration idle_pause = base::Duration::Milliseconds(200);
  // Deadlines of queued elements; must outlive the signer.
  const base::Clock* clock = &base::SystemClock();
  logging::Logger logger = logging::Default();  // "component" "ca_router" is added
  // False: the worker waits for Start.
  bool start_worker = true;
};

class RoutedSigner final : public port::CASigner {
 public:
  // Starts the worker at once (unless the options defer it). `local` (the hub) and `state` (the shared
  // approval state) must outlive the signer.
  RoutedSigner(port::CASigner& local, std::shared_ptr<redis::Client> rdb, port::StateStore& state,
               RoutedSignerOptions options = {});
  // Close().
  ~RoutedSigner() override;
  RoutedSigner(const RoutedSigner&) = delete;
  RoutedSigner& operator=(const RoutedSigner&) = delete;

  // Starts the worker when the options deferred it; later calls, and calls
  // after Close, do nothing.
  void Start();
  // Ends the worker after its current cycle (at once while it pauses, within
  // the queue wait while it waits, after the local signing while it signs)
  // and waits for it; the hub is not closed. Later calls only wait.
  Status Close() override;
  // The local hub's: false on a gateway without a CA of its own.
  bool IsConnected() const override;
  port::SignCertResult SignCert(const protocol::CASignRequest& request) override;
  // Always the local hub's; identity checks are never routed.
  Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(
      protocol::IdentityCertValidateRequest& request) override;

 private:
  port::SignCertResult Route(const protocol::CASignRequest& request);
  void Worker();
  // One element of the queue, taken by this gateway's worker.
  void Serve(const std::string& element);
  // Why the element must not be signed; "" when it may.
  std::string Refusal(const protocol::CASignRequest& request, const std::string& deadline_text);
  // Waits `d` or until Close; true when closing.
  bool Pause(base::Duration d);

  port::CASigner& local_;
  const std::shared_ptr<redis::Client> rdb_;
  port::StateStore& state_;
  const RoutedSignerOptions opts_;
  const std::string queue_key_;
  const logging::Logger log_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;  // guarded by mu_
  base::BackgroundTask worker_;  // last: stopped and joined before the fields above go
};

std::unique_ptr<RoutedSigner> NewRoutedSigner(port::CASigner& local, std::shared_ptr<redis::Client> rdb,
                                              port::StateStore& state);

}  // namespace kovrin::adapter::castore
