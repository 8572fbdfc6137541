// Delivery: the event queue and its threads, one post per channel, the
// attempt records and their log records, the janitor.
#include "adapter/notify/dispatcher.h"

#include <utility>

#include "base/strings.h"
#include "httpclient/client.h"

namespace kovrin::adapter::notify {
namespace {

namespace cn = core::notify;

std::string WithoutTrailingSlashes(std::string_view s) { return std::string(base::TrimRightChar(s, '/')); }

// A missing key gives an empty string, so a delivery over an incomplete configuration ends as a
// recorded failure ("bad url" for an empty URL) and not as an exception on a delivery thread.
std::string ConfigValue(const cn::ChannelConfig& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? std::string() : it->second;
}

}  // namespace

// One shared instance, built on first use; the language makes that initialization thread-safe.
const Error& ErrChannelNotFound() {
  static const Error e = Error::Sentinel("notify channel not found", base::ErrorKind::kNotFound);
  return e;
}

// Uses new directly because the constructor is private and std::make_unique could not call it.
std::unique_ptr<Dispatcher> Dispatcher::New(port::NotifyChannelStore& store, Settings settings, logging::Logger log,
                                            TestOptions test) {
  return std::unique_ptr<Dispatcher>(new Dispatcher(store, std::move(settings), std::move(log), std::move(test)));
}

// The initializers run in the order of the declarations in the class: test_ must be declared
// before clock_, which reads it, and timeout_ and allow_private_ are ready when the body builds
// the client.
Dispatcher::Dispatcher(port::NotifyChannelStore& store, Settings s, logging::Logger log, TestOptions test)
    : store_(store),
      gateway_id_(GatewayID(s.gateway_key_id)),
      console_url_(WithoutTrailingSlashes(s.console_url)),
      gateway_url_(WithoutTrailingSlashes(s.gateway_url)),
      allow_private_(s.allow_private_targets),
      telegram_api_(WithoutTrailingSlashes(s.telegram_api.empty() ? kDefaultTelegramAPI : s.telegram_api)),
      timeout_(s.timeout > base::Duration() ? s.timeout : kDefaultDeliveryTimeout),
      log_(log.With({{"component", "notify"}})),
      test_(std::move(test)),
      clock_(test_.clock != nullptr ? *test_.clock : base::SystemClock()) {
  httpclient::Options o;
  o.timeout = timeout_;
  o.connect_timeout = kDefaultDeliveryTimeout;
  o.ca_file = s.ca_file;
  o.refuse_private = !allow_private_;
  o.max_body_bytes = kDetailBytes + kDiscardBytes;
  o.user_agent = std::string(kUserAgent);
  o.resolve = test_.resolve;
  // A failed build is kept, not thrown: Post turns client_error_ into the reason of each delivery
  // that gets as far as needing the client.
  auto client = httpclient::Client::New(std::move(o));
  if (client) {
    client_ = std::move(*client);
  } else {
    client_error_ = client.error();
  }
}

// Shutdown order matters: the janitor goes first, then the queues are emptied under the lock, then
// running posts are cancelled, and only then are the threads joined.
Dispatcher::~Dispatcher() {
  StopJanitor();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    size_t dropped = events_.size();
    events_.clear();
    for (auto& d : deliveries_) {
      // An event counts as dropped here only if no delivery of it is still running. With three
      // channels, one being posted and two queued, `remaining` falls from 3 to 1, and the thread
      // that is posting finishes the event.
      if (--d.pending->remaining == 0) ++dropped;
    }
    deliveries_.clear();
    inflight_ -= dropped;
    if (inflight_ == 0) idle_cv_.notify_all();
    // The threads are moved out so that they can be joined without mu_, which each of them needs
    // to get to its exit. Nothing may add to threads_ after this; closed_ ensures it, as Notify
    // refuses events and Work queues no more deliveries.
    threads.swap(threads_);
  }
  cancel_.request_stop();
  work_cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t Dispatcher::delivery_threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void Dispatcher::Notify(cn::Event event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The limit counts only events not yet listed, not the deliveries already made from them. An
    // event beyond it is never counted in inflight_, so Wait does not wait for it.
    if (events_.size() < test_.max_queued_events) {
      events_.push_back(std::make_shared<Pending>(Pending{std::move(event), 0}));
      ++inflight_;
      WakeOrStart();
      return;
    }
  }
  log_.Error("notify_queue_full", {{"event", event.Kind}, {"event_id", event.ID}});
}

// Waits for the count to reach zero, so events queued during the wait prolong it.
void Dispatcher::Wait() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return inflight_ == 0; });
}

bool Dispatcher::Runnable() const { return !deliveries_.empty() || (!listing_ && !events_.empty()); }

