// The approval state store: what the approval engine knows about certificate
// requests in flight. Per request id: the ApprovalRequest, the client's
// ephemeral public key, the signed certificate, and whether that certificate
// has been fetched.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "core/access/approval_request.h"

namespace kovrin::port {

// "request not found": UpdateRequest's error for an id that has no request.
// Returned unwrapped; callers test it with Is(), which also sees it through
// any wrapping.
inline const Error& ErrRequestNotFound() {
  static const Error e = Error::Sentinel("request not found", base::ErrorKind::kNotFound);
  return e;
}

// A snapshot of a stored request: it never changes, whoever holds it, and
// stays valid after the request is changed or removed; nullptr = absent.
using RequestPtr = std::shared_ptr<const core::access::ApprovalRequest>;

// A change applied by UpdateRequest to a private, mutable copy of the stored
// request. It may run more than once (each time on a fresh copy of the
// latest stored request, in the shared store) and only the run that is
// stored counts, so it must be safe to repeat and may hand values to its
// caller only by overwriting them. It must not call back into the store.
using RequestChange = std::function<Status(core::access::ApprovalRequest&)>;

// Thread-safe. Nothing in the store expires by itself: the engine's clean-up
// removes what is finished. Every operation reports a failure of the
// underlying storage as an error; the in-memory store never fails.
//
// Requests are handed out as snapshots (RequestPtr) and stored ones change
// only through UpdateRequest, the one writer: it runs the change on a private
// copy and stores the copy only when the change succeeds, so a reader sees a
// request wholly before or wholly after a change, and a failed change leaves
// nothing behind. Every implementation behaves alike in this.
// What has to hold before a certificate is signed for a request: the
// request, its ephemeral key, and whether a certificate is stored already.
struct SigningState {
  RequestPtr request;  // nullptr when there is none
  std::optional<Bytes> ephemeral_key;
  bool has_cert = false;
};

class StateStore {
 public:
  virtual ~StateStore() = default;

  // GetRequest, GetEphemeralKey and HasCert together; the shared store reads
  // them in one round trip (the CA router checks every queued request).
  [[nodiscard]] virtual Result<SigningState> GetSigningState(std::string_view id) {
    SigningState s;
    auto request = GetRequest(id);
    if (!request) return request.error();
    s.request = std::move(*request);
    auto key = GetEphemeralKey(id);
    if (!key) return key.error();
    s.ephemeral_key = std::move(*key);
    auto has_cert = HasCert(id);
    if (!has_cert) return has_cert.error();
    s.has_cert = *has_cert;
    return s;
  }

  // Removes the certificate and its picked-up mark together.
  [[nodiscard]] virtual Status DeleteCert(std::string_view id) = 0;
  [[nodiscard]] virtual Status DeleteEphemeralKey(std::string_view id) = 0;
  // Removes the request; its ephemeral key and certificate stay.
  [[nodiscard]] virtual Status DeleteRequest(std::string_view id) = 0;

  // The certificate, or nullopt. A hit marks the id picked up, atomically
  // with the read.
  [[nodiscard]] virtual Result<std::optional<Bytes>> GetCert(std::string_view id) = 0;
  [[nodiscard]] virtual Result<std::optional<Bytes>> GetEphemeralKey(std::string_view id) = 0;
  // A snapshot of the request, or nullptr when there is none (or its stored
  // form no longer reads).
  [[nodiscard]] virtual Result<RequestPtr> GetRequest(std::string_view id) = 0;
  // Whether a certificate is stored under the id; unlike GetCert it leaves
  // the picked-up mark alone.
  [[nodiscard]] virtual Result<bool> HasCert(std::string_view id) = 0;
  // A snapshot of every stored request that reads, in no fixed order.
  [[nodiscard]] virtual Result<std::vector<RequestPtr>> ListRequests() = 0;
  // The ids whose certificate has been fetched, in no fixed order.
  [[nodiscard]] virtual Result<std::vector<std::string>> PickedUpIDs() = 0;

  [[nodiscard]] virtual Status PutCert(std::string_view id, ByteView cert) = 0;
  [[nodiscard]] virtual Status PutEphemeralKey(std::string_view id, ByteView key) = 0;
  // Stores the request under the id, replacing any other.
  [[nodiscard]] virtual Status PutRequest(std::string_view id, core::access::ApprovalRequest request) = 0;

  // Atomic read-modify-write of one request: runs `change` on a private copy
  // of it and stores the copy, serialised with every other update of that id
  // (across gateways for the shared store). Returns the snapshot stored.
  // Errors: ErrRequestNotFound (the change did not run); the change's own
  // error, unchanged, with nothing stored, whatever the change did to its
  // copy before failing; "update request %s: too many write conflicts" when
  // other writers won 50 attempts in a row, nothing stored; storage errors
  // (a write whose answer was lost may have been stored).
  [[nodiscard]] virtual Result<RequestPtr> UpdateRequest(std::string_view id, const RequestChange& change) = 0;
};

}  // namespace kovrin::port
