/*
 * Registers the gateway with the push relay under a customer id and keeps the token it gets in a
 * file. NewRegistrar checks the URL and builds the HTTP client. Register then posts the gateway's
 * public key, and on success saves the token before returning it. SavedToken reads that file back
 * later, and Forget removes it.
 */
#include "adapter/push/registrar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "adapter/push/relay.h"
#include "base/bytes.h"
#include "base/files.h"
#include "base/strings.h"
#include "crypto/key_file.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::adapter::push {
namespace {

constexpr Duration kRegisterTimeout = Duration::Seconds(30);
// A longer answer is cut here, not refused. If the cut JSON no longer parses, the answer reads as
// empty and Register still reports the HTTP status.
constexpr size_t kMaxAnswerBytes = 8192;

struct RegisterAnswer {
  std::string Status;
  std::string Token;
  std::string Note;
};
void ReadJSON(json::ObjectReader& r, RegisterAnswer& a) {
  r.Field("status", a.Status);
  r.Field("token", a.Token);
  r.Field("note", a.Note);
}

// The error number is passed in because later calls, cleanup included, may overwrite errno.
Error SysError(const std::string& op, const std::string& path, int err) {
  return Error::Of(base::ErrorKind::kInternal, StrCat(op, " ", path, ": ", base::ErrnoText(err)));
}

}  // namespace

// Built at the first call, so it does not depend on the order in which static objects are
// initialised.
const Error& ErrNeedsEd25519Key() {
  static const Error e =
      Error::Sentinel("push relay: self-registration needs an ed25519 gateway key", base::ErrorKind::kConflict);
  return e;
}

const Error& ErrNameTaken() {
  static const Error e =
      Error::Sentinel("push relay: that name is registered to another gateway", base::ErrorKind::kConflict);
  return e;
}

std::string RegistrationJSON(std::string_view customer_id, ByteView public_key, std::string_view public_url) {
  json::Writer w;
  w.BeginObject();
  w.Field("id", customer_id);
  // The key is raw bytes, which JSON text cannot carry, hence the base64.
  w.Field("public_key_b64", base::Base64Encode(public_key));
  w.Field("public_url", base::TrimRightChar(public_url, '/'));
  w.EndObject();
  return w.Take();
}

Result<std::unique_ptr<Registrar>> NewRegistrar(std::string url, std::string ca_file, std::string token_path,
                                                const port::PayloadSigner* key) {
  // Trimmed before the check and kept that way, so that adding "/v1/register" gives no double
  // slash.
  url = std::string(base::TrimRightChar(url, '/'));
  if (auto st = CheckRelayURL(url); !st) return st.error();
  auto http = RelayTransport(ca_file, kRegisterTimeout);
  if (!http) return http.error();
  std::unique_ptr<Registrar> r(new Registrar());
  r->url_ = std::move(url);
  r->token_path_ = std::move(token_path);
  r->http_ = std::move(*http);
  // The key is borrowed and must outlive the registrar. Null is accepted here: SavedToken and
  // Forget work without a key, and Register reports it.
  r->identity_ = key;
  return r;
}

// A file that cannot be read gives the same empty string as a missing one. Trimming removes the
// newline SaveToken adds, so "abc\n" comes back as "abc".
std::string Registrar::SavedToken() const {
  auto text = base::ReadFile(token_path_);
  if (!text) return {};
  return std::string(base::TrimSpace(*text));
}

Status Registrar::Forget() const {
  // A file that is already gone counts as success, so Forget can be repeated.
  if (::unlink(token_path_.c_str()) != 0 && errno != ENOENT) return SysError("remove", token_path_, errno);
  return Ok();
}

Status Registrar::SaveToken(const std::string& token) const {
  if (auto st = crypto::MkdirAll(crypto::DirOf(token_path_), 0750); !st) return st;
  // The temporary file lies in the same directory, so the rename stays on one file system and
  // replaces the old token in one step. If writing fails, the old token is still in place.
  const std::string tmp = StrCat(token_path_, ".tmp");
  if (auto st = base::WritePrivateFile(tmp, StrCat(token, "\n")); !st) return st;
  if (::rename(tmp.c_str(), token_path_.c_str()) != 0) {
    // Saved first, because the unlink below may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", tmp, err);
  }
  return Ok();
}

Result<std::string> Registrar::Register(std::string_view customer_id, std::string_view public_url,
                                        std::stop_token cancel) const {
  if (identity_ == nullptr) {
    return Error::Of(base::ErrorKind::kUnavailable, "push relay: no gateway key to register with");
  }
  const std::string type = identity_->KeyType();
  // Checked before the request is built, so a key of another type never reaches the relay.
  if (type != port::kKeyTypeEd25519) {
    return ErrNeedsEd25519Key().WrapAs(
        StrCat(ErrNeedsEd25519Key().message(), " (this one is ", type, "): ask Harbrane for a token issued by hand"));
  }
  httpclient::Request r;
  r.method = "POST";
  r.url = StrCat(url_, "/v1/register");
  r.headers = {{"content-type", "application/json"}};
  r.body = RegistrationJSON(customer_id, identity_->PublicKey(), public_url);
  r.max_body_bytes = kMaxAnswerBytes;
  r.over_limit = httpclient::OverLimit::kTruncate;
  r.cancel = std::move(cancel);
  auto resp = http_->Do(r);
  if (!resp) return resp.error().Wrap("push relay");
  RegisterAnswer answer;
  if (auto v = json::Parse(resp->body); v) (void)json::Decode(*v, answer);  // an answer that does not decode reads as empty

  // Both the code and the status text must match; a 409 for another reason falls through to the
  // general refusal.
  if (resp->status == 409 && answer.Status == "name_taken") {
    return ErrNameTaken().WrapAs(StrCat(ErrNameTaken().message(), ": ", Quote(customer_id)));
  }
  // A 202 without a token is not a success and also ends in the refusal below.
  if (resp->status == 202 && !answer.Token.empty()) {
    // When saving fails the caller gets an error and no token, although the relay has accepted the
    // registration.
    if (auto st = SaveToken(answer.Token); !st) {
      return st.error().Wrap(StrCat("push relay: registered but could not save the token to ", token_path_));
    }
    return answer.Token;
  }
  // The message carries the HTTP status and the relay's status text, which is empty when the
  // answer did not decode.
  return Error::Of(base::ErrorKind::kUnavailable,
                   StrCat("push relay: registration refused (", resp->StatusLine(), "): ", answer.Status));
}

}  // namespace kovrin::adapter::push
