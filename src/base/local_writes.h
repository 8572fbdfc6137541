// The local writes of the gateway's record registries, as the registry sync
// sees them: a writer changes a registry (or the engine's rule list) first
// and the database after, and between the two the memory is ahead of the
// database. Writers mark that span as a section; the sync waits for the
// sections that were open when it looked at the memory before it reads the
// database. Sections never wait for the sync.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace kovrin::base {

// Thread-safe. Sections may nest and overlap freely (a section held across
// a call that opens another is fine); the object must outlive its sections.
class LocalWrites {
 public:
  // One open section; leaves it when it goes. Movable.
  class Section {
   public:
    Section(Section&& other) noexcept : owner_(other.owner_), epoch_(other.epoch_) { other.owner_ = nullptr; }
    Section& operator=(Section&&) = delete;
    Section(const Section&) = delete;
    ~Section() {
      if (owner_ != nullptr) owner_->Leave(epoch_);
    }

   private:
    friend class LocalWrites;
    Section(LocalWrites* owner, uint64_t epoch) : owner_(owner), epoch_(epoch) {}
    LocalWrites* owner_;
    uint64_t epoch_;
  };

  // Opens a section: the caller may now change memory and then the database.
  [[nodiscard]] Section Enter();

  // Returns once every section opened before the call has been left; the
  // sections opened meanwhile are not waited for, so a steady stream of
  // writers cannot hold it up.
  void WaitForEarlier();

  // Sections open now, and callers inside WaitForEarlier (for tests).
  int64_t OpenCount() const;
  int Waiting() const;

 private:
  void Leave(uint64_t epoch);

  mutable std::mutex mu_;
  std::condition_variable left_;     // signalled when the oldest epoch's last section leaves
  uint64_t epoch_ = 0;               // guarded by mu_: the epoch new sections join
  std::map<uint64_t, int64_t> open_;  // guarded by mu_: epoch -> sections open in it (never 0)
  int waiting_ = 0;                  // guarded by mu_
};

}  // namespace kovrin::base
