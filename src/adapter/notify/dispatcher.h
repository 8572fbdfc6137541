// The team notification dispatcher: every event raised on the gateway (an
// access request waiting or ended, a console change waiting for a phone
// signature, someone waiting to be let in, a client minimum version, a test)
// becomes one message per enabled channel, posted to a generic webhook (JSON),
// a Slack incoming webhook or a Telegram chat through the Bot API. Each
// attempt is recorded with the channel store, which moves the channel's
// health; old attempts are pruned hourly on the cluster's leader.
//
// Only the event's kind, id, topic, resolution, step and expiry leave the
// gateway: its human-readable content (title, body, host, user, requester) is
// blanked before rendering. Posts go over a client that connects directly (no
// proxy), follows no redirect and, unless private destinations are allowed,
// refuses private and reserved addresses at connect time, after name
// resolution. No reason or log record carries a channel's URL (a Telegram bot
// token is part of it).
//
// The dispatcher is also the channel console (port::NotifyConsole).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/background_task.h"
#include "base/error.h"
#include "base/time.h"
#include "core/notify/notify.h"
#include "logging/logging.h"
#include "port/leader_elector.h"
#include "port/notifier.h"
#include "port/notify_channel_store.h"
#include "port/notify_console.h"

namespace kovrin::httpclient {
class Client;
}

namespace kovrin::adapter::notify {

inline constexpr std::string_view kDefaultTelegramAPI = "https://api.telegram.org";
inline constexpr base::Duration kDefaultDeliveryTimeout = base::Duration::Seconds(5);
inline constexpr std::string_view kUserAgent = "zor-gateway-notify/1";
inline constexpr std::string_view kUnreadableTarget = "(unreadable \xE2\x80\x94 enter the URL again)";
// Of a channel's answer, this much becomes the failure's detail; up to
// kDiscardBytes more are read so the connection can be reused.
inline constexpr size_t kDetailBytes = 256;
inline constexpr size_t kDiscardBytes = 65536;
// Deliveries share this many threads, started as work arrives.
inline constexpr size_t kDeliveryThreads = 8;
// Events waiting for a thread beyond this many are dropped
// ("notify_queue_full").
inline constexpr size_t kMaxQueuedEvents = 10000;
// One thread at a time reads the channel list, for every event waiting then,
// up to this many.
inline constexpr size_t kEventsPerListing = 64;
inline constexpr base::Duration kJanitorPeriod = base::Duration::Hours(1);

// "notify channel not found".
const Error& ErrChannelNotFound();

// What the gateway process configures.
struct Settings {
  std::string gateway_key_id;  // the gateway key's id; gives the gateway id of webhook bodies
  std::string console_url;     // the browser console; trailing "/" removed; may be empty
  std::string gateway_url;     // the public URL, base of the phone links; trailing "/" removed; may be empty
  bool allow_private_targets = false;
  std::string telegram_api;  // base of the Bot API; empty: kDefaultTelegramAPI
  std::string ca_file;       // PEM certificates trusted beside the system roots; empty: the system roots
  base::Duration timeout;    // of one delivery, connecting included; zero or less: 5 s
};

// Settings only tests change.
struct TestOptions {
  const base::Clock* clock = &base::SystemClock();
  // Names answered without the resolver ("host:port:address").
  std::vector<std::string> resolve;
  base::Duration janitor_period = kJanitorPeriod;
  size_t max_queued_events = kMaxQueuedEvents;
};

// 16 lower-case hex characters: the first 8 bytes of the SHA-256 of
// "zor-gateway-id:" and the gateway key id.
std::string GatewayID(std::string_view gateway_key_id);
// The one-line text of an event, the same for every channel kind.
std::string EventText(const core::notify::Event& event);
// The outcome of an answer: nullopt for 2xx; otherwise "HTTP <status>", with
// ": <detail>" when the detail is not empty, permanent for 3xx (with a hint
// that redirects are not followed) and 4xx other than 408, 425 and 429,
// transient for those three, 5xx and anything below 200.
std::optional<core::notify::DeliveryError> Classify(int status, std::string_view detail);
// The detail of an answer body: its first kDetailBytes bytes, cut at a
// character boundary, blanks trimmed, every invalid byte and NUL replaced by
// U+FFFD, and again at most kDetailBytes bytes (the database takes valid
// UTF-8 without NUL only).
std::string CleanDetail(std::string_view body);
// Whether a channel URL may be saved. Errors, first failing rule first:
// "url must be an absolute http(s) URL", "url must use https" (https_only),
// "url must use http or https", "url must not carry credentials before the
// host", and for an IP literal that IsBlockedIP refuses while private
// destinations are not allowed "destination is a private or reserved address:
// <ip> (set [notify] allow_private_targets = true in gateway.toml to allow)".
// Host names pass; the connect-time check covers them.
Status CheckURL(std::string_view url, bool https_only, bool allow_private);
// Scheme, "://" and host (with port), then "/…" when the path is longer than
// "/"; "(invalid url)" when it does not parse.
std::string MaskURL(std::string_view url);

class Dispatcher final : public port::Notifier, public port::NotifyConsole {
 public:
  // Never fails: a client that cannot be built (an unreadable CA file) makes
  // every delivery fail with its reason. `store` must outlive the dispatcher.
  // `log` gets "component" "notify" added.
  static std::unique_ptr<Dispatcher> New(port::NotifyChannelStore& store, Settings settings, logging::Logger log,
                                         TestOptions test = {});
  // Stops the janitor, drops the events not yet delivered, cuts the
  // deliveries in progress short and joins every thread.
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the event and returns at once. An event that has expired by the
  // time its turn comes is dropped without a record; otherwise every enabled
  // channel with a readable configuration gets one attempt, whatever its
  // health. Thread-safe.
  void Notify(core::notify::Event event) override;
  // Blocks until every event handed to Notify so far has finished all its
  // deliveries (or was dropped).
  void Wait();

