#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "adapter/state/state_store.h"
#include "base/rw_mutex.h"

namespace kovrin::adapter::state {

namespace {

using core::access::ApprovalRequest;
using port::RequestPtr;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using Map = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
using Set = std::unordered_set<std::string, StringHash, std::equal_to<>>;

class MemStore final : public port::StateStore {
 public:
  Status DeleteCert(std::string_view id) override {
    std::unique_lock lock(mu_);
    EraseKey(signed_certs_, id);
    EraseKey(picked_up_, id);
    return Ok();
  }

  Status DeleteEphemeralKey(std::string_view id) override {
    std::unique_lock lock(mu_);
    EraseKey(ephemeral_keys_, id);
    return Ok();
  }

  Status DeleteRequest(std::string_view id) override {
    RequestPtr removed;  // released after the lock
    std::unique_lock lock(mu_);
    if (auto it = requests_.find(id); it != requests_.end()) {
      removed = std::move(it->second);
      requests_.erase(it);
    }
    return Ok();
  }

  Result<std::optional<Bytes>> GetCert(std::string_view id) override {
    // The write lock: a hit writes the picked-up mark.
    std::unique_lock lock(mu_);
    auto it = signed_certs_.find(id);
    if (it == signed_certs_.end()) return std::optional<Bytes>();
    picked_up_.emplace(id);
    return std::optional<Bytes>(it->second);
  }

  Result<std::optional<Bytes>> GetEphemeralKey(std::string_view id) override {
    std::shared_lock lock(mu_);
    auto it = ephemeral_keys_.find(id);
    if (it == ephemeral_keys_.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }

  Result<RequestPtr> GetRequest(std::string_view id) override {
    std::shared_lock lock(mu_);
    auto it = requests_.find(id);
    return it == requests_.end() ? RequestPtr() : it->second;
  }

  Result<bool> HasCert(std::string_view id) override {
    std::shared_lock lock(mu_);
    return signed_certs_.find(id) != signed_certs_.end();
  }

  Result<std::vector<RequestPtr>> ListRequests() override {
    std::shared_lock lock(mu_);
    std::vector<RequestPtr> out;
    out.reserve(requests_.size());
    for (const auto& [id, req] : requests_) out.push_back(req);
    return out;
  }

  Result<std::vector<std::string>> PickedUpIDs() override {
    std::shared_lock lock(mu_);
    return std::vector<std::string>(picked_up_.begin(), picked_up_.end());
  }

  Status PutCert(std::string_view id, ByteView cert) override {
    Bytes copy(cert.begin(), cert.end());
    std::unique_lock lock(mu_);
    signed_certs_.insert_or_assign(std::string(id), std::move(copy));
    return Ok();
  }

  Status PutEphemeralKey(std::string_view id, ByteView key) override {
    Bytes copy(key.begin(), key.end());
    std::unique_lock lock(mu_);
    ephemeral_keys_.insert_or_assign(std::string(id), std::move(copy));
    return Ok();
  }

  Status PutRequest(std::string_view id, ApprovalRequest request) override {
    RequestPtr snapshot = std::make_shared<const ApprovalRequest>(std::move(request));
    std::string key(id);
    RequestPtr replaced;  // released after the lock
    std::unique_lock lock(mu_);
    auto it = requests_.try_emplace(std::move(key)).first;
    replaced = std::exchange(it->second, std::move(snapshot));
    return Ok();
  }

  Result<RequestPtr> UpdateRequest(std::string_view id, const port::RequestChange& change) override {
    // The copy is made and changed under the write lock: that makes the
    // read-modify-write atomic with the change run exactly once, and costs
    // readers no more than a copy and a short change. Snapshots they hold
    // are never touched.
    std::shared_ptr<ApprovalRequest> copy;  // both released after the lock
    RequestPtr replaced;
    std::unique_lock lock(mu_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return ErrRequestNotFound();
    copy = std::make_shared<ApprovalRequest>(*it->second);
    if (auto st = change(*copy); !st) return st.error();
    replaced = std::exchange(it->second, copy);
    return RequestPtr(std::move(copy));
  }

 private:
  template <class C>
  static void EraseKey(C& c, std::string_view id) {
    if (auto it = c.find(id); it != c.end()) c.erase(it);
  }

  // Writer-preferring: clients poll their requests, and a steady stream of
  // reads must not hold off a decision. The only lock of the store.
  mutable base::RWMutex mu_;
  Map<RequestPtr> requests_;    // guarded by mu_; snapshots, replaced whole
  Map<Bytes> ephemeral_keys_;   // guarded by mu_
  Map<Bytes> signed_certs_;     // guarded by mu_
  Set picked_up_;               // guarded by mu_
};

}  // namespace

std::unique_ptr<port::StateStore> NewMemStore() { return std::make_unique<MemStore>(); }

}  // namespace kovrin::adapter::state
