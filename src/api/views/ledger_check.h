// The full chain check as the views run it: one walk at a time. A caller that
// arrives while a walk is running waits for that walk and takes its result;
// a caller arriving after it ended starts a new one, so a result is never
// reused across walks and a row changed since shows on the next call. The
// walk runs in the first caller's task (a worker of the server's pool).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "port/audit_log.h"

namespace kovrin::api::views {

class LedgerCheck {
 public:
  // `ValidateAll` of `ledger`, shared with every caller of the walk in flight:
  // a break carries a core::ledger::ValidationError, any other error is a walk
  // that could not read the ledger (and found no break).
  Status Run(port::AuditLog& ledger) {
    std::shared_ptr<Flight> f;
    bool lead = false;
    {
      std::lock_guard lock(mu_);
      if (current_ == nullptr) {
        current_ = std::make_shared<Flight>();
        ++walks_;
        lead = true;
      } else {
        ++waiting_;
      }
      f = current_;
    }
    if (lead) {
      Status result = ledger.ValidateAll();
      {
        // Later callers start a walk of their own from here on.
        std::lock_guard lock(mu_);
        current_.reset();
      }
      {
        std::lock_guard lock(f->mu);
        f->result = result;
        f->done = true;
      }
      f->cv.notify_all();
      return result;
    }
    std::unique_lock lock(f->mu);
    f->cv.wait(lock, [&] { return f->done; });
    Status result = f->result;
    lock.unlock();
    std::lock_guard outer(mu_);
    --waiting_;
    return result;
  }

  // Callers waiting for the walk in flight (for tests).
  int64_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Walks started so far (for tests).
  int64_t Walks() const {
    std::lock_guard lock(mu_);
    return walks_;
  }

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    Status result;  // guarded by mu; set once with done
  };

  mutable std::mutex mu_;
  std::shared_ptr<Flight> current_;  // guarded by mu_: the walk in flight
  int64_t waiting_ = 0;  // guarded by mu_
  int64_t walks_ = 0;  // guarded by mu_
};

}  // namespace kovrin::api::views
