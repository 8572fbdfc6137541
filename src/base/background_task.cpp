/*
 * Two flags under one mutex decide whether a thread may start or must be asked to stop; the join
 * happens under a second mutex, so a running body can still call Running or Stop while another
 * thread waits for its end.
 */
#include "base/background_task.h"

#include <utility>

namespace kovrin::base {

BackgroundTask::~BackgroundTask() { Stop(); }

bool BackgroundTask::Start(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return false;
  started_ = true;
  thread_ = std::jthread([body = std::move(body)](std::stop_token stop) { body(std::move(stop)); });
  id_ = thread_.get_id();
  // Stop asks through this copy, so it need not touch thread_ while another Stop may be joining
  // it.
  source_ = thread_.get_stop_source();
  return true;
}

void BackgroundTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (!started_) return;
    source_.request_stop();
    if (id_ == std::this_thread::get_id()) return;
  }
  std::lock_guard join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

bool BackgroundTask::Running() const {
  std::lock_guard lock(mu_);
  return started_ && !stopped_;
}

}  // namespace kovrin::base
