// The watcher of the push relay's waiting customers: on a gateway that
// serves the relay's operator, it polls the operator console for gateways
// waiting to be let in and tells root (the team channels and root's phones)
// when new ones appear. Log records carry "component" "relay_pending".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/background_task.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/notifier.h"
#include "port/push_sender.h"
#include "port/relay_console.h"
#include "port/signers.h"

namespace kovrin::adapter::relaypending {

struct CheckerOptions {
  const base::Clock* clock = &base::SystemClock();
  // Waits `d` unless `stop` is requested first; false when it was. Empty:
  // the steady clock.
  std::function<bool(base::Duration d, std::stop_token stop)> sleep;
  logging::Logger logger = logging::Default();
};

// Anyone may register at the relay, so announcements are spaced: at most one
// per this window; arrivals inside it are announced after it.
inline constexpr base::Duration kQuietWindow = base::Duration::Minutes(10);
inline constexpr base::Duration kPollInterval = base::Duration::Seconds(5);
// Failed polls in a row before one warning.
inline constexpr int kFailingPolls = 12;

// Thread-safe. One loop task polls every 5 s; polls never overlap and ticks
// missed during a slow poll are dropped. Each push to a root phone runs in a
// task of its own, so a slow push never delays a poll.
class Checker {
 public:
  // `console` and `notify` may be null; `signers` and `push` must outlive
  // the checker when given.
  Checker(port::RelayConsole* console, const port::SignerLookup* signers, port::PushSender* push,
          CheckerOptions options = {});
  ~Checker();  // Stop, then waits for pushes still running
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Before Start.
  void SetNotifier(port::Notifier* notify) { notify_ = notify; }
  // Starts the loop, only with a console, a signer lookup and a push sender;
  // once.
  void Start();
  // Ends the loop and waits for it; later calls do nothing.
  void Stop();
  // One poll.
  void CheckOnce();
  // Waits until every push started so far has returned (tests).
  void WaitPushes();

 private:
  using ApplicationKey = std::pair<std::string, std::string>;  // customer id, key fingerprint
  void Run(std::stop_token stop);
  void NotifyRoots(int64_t total);

  port::RelayConsole* console_;
  const port::SignerLookup* signers_;
  port::PushSender* push_;
  port::Notifier* notify_ = nullptr;
  CheckerOptions o_;
  logging::Logger log_;

  std::mutex mu_;  // guards the fields below; never held across a call out
  std::set<ApplicationKey> announced_;  // the waiting customers seen at the last successful poll
  std::optional<base::Time> last_announced_;  // when root was last told
  int64_t owed_ = 0;  // customers that arrived inside the quiet window, not yet told
  int failures_ = 0;  // failed polls in a row
  struct PushTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread task;
  };
  // The push tasks; finished ones are joined when the next ones start, the
  // rest by WaitPushes and the destructor.
  std::vector<PushTask> pushes_;

  base::BackgroundTask loop_;
};

}  // namespace kovrin::adapter::relaypending