void Dispatcher::WakeOrStart() {
  // While a list is being read, waiting events are no work for another
  // thread: the reader wakes one for them when it is done. Nor is a thread
  // woken for nothing, which would only go back to sleep.
  const size_t queued = deliveries_.size() + (!listing_ && !events_.empty() ? 1 : 0);
  if (queued == 0) return;
  // A woken thread still counts as waiting until it gets the lock back, so the test compares with
  // the amount of work, not with zero. With one sleeper and three deliveries queued under one
  // lock, the first wakes the sleeper and the next two each start a thread, up to
  // kDeliveryThreads.
  if (waiting_threads_ < queued && threads_.size() < kDeliveryThreads) {
    threads_.emplace_back([this] { Work(); });
    return;
  }
  // If every thread is busy this wakes nobody, and nothing is lost: a thread checks Runnable
  // before it sleeps.
  work_cv_.notify_one();
}

// Must be called exactly once per event that Notify counted. A missed call would block Wait
// forever, and a second one would wrap the unsigned count.
void Dispatcher::Finished() {
  if (--inflight_ == 0) idle_cv_.notify_all();
}

// The body of a delivery thread. Each round takes either one delivery or one batch of events to
// turn into deliveries. mu_ is held except during the post and the channel read, the two slow
// steps.
void Dispatcher::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_threads_;
    work_cv_.wait(lock, [&] { return closed_ || Runnable(); });
    --waiting_threads_;
    if (closed_) return;
    // Listed events go first, so a burst of events does not keep the
    // deliveries of the ones already listed waiting.
    if (!deliveries_.empty()) {
      // Moved out of the queue so that the lock can be released. The event is shared with the
      // other deliveries but no longer changes, so it is read without mu_; `remaining` is touched
      // only under it.
      Delivery d = std::move(deliveries_.front());
      deliveries_.pop_front();
      lock.unlock();
      Deliver(d.channel, d.pending->event);
      lock.lock();
      if (--d.pending->remaining == 0) Finished();
      continue;
    }
    // Every event waiting now is matched against one read of the channels,
    // and the events that arrive meanwhile wait for the next one: each read
    // starts after every event it serves was queued, so no event meets a
    // list older than itself, and events that come together cost one read.
    std::vector<std::shared_ptr<Pending>> batch;
    // With 100 events waiting, this round takes 64 and leaves 36 to the next reader.
    while (!events_.empty() && batch.size() < kEventsPerListing) {
      batch.push_back(std::move(events_.front()));
      events_.pop_front();
    }
    listing_ = true;
    lock.unlock();
    const std::vector<std::vector<cn::Channel>> targets = Targets(batch);
    lock.lock();
    listing_ = false;
    // Notify wakes nobody for an event that arrives during the read, so the events queued
    // meanwhile, or left over from a full batch, get their thread here.
    if (!events_.empty()) WakeOrStart();
    for (size_t i = 0; i < batch.size(); ++i) {
      // No targets means the event expired, no channel is usable or the list failed; the event is
      // done at once. After closing, the destructor has already emptied deliveries_, and anything
      // pushed now would never be taken or counted down.
      if (closed_ || targets[i].empty()) {
        Finished();
        continue;
      }
      // Set to the full number before the first push and under the same lock, so no thread can
      // bring it to zero while deliveries are still being added.
      batch[i]->remaining = targets[i].size();
      for (const auto& ch : targets[i]) {
        deliveries_.push_back(Delivery{ch, batch[i]});
        WakeOrStart();
      }
    }
  }
}

// Returns one channel list per event, at the same index as in `batch`. An empty list is the answer
// for an expired event as well as for a failed read.
std::vector<std::vector<cn::Channel>> Dispatcher::Targets(const std::vector<std::shared_ptr<Pending>>& batch) const {
  std::vector<std::vector<cn::Channel>> out(batch.size());
  const Time now = clock_.Now();
  std::vector<bool> live(batch.size());
  bool any = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    live[i] = !batch[i]->event.Expired(now);
    any = any || live[i];
  }
  // A batch of expired events costs no read of the store.
  if (!any) return out;
  auto channels = store_.ListNotifyChannels();
  if (!channels) {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!live[i]) continue;
      const cn::Event& event = batch[i]->event;
      log_.Error("notify_channels_unreadable",
                 {{"event", event.Kind}, {"event_id", event.ID}, {"error", channels.error().message()}});
    }
    return out;
  }
  std::vector<cn::Channel> usable;
  for (auto& ch : *channels) {
    // A configuration that did not unseal reads back empty: nothing to post to.
    if (ch.Enabled && !ch.Config.empty()) usable.push_back(std::move(ch));
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (live[i]) out[i] = usable;
  }
  return out;
}

void Dispatcher::Deliver(const cn::Channel& channel, const cn::Event& event) {
  // Only what identifies the event leaves the gateway; who asked for what on
  // which host stays inside.
  cn::Event bare = event;
  bare.Content = {};
  Record(channel, event.ID, Send(cancel_.get_token(), channel.Kind, channel.Config, bare));
}