  // Starts the prune task: once per period (an hour), first one period after
  // the start, JanitorTick. Only the first call starts it. `leader` may be
  // null (this gateway always prunes) and must outlive the task.
  void StartJanitor(const port::LeaderElector* leader, base::Duration max_age);
  // Ends the prune task and waits for it. Idempotent.
  void StopJanitor();
  // One prune: nothing when `leader` says another gateway leads; else the
  // attempts older than now minus `max_age` go ("notify_pruned",
  // "notify_prune_failed").
  void JanitorTick(const port::LeaderElector* leader, base::Duration max_age);

  // The body posted to a webhook or Slack channel at `now`; error "unknown
  // channel kind <kind>" for any other kind.
  Result<std::string> Render(std::string_view kind, base::Time now, const core::notify::Event& event) const;
  // The Bot API sendMessage body for `chat_id`.
  std::string TelegramMessage(std::string_view chat_id, const core::notify::Event& event) const;
  // Renders the event for the kind and configuration and posts it once;
  // nullopt when delivered, else why not. Nothing is recorded.
  std::optional<core::notify::DeliveryError> Send(std::stop_token cancel, std::string_view kind,
                                                  const core::notify::ChannelConfig& config,
                                                  const core::notify::Event& event) const;
  // Records one attempt under the channel (moving its health) and logs it.
  void Record(const core::notify::Channel& channel, std::string_view event_id,
              const std::optional<core::notify::DeliveryError>& failure);

  // port::NotifyConsole.
  Result<std::optional<port::ChannelView>> Channel(std::string_view id) override;
  Result<std::vector<port::ChannelView>> Channels() override;
  Result<std::string> Check(std::string_view kind, const core::notify::ChannelConfig& config) override;
  Result<core::notify::Channel> Prepare(const core::notify::Channel& channel) override;
  Status Test(std::stop_token cancel, std::string_view channel_id, std::string_view kind,
              const core::notify::ChannelConfig& config) override;

  const std::string& gateway_id() const { return gateway_id_; }
  // Delivery threads started so far (never more than kDeliveryThreads).
  size_t delivery_threads() const;

 private:
  Dispatcher(port::NotifyChannelStore& store, Settings settings, logging::Logger log, TestOptions test);

  // One event on its way: its deliveries count down `remaining`.
  struct Pending {
    core::notify::Event event;
    size_t remaining = 0;  // guarded by mu_
  };
  struct Delivery {
    core::notify::Channel channel;
    std::shared_ptr<Pending> pending;
  };

  void Work();
  // The channels each event of `batch` goes to, from one read of the list;
  // none for an event that expired, none for all when the list failed.
  std::vector<std::vector<core::notify::Channel>> Targets(const std::vector<std::shared_ptr<Pending>>& batch) const;
  void Deliver(const core::notify::Channel& channel, const core::notify::Event& event);
  std::optional<core::notify::DeliveryError> Post(std::stop_token cancel, const std::string& url,
                                                  std::string body) const;
  // Under mu_: wakes a waiting thread for queued work, or starts one.
  void WakeOrStart();
  // Under mu_: whether a thread has something to take: a delivery, or
  // waiting events while no other thread reads the list.
  bool Runnable() const;
  // Under mu_: one event fewer in flight.
  void Finished();
  void JanitorLoop(std::stop_token stop, const port::LeaderElector* leader, base::Duration max_age);
  port::ChannelView View(const core::notify::Channel& channel) const;

  port::NotifyChannelStore& store_;
  std::unique_ptr<httpclient::Client> client_;  // none when it could not be built
  std::optional<Error> client_error_;           // why
  const std::string gateway_id_;
  const std::string console_url_;
  const std::string gateway_url_;
  const bool allow_private_;
  const std::string telegram_api_;
  const base::Duration timeout_;
  const logging::Logger log_;
  const TestOptions test_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;               // with mu_: work was queued, or closing
  std::condition_variable idle_cv_;               // with mu_: nothing in flight any more
  std::deque<std::shared_ptr<Pending>> events_;   // guarded by mu_: not yet listed
  std::deque<Delivery> deliveries_;               // guarded by mu_: listed, not yet started
  std::vector<std::thread> threads_;              // guarded by mu_; joined by the destructor
  size_t waiting_threads_ = 0;                    // guarded by mu_
  size_t inflight_ = 0;                           // guarded by mu_: events handed in, not yet done
  bool closed_ = false;                           // guarded by mu_
  bool listing_ = false;                          // guarded by mu_: a thread is reading the channel list
  std::stop_source cancel_;                       // stopped once, by the destructor

  std::mutex janitor_mu_;
  std::condition_variable_any janitor_cv_;  // with janitor_mu_: the wait between ticks
  base::BackgroundTask janitor_;
};

}  // namespace kovrin::adapter::notify
