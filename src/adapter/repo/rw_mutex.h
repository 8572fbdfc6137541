// The reader/writer lock of the registries.
#pragma once

#include <pthread.h>

namespace kovrin::adapter::repo {

// A reader/writer lock that lets a waiting writer in before new readers
// (glibc's default, and so std::shared_mutex, lets a steady stream of readers
// starve writers). Meets the SharedMutex requirements for std::unique_lock and
// std::shared_lock. Not re-entrant in either mode: a thread that holds it must
// not take it again, not even shared.
class RWMutex {
 public:
  RWMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWMutex() { pthread_rwlock_destroy(&lock_); }
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace kovrin::adapter::repo
