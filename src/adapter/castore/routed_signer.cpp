/*
 * Signs on the local CA when one is connected and otherwise passes the request through Redis lists
 * to a gateway that has one. Route pushes the element and blocks on a list named after the request
 * id; on the other side Worker pops it, Serve decodes it and asks Refusal, signs locally and
 * pushes the answer. Callers and worker meet only in Redis, while mu_ and cv_ serve just to stop
 * the worker.
 */
#include "adapter/castore/routed_signer.h"

#include <utility>

#include "base/strings.h"
#include "core/access/approval_request.h"
#include "json/reader.h"
#include "json/writer.h"
#include "redis/client.h"

namespace kovrin::adapter::castore {

using base::Duration;
using base::StrCat;
using base::Time;
using protocol::CASignRequest;
using protocol::CASignResponse;

namespace {

constexpr std::string_view kDeadline = "deadline";

// The request's JSON form with the deadline added as its last member.
std::string QueuedElement(const CASignRequest& request, Time deadline) {
  std::string text = json::Encode(request);
  json::Writer w;
  w.Time(deadline.UTC());
  // Reopens the object so that one more member fits: {"a":1} becomes {"a":1,"deadline":"..."}. An
  // empty object leaves only the opening brace, size 1, and so gets no comma.
  text.pop_back();  // the closing brace
  text += StrCat(text.size() > 1 ? "," : "", json::QuoteString(kDeadline), ":", w.Take(), "}");
  return text;
}

}  // namespace

// queue_key_ and log_ read opts_, not the moved-from parameter, so opts_ must stay declared before
// them.
RoutedSigner::RoutedSigner(port::CASigner& local, std::shared_ptr<redis::Client> rdb, port::StateStore& state,
                           RoutedSignerOptions options)
    : local_(local),
      rdb_(std::move(rdb)),
      state_(state),
      opts_(std::move(options)),
      queue_key_(StrCat(opts_.prefix, ":queue")),
      log_(opts_.logger.With({{"component", "ca_router"}})) {
  if (opts_.start_worker) Start();
}

void RoutedSigner::Start() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
  }
  // A Close in between leaves the worker stopped: this then starts nothing.
  (void)worker_.Start([this](std::stop_token) { Worker(); });
}

RoutedSigner::~RoutedSigner() { (void)Close(); }

std::unique_ptr<RoutedSigner> NewRoutedSigner(port::CASigner& local, std::shared_ptr<redis::Client> rdb,
                                              port::StateStore& state) {
  return std::make_unique<RoutedSigner>(local, std::move(rdb), state);
}

Status RoutedSigner::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so that Pause cannot test quit_, miss this notification and then sleep its
    // full time.
    quit_ = true;
    cv_.notify_all();
  }
  // Every caller returns once the worker has ended.
  worker_.Stop();
  return Ok();
}

bool RoutedSigner::IsConnected() const { return local_.IsConnected(); }

Result<protocol::IdentityCertValidateResponse> RoutedSigner::ValidateIdentityCert(
    protocol::IdentityCertValidateRequest& request) {
  return local_.ValidateIdentityCert(request);
}

port::SignCertResult RoutedSigner::SignCert(const CASignRequest& request) {
  if (local_.IsConnected()) return local_.SignCert(request);
  return Route(request);
}

port::SignCertResult RoutedSigner::Route(const CASignRequest& request) {
  // Fixed before the push, so the deadline does not outlast the wait below. The worker compares it
  // with its own clock, so the gateways' clocks must roughly agree.
  const std::string element = QueuedElement(request, opts_.clock->Now().Add(opts_.sign_timeout));
  if (auto r = rdb_->Do({"RPUSH", queue_key_, element}); !r) {
    return {std::nullopt, r.error().Wrap("enqueue sign request")};
  }
  const std::string answer_key[] = {StrCat(opts_.prefix, ":resp:", request.RequestID)};
  auto popped = rdb_->BLPop(answer_key, opts_.sign_timeout);
  if (!popped) return {std::nullopt, popped.error().Wrap("await routed sign response")};
  if (!*popped) {
    return {std::nullopt,
            Error::Of(base::ErrorKind::kUnavailable, StrCat("CA sign routing timeout (", opts_.sign_timeout.String(),
                                                            ") \xE2\x80\x94 no gateway with a CA answered"))};
  }
  auto answer = json::Decode<CASignResponse>((*popped)->value);
  if (!answer) return {std::nullopt, answer.error().Wrap("decode routed response")};
  if (answer->Error.empty()) return {std::move(*answer), Ok()};
  // Built before the answer is moved out, as it reads the answer's text. The caller gets both the
  // answer and the error.
  Error e(StrCat("CA error: ", answer->Error));
  return {std::move(*answer), std::move(e)};
}

