#include "api/outer/chain.h"

#include <optional>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/request.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/device/client_policy.h"
#include "core/sig/sig.h"

namespace kovrin::api::outer {
namespace {

using adapter::httpapi::ErrorJSON;
using api::common::ClientHeader;
using api::common::kClientHeader;
using api::common::kKeyIDHeader;
using api::common::KnownPolicyClient;
using api::common::ParseClientHeader;

constexpr size_t kMaxNonceBytes = 128;

// The two routes an outdated client is refused on once the deadline passed.
bool VersionGated(const Request& req) {
  return req.method == "POST" && (req.path == "/v1/cert/request" || req.path == "/v1/devices/enroll");
}

}  // namespace

Chain::Chain(Config cfg, Deps deps) : cfg_(std::move(cfg)), deps_(std::move(deps)) {
  if (cfg_.DownloadURL.empty()) cfg_.DownloadURL = std::string(kDefaultDownloadURL);
}

Handler Chain::Wrap(Handler next) { return WithRequestSig(WithClientTally(WithClientPolicy(std::move(next)))); }

Handler Chain::WithRequestSig(Handler next) {
  return [this, next = std::move(next)](Request& req) -> Response {
    const std::string key_id = req.Header(kKeyIDHeader);
    if (key_id.empty() || !req.path.starts_with("/v1/")) return next(req);

    // A signer wins when a device holds the same id.
    KeyClaim claim;
    bool is_signer = false;
    if (auto s = deps_.signers.Get(key_id)) {
      is_signer = true;
      claim = KeyClaim{s->KeyType, s->PublicKey, s->RequestKey};
    } else if (auto d = deps_.devices.Get(key_id)) {
      claim = KeyClaim{d->KeyType, d->PublicKey, {}};
    } else {
      adapter::httpapi::MarkSig(req, "unverifiable");
      return next(req);
    }

    if (req.Header("X-Sig").empty()) {
      if (!is_signer) {
        adapter::httpapi::MarkSig(req, "unsigned_device");
        return next(req);
      }
      // A request that names a signer is served only when that signer signed it.
      adapter::httpapi::MarkSig(req, "unsigned");
      return ErrorJSON(401, "request signature required — update the app", "unauthorized");
    }

    if (auto failure = VerifySig(req, key_id, claim)) {
      adapter::httpapi::MarkSig(req, "bad");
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
    adapter::httpapi::MarkSig(req, "signed");
    return next(req);
  };
}

std::optional<Chain::SigFailure> Chain::VerifySig(Request& req, const std::string& key_id, const KeyClaim& claim) {
  const std::string& ts_text = req.Header("X-Sig-Ts");
  const std::string& nonce = req.Header("X-Sig-Nonce");
  if (ts_text.empty() || nonce.empty() || nonce.size() > kMaxNonceBytes) {
    return SigFailure{401, "missing ts or nonce"};
  }
  const auto ts = base::ParseInt64(ts_text);
  if (!ts || !adapter::httpapi::WithinSkew(*ts, kSigSkew, deps_.clock.Now())) {
    return SigFailure{401, "stale or malformed ts"};
  }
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
  auto fresh = deps_.nonces.Use(key_id, nonce, *ts, kNonceWindow);
  if (!fresh) return SigFailure{503, fresh.error().message()};
  if (!*fresh) return SigFailure{401, "nonce replayed"};
  return std::nullopt;
}

void Chain::NoteClientName(std::string_view name, std::string_view version) {
  const std::string n = api::common::SanitizeClientField(name);
  if (n.empty()) return;
  const std::string v = api::common::SanitizeClientField(version);
  if (deps_.clients.Record(n, v, deps_.clock.Now())) {
    deps_.logger.Info("client_first_sighting",
                      {{"component", "client"}, {"name", n}, {"version", v.empty() ? std::string("unknown") : v}});
  }
}

Handler Chain::WithClientTally(Handler next) {
  return [this, next = std::move(next)](Request& req) {
    const ClientHeader h = ParseClientHeader(req.Header(kClientHeader));
    NoteClientName(h.name, h.version);
    return next(req);
  };
}

Handler Chain::WithClientPolicy(Handler next) {
  return [this, next = std::move(next)](Request& req) -> Response {
    const ClientHeader h = ParseClientHeader(req.Header(kClientHeader));
    const bool gated = VersionGated(req);
    // On a gated route everybody is judged, a caller without the header as
    // the command-line client with no version.
    if (!gated && !KnownPolicyClient(h.name)) return next(req);
    const std::string component(core::device::PolicyComponent(h.name));
    const auto policy = deps_.client_policy.ClientPolicy(component);
    if (!policy) return next(req);
    const auto verdict = policy->Judge(h.version, deps_.clock.Now());
    if (verdict == core::device::ClientVerdict::kUpToDate) return next(req);

    const std::string deadline = policy->Deadline.UTC().RFC3339();
    std::string notice = StrCat("min=", policy->MinVersion, "; deadline=", deadline);
    if (verdict == core::device::ClientVerdict::kRefuse && gated) {
      adapter::httpapi::JSONObject o;
      o.Set("error",
            StrCat("this version of ZOR is too old for this gateway. Install the latest version: ", cfg_.DownloadURL));
      o.Set("code", std::string("client_update_required"));
      o.Set("component", component);
      o.Set("min_version", policy->MinVersion);
      o.Set("deadline", deadline);
      Response r = adapter::httpapi::WriteJSON(426, o);
      r.headers.Set("X-ZOR-Update", std::move(notice));
      return r;
    }
    Response r = next(req);
    r.headers.Set("X-ZOR-Update", std::move(notice));
    return r;
  };
}

Blocking Chain::OuterBlocking(const Request& req) const {
  // As WithRequestSig: a nonce is used only for a signed request that names a key.
  if (deps_.nonces.MayBlock() && req.path.starts_with("/v1/") && !req.Header(kKeyIDHeader).empty() &&
      !req.Header("X-Sig").empty()) {
    return Blocking::kMay;
  }
  // As WithClientPolicy: the policy is looked up for a gated route or a known client.
  if (deps_.client_policy.MayBlock() &&
      (VersionGated(req) || KnownPolicyClient(ParseClientHeader(req.Header(kClientHeader)).name))) {
    return Blocking::kMay;
  }
  return Blocking::kNever;
}

}  // namespace kovrin::api::outer
