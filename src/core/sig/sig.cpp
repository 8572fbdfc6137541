/*
 * Builds the exact bytes that peers sign and checks signatures over them. The signing side must
 * produce the same bytes, so field order, separators and number formats are part of the protocol,
 * and changing one makes existing signers fail. Verify looks for a parsed key in a process-wide
 * cache, parses and stores it on a miss, and then lets PublicKey check the signature. That cache
 * is the only shared state and is guarded by its own mutex.
 */
#include "core/sig/sig.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/strings.h"
#include "crypto/digest.h"
#include "json/writer.h"

namespace kovrin::core::sig {
namespace {

// Writes "approved" as "|8:approved" and an empty field as "|0:". Since the length is given first,
// a "|" or ":" inside a field cannot be mistaken for a boundary.
void AppendField(std::string& out, std::string_view field) {
  out += '|';
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// Parsed peer keys by key type and bytes. Making a P-256 key object costs
// about a third of a signature check, an Ed25519 key keeps its prepared
// verify context, and the same few keys (registered signers and devices)
// sign again and again. Bounded: when full it starts over, so a flood of
// one-off keys costs parsing, never memory.
class KeyCache {
 public:
  // Returns a copy, so the caller can verify outside the lock even if another thread clears the
  // map meanwhile.
  std::optional<PublicKey> Find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(id);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void Add(std::string id, const PublicKey& key) {
    std::lock_guard lock(mu_);
    // Clearing comes before the insert, so the map never holds more than kMaxKeys entries. When
    // two threads miss on the same key, the second emplace finds it present and changes nothing.
    if (keys_.size() >= kMaxKeys) keys_.clear();
    keys_.emplace(std::move(id), key);
  }

 private:
  static constexpr size_t kMaxKeys = 2048;
  std::mutex mu_;
  std::unordered_map<std::string, PublicKey> keys_;  // guarded by mu_
};

KeyCache& Cache() {
  static KeyCache* cache = new KeyCache();  // never destroyed: verification may run during exit
  return *cache;
}

}  // namespace

std::string NativeRequest(std::string_view key_id, std::string_view method, std::string_view path, ByteView body,
                          int64_t unix_seconds, std::string_view nonce) {
  // An empty body is hashed too, so that part of the text is never blank.
  const auto body_hash = crypto::Sha256(body);
  return StrCat("nativereq|", key_id, "|", method, "|", path, "|", base::Base64Encode(body_hash), "|", unix_seconds,
                "|", nonce);
}

std::string RequestKeyBinding(std::string_view signer_id, ByteView request_key, int64_t unix_seconds) {
  return StrCat("requestkey|", signer_id, "|", base::Base64Encode(request_key), "|", unix_seconds);
}

std::string WebAction(int64_t unix_seconds, const websession::PendingAction& a) {
  // The time is the first parameter but the last part of the text.
  return StrCat("webaction|", a.ActionID, "|", a.SessionID, "|", a.Action, "|", a.ResourceType, "|", a.ResourceID, "|",
                a.ParamsHash, "|", a.Nonce, "|", unix_seconds);
}

std::string ParamsHash(const std::map<std::string, json::Value>& params) {
  json::Writer w(json::Writer::Mode::kCanonical);
  w.BeginObject();
  // std::map iterates in key order, which gives the sorted top-level members the canonical form
  // needs.
  for (const auto& [k, v] : params) {
    w.Key(k);
    json::WriteValue(w, v);
  }
  w.EndObject();
  return crypto::Sha256Hex(base::AsBytes(w.Take()));
}

Bytes Approval(std::string_view request_id, std::string_view decision, Time timestamp) {
  return base::ToBytes(StrCat(request_id, "|", decision, "|", timestamp.RFC3339()));
}

Bytes ApprovalV2(std::string_view request_id, std::string_view decision, Time timestamp, std::string_view target_user,
                 std::string_view target_host, std::string_view approver_key_id, int64_t step,
                 std::string_view fingerprint, int64_t validity_seconds) {
  std::string out = "v2";
  // The reserve is only an estimate; a low one costs a reallocation and does not change the text.
  out.reserve(160 + request_id.size() + target_user.size() + target_host.size() + approver_key_id.size());
  AppendField(out, request_id);
  AppendField(out, decision);
  AppendField(out, timestamp.UTC().RFC3339());
  AppendField(out, target_user);
  AppendField(out, target_host);
  AppendField(out, approver_key_id);
  // Numbers are written in decimal and then framed like the other fields: step 2 becomes "|1:2"
  // and a validity of 3600 becomes "|4:3600".
  AppendField(out, std::to_string(step));
  AppendField(out, fingerprint);
  AppendField(out, std::to_string(validity_seconds));
  return base::ToBytes(out);
}

Result<PublicKey> PublicKey::Parse(std::string_view key_type, ByteView public_key) {
  if (key_type == kKeyTypeEd25519) {
    auto key = crypto::Ed25519PublicKey(public_key);
    if (!key) return Error::Of(base::ErrorKind::kInvalid, "invalid ed25519 key");
    auto verifier = crypto::Ed25519Verifier::New(*key);
    if (!verifier) return Error::Of(base::ErrorKind::kInvalid, "invalid ed25519 key");
    return PublicKey(std::move(*verifier));
  }
  if (key_type == kKeyTypeP256) {
    // DER is tried first. A raw point starts with 0x04, while a DER key starts with the SEQUENCE
    // tag 0x30, so the two forms cannot be confused. Once DER parsing succeeds, the branch returns
    // either the key or an error and never falls through to the raw form.
    if (auto key = crypto::ParsePublicKeyDER(public_key)) {
      const std::string alg = crypto::KeyAlgorithm(*key);
      if (alg == "p256") return PublicKey(std::move(*key));
      // Another curve cannot carry a P-256 signature.
      if (alg == "ec") return Error::Of(base::ErrorKind::kInvalid, "invalid p256 key");
      return Error::Of(base::ErrorKind::kInvalid, "not ECDSA key");
    }
    auto key = crypto::P256PublicKey(public_key);
    if (!key) return Error::Of(base::ErrorKind::kInvalid, "invalid p256 key");
    return PublicKey(std::move(*key));
  }
  return Error::Of(base::ErrorKind::kInvalid, StrCat("unsupported key type: ", key_type));
}

bool PublicKey::Verify(ByteView message, ByteView signature) const {
  // Ed25519 takes the message itself because the algorithm does its own hashing; ECDSA works on a
  // digest, so that is computed here.
  if (ed25519_) return ed25519_->Verify(message, signature);
  const auto digest = crypto::Sha256(message);
  return crypto::ECDSAVerifyDigest(p256_, digest, signature);
}

Result<bool> Verify(std::string_view key_type, ByteView public_key, ByteView message, ByteView signature) {
  // The key type is part of the id, so equal bytes presented under another type do not find this
  // entry.
  std::string id = StrCat(key_type, "|", base::AsText(public_key));
  if (auto key = Cache().Find(id)) return key->Verify(message, signature);
  auto key = PublicKey::Parse(key_type, public_key);
  // Keys that fail to parse are not cached; they are parsed again on each call and take no room
  // from usable ones.
  if (!key) return key.error();
  Cache().Add(std::move(id), *key);
  return key->Verify(message, signature);
}

}  // namespace kovrin::core::sig
