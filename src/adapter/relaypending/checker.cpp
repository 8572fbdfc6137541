/*
 * Polls the console for customers in the "pending" state and turns newly seen ones into one
 * notifier event plus one push per approved root signer. Run calls CheckOnce on a fixed grid of
 * ticks; CheckOnce compares the answer with the set kept from the last successful poll and calls
 * NotifyRoots when an announcement is due. mu_ covers the poll state and the push list, and is
 * released before the console, the notifier or a push is called.
 */
#include "adapter/relaypending/checker.h"

#include <condition_variable>

#include "base/strings.h"
#include "core/access/role.h"
#include "core/notify/notify.h"

namespace kovrin::adapter::relaypending {
namespace {

// Nothing notifies the local condition variable and the predicate stays false, so the wait ends
// only by timeout or stop. A stop that arrives just as the time runs out still gives false.
bool SleepSteady(base::Duration d, std::stop_token stop) {
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any cv;
  return !cv.wait_for(lock, stop, d.chrono(), [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Checker::Checker(port::RelayConsole* console, const port::SignerLookup* signers, port::PushSender* push,
                 CheckerOptions options)
    : console_(console),
      signers_(signers),
      push_(push),
      o_(std::move(options)),
      log_(o_.logger.With({{"component", "relay_pending"}})) {
  if (o_.clock == nullptr) o_.clock = &base::SystemClock();
  if (!o_.sleep) o_.sleep = SleepSteady;
}

Checker::~Checker() {
  // The loop has to end first: a poll still running could add a push after WaitPushes has emptied
  // the list.
  Stop();
  WaitPushes();
}

void Checker::Start() {
  if (console_ == nullptr || signers_ == nullptr || push_ == nullptr) return;
  (void)loop_.Start([this](std::stop_token stop) { Run(stop); });
}

// A stopped watcher does not start again.
void Checker::Stop() { loop_.Stop(); }

void Checker::WaitPushes() {
  std::vector<PushTask> pushes;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and joined outside it, so a slow push cannot block a poll that
    // needs mu_.
    pushes.swap(pushes_);
  }
  for (auto& p : pushes) p.task.join();
}

void Checker::Run(std::stop_token stop) {
  const base::Time start = o_.clock->Now();
  while (!stop.stop_requested()) {
    CheckOnce();
    // The next tick after the poll: ticks that passed while it ran are
    // dropped, not made up.
    const base::Duration ran = o_.clock->Now().Sub(start);
    // Measured from the start of the loop, not from the last poll, so delays do not add up. With a
    // 5 s interval and 12 s elapsed, ticks is 2 and the wait is 15 - 12 = 3 s.
    const int64_t ticks = ran < base::Duration() ? 0 : ran.Nanoseconds() / kPollInterval.Nanoseconds();
    const base::Duration wait = kPollInterval * (ticks + 1) - ran;
    if (!o_.sleep(wait, stop)) return;
  }
}

void Checker::CheckOnce() {
  auto pending = console_->Customers("pending");
  if (!pending) {
    bool warn = false;
    {
      std::lock_guard lock(mu_);
      // Equality, not >=, gives one warning per streak, at the 12th failure; only a successful
      // poll resets the count.
      warn = ++failures_ == kFailingPolls;
    }
    log_.Debug("relay_pending_poll_failed", {{"error", pending.error().message()}});
    if (warn) {
      // A wrong operator token fails every poll; at debug level alone that
      // would go unseen.
      log_.Warn("relay_pending_poll_failing",
                {{"failures", kFailingPolls},
                 {"error", pending.error().message()},
                 {"hint", "check [relay_admin] url and token"}});
    }
    return;
  }
  const base::Time now = o_.clock->Now();
  const int64_t total = static_cast<int64_t>(pending->size());
  int64_t fresh = 0;
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    failures_ = 0;
    std::set<ApplicationKey> seen;
    // The set folds duplicates, and a known customer with another key fingerprint counts as new.
    // Because the set is replaced, so does one that left and came back.
    for (const auto& c : *pending) seen.emplace(c.ID, c.KeyFingerprint);
    for (const auto& k : seen) fresh += announced_.count(k) == 0 ? 1 : 0;
    announced_ = std::move(seen);
    owed_ += fresh;
    if (total == 0) owed_ = 0;  // nobody is waiting any more
    // Two arrivals 3 minutes after an announcement stay in owed_; if a third comes at exactly 10
    // minutes, the window is over and fresh becomes 3.
    const bool quiet = last_announced_ && now.Sub(*last_announced_) < kQuietWindow;
    if (owed_ > 0 && !quiet) {
      tell = true;
      fresh = owed_;
      owed_ = 0;
      last_announced_ = now;
    }
  }
  if (!tell) return;
  log_.Info("relay_pending_notify", {{"new", fresh}, {"pending_total", total}});
  if (notify_ != nullptr) {
    core::notify::Event e;
    e.Kind = std::string(core::notify::kAdminNotify);
    e.ID = "relay_queue";
    e.Topic = "relay_pending";
    notify_->Notify(std::move(e));
  }
  NotifyRoots(total);
}

void Checker::NotifyRoots(int64_t total) {
  if (!push_->Enabled()) return;
  const std::string body = StrCat(total, " ", total == 1 ? "gateway is" : "gateways are",
                                  " waiting to be let in. Open the Admin tab to review.");
  std::vector<PushTask> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = pushes_.begin(); it != pushes_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = pushes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : finished) p.task.join();
  for (const port::SignerPtr& s : signers_->List()) {
    if (!s->Approved || s->PushToken.empty()) continue;
    auto role = core::access::ParseRole(s->Role);
    if (!role || *role != core::access::Role::kRoot) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Everything is captured by value because the task outlives this call and the signer list it
    // iterates.
    std::jthread task([push = push_, token = s->PushToken, sandbox = s->PushSandbox, body, done] {
      push->SendAdminNotify(token, sandbox, "relay_pending", "Relay approval waiting", body);
      done->store(true);
    });
    std::lock_guard lock(mu_);
    pushes_.push_back(PushTask{std::move(done), std::move(task)});
  }
}

}  // namespace kovrin::adapter::relaypending