// Test calls this directly, so it works on its arguments and const members only and leaves
// recording to the caller.
std::optional<cn::DeliveryError> Dispatcher::Send(std::stop_token cancel, std::string_view kind,
                                                  const cn::ChannelConfig& config, const cn::Event& event) const {
  if (kind == "telegram") {
    return Post(std::move(cancel),
                StrCat(telegram_api_, "/bot", ConfigValue(config, "bot_token"), "/sendMessage"),
                TelegramMessage(ConfigValue(config, "chat_id"), event));
  }
  auto body = Render(kind, clock_.Now(), event);
  // Permanent, since another attempt with the same kind would fail in the same way.
  if (!body) return cn::DeliveryError{true, body.error().message()};
  return Post(std::move(cancel), ConfigValue(config, "url"), std::move(*body));
}

std::optional<cn::DeliveryError> Dispatcher::Post(std::stop_token cancel, const std::string& url,
                                                  std::string body) const {
  const auto parts = httpclient::SplitURL(url);
  // Checked before the client, so an unusable URL counts as permanent even when the client could
  // not be built.
  if (!parts || parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https")) {
    return cn::DeliveryError{true, "bad url"};
  }
  // Transient: the fault lies with the gateway's setup and says nothing about the channel.
  if (!client_) return cn::DeliveryError{false, StrCat("send: ", client_error_->message())};
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = timeout_;
  req.max_body_bytes = kDetailBytes + kDiscardBytes;
  // An answer longer than the limit is cut, not treated as an error, so the status code still
  // decides the outcome.
  req.over_limit = httpclient::OverLimit::kTruncate;
  req.cancel = std::move(cancel);
  auto resp = client_->Do(req);
  if (!resp) {
    // The client's errors never name the URL, so none of this can carry a
    // bot token.
    if (resp.error().Is(httpclient::ErrBlockedDestination())) return cn::DeliveryError{true, resp.error().message()};
    return cn::DeliveryError{false, StrCat("send: ", resp.error().message())};
  }
  return Classify(resp->status, CleanDetail(resp->body));
}

void Dispatcher::Record(const cn::Channel& channel, std::string_view event_id,
                        const std::optional<cn::DeliveryError>& failure) {
  const std::string reason = failure ? failure->Error() : std::string();
  // Stays 0 when the store refuses the record; a failure then reaches the last branch below and is
  // logged at debug level, after the error about the record itself.
  int64_t streak = 0;
  auto recorded = store_.RecordNotifyAttempt(channel.ID, event_id, !failure, failure && failure->Permanent, reason,
                                             clock_.Now());
  if (recorded) {
    streak = *recorded;
  } else {
    log_.Error("notify_attempt_unrecorded",
               {{"channel_id", channel.ID}, {"event_id", event_id}, {"error", recorded.error().message()}});
  }
  const logging::Logger l = log_.With(
      {{"channel_id", channel.ID}, {"channel", channel.Name}, {"kind", channel.Kind}, {"event_id", event_id}});
  // The level follows the streak so that a broken channel does not flood the log: transient
  // failures give a warning at 1, debug at 2, an error at 3 and debug from 4 on.
  if (!failure) {
    l.Debug("notify_sent");
  } else if (failure->Permanent && streak == 1) {
    l.Error("notify_channel_dead", {{"reason", reason}, {"hint", "fix or delete the channel in the web-admin console"}});
  } else if (streak == 3) {
    l.Error("notify_channel_degraded", {{"reason", reason}, {"fail_streak", streak}});
  } else if (streak == 1) {
    l.Warn("notify_failed", {{"reason", reason}});
  } else {
    l.Debug("notify_failed", {{"reason", reason}, {"fail_streak", streak}});
  }
}

void Dispatcher::StartJanitor(const port::LeaderElector* leader, base::Duration max_age) {
  // Only the first start counts.
  (void)janitor_.Start([this, leader, max_age](std::stop_token stop) { JanitorLoop(stop, leader, max_age); });
}

void Dispatcher::StopJanitor() { janitor_.Stop(); }

void Dispatcher::JanitorLoop(std::stop_token stop, const port::LeaderElector* leader, base::Duration max_age) {
  for (;;) {
    {
      std::unique_lock lock(janitor_mu_);
      // The predicate is always false, so only the end of the period or a stop request ends the
      // wait, not a spurious wake-up. Waiting comes before the tick, which puts the first prune
      // one full period after the start.
      janitor_cv_.wait_for(lock, stop, test_.janitor_period.chrono(), [] { return false; });
      if (stop.stop_requested()) return;
    }
    JanitorTick(leader, max_age);
  }
}

void Dispatcher::JanitorTick(const port::LeaderElector* leader, base::Duration max_age) {
  // Asked at every tick, so the prune follows the lead around a cluster.
  if (leader != nullptr && !leader->IsLeader()) return;
  // The cutoff is computed afresh at each tick: with a max_age of 48 hours, a tick at noon on the
  // 10th prunes what is older than noon on the 8th. A failure is only logged, and the next tick
  // tries again.
  auto rows = store_.PruneNotifyAttempts(clock_.Now().Add(-max_age));
  if (!rows) {
    log_.Warn("notify_prune_failed", {{"error", rows.error().message()}});
  } else if (*rows > 0) {
    log_.Debug("notify_pruned", {{"rows", *rows}});
  }
}

}  // namespace kovrin::adapter::notify
