// The push route: the one PushSender every component that wakes a phone
// holds. It forwards each push to the sender in use, the direct Apple sender
// or the push relay sender, and switches between them while the gateway runs
// (root enrols the gateway on the relay from the phone, or takes it off).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/push/relay.h"
#include "base/rw_mutex.h"
#include "base/time.h"
#include "port/push_sender.h"
#include "port/relay_status.h"

namespace kovrin::adapter::push {

// The least time between two status checks that Refresh makes.
inline constexpr base::Duration kRelayRefreshSpacing = base::Duration::Seconds(5);
// How long Refresh waits for the relay.
inline constexpr base::Duration kRelayRefreshLimit = base::Duration::Seconds(3);

// Thread-safe. Every sender the route was given is kept until the route
// goes (senders change only by root's actions, so they stay few), so the
// sender in use is one pointer that a send reads without a lock and calls: a
// send that read it just before a switch completes on the old sender (a
// retired relay sender sends nothing), and never meets a freed one. The rest
// (relay, customer id, leavable) is read and switched under one lock,
// together with that pointer.
class PushRoute final : public port::PushSender, public port::RelayStatus {
 public:
  // Starts on a sender that sends nothing, until UseRelay or DropRelay.
  explicit PushRoute(const base::Clock& clock = base::SystemClock());
  ~PushRoute() override;
  PushRoute(const PushRoute&) = delete;
  PushRoute& operator=(const PushRoute&) = delete;

  // port::PushSender: the same call on the sender in use.
  bool Enabled() const override;
  void SendApprovalPush(std::string_view push_token, port::ApprovalPushPayload payload,
                        std::optional<bool> sandbox) override;
  void SendAdminNotify(std::string_view push_token, bool sandbox, std::string_view kind, std::string_view title,
                       std::string_view body) override;
  void SendWebActionPush(std::string_view push_token, bool sandbox, std::string_view action_id,
                         std::string_view title, std::string_view body) override;

  // port::RelayStatus.
  bool CanLeave() const override;
  std::string CustomerID() const override;
  std::string Detail() const override;
  // Without a relay sender, or while it holds no credential, nothing; else a
  // status check (up to 3 s) unless one was made less than 5 s ago. Callers
  // that wait for a running check return after it without another.
  void Refresh(std::stop_token cancel = {}) override;
  std::string State() const override;

  // The relay sender in use; nullptr on direct push.
  RelaySender* Relay() const;
  // Switches to `relay` under `customer_id`; `leavable` when the relay came
  // from an enrolment on the phone rather than the configuration file.
  void UseRelay(std::shared_ptr<RelaySender> relay, std::string customer_id, bool leavable);
  // Switches to `sender` (a direct sender): no relay, no customer id, not
  // leavable.
  void DropRelay(std::shared_ptr<port::PushSender> sender);

 private:
  port::PushSender* Get() const;
  void Keep(std::shared_ptr<port::PushSender> sender);  // the caller holds mu_ for writing

  const base::Clock& clock_;

  // Lock order: the enroller's lock, then mu_; nothing is called under mu_.
  mutable base::RWMutex mu_;
  // Written under mu_, read without it; never null, never freed while the
  // route stands.
  std::atomic<port::PushSender*> cur_;
  RelaySender* relay_ = nullptr;  // guarded by mu_; set exactly when cur_ is it
  std::string customer_id_;  // guarded by mu_; empty on direct push
  bool leavable_ = false;  // guarded by mu_; true only with a relay
  std::vector<std::shared_ptr<port::PushSender>> kept_;  // guarded by mu_: every sender given, kept alive

  std::mutex refresh_mu_;  // held across Refresh's check
  std::optional<base::Time> refreshed_at_;  // guarded by refresh_mu_; none before the first check
};

}  // namespace kovrin::adapter::push
