// One owned background thread with a stop token: started at most once,
// stopped (asked, then joined) by an idempotent Stop, and by the destructor.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kovrin::base {

// Thread-safe. The body gets the task's stop token and should return soon
// after a stop is asked (wait on it with std::condition_variable_any, or
// check it between steps); a body that keeps its own stop flag may ignore
// the token, as long as whoever calls Stop sets that flag first.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  // Stop().
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Runs `body` on a new thread. Only the first call starts a thread, and
  // none starts after Stop: false when this call started nothing.
  bool Start(std::function<void(std::stop_token)> body);

  // Asks the body to stop and waits until it has returned. Safe to call
  // more than once and from several threads: every call returns only once
  // the body has ended. From the body itself it only asks (a thread cannot
  // join itself); a later Stop from elsewhere, or the destructor, joins.
  // Before Start it marks the task stopped, so Start does nothing after it.
  void Stop();

  // True from a successful Start until Stop begins.
  bool Running() const;

 private:
  mutable std::mutex mu_;
  bool started_ = false;     // guarded by mu_
  bool stopped_ = false;     // guarded by mu_
  std::thread::id id_;       // guarded by mu_: the body's thread, set by Start
  std::stop_source source_;  // set by Start under mu_; thread-safe after
  // Written by Start under mu_, then touched only by Stop under join_mu_
  // (never both held), so a second Stop waits for the first one's join.
  std::mutex join_mu_;
  std::jthread thread_;
};

}  // namespace kovrin::base
