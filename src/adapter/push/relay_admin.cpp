/*
 * Lists, approves, disables and deletes the relay's customers through its admin API. Each public
 * call builds a request and passes it through Do, which adds the operator token and the size
 * limit, and then through Judge, which turns an answer other than 200 into an error. The object
 * holds only its URL, token and client, set once by NewRelayAdmin, and the requests are not
 * retried.
 */
#include "adapter/push/relay_admin.h"

#include <utility>

#include "adapter/push/relay.h"
#include "base/strings.h"
#include "base/url.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::adapter::push {
namespace {

constexpr Duration kExchangeLimit = Duration::Seconds(15);
// Do sets this for every request, as it does not know whether a list or a short word will come
// back.
constexpr size_t kMaxListBytes = 4 * 1024 * 1024;
// A refusal longer than this is cut before parsing and so gives an empty word.
constexpr size_t kMaxRefusalBytes = 4096;

struct Refusal {
  std::string Status;
};
void ReadJSON(json::ObjectReader& r, Refusal& a) { r.Field("status", a.Status); }

struct CustomerList {
  std::vector<port::RelayCustomer> Customers;
};
void ReadJSON(json::ObjectReader& r, CustomerList& l) { r.Field("customers", l.Customers); }

// The short word of a refusal; empty when the body does not decode.
std::string StatusWord(std::string_view body) {
  Refusal a;
  // A failed decode is ignored on purpose: the word only adds detail to an error that Judge
  // returns anyway.
  if (auto v = json::Parse(body.substr(0, kMaxRefusalBytes)); v) (void)json::Decode(*v, a);
  return a.Status;
}

Status Judge(const httpclient::Response& resp) {
  if (resp.status == 200) return Ok();
  const std::string word = StatusWord(resp.body);
  if (resp.status == 409) {
    // Wraps the shared error instead of making a new one, so callers can still recognise it while
    // the text gains the relay's word.
    const Error& fixed = port::ErrRelayDeleteNeedsDisabled();
    return fixed.WrapAs(StrCat("relay admin: ", fixed.message(), " (", word, ")"));
  }
  if (resp.status == 404) {
    return Error::Of(base::ErrorKind::kNotFound,
                     StrCat("relay admin: the relay answered 404 \xE2\x80\x94 either that customer does not exist, or "
                            "this gateway's [relay_admin] token is wrong (the relay refuses both the same way): ",
                            word));
  }
  return Error::Of(base::ErrorKind::kUnavailable, StrCat("relay admin: ", resp.StatusLine(), ": ", word));
}

}  // namespace

Result<std::unique_ptr<RelayAdmin>> NewRelayAdmin(std::string url, std::string token, std::string ca_file) {
  url = std::string(base::TrimRightChar(url, '/'));
  // The operator token travels in every request: never in clear over the
  // network.
  if (!CheckRelayURL(url).ok()) return Error::Of(base::ErrorKind::kInvalid, "relay admin: url must use https");
  auto http = RelayTransport(ca_file, kExchangeLimit);
  if (!http) return http.error();
  std::unique_ptr<RelayAdmin> a(new RelayAdmin());
  a->url_ = std::move(url);
  a->token_ = std::move(token);
  a->http_ = std::move(*http);
  return a;
}

Result<httpclient::Response> RelayAdmin::Do(httpclient::Request r) const {
  // Appended, so the content type that Post has already set is kept.
  r.headers.emplace_back("authorization", StrCat("Bearer ", token_));
  r.max_body_bytes = kMaxListBytes;
  r.over_limit = httpclient::OverLimit::kTruncate;
  auto resp = http_->Do(r);
  if (!resp) return resp.error().Wrap("relay admin");
  return resp;
}

Result<std::vector<port::RelayCustomer>> RelayAdmin::Customers(std::string_view state) {
  httpclient::Request r;
  r.url = StrCat(url_, "/v1/admin/customers");
  // With an empty state the parameter is left out altogether instead of being sent without a
  // value.
  if (!state.empty()) r.url += StrCat("?state=", base::QueryEscape(state));
  auto resp = Do(std::move(r));
  if (!resp) return resp.error();
  // Judged before parsing, so a refusal is reported as such and not as a list that fails to
  // decode.
  if (auto st = Judge(*resp); !st) return st.error();
  auto v = json::Parse(resp->body);
  // An answer that does not decode is the relay's fault, as a refusal is.
  if (!v) return v.error().Wrap("relay admin: decode customers").WithKind(base::ErrorKind::kUnavailable);
  CustomerList list;
  if (auto st = json::Decode(*v, list); !st) {
    return st.error().Wrap("relay admin: decode customers").WithKind(base::ErrorKind::kUnavailable);
  }
  // The move is needed: a member of a local is not moved on return by itself, so the whole list
  // would be copied.
  return std::move(list.Customers);
}

// The id goes through the JSON writer, so quotes in it are escaped. A transport error comes back
// as Do worded it; otherwise Judge gives the result.
Status RelayAdmin::Post(std::string_view path, std::string_view customer_id) const {
  json::Writer w;
  w.BeginObject();
  w.Field("id", customer_id);
  w.EndObject();
  httpclient::Request r;
  r.method = "POST";
  r.url = StrCat(url_, path);
  r.headers = {{"content-type", "application/json"}};
  r.body = w.Take();
  auto resp = Do(std::move(r));
  if (!resp) return resp.error();
  return Judge(*resp);
}

// Approval and its reversal differ only in the path: false disables the customer and does not
// delete it.
Status RelayAdmin::Decide(std::string_view customer_id, bool approve) {
  return Post(approve ? "/v1/admin/customers/approve" : "/v1/admin/customers/disable", customer_id);
}

// A 409 answer reaches the caller as ErrRelayDeleteNeedsDisabled, so a customer may have to be
// disabled with Decide first.
Status RelayAdmin::Delete(std::string_view customer_id) { return Post("/v1/admin/customers/delete", customer_id); }

}  // namespace kovrin::adapter::push
