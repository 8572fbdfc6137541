// Self-registration with the push relay: the gateway applies under a customer
// id with its own key and keeps the token the relay issues in a file.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "port/payload_signer.h"
#include "httpclient/client.h"

namespace kovrin::adapter::push {

// "push relay: self-registration needs an ed25519 gateway key": a TPM-held
// key cannot register itself.
const Error& ErrNeedsEd25519Key();
// "push relay: that name is registered to another gateway".
const Error& ErrNameTaken();

// The body of POST /v1/register, members sorted: "id", "public_key_b64"
// (standard base64 of the raw public key), "public_url" (trailing "/"
// removed).
std::string RegistrationJSON(std::string_view customer_id, ByteView public_key, std::string_view public_url);

// Stateless beyond its token file; safe to share between threads.
class Registrar {
 public:
  // The token file's content without surrounding white space; empty when the
  // file cannot be read.
  std::string SavedToken() const;
  // Deletes the token file; a missing file is no error.
  Status Forget() const;
  // Registers under `customer_id` with the gateway's public URL (trailing
  // "/" removed) and saves the issued token (the token and a line end, mode
  // 0600, its directory 0750 when missing; written beside and renamed into
  // place, so no reader sees half a token). Errors: "push relay: no gateway
  // key to register with"; ErrNeedsEd25519Key ("... (this one is <type>): ask
  // Harbrane for a token issued by hand"); "push relay: <transport error>";
  // ErrNameTaken (": <quoted customer id>"); "push relay: registered but could
  // not save the token to <path>: <cause>"; "push relay: registration refused
  // (<status line>): <status word>".
  Result<std::string> Register(std::string_view customer_id, std::string_view public_url,
                               std::stop_token cancel = {}) const;

 private:
  friend Result<std::unique_ptr<Registrar>> NewRegistrar(std::string url, std::string ca_file,
                                                         std::string token_path, const port::PayloadSigner* key);
  Registrar() = default;
  Status SaveToken(const std::string& token) const;

  std::string url_;
  std::string token_path_;
  std::unique_ptr<httpclient::Client> http_;
  const port::PayloadSigner* identity_ = nullptr;
};

// A registrar for the relay at `url` (trailing "/" removed). `key` may be
// nullptr and must outlive the registrar. Errors: those of CheckRelayURL and
// RelayTransport.
Result<std::unique_ptr<Registrar>> NewRegistrar(std::string url, std::string ca_file, std::string token_path,
                                                const port::PayloadSigner* key);

}  // namespace kovrin::adapter::push
