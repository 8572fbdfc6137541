/*
 * Keeps approval requests, ephemeral keys and certificates on a Redis server. Requests are encoded
 * as JSON on the way in and decoded into a private copy on the way out, while keys and
 * certificates pass through as raw bytes. Two id sets stand beside the single keys, so that
 * requests and fetched certificates can be listed without scanning; a change that touches both a
 * key and its set goes out as one transaction or script. Changing a stored request is the one
 * multi-step path: it watches the key on a pinned connection and starts over when another writer
 * gets in between.
 */
#include "adapter/state/state_store.h"
#include "base/strings.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::adapter::state {

namespace {

using core::access::ApprovalRequest;
using port::RequestPtr;

// Bounds the loop in UpdateRequest. When every attempt loses to another writer, the call ends with
// a kUnavailable error and none of its changes is stored.
constexpr int kMaxUpdateAttempts = 50;

// Reads the certificate and marks it fetched in one step, so that a poll on
// one gateway and the clean-up on another never disagree about the mark.
const redis::Script& GetCertScript() {
  // Built once, on the first call. GET on a missing key gives false in Lua, so the mark is skipped
  // and the client receives nil, which BytesOf turns into nullopt.
  static const redis::Script script(
      "local v = redis.call('GET', KEYS[1])\n"
      "if v then redis.call('SADD', KEYS[2], ARGV[1]) end\n"
      "return v\n");
  return script;
}

// A private, mutable copy of the stored request.
Result<std::shared_ptr<ApprovalRequest>> Decode(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return value.error();
  auto req = std::make_shared<ApprovalRequest>();
  if (auto st = json::Decode(*value, *req); !st) return st.error();
  return req;
}

// A nil reply, as for a missing key, becomes nullopt, while a stored value of zero length is still
// present, as empty Bytes.
std::optional<Bytes> BytesOf(const redis::Reply& r) {
  if (!r.IsString()) return std::nullopt;
  return Bytes(r.str().begin(), r.str().end());
}

// Needs no lock: its members never change after construction, and Redis runs each transaction and
// script without interleaving other clients' commands.
class RedisStore final : public port::StateStore {
 public:
  RedisStore(std::shared_ptr<redis::Client> client, std::string prefix, logging::Logger logger)
      : rdb_(std::move(client)),
        prefix_(prefix.empty() ? "kovrin" : std::move(prefix)),
        log_(logger.With({{"component", "statestore"}})),
        req_set_(prefix_ + ":reqids"),
        picked_set_(prefix_ + ":pickedup") {}

  Status DeleteCert(std::string_view id) override {
    // Key and mark go together; a mark left behind would keep the id in PickedUpIDs with no
    // certificate to match.
    auto tx = rdb_->Exec({{"DEL", CertKey(id)}, {"SREM", picked_set_, std::string(id)}});
    if (!tx) return tx.error().Wrap("delete cert");
    return Ok();
  }

  Status DeleteEphemeralKey(std::string_view id) override {
    auto r = rdb_->Do({"DEL", EphKey(id)});
    if (!r) return r.error().Wrap("delete ephemeral");
    return Ok();
  }

  Status DeleteRequest(std::string_view id) override {
    auto tx = rdb_->Exec({{"DEL", ReqKey(id)}, {"SREM", req_set_, std::string(id)}});
    if (!tx) return tx.error().Wrap("delete request");
    return Ok();
  }

  Result<std::optional<Bytes>> GetCert(std::string_view id) override {
    // The order matters: the script reads KEYS[1] as the certificate and KEYS[2] as the set.
    const std::string keys[] = {CertKey(id), picked_set_};
    const std::string args[] = {std::string(id)};
    auto r = rdb_->Eval(GetCertScript(), keys, args);
    if (!r) return r.error().Wrap("get cert");
    return BytesOf(*r);
  }

  Result<std::optional<Bytes>> GetEphemeralKey(std::string_view id) override {
    auto r = rdb_->Do({"GET", EphKey(id)});
    if (!r) return r.error().Wrap("get ephemeral");
    return BytesOf(*r);
  }

  Result<RequestPtr> GetRequest(std::string_view id) override {
    auto r = rdb_->Do({"GET", ReqKey(id)});
    if (!r) return r.error().Wrap("get request");
    // Success with a null pointer means there is no such request, so callers must test the pointer
    // before using it.
    if (!r->IsString()) return RequestPtr();
    auto req = Decode(r->str());
    if (!req) {
      log_.Error("statestore_error", {{"op", "unmarshal request"}, {"request_id", id}, {"error", req.error()}});
      return RequestPtr();
    }
    return RequestPtr(std::move(*req));
  }

  Result<port::SigningState> GetSigningState(std::string_view id) override {
    // One round trip, but not a transaction: another client's write may land between the three
    // reads. EXISTS is used for the certificate because GetCert would mark it as fetched.
    auto r = rdb_->Pipeline({{"GET", ReqKey(id)}, {"GET", EphKey(id)}, {"EXISTS", CertKey(id)}});
    if (!r) return r.error().Wrap("get signing state");
    // A command that fails inside a pipeline shows up as its own error reply, so a successful
    // exchange alone proves nothing about the three results.
    for (const redis::Reply& reply : *r) {
      if (reply.IsError()) return redis::ErrorFromReply(reply).Wrap("get signing state");
    }
    port::SigningState out;
    if ((*r)[0].IsString()) {
      auto req = Decode((*r)[0].str());
      if (req) {
        out.request = RequestPtr(std::move(*req));
      } else {
        log_.Error("statestore_error", {{"op", "unmarshal request"}, {"request_id", id}, {"error", req.error()}});
      }
    }
    out.ephemeral_key = BytesOf((*r)[1]);
    out.has_cert = (*r)[2].IsInteger() && (*r)[2].integer() > 0;
    return out;
  }

