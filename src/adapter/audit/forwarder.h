// Forwarding of the ledger to an organisation's SIEM: new entries go out in
// batches signed with the gateway key, posted as JSON to "<SIEM URL>/v1/audit".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/background_task.h"
#include "base/error.h"
#include "base/time.h"
#include "port/payload_signer.h"
#include "httpclient/client.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "port/audit_log.h"
#include "protocol/messages.h"

namespace kovrin::adapter::audit {

inline constexpr std::string_view kSourceGateway = "gateway";

// One ledger entry as the SIEM receives it: no sequence, id, hash or
// signatures of the entry.
struct Entry {
  std::string Source;  // "gateway"
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string Payload;  // the entry's payload JSON as a string value; left out when empty
  std::string ActorKeyID;
  std::string ActorRole;
  std::string Timestamp;  // the entry's time in RFC 3339, whole seconds, UTC
};
void WriteJSON(json::Writer& w, const Entry& e);

// The body of one post.
struct Batch {
  std::string BatchID;  // a new random UUID per post
  std::string Source;  // "gateway"
  Time SentAt;  // the signing time: UTC, whole seconds
  std::vector<Entry> Entries;  // ascending sequence
  protocol::GatewaySignature GatewaySig;  // over the canonical JSON without this member
};
void WriteJSON(json::Writer& w, const Batch& b);

struct ForwarderOptions {
  base::Duration Interval = base::Duration::Seconds(5);  // between passes
  base::Duration Timeout = base::Duration::Seconds(10);  // one whole request
  const base::Clock* SigningClock = &base::SystemClock();
  logging::Logger Logger = logging::Default();
};

// Copies new ledger entries to the SIEM. The cursor (the last sequence the
// SIEM accepted) lives in memory and starts at the ledger's count, so entries
// written before the start are not sent. Entries the SIEM has not accepted
// stay after the cursor and go out with the next accepted batch.
class Forwarder {
 public:
  // `ledger` and `key` must outlive the forwarder. An empty `siem_url` turns
  // forwarding off. With a `ca_file`, the SIEM's certificate must chain to
  // that file's certificates instead of the system roots; a file that cannot
  // be read or holds no usable certificate fails the start, "siem: load
  // ca_file PATH: <cause>", rather than leave the SIEM trusted on the system
  // roots the operator meant to replace.
  [[nodiscard]] static Result<std::unique_ptr<Forwarder>> New(port::AuditLog& ledger, std::string siem_url,
                                                              std::string ca_file, const port::PayloadSigner* key,
                                                              ForwarderOptions options = {});
  ~Forwarder();  // Stop()
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Starts the loop task (one pass per interval), or logs that forwarding is
  // off. Only the first call starts anything.
  void Start();
  // Ends the loop task and waits for it. Safe to call twice.
  void Stop();
  // Whether the loop task runs: after a Start with a SIEM URL, until Stop.
  bool Running();

  // One forwarding pass: gathers the entries after the cursor, up to the first
  // one that cannot be read, posts them as one signed batch and moves the
  // cursor to the last entry sent when the SIEM answers 200. Returns the
  // failure of the pass, if any (a read, signing or transport failure, or
  // "SIEM refused the batch: <status>"); nothing to send is success.
  Status ForwardOnce();

  // The sequence of the last entry the SIEM accepted.
  int64_t LastSeq() const { return last_seq_.load(); }

 private:
  Forwarder(port::AuditLog& ledger, std::string siem_url, const port::PayloadSigner* key,
            std::unique_ptr<httpclient::Client> client, ForwarderOptions options);
  void Loop(std::stop_token stop);

  port::AuditLog& ledger_;
  const std::string siem_url_;  // may carry credentials: logged only redacted
  const port::PayloadSigner* key_;
  std::unique_ptr<httpclient::Client> client_;
  const ForwarderOptions options_;
  const logging::Logger log_;

  std::atomic<int64_t> last_seq_{0};  // moved only by ForwardOnce, under pass_mu_
  std::mutex pass_mu_;  // one pass at a time

  std::mutex mu_;
  std::condition_variable_any wake_;  // with mu_: the loop's wait between passes
  bool started_ = false;  // guarded by mu_
  base::BackgroundTask loop_;  // last: stopped and joined before the fields above go
};

}  // namespace kovrin::adapter::audit
