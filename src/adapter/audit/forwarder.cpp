/*
 * Sends new ledger entries to a SIEM as signed JSON batches. Start launches a loop that runs
 * ForwardOnce after each interval; a pass reads from the cursor last_seq_ up to the ledger's
 * count, signs, posts, and moves the cursor only on a 200 answer, so a failed pass leaves its
 * entries for the next one. mu_ covers starting and the loop's waiting, while pass_mu_ keeps
 * passes from overlapping.
 */
#include "adapter/audit/forwarder.h"

#include "base/strings.h"
#include "crypto/digest.h"
#include "port/payload_signer.h"

namespace kovrin::adapter::audit {

void WriteJSON(json::Writer& w, const Entry& e) {
  w.BeginObject();
  w.Field("source", e.Source);
  w.Field("action", e.Action);
  w.Field("resource_type", e.ResourceType);
  w.Field("resource_id", e.ResourceID);
  // The one member left out when empty; the others are written even then.
  w.FieldOmitEmpty("payload", e.Payload);
  w.Field("actor_key_id", e.ActorKeyID);
  w.Field("actor_role", e.ActorRole);
  w.Field("timestamp", e.Timestamp);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Batch& b) {
  w.BeginObject();
  w.Field("batch_id", b.BatchID);
  w.Field("source", b.Source);
  w.Field("sent_at", b.SentAt);
  w.Field("entries", b.Entries);
  w.Field("gateway_sig", b.GatewaySig);
  w.EndObject();
}

namespace {

// The SIEM's answer body is never read; a small cap keeps a large one from
// costing anything.
constexpr size_t kAnswerBodyCap = 4096;

Entry ToEntry(const core::ledger::LedgerEntry& e) {
  // Timestamps are converted to UTC, whatever zone the ledger entry carries.
  return Entry{std::string(kSourceGateway), e.Action,     e.ResourceType, e.ResourceID,
               e.Payload,                   e.ActorKeyID, e.ActorRole,    e.CATimestamp.UTC().RFC3339()};
}

}  // namespace

Result<std::unique_ptr<Forwarder>> Forwarder::New(port::AuditLog& ledger, std::string siem_url,
                                                  std::string ca_file, const port::PayloadSigner* key,
                                                  ForwarderOptions options) {
  httpclient::Options http;
  http.timeout = options.Timeout;
  http.connect_timeout = options.Timeout;
  http.max_body_bytes = kAnswerBodyCap;
  std::unique_ptr<httpclient::Client> client;
  if (!ca_file.empty()) {
    // A configured CA file replaces the system roots instead of adding to them, and a client that
    // cannot be made with it fails New.
    http.ca_file = ca_file;
    http.ca_mode = httpclient::CAMode::kReplaceSystemRoots;
    auto c = httpclient::Client::New(http);
    if (!c) return c.error().Wrap(StrCat("siem: load ca_file ", ca_file));
    client = std::move(*c);
  } else if (auto c = httpclient::Client::New(http); c) {
    // Without a client every pass reports its failure.
    client = std::move(*c);
  }
  return std::unique_ptr<Forwarder>(
      new Forwarder(ledger, std::move(siem_url), key, std::move(client), std::move(options)));
}

Forwarder::Forwarder(port::AuditLog& ledger, std::string siem_url, const port::PayloadSigner* key,
                     std::unique_ptr<httpclient::Client> client, ForwarderOptions options)
    : ledger_(ledger),
      siem_url_(std::move(siem_url)),
      key_(key),
      client_(std::move(client)),
      options_(std::move(options)),
      log_(options_.Logger.With({{"component", "audit_forwarder"}})) {
  auto n = ledger_.Count();
  // Forwarding starts after what the ledger already holds: with 40 entries present, the first
  // batch begins at 41. If the count fails, the cursor is 0 and the first pass begins at 1.
  last_seq_.store(n ? *n : 0);
}

Forwarder::~Forwarder() { Stop(); }

void Forwarder::Start() {
  if (siem_url_.empty()) {
    log_.Info("audit_forwarder_disabled", {{"reason", "no SIEM URL configured"}});
    return;
  }
  std::lock_guard lock(mu_);
  // A second call returns here, so there is one loop at most.
  if (started_) return;
  started_ = true;
  log_.Info("audit_forwarder_started",
            {{"siem_url", httpclient::RedactURL(siem_url_)}, {"after_seq", last_seq_.load()}});
  // The loop takes mu_ first, so it begins once this start has returned.
  (void)loop_.Start([this](std::stop_token stop) { Loop(std::move(stop)); });
}

void Forwarder::Stop() { loop_.Stop(); }

bool Forwarder::Running() { return loop_.Running(); }

void Forwarder::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The predicate never holds, so stray wake-ups do not shorten the interval; only a stop
    // request does. The first pass therefore runs one full interval after the start.
    if (wake_.wait_for(lock, stop, options_.Interval.chrono(), [] { return false; })) break;
    if (stop.stop_requested()) break;
    // mu_ is released for the pass, so a slow post does not block Start.
    lock.unlock();
    (void)ForwardOnce();  // failures are logged by the pass
    lock.lock();
  }
}