  Result<bool> HasCert(std::string_view id) override {
    auto r = rdb_->Do({"EXISTS", CertKey(id)});
    if (!r) return r.error().Wrap("has cert");
    return r->IsInteger() && r->integer() > 0;
  }

  Result<std::vector<RequestPtr>> ListRequests() override {
    auto members = rdb_->Do({"SMEMBERS", req_set_});
    if (!members) return members.error().Wrap("list requests");
    std::vector<RequestPtr> out;
    // MGET without a key is an error in Redis, so an empty set returns here.
    if (members->elements().empty()) return out;
    std::vector<std::string> mget;
    mget.reserve(members->elements().size() + 1);
    mget.push_back("MGET");
    for (const redis::Reply& m : members->elements()) mget.push_back(ReqKey(m.str()));
    auto values = rdb_->Do(mget);
    if (!values) return values.error().Wrap("list requests");
    out.reserve(values->elements().size());
    // Ids whose key has gone and values that do not decode are passed over;
    // the id set is left as it is.
    for (const redis::Reply& v : values->elements()) {
      if (!v.IsString()) continue;
      if (auto req = Decode(v.str())) out.push_back(std::move(*req));
    }
    return out;
  }

  Result<std::vector<std::string>> PickedUpIDs() override {
    auto r = rdb_->Do({"SMEMBERS", picked_set_});
    if (!r) return r.error().Wrap("list picked up");
    std::vector<std::string> out;
    out.reserve(r->elements().size());
    for (redis::Reply& m : r->elements()) out.push_back(std::move(m).take_str());
    return out;
  }

  // Leaves the picked-up set alone: an id already marked stays marked when its certificate is
  // replaced, until DeleteCert.
  Status PutCert(std::string_view id, ByteView cert) override {
    auto r = rdb_->Do({"SET", CertKey(id), base::AsText(cert)});
    if (!r) return r.error().Wrap("put cert");
    return Ok();
  }

  Status PutEphemeralKey(std::string_view id, ByteView key) override {
    auto r = rdb_->Do({"SET", EphKey(id), base::AsText(key)});
    if (!r) return r.error().Wrap("put ephemeral");
    return Ok();
  }

  Status PutRequest(std::string_view id, ApprovalRequest request) override {
    // In one transaction, so no stored request is missing from ListRequests. Adding an id that is
    // already in the set changes nothing.
    auto tx = rdb_->Exec({{"SET", ReqKey(id), json::Encode(request)}, {"SADD", req_set_, std::string(id)}});
    if (!tx) return tx.error().Wrap("put request");
    return Ok();
  }

  Result<RequestPtr> UpdateRequest(std::string_view id, const port::RequestChange& change) override {
    const std::string key = ReqKey(id);
    // WATCH belongs to a connection, so the watch, the read and the EXEC must share this one.
    auto conn = rdb_->Pin();
    if (!conn) return conn.error();
    // WATCH precedes GET so that a write after the read makes EXEC fail; in the other order, a
    // write between the two would be overwritten unnoticed.
    for (int attempt = 0; attempt < kMaxUpdateAttempts; ++attempt) {
      // Any return before EXEC leaves the WATCH to the connection's release,
      // which clears it.
      auto read = conn->Pipeline({{"WATCH", key}, {"GET", key}});
      if (!read) return read.error();
      const redis::Reply& watched = (*read)[0];
      const redis::Reply& value = (*read)[1];
      if (watched.IsError()) return redis::ErrorFromReply(watched);
      if (value.IsError()) return redis::ErrorFromReply(value);
      if (value.IsNil()) return ErrRequestNotFound();
      auto req = Decode(value.str());
      if (!req) return req.error();
      // May run once per attempt, each time on a freshly decoded copy, so it must not build on an
      // earlier run. Its error ends the call with nothing written.
      if (auto st = change(**req); !st) return st.error();
      // The id set needs no update here. If the request is deleted after the read, EXEC fails and
      // the next attempt finds nil and returns ErrRequestNotFound.
      auto tx = conn->Exec({{"SET", key, json::Encode(**req)}});
      if (tx) return RequestPtr(std::move(*req));
      // Only a lost race is tried again; after another failure the SET may already have taken
      // effect, and a second run could apply the change twice.
      if (!tx.error().Is(redis::ErrTxFailed())) return tx.error();
    }
    return Error::Of(base::ErrorKind::kUnavailable, StrCat("update request ", id, ": too many write conflicts"));
  }

 private:
  std::string ReqKey(std::string_view id) const { return StrCat(prefix_, ":req:", id); }
  std::string EphKey(std::string_view id) const { return StrCat(prefix_, ":eph:", id); }
  std::string CertKey(std::string_view id) const { return StrCat(prefix_, ":cert:", id); }

  const std::shared_ptr<redis::Client> rdb_;
  // Must stay declared before the two set names, which are built from it: members are initialised
  // in declaration order.
  const std::string prefix_;
  const logging::Logger log_;
  const std::string req_set_;
  const std::string picked_set_;
};

}  // namespace

// `client` must not be null, as the methods use it without a check.
std::unique_ptr<port::StateStore> NewRedisStore(std::shared_ptr<redis::Client> client, std::string prefix,
                                                logging::Logger logger) {
  return std::make_unique<RedisStore>(std::move(client), std::move(prefix), std::move(logger));
}

}  // namespace kovrin::adapter::state
