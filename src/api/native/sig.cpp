// The request-signature check.
#include <mutex>
#include <optional>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/native/api.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/sig/sig.h"
#include "crypto/digest.h"
#include "logging/logging.h"

namespace kovrin::api::native {
namespace {

constexpr size_t kMaxNonceBytes = 128;

}  // namespace

Handler API::WithRequestSig(Handler next) {
  return [this, next = std::move(next)](Request& req) -> Response {
    const std::string key_id = req.Header("X-Device-Key-ID");
    if (key_id.empty() || !req.path.starts_with("/v1/")) return next(req);

    // A signer wins when a device holds the same id.
    KeyClaim claim;
    bool is_signer = false;
    if (auto s = deps_.signers != nullptr ? deps_.signers->Get(key_id) : nullptr) {
      is_signer = true;
      claim = KeyClaim{s->KeyType, s->PublicKey, s->RequestKey};
    } else if (auto d = deps_.devices != nullptr ? deps_.devices->Get(key_id) : nullptr) {
      claim = KeyClaim{d->KeyType, d->PublicKey, {}};
    } else {
      MarkSig(req, "unverifiable");
      return next(req);
    }

    if (req.Header("X-Sig").empty()) {
      if (!is_signer) {
        MarkSig(req, "unsigned_device");
        return next(req);
      }
      // A request that names a signer is served only when that signer signed it.
      MarkSig(req, "unsigned");
      return ErrorJSON(401, "request signature required — update the app", "unauthorized");
    }

    if (auto failure = VerifyNativeSig(req, key_id, claim)) {
      MarkSig(req, "bad");
      logging::Ctx(req.ctx).Warn("native_request_sig_rejected", {{"key_id", key_id}, {"reason", failure->reason}});
      switch (failure->status) {
        case 413:
          return ErrorJSON(413, "body too large to sign");
        case 503:
          return ErrorJSON(503, "replay check unavailable");
        default:
          return ErrorJSON(401, "invalid request signature", "unauthorized");
      }
    }
    MarkSig(req, "signed");
    return next(req);
  };
}

std::optional<API::SigFailure> API::VerifyNativeSig(Request& req, const std::string& key_id, const KeyClaim& claim) {
  const std::string& ts_text = req.Header("X-Sig-Ts");
  const std::string& nonce = req.Header("X-Sig-Nonce");
  if (ts_text.empty() || nonce.empty() || nonce.size() > kMaxNonceBytes) {
    return SigFailure{401, "missing ts or nonce"};
  }
  const auto ts = base::ParseInt64(ts_text);
  if (!ts || !WithinSkew(*ts, kSigSkew, clock_->Now())) return SigFailure{401, "stale or malformed ts"};
  auto sig = base::Base64Decode(req.Header("X-Sig"));
  if (!sig) return SigFailure{401, "signature not base64"};
  // The server has read the whole body (up to its own, larger limit); the
  // handler reads the same bytes again from req.body.
  if (req.body.size() > kMaxSignedBody) return SigFailure{413, "body too large to sign"};

  // The path the router matches, percent-decoded, without the query; the
  // timestamp as parsed, so a "+" or leading zeros sent are not signed.
  const std::string text = core::sig::NativeRequest(key_id, req.method, req.path, base::AsBytes(req.body), *ts, nonce);
  const ByteView msg = base::AsBytes(text);
  bool ok = false;
  if (!claim.request_key.empty()) {
    auto r = core::sig::Verify(core::sig::kKeyTypeP256, claim.request_key, msg, *sig);
    ok = r && *r;
  }
  if (!ok) {
    auto r = core::sig::Verify(claim.key_type, claim.public_key, msg, *sig);
    ok = r && *r;
  }
  if (!ok) return SigFailure{401, "signature mismatch"};

  // Only a verified request uses up its nonce.
  auto fresh = nonces_->Use(key_id, nonce, *ts, kNonceWindow);
  if (!fresh) return SigFailure{503, fresh.error().message()};
  if (!*fresh) return SigFailure{401, "nonce replayed"};
  return std::nullopt;
}

}  // namespace kovrin::api::native
