// Publish/subscribe: a subscriber that keeps one subscription alive on a
// connection of its own.
//
// Design (the one every subscriber in the gateway uses): one reader thread per
// subscriber blocks reading its connection; Stop unblocks it by shutting the
// socket down (shutdown(2)) and joins the thread. The subscribed connection
// has no read time-out, since messages may be hours apart; TCP keep-alive
// (15 s) notices a peer that vanished without closing, so no read waits
// forever. Connecting and waiting for the subscription's confirmation are
// bounded by the client's connect and command time-outs.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kovrin::redis {

namespace detail {
class Pool;
}

struct SubscriberOptions {
  // Channels subscribed to (exact names, no patterns); at least one.
  std::vector<std::string> Channels;
  // One published message; runs on the reader thread, one at a time.
  std::function<void(std::string_view channel, std::string_view payload)> OnMessage;
  // After every subscription the server has confirmed for all channels (the
  // first one and each renewal). Optional; reader thread.
  std::function<void()> OnSubscribed;
  // A subscription that could not be made, or a stream that ended (the server
  // went away or closed the connection). Optional; reader thread. Not called
  // for the end that Stop causes.
  std::function<void(const Error&)> OnError;
  // After OnError: subscribe again once ResubscribeDelay has passed (true),
  // or end the reader thread for good (false).
  bool Resubscribe = true;
  Duration ResubscribeDelay = Duration::Seconds(1);
  // Above ResubscribeDelay: the pause doubles after each attempt that got
  // no confirmed subscription, up to this, and starts again from
  // ResubscribeDelay once a subscription was confirmed.
  Duration ResubscribeMaxDelay;
};

class Subscriber {
 public:
  ~Subscriber();  // Stop()
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Starts the reader thread, which connects and subscribes. Fails when the
  // options name no channel or no OnMessage, or when already started or
  // stopped.
  [[nodiscard]] Status Start();

  // Ends the subscription and the reader thread and returns once it has ended
  // (at most the connect plus command time-outs when it is connecting); no
  // callback runs after it returns. Idempotent. From inside a callback it only
  // asks the thread to end.
  void Stop();

  // True while the reader thread runs (subscribed, connecting or pausing
  // before a renewal).
  bool Running() const;

 private:
  friend class Client;
  Subscriber(std::shared_ptr<detail::Pool> pool, SubscriberOptions options);
  void Run();
  // One connection's life: connect, subscribe, read until it breaks. True when
  // it ended because of Stop.
  bool RunOnce();
  void Report(const Error& e);
  bool Stopping() const;

  std::shared_ptr<detail::Pool> pool_;
  const SubscriberOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // Stop wakes the pause before a renewal
  bool started_ = false;        // guarded by mu_
  bool confirmed_ = false;      // reader thread only: the last RunOnce got a confirmed subscription
  bool stopping_ = false;       // guarded by mu_
  bool running_ = false;        // guarded by mu_
  int fd_ = -1;                 // guarded by mu_: socket of the live connection, shut down by Stop
  std::mutex join_mu_;          // lock order: join_mu_ before mu_
  std::thread thread_;          // guarded by join_mu_: started once by Start, joined by Stop
};

}  // namespace kovrin::redis