bool RoutedSigner::Pause(Duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d.chrono(), [&] { return quit_; });
}

void RoutedSigner::Worker() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
    }
    // Tested before the pop, because BLPOP removes the element: a gateway without a CA would take
    // a request that another could sign.
    if (!local_.IsConnected()) {
      if (Pause(opts_.idle_pause)) return;
      continue;
    }
    const std::string keys[] = {queue_key_};
    auto popped = rdb_->BLPop(keys, opts_.queue_wait);
    if (!popped) {
      if (Pause(opts_.idle_pause)) return;
      continue;
    }
    // The wait ran out with nothing queued; going round again rechecks quit_ and the CA.
    if (!*popped) continue;
    Serve((*popped)->value);
  }
}

std::string RoutedSigner::Refusal(const CASignRequest& request, const std::string& deadline_text) {
  auto deadline = Time::ParseRFC3339(deadline_text);
  if (!deadline) return "no deadline";
  // A deadline equal to the current time already counts as expired.
  if (!opts_.clock->Now().Before(*deadline)) return "expired";
  auto stored = state_.GetSigningState(request.RequestID);
  if (!stored) return StrCat("approval state unreadable: ", stored.error().message());
  if (stored->request == nullptr) return "unknown request";
  const core::access::ApprovalRequest& r = *stored->request;
  if (r.Status != core::access::kStatusApproved) return "not approved";
  if (request.Principal != r.TargetUser || request.TargetHost != r.TargetHost) return "not the approved request";
  if (!stored->ephemeral_key || *stored->ephemeral_key != request.PublicKey) return "not the approved key";
  if (stored->has_cert) return "already signed";
  return "";
}

void RoutedSigner::Serve(const std::string& element) {
  auto parsed = json::Parse(element);
  CASignRequest request;
  Status decoded = parsed ? json::Decode(*parsed, request) : Status(parsed.error());
  // Runs only after a successful parse, and ensures that the member lookup below has an object to
  // search.
  if (decoded && !parsed->is_object()) decoded = Error::Of(base::ErrorKind::kInvalid, "not a JSON object");
  if (!decoded) {
    log_.Warn("ca_router_bad_queued_request", {{"error", decoded.error().message()}});
    return;
  }
  std::string deadline_text;
  if (auto it = parsed->find(kDeadline); it != parsed->end() && it->is_string()) {
    deadline_text = it->get<std::string>();
  }
  if (std::string why = Refusal(request, deadline_text); !why.empty()) {
    log_.Warn("ca_router_dropped_request", {{"request_id", request.RequestID}, {"reason", why}});
    // Nothing is posted for a dropped element, so its sender waits until its own timeout.
    return;
  }

  port::SignCertResult result = local_.SignCert(request);
  CASignResponse answer;
  if (result.answer) {
    answer = std::move(*result.answer);
  } else {
    answer.RequestID = request.RequestID;
  }
  // Route takes an empty Error as success, so a failure without a text of its own gets the status
  // message.
  if (!result.ok() && answer.Error.empty()) answer.Error = result.status.error().message();

  const std::string key = StrCat(opts_.prefix, ":resp:", request.RequestID);
  // Whole seconds, rounded down: 30 s plus 10 s gives "40", 1.5 s plus 10 s gives "11". The margin
  // keeps the answer beyond the sender's wait, and the expiry clears one that nobody collects.
  const std::string ttl = std::to_string((opts_.sign_timeout + Duration::Seconds(10)).Nanoseconds() / 1000000000);
  auto posted = rdb_->Exec({{"RPUSH", key, json::Encode(answer)}, {"EXPIRE", key, ttl}});
  if (!posted) {
    log_.Warn("ca_router_reply_failed", {{"request_id", request.RequestID}, {"error", posted.error().message()}});
  }
}

}  // namespace kovrin::adapter::castore
