// A stop token for an exchange that has to end by a time limit: requested
// when the limit passes or when the caller's own token is requested,
// whichever comes first. Measured on the steady clock: a limit on waiting for
// the network is real time.
#pragma once

#include <condition_variable>
#include <mutex>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/time.h"

namespace kovrin::adapter::push {

class TimeLimit {
 public:
  explicit TimeLimit(base::Duration limit, std::stop_token parent = {}) {
    if (parent.stop_possible()) parent_cb_ = std::make_unique<std::stop_callback<Requester>>(parent, Requester{&source_});
    timer_ = std::jthread([this, limit](std::stop_token done) {
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, done, limit.chrono(), [] { return false; }) && !done.stop_requested()) {
        source_.request_stop();
      }
    });
  }
  ~TimeLimit() = default;  // the timer ends first (declared last)
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Requester {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::unique_ptr<std::stop_callback<Requester>> parent_cb_;
  std::jthread timer_;
};

}  // namespace kovrin::adapter::push
