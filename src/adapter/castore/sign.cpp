// What the hub sends over its registered connections: signing requests,
// which go to one CA at a time in rotation, and identity-certificate checks,
// which go to every capable CA at once.
#include <memory>
#include <optional>
#include <utility>

#include "adapter/castore/hub.h"
#include "adapter/castore/hub_internal.h"
#include "adapter/castore/mailbox.h"
#include "base/strings.h"
#include "json/writer.h"

namespace kovrin::adapter::castore {

using base::StrCat;
using protocol::CASignResponse;
using protocol::IdentityCertValidateResponse;

struct Hub::SignAttempt {
  port::SignCertResult result;
  bool failover = false;  // whether the next CA may be tried
};

port::SignCertResult Hub::SignCert(const protocol::CASignRequest& request) {
  const auto conns = SnapshotConns();
  if (conns.empty()) return {std::nullopt, Error::Of(base::ErrorKind::kUnavailable, "no CA connected")};
  const uint64_t start = rr_.fetch_add(1);
  const size_t n = conns.size();
  const std::string frame = SignFrame(request);
  Error last("");
  for (size_t i = 0; i < n; ++i) {
    Connection& c = *conns[(start % n + i) % n];
    SignAttempt a = SignOn(c, request, frame);
    if (a.result.ok() || !a.failover) return std::move(a.result);
    last = a.result.status.error();
    c.log.Warn("ca_unavailable_failover", {{"request_id", request.RequestID}, {"error", last.message()}});
  }
  return {std::nullopt, last.WrapAs(StrCat("all ", n, " CA(s) failed: ", last.message()))};
}

Hub::SignAttempt Hub::SignOn(Connection& c, const protocol::CASignRequest& request, const std::string& frame) {
  const std::string& id = request.RequestID;
  auto box = std::make_shared<Mailbox<CASignResponse>>();
  {
    std::lock_guard lock(c.pending_mu);
    // A second signing of the same id would take the first one's answer and
    // leave it waiting for nothing.
    if (!c.pending.try_emplace(id, box).second) {
      return {{std::nullopt,
               Error::Of(base::ErrorKind::kConflict, StrCat("request ", id, " is already waiting for CA ", c.ca_id))},
              false};
    }
  }
  auto forget = [&] {
    std::lock_guard lock(c.pending_mu);
    auto it = c.pending.find(id);
    if (it != c.pending.end() && it->second == box) c.pending.erase(it);
  };
  if (Status st = c.Write(frame); !st) {
    forget();
    return {{std::nullopt, st.error().Wrap(StrCat("write request to CA ", c.ca_id))}, true};
  }
  std::optional<CASignResponse> answer = box->Wait(opts_.sign_timeout);
  forget();
  if (!answer) {
    return {{std::nullopt, Error::Of(base::ErrorKind::kUnavailable,
                                     StrCat("CA ", c.ca_id, " sign timeout (", opts_.sign_timeout.String(), ")"))},
            false};
  }
  if (answer->Error.empty()) return {{std::move(answer), Ok()}, false};
  // The end of a connection answers "CA disconnected"; a CA saying the same
  // is treated alike.
  const bool failover = answer->Error == kDisconnected;
  Error e(StrCat("CA error: ", answer->Error));
  return {{std::move(answer), std::move(e)}, failover};
}

Result<IdentityCertValidateResponse> Hub::ValidateIdentityCert(protocol::IdentityCertValidateRequest& request) {
  const auto conns = SnapshotConns();
  if (conns.empty()) return Error::Of(base::ErrorKind::kUnavailable, "no CA connected");
  std::vector<std::shared_ptr<Connection>> capable;
  for (const auto& c : conns) {
    if (c->Has(kCapIdentityCertValidate)) capable.push_back(c);
  }
  if (capable.empty()) {
    if (!cert_cap_seen_.load()) return port::ErrNoCertCapableCA();
    return Error::Of(base::ErrorKind::kUnavailable, StrCat("no connected CA advertises ", kCapIdentityCertValidate));
  }
  if (request.RequestID.empty()) request.RequestID = StrCat("certval-", rr_.fetch_add(1) + 1);
  protocol::IdentityCertValidateRequest sent = request;
  sent.Type = std::string(protocol::kIdentityCertValidateRequest);
  const std::string frame = json::Encode(sent);
  const Error none("no CA answered the identity cert check");

  // One capable CA (the usual case) is asked on the caller's own thread.
  if (capable.size() == 1) {
    auto r = ValidateCertOn(*capable.front(), sent.RequestID, frame);
    if (!r) return none;
    return r;
  }
  auto outcomes = std::make_shared<Collector<std::optional<IdentityCertValidateResponse>>>();
  for (const auto& c : capable) {
    Spawn([this, c, id = sent.RequestID, frame, outcomes] {
      auto r = ValidateCertOn(*c, id, frame);
      outcomes->Put(r ? std::optional(std::move(*r)) : std::nullopt);
    });
  }
  std::optional<IdentityCertValidateResponse> invalid;
  for (size_t i = 0; i < capable.size(); ++i) {
    std::optional<IdentityCertValidateResponse> m = outcomes->Take();
    if (!m) continue;
    if (m->Valid) return std::move(*m);
    if (!invalid) invalid = std::move(m);
  }
  if (invalid) return std::move(*invalid);
  return none;
}

Result<IdentityCertValidateResponse> Hub::ValidateCertOn(Connection& c, const std::string& id,
                                                         const std::string& frame) {
  auto box = std::make_shared<Mailbox<IdentityCertValidateResponse>>();
  {
    std::lock_guard lock(c.pending_mu);
    if (!c.pending_cert.try_emplace(id, box).second) {
      return Error::Of(base::ErrorKind::kConflict, StrCat("request ", id, " is already waiting for CA ", c.ca_id));
    }
  }
  auto forget = [&] {
    std::lock_guard lock(c.pending_mu);
    auto it = c.pending_cert.find(id);
    if (it != c.pending_cert.end() && it->second == box) c.pending_cert.erase(it);
  };
  if (Status st = c.Write(frame); !st) {
    forget();
    return st.error().Wrap(StrCat("write cert validate request to CA ", c.ca_id));
  }
  std::optional<IdentityCertValidateResponse> answer = box->Wait(opts_.cert_timeout);
  forget();
  if (!answer) {
    return Error::Of(base::ErrorKind::kUnavailable,
                     StrCat("CA ", c.ca_id, " cert validate timeout (", opts_.cert_timeout.String(), ")"));
  }
  // An invalid answer with a reason code is a verdict; one without is what
  // the end of the connection puts into the mailbox.
  if (answer->Valid || !answer->ReasonCode.empty()) return std::move(*answer);
  return Error::Of(base::ErrorKind::kUnavailable, StrCat("CA ", c.ca_id, " disconnected during cert check"));
}

}  // namespace kovrin::adapter::castore
