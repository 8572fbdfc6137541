/*
 * Start launches a reader thread whose outer loop, Run, makes one connection after another through
 * RunOnce and pauses between them. RunOnce dials, subscribes, waits for every channel's
 * confirmation and then delivers messages until a read fails. Stop works from another thread
 * through state under mu_: it sets stopping_, shuts down the published socket to end a blocked
 * read, and wakes the pause. A failed read is therefore reported only after checking that Stop did
 * not cause it.
 */
#include "redis/subscriber.h"

#include <sys/socket.h>

#include "base/strings.h"
#include "redis/connection.h"

namespace kovrin::redis {

Subscriber::Subscriber(std::shared_ptr<detail::Pool> pool, SubscriberOptions options)
    : pool_(std::move(pool)), options_(std::move(options)) {}

Subscriber::~Subscriber() { Stop(); }

Status Subscriber::Start() {
  if (options_.Channels.empty()) return Error::Of(base::ErrorKind::kInternal, "redis: a subscriber needs a channel");
  if (!options_.OnMessage) return Error::Of(base::ErrorKind::kInternal, "redis: a subscriber needs a message handler");
  // Held while thread_ is assigned, so a concurrent Stop cannot examine or join it halfway.
  std::lock_guard join_lock(join_mu_);
  std::lock_guard lock(mu_);
  if (started_) return Error::Of(base::ErrorKind::kInternal, "redis: subscriber already started");
  if (stopping_) return Error::Of(base::ErrorKind::kInternal, "redis: subscriber stopped");
  started_ = true;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return Ok();
}

void Subscriber::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Unblocks the reader's read; the descriptor stays open (and cannot be
    // reused) until the reader has cleared fd_ and closed it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    cv_.notify_all();
  }
  // mu_ is released by now because the reader needs it to withdraw fd_ and clear running_; joining
  // while holding it would deadlock.
  std::lock_guard join_lock(join_mu_);
  // A callback that calls Stop is on the reader thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Subscriber::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool Subscriber::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Subscriber::Report(const Error& e) {
  if (options_.OnError) options_.OnError(e);
}

void Subscriber::Run() {
  Duration delay = options_.ResubscribeDelay;
  for (;;) {
    confirmed_ = false;
    if (RunOnce() || !options_.Resubscribe) break;
    if (confirmed_) delay = options_.ResubscribeDelay;
    const Duration pause = delay;
    // With a delay of 1 s and a maximum of 5 s, failed attempts are followed by pauses of 1, 2, 4,
    // 5 and 5 s. A maximum not above the delay keeps the pause constant.
    if (!confirmed_ && delay > Duration() && options_.ResubscribeMaxDelay > delay) {
      delay = delay * 2 > options_.ResubscribeMaxDelay ? options_.ResubscribeMaxDelay : delay * 2;
    }
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, pause.chrono(), [this] { return stopping_; })) break;
  }
  std::lock_guard lock(mu_);
  running_ = false;
}

namespace {

// The size is checked first; the callers' minimum of 3 also covers the elements 1 and 2 that
// deliver reads.
bool IsKind(const Reply& r, std::string_view kind, size_t min_size) {
  return r.IsArray() && r.elements().size() >= min_size && r.elements()[0].str() == kind;
}

}  // namespace

bool Subscriber::RunOnce() {
  if (Stopping()) return true;
  auto dialed = pool_->Dial();
  if (!dialed) {
    if (Stopping()) return true;
    Report(dialed.error().Wrap("subscribe"));
    return false;
  }
  // Publishes the socket for Stop while it lives and withdraws it before the
  // connection (and so the descriptor) is closed.
  struct Live {
    Subscriber* self;
    std::unique_ptr<detail::Connection> conn;
    ~Live() {
      {
        std::lock_guard lock(self->mu_);
        self->fd_ = -1;
      }
      conn.reset();
    }
  };
  Live live{this, std::move(*dialed)};
  {
    std::lock_guard lock(mu_);
    // A Stop during the dial found no fd_ to shut down, so the flag is checked again under the
    // same lock that publishes the socket.
    if (stopping_) return true;
    fd_ = live.conn->fd();
  }
  detail::Connection& conn = *live.conn;
  auto deliver = [this](const Reply& r) {
    // The handler gets views into the reply, valid only during the call. Other kinds of reply are
    // dropped.
    if (IsKind(r, "message", 3)) options_.OnMessage(r.elements()[1].str(), r.elements()[2].str());
  };

  std::vector<std::string_view> argv{"SUBSCRIBE"};
  argv.insert(argv.end(), options_.Channels.begin(), options_.Channels.end());
  if (auto st = conn.Append(argv); !st) {
    Report(st.error().Wrap("subscribe"));
    return false;
  }
  // Redis confirms each channel separately, so three channels need three confirmations, and
  // messages may arrive in between.
  for (size_t confirmed = 0; confirmed < options_.Channels.size();) {
    auto r = conn.Read();
    if (!r) {
      if (Stopping()) return true;
      Report(r.error().Wrap("subscribe"));
      return false;
    }
    if (r->IsError()) {
      Report(ErrorFromReply(*r).Wrap("subscribe"));
      return false;
    }
    if (IsKind(*r, "subscribe", 3)) {
      ++confirmed;
    } else {
      deliver(*r);  // a message on a channel confirmed a moment ago
    }
  }
  // Lifted only now, so the wait for confirmations stays bounded while the wait for messages does
  // not.
  if (auto st = conn.SetTimeout(Duration()); !st) {
    Report(st.error().Wrap("subscribe"));
    return false;
  }
  confirmed_ = true;
  if (options_.OnSubscribed) options_.OnSubscribed();
  for (;;) {
    auto r = conn.Read();
    if (!r) {
      if (Stopping()) return true;
      Report(r.error().Wrap("subscription ended"));
      return false;
    }
    deliver(*r);
  }
}

}  // namespace kovrin::redis
