// The notice that a signer or a device waits for approval, as the phone's
// registration and the client's enrolment both give it: an event to the team
// channels and a push to the phone of every approved admin.
#pragma once

#include <memory>
#include <string_view>

#include "port/notifier.h"
#include "port/push_sender.h"
#include "port/signers.h"

namespace kovrin::base {
class TaskGroup;
}

namespace kovrin::api::common {

// One per process, shared by the families that announce; its ports outlive
// it. Thread-safe.
class AdminNotices {
 public:
  AdminNotices(port::Notifier& notify, port::PushSender& push, const port::SignerLookup& signers);
  // Waits for the pushes under way.
  ~AdminNotices();
  AdminNotices(const AdminNotices&) = delete;
  AdminNotices& operator=(const AdminNotices&) = delete;

  // Announces `id` under `topic` to the channels and, one task each on a
  // bounded group (4 threads, 256 waiting; a push that finds the queue full
  // is dropped, the channels still carry the notice), to every approved
  // admin's phone with a push token, while the push sender is enabled.
  // Returns without waiting for the pushes.
  void Pending(std::string_view topic, std::string_view id, std::string_view title, std::string_view body);

 private:
  port::Notifier& notify_;
  port::PushSender& push_;
  const port::SignerLookup& signers_;
  std::unique_ptr<base::TaskGroup> pushes_;  // last: joined before the ports may go
};

}  // namespace kovrin::api::common