Status Forwarder::ForwardOnce() {
  // Without this, the loop and a direct caller could read the same cursor and send the same
  // entries twice.
  std::lock_guard pass(pass_mu_);
  auto count = ledger_.Count();
  if (!count) return count.error().Wrap("count ledger entries");
  const int64_t from = last_seq_.load() + 1;
  const int64_t n = *count;
  if (from > n) return Ok();

  // The batch ends before the first entry that cannot be read, so the cursor
  // never passes an entry that was not sent.
  Batch batch;
  std::optional<Error> read_failure;
  int64_t to = from - 1;
  for (int64_t seq = from; seq <= n; ++seq) {
    auto e = ledger_.GetBySequence(seq);
    // A missing entry stops the batch just like a read error. With entries 5 to 9 waiting and 7
    // unreadable, 5 and 6 are sent and the next pass starts at 7.
    if (!e || !e->has_value()) {
      read_failure = e ? Error(StrCat("ledger entry ", seq, " not found"))
                       : e.error().Wrap(StrCat("read ledger entry ", seq));
      log_.Warn("audit_forward_error", {{"stage", "read"}, {"seq", seq}, {"error", *read_failure}});
      break;
    }
    batch.Entries.push_back(ToEntry(**e));
    to = seq;
  }
  // read_failure is set here: the range held at least one entry, so an empty batch means that the
  // first read failed.
  if (batch.Entries.empty()) return *read_failure;

  auto id = crypto::NewUUID();
  if (!id) {
    log_.Warn("audit_forward_error", {{"stage", "sign"}, {"error", id.error()}});
    return id.error().Wrap("sign batch");
  }
  batch.BatchID = *id;
  batch.Source = std::string(kSourceGateway);
  batch.SentAt = port::SignedAt(*options_.SigningClock);
  // The id, source, time and entries are filled in before signing; changing them afterwards would
  // no longer match the signature.
  if (auto st = port::SignPayload(key_, batch, *options_.SigningClock); !st) {
    log_.Warn("audit_forward_error", {{"stage", "sign"}, {"error", st.error()}});
    return st.error().Wrap("sign batch");
  }
  const std::string body = json::Encode(batch);

  if (!client_) {
    Error e("no HTTP client");
    log_.Warn("audit_forward_error", {{"stage", "post"}, {"error", e}});
    return e.Wrap("post batch");
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = siem_url_ + "/v1/audit";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.over_limit = httpclient::OverLimit::kTruncate;
  auto resp = client_->Do(req);
  // The outcome at the SIEM is unknown when the answer is lost. The entries go out again under a
  // new batch id, so the receiver may see an entry twice.
  if (!resp) {
    log_.Warn("audit_forward_error", {{"stage", "post"}, {"error", resp.error()}});
    return resp.error().Wrap("post batch");
  }
  const int64_t sent = static_cast<int64_t>(batch.Entries.size());
  // Other success codes such as 202 or 204 count as a refusal too, and the cursor stays.
  if (resp->status != 200) {
    log_.Warn("audit_forward_rejected", {{"status", resp->status}, {"entries", sent}});
    return Error(StrCat("SIEM refused the batch: ", resp->StatusLine()));
  }
  // Stores the last entry actually read into the batch, not the ledger's count, which may be
  // higher after a read failure.
  last_seq_.store(to);
  log_.Debug("audit_forwarded", {{"entries", sent},
                                 {"seq_from", from},
                                 {"seq_to", to},
                                 {"batch_id", std::string_view(batch.BatchID).substr(0, 8)}});
  return Ok();
}

}  // namespace kovrin::adapter::audit
