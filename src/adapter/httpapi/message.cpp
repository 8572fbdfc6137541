/*
 * Stores headers and parameters as ordered lists searched from the front, decodes query strings
 * into them, and hands deferred answers from the thread that completes them to the connection that
 * sends them. A deferred answer starts pending and moves once, under its lock, to answered or
 * cancelled, which settles every race between Complete and Cancel. The answer and the connection's
 * Attach may come in either order: whichever is first is stored, and the second triggers delivery.
 * Finishers run under the lock, while the delivery and cancel callbacks run outside it.
 */
#include "adapter/httpapi/message.h"

#include "base/net.h"
#include "base/strings.h"

namespace kovrin::adapter::httpapi {
namespace {

// Get returns a reference, so an absent name needs a string that outlives the call.
const std::string kEmpty;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::string& Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return kEmpty;
}

// The views point into the stored values and are good only until the list changes.
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

// The field moves to the end of the list. name must not point into this list, because Del frees
// the old entries before Add copies it.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  // Room for a few at once: an answer's fields (and the access log's trace
  // id) fit without the list growing field by field.
  if (fields_.capacity() == 0) fields_.reserve(4);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

const std::string& Params::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return v;
  }
  return kEmpty;
}

bool Params::Has(std::string_view name) const {
  for (const auto& item : items_) {
    if (item.first == name) return true;
  }
  return false;
}

void Params::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Params::Set(std::string_view name, std::string value) {
  std::erase_if(items_, [&](const auto& item) { return item.first == name; });
  items_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow: "%41" has them and gives 4 * 16 + 1 = 65, "A"; "%4" is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Steps over both digits, so the result is decoded once only: "%2541" becomes "%41".
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "a=1&&b=x%3Dy&c" gives a="1", b="x=y" and c="": empty pairs vanish, and a name without "=" gets
// an empty value.
Params ParseQuery(std::string_view raw_query) {
  Params out;
  while (!raw_query.empty()) {
    std::string_view pair = raw_query;
    size_t amp = raw_query.find('&');
    if (amp != std::string_view::npos) {
      pair = raw_query.substr(0, amp);
      raw_query.remove_prefix(amp + 1);
    } else {
      raw_query = {};
    }
    // Checked before decoding, so an escaped "%3B" is accepted as part of a value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair, value;
    // Splits at the first "=" only, and before decoding: "a=b=c" is a with the value "b=c".
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = PercentDecode(key, true);
    auto v = PercentDecode(value, true);
    if (!k || !v) continue;
    out.Add(std::move(*k), std::move(*v));
  }
  return out;
}

std::string Request::RemoteIP() const {
  // When there is no port to split off, the whole address is used.
  if (auto hp = base::SplitHostPort(remote_addr)) return std::move(hp->Host);
  return std::string(base::StripBrackets(remote_addr));
}

Response Response::Text(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.headers.Add("X-Content-Type-Options", "nosniff");
  r.body.reserve(text.size() + 1);
  r.body.append(text);
  r.body.push_back('\n');
  return r;
}

Response Response::Abort() {
  Response r;
  r.abort = true;
  return r;
}

}  // namespace kovrin::adapter::httpapi

namespace kovrin::adapter::httpapi {

Response Response::Defer(std::shared_ptr<DeferredAnswer> answer) {
  Response r;
  r.deferred = std::move(answer);
  return r;
}

// Of several callers, the first to find the state pending wins; the others get false and their
// answer is dropped. True means taken, not sent.
bool DeferredAnswer::Complete(Response res) {
  std::function<void(Response)> deliver;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kPending) return false;
    state_ = State::kAnswered;
    // A deferred answer is the last word: nothing in it may start another
    // round.
    if (res.upgrade || res.deferred) res = Response::Abort();
    // All finishers share the one answer, so each sees the changes of those before it.
    for (auto& fn : finishers_) fn(res, true);
    finishers_.clear();
    on_cancel_ = nullptr;
    // The handler has not returned to the server yet; the answer waits in taken_ for Attach.
    if (!deliver_) {
      taken_ = std::move(res);
      return true;
    }
    deliver = std::move(deliver_);
  }
  // Outside the lock, so that the delivery may use this object or take other locks without a
  // deadlock.
  deliver(std::move(res));
  return true;
}

void DeferredAnswer::OnCancel(std::function<void()> cb) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kAnswered) return;
    if (state_ == State::kPending) {
      on_cancel_ = std::move(cb);
      return;
    }
  }
  if (cb) cb();
}

void DeferredAnswer::OnFinish(std::function<void(Response&, bool)> fn) {
  if (!fn) return;
  std::lock_guard lock(mu_);
  switch (state_) {
    case State::kPending:
      finishers_.push_back(std::move(fn));
      return;
    // Once Attach has taken the answer away, taken_ is empty and a late finisher is dropped
    // without running.
    case State::kAnswered:
      // Answered while the handler chain was still returning.
      if (taken_) fn(*taken_, true);
      return;
    case State::kCancelled: {
      Response none;
      fn(none, false);
      return;
    }
  }
}

bool DeferredAnswer::Done() const {
  std::lock_guard lock(mu_);
  return state_ != State::kPending;
}

bool DeferredAnswer::Cancelled() const {
  std::lock_guard lock(mu_);
  return state_ == State::kCancelled;
}

// After a cancellation the callback is dropped uncalled; with an answer waiting it runs at once on
// this thread; otherwise it is kept for Complete.
void DeferredAnswer::Attach(std::function<void(Response)> deliver) {
  std::optional<Response> taken;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kCancelled) return;
    if (state_ == State::kPending) {
      deliver_ = std::move(deliver);
      return;
    }
    taken = std::move(taken_);
    // A moved-from optional still counts as holding a value; the reset lets OnFinish see that the
    // answer has gone.
    taken_.reset();
  }
  if (taken) deliver(std::move(*taken));
}

void DeferredAnswer::Cancel() noexcept {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kPending) return;
    state_ = State::kCancelled;
    // Releases whatever the callback had captured, as no answer can be delivered any more.
    deliver_ = nullptr;
    cb = std::move(on_cancel_);
    Response none;
    for (auto& fn : finishers_) {
      try {
        fn(none, false);
      } catch (...) {
        // A finisher's failure must not stop the cancellation.
      }
    }
    finishers_.clear();
  }
  if (!cb) return;
  try {
    cb();
  } catch (...) {
    // The request is gone either way.
  }
}

}  // namespace kovrin::adapter::httpapi
