// The client tally, the device sighting and the minimum-version gate.
#include "api/native/clients.h"

#include <algorithm>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/native/api.h"
#include "api/native/body.h"
#include "base/strings.h"
#include "core/access/signer_role.h"
#include "core/device/client_policy.h"

namespace kovrin::api::native {
namespace {

constexpr std::string_view kClientHeader = "X-ZOR-Client";

bool KeptClientChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The two routes an outdated client is refused on once the deadline passed.
bool VersionGated(const Request& req) {
  return req.method == "POST" && (req.path == "/v1/cert/request" || req.path == "/v1/devices/enroll");
}

}  // namespace

std::string SanitizeClientField(std::string_view s) {
  // Cut first, then filter: the limit is on what was sent.
  s = s.substr(0, std::min(s.size(), kClientFieldMax));
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (KeptClientChar(c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

ClientHeader ParseClientHeader(std::string_view value) {
  while (!value.empty() && IsSpace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && IsSpace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  if (value.empty()) return {};
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return {SanitizeClientField(value), ""};
  return {SanitizeClientField(value.substr(0, slash)), SanitizeClientField(value.substr(slash + 1))};
}

bool KnownPolicyClient(std::string_view name) { return name == "ZOR-Client" || name == "zor-cli"; }

void WriteJSON(json::Writer& w, const ClientSighting& s) {
  w.BeginObject();
  w.Field("name", s.Name);
  w.Field("version", s.Version);
  w.Field("first_seen", s.FirstSeen);
  w.Field("last_seen", s.LastSeen);
  w.Field("requests", s.Requests);
  w.EndObject();
}

bool ClientRegistry::Record(std::string_view name, std::string_view version, Time now) {
  if (name.empty()) return false;
  const std::string key = StrCat(name, "/", version);
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    it->second.LastSeen = now;
    ++it->second.Requests;
    return false;
  }
  if (by_key_.size() >= kMaxClientSightings) {
    ++dropped_;
    return false;
  }
  by_key_.emplace(key, ClientSighting{std::string(name), std::string(version), now, now, 1});
  return true;
}

ClientListing ClientRegistry::List() const {
  ClientListing out;
  {
    std::lock_guard lock(mu_);
    out.clients.reserve(by_key_.size());
    for (const auto& [key, s] : by_key_) out.clients.push_back(s);
    out.dropped = dropped_;
  }
  std::sort(out.clients.begin(), out.clients.end(), [](const ClientSighting& a, const ClientSighting& b) {
    if (!a.LastSeen.Equal(b.LastSeen)) return a.LastSeen.After(b.LastSeen);
    return a.Name + a.Version < b.Name + b.Version;
  });
  return out;
}

void API::NoteClientName(std::string_view name, std::string_view version) {
  const std::string n = SanitizeClientField(name);
  if (n.empty()) return;
  const std::string v = SanitizeClientField(version);
  if (clients_.Record(n, v, clock_->Now())) {
    log_.Info("client_first_sighting",
              {{"component", "client"}, {"name", n}, {"version", v.empty() ? std::string("unknown") : v}});
  }
}

Handler API::WithClientTally(Handler next) {
  return [this, next = std::move(next)](Request& req) {
    const ClientHeader h = ParseClientHeader(req.Header(kClientHeader));
    NoteClientName(h.name, h.version);
    return next(req);
  };
}

Handler API::WithClientPolicy(Handler next) {
  return [this, next = std::move(next)](Request& req) -> Response {
    port::ClientPolicyConsole* console = deps_.client_policy;
    if (console == nullptr) return next(req);
    const ClientHeader h = ParseClientHeader(req.Header(kClientHeader));
    const bool gated = VersionGated(req);
    // On a gated route everybody is judged, a caller without the header as
    // the command-line client with no version.
    if (!gated && !KnownPolicyClient(h.name)) return next(req);
    const std::string component(core::device::PolicyComponent(h.name));
    const auto policy = console->ClientPolicy(component);
    if (!policy) return next(req);
    const auto verdict = policy->Judge(h.version, clock_->Now());
    if (verdict == core::device::ClientVerdict::kUpToDate) return next(req);

    const std::string deadline = policy->Deadline.UTC().RFC3339();
    std::string notice = StrCat("min=", policy->MinVersion, "; deadline=", deadline);
    if (verdict == core::device::ClientVerdict::kRefuse && gated) {
      JSONObject o;
      o.Set("error", StrCat("this version of ZOR is too old for this gateway. Install the latest version: ",
                            cfg_.DownloadURL));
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

Blocking API::OuterBlocking(const Request& req) const {
  // As WithRequestSig: a nonce is used only for a signed request that names a key.
  if (nonces_->MayBlock() && req.path.starts_with("/v1/") && !req.Header("X-Device-Key-ID").empty() &&
      !req.Header("X-Sig").empty()) {
    return Blocking::kMay;
  }
  // As WithClientPolicy: the policy is looked up for a gated route or a known client.
  if (deps_.client_policy != nullptr &&
      (VersionGated(req) || KnownPolicyClient(ParseClientHeader(req.Header(kClientHeader)).name))) {
    return Blocking::kMay;
  }
  return Blocking::kNever;
}

void API::NoteDeviceClient(const Request& req, std::string_view device_id) {
  if (deps_.devices == nullptr) return;
  const ClientHeader h = ParseClientHeader(req.Header(kClientHeader));
  const std::string version = h.version.empty() ? std::string(core::device::kUnreportedVersion) : h.version;
  const Time now = clock_->Now();
  const bool changed = deps_.devices->NoteSeen(device_id, h.name, version, now);
  if (deps_.records == nullptr) return;
  // The sighting is a side note of the request: a failed write does not stop it.
  if (changed) {
    (void)deps_.records->UpdateDeviceField(device_id, "client_version", version);
    (void)deps_.records->UpdateDeviceField(device_id, "client_name", h.name);
  }
  (void)deps_.records->UpdateDeviceField(device_id, "last_seen", now.RFC3339());
}

Response API::AdminClients(Request& req) {
  auto signer = Actor(req);
  if (!signer) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*signer)) return ErrorJSON(403, "admin role required");
  ClientListing l = clients_.List();
  JSONObject o;
  o.Set("count", static_cast<int64_t>(l.clients.size()));
  o.Set("dropped", l.dropped);
  o.Set("note", std::string("client names and versions seen by this gateway since it started, newest first; at most "
                            "200 are kept, later new ones are counted as dropped"));
  o.Set("clients", l.clients);
  return adapter::httpapi::WriteJSON(200, o);
}

Response API::ClientPolicyOverview(Request& req) {
  auto signer = Actor(req);
  if (!signer) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*signer)) return ErrorJSON(403, "admin role required");
  if (deps_.client_policy == nullptr) {
    JSONObject o;
    o.Set("enabled", false);
    o.Set("machines", int64_t{0});
    o.Set("components", std::vector<core::device::ClientPolicyStatus>{});
    return adapter::httpapi::WriteJSON(200, o);
  }
  return adapter::httpapi::WriteJSON(200, deps_.client_policy->ClientPolicyOverview(clock_->Now()));
}

Result<json::Value> ParseBodyObject(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return v.error();
  if (!v->is_object()) return Error("request body is not a JSON object");
  return v;
}

}  // namespace kovrin::api::native
