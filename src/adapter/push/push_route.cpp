/*
 * Passes each push to the sender in use and lets that sender be swapped while other threads send.
 * Sends load one atomic pointer and take no lock of the route. UseRelay and DropRelay change the
 * pointer, the relay, the customer id and the leavable flag under mu_, after storing the new
 * sender in kept_. Refresh has a lock of its own, so a slow status check holds up neither sends
 * nor switches.
 */
#include "adapter/push/push_route.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "adapter/push/time_limit.h"

namespace kovrin::adapter::push {
namespace {

// Gives cur_ a target from the start, so sends need no null test. It is static and so needs no
// place in kept_.
port::NoPushSender& Nothing() {
  static port::NoPushSender none;
  return none;
}

}  // namespace

PushRoute::PushRoute(const base::Clock& clock) : clock_(clock), cur_(&Nothing()) {}

PushRoute::~PushRoute() = default;

// The acquire pairs with the release in UseRelay and DropRelay: a thread that sees the new pointer
// also sees the sender fully built.
port::PushSender* PushRoute::Get() const { return cur_.load(std::memory_order_acquire); }

// This call and a later send each load the pointer, so a switch can fall between them.
bool PushRoute::Enabled() const { return Get()->Enabled(); }

void PushRoute::SendApprovalPush(std::string_view push_token, port::ApprovalPushPayload payload,
                                 std::optional<bool> sandbox) {
  Get()->SendApprovalPush(push_token, std::move(payload), sandbox);
}

void PushRoute::SendAdminNotify(std::string_view push_token, bool sandbox, std::string_view kind,
                                std::string_view title, std::string_view body) {
  Get()->SendAdminNotify(push_token, sandbox, kind, title, body);
}

void PushRoute::SendWebActionPush(std::string_view push_token, bool sandbox, std::string_view action_id,
                                  std::string_view title, std::string_view body) {
  Get()->SendWebActionPush(push_token, sandbox, action_id, title, body);
}

RelaySender* PushRoute::Relay() const {
  std::shared_lock lock(mu_);
  return relay_;
}

std::string PushRoute::State() const {
  // The relay sender takes its own lock; it is never destroyed while the
  // route stands, so it is read after the route's lock is released.
  RelaySender* relay = Relay();
  return relay != nullptr ? relay->State() : std::string();
}

std::string PushRoute::Detail() const {
  RelaySender* relay = Relay();
  return relay != nullptr ? relay->Detail() : std::string();
}

// Returns a copy made under the lock. State, Detail and CustomerID lock separately, so calls made
// around a switch can describe different relays.
std::string PushRoute::CustomerID() const {
  std::shared_lock lock(mu_);
  return customer_id_;
}

bool PushRoute::CanLeave() const {
  std::shared_lock lock(mu_);
  return leavable_;
}

void PushRoute::Keep(std::shared_ptr<port::PushSender> sender) {
  // A sender given again is found by its pointer and not stored twice.
  if (std::find(kept_.begin(), kept_.end(), sender) == kept_.end()) kept_.push_back(std::move(sender));
}

void PushRoute::UseRelay(std::shared_ptr<RelaySender> relay, std::string customer_id, bool leavable) {
  KOVRIN_CHECK(relay != nullptr);
  // Taken before the move below, which leaves `relay` empty.
  RelaySender* next = relay.get();
  std::unique_lock lock(mu_);
  Keep(std::move(relay));  // kept before any send can reach it
  cur_.store(next, std::memory_order_release);
  relay_ = next;
  customer_id_ = std::move(customer_id);
  leavable_ = leavable;
}

// The retired relay sender stays in kept_, because a send or a Refresh may still be using its
// pointer.
void PushRoute::DropRelay(std::shared_ptr<port::PushSender> sender) {
  KOVRIN_CHECK(sender != nullptr);
  port::PushSender* next = sender.get();
  std::unique_lock lock(mu_);
  Keep(std::move(sender));  // kept before any send can reach it
  cur_.store(next, std::memory_order_release);
  relay_ = nullptr;
  customer_id_.clear();
  leavable_ = false;
}

void PushRoute::Refresh(std::stop_token cancel) {
  RelaySender* relay = Relay();
  if (relay == nullptr || relay->State() == kRelayUnregistered) return;
  std::lock_guard lock(refresh_mu_);
  const base::Time now = clock_.Now();
  // A check that starts at second 10 and ends at 13 leaves a waiting caller with 13 - 10 = 3,
  // under 5, so it returns without a second check.
  if (refreshed_at_ && now.Sub(*refreshed_at_) < kRelayRefreshSpacing) return;
  // Set before the check, so a failed or cancelled one also counts towards the spacing.
  refreshed_at_ = now;
  TimeLimit limit(kRelayRefreshLimit, std::move(cancel));
  // The sender keeps what it learnt; a failure shows in the next check.
  (void)relay->CheckApproval(limit.token());
}

}  // namespace kovrin::adapter::push
