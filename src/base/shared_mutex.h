// A reader-writer lock that lets a waiting writer in before new readers.
//
// std::shared_mutex on glibc prefers readers: while readers keep overlapping
// (a hot read path such as a check on every request), a writer waits for
// ever. This lock queues new readers behind a waiting writer instead. It is
// not recursive: a thread that holds it for reading must not take it again
// for reading while a writer may be waiting. Meets the SharedMutex
// requirements, so std::shared_lock and std::unique_lock work with it.
#pragma once

#include <pthread.h>

#include "base/error.h"

namespace kovrin::base {

class SharedMutex {
 public:
  SharedMutex() {
    pthread_rwlockattr_t attr;
    KOVRIN_CHECK(pthread_rwlockattr_init(&attr) == 0);
    KOVRIN_CHECK(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) == 0);
    KOVRIN_CHECK(pthread_rwlock_init(&rw_, &attr) == 0);
    pthread_rwlockattr_destroy(&attr);
  }
  ~SharedMutex() { pthread_rwlock_destroy(&rw_); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() { KOVRIN_CHECK(pthread_rwlock_wrlock(&rw_) == 0); }
  bool try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
  void unlock() { KOVRIN_CHECK(pthread_rwlock_unlock(&rw_) == 0); }
  void lock_shared() { KOVRIN_CHECK(pthread_rwlock_rdlock(&rw_) == 0); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
  void unlock_shared() { KOVRIN_CHECK(pthread_rwlock_unlock(&rw_) == 0); }

 private:
  pthread_rwlock_t rw_;
};

}  // namespace kovrin::base
