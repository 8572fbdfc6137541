// The ACME protocol (RFC 8555) as the certificate manager needs it: the
// directory, nonces, the account, one order at a time with its
// authorizations and challenges, the finalization and the chain download.
//
// Every request but the directory and the nonce is a signed POST (POST-as-GET
// for reads). A "badNonce" refusal is retried at once with the nonce that
// came with it. Waits (for an authorization or order to settle) follow the
// server's Retry-After and end early on a stop request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "crypto/keys.h"

namespace kovrin::httpclient {
class Client;
}

namespace kovrin::adapter::acme {

// Let's Encrypt's production directory.
inline constexpr std::string_view kDefaultDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";

// A problem document of the server (RFC 7807), found with Error::As.
struct Problem final : ErrorDetail {
  std::string type;  // "urn:ietf:params:acme:error:badNonce", ...
  std::string detail;
  int status = 0;
};

struct ClientOptions {
  std::string directory_url = std::string(kDefaultDirectoryURL);
  // Tests only: a PEM file of the CA that the directory's TLS certificate is
  // checked against instead of the system roots (a local test CA).
  std::string ca_file;
  base::Duration request_timeout = base::Duration::Seconds(30);
  // The longest a wait for an authorization or order may take.
  base::Duration settle_timeout = base::Duration::Minutes(3);
};

struct Challenge {
  std::string type;  // "tls-alpn-01", "http-01", ...
  std::string url;
  std::string token;
  std::string status;
};

struct Authorization {
  std::string url;
  std::string status;  // "pending", "valid", "invalid", ...
  std::string identifier;  // the dns name
  std::vector<Challenge> challenges;
  std::string error;  // the failed challenge's problem, for the log
};

struct Order {
  std::string url;
  std::string status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::string error;
};

class Client {
 public:
  // The account key signs every request.
  [[nodiscard]] static Result<std::unique_ptr<Client>> New(ClientOptions options, crypto::Key account_key);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Finds or creates the account of the key, agreeing to the terms of
  // service, with `email` as its contact ("mailto:" added; none when empty).
  [[nodiscard]] Status Register(std::string_view email, std::stop_token stop = {});
  // The account URL after Register; "" before.
  std::string AccountURL() const;

  [[nodiscard]] Result<Order> NewOrder(std::string_view domain, std::stop_token stop = {});
  [[nodiscard]] Result<Authorization> GetAuthorization(std::string_view url, std::stop_token stop = {});
  // Tells the server the challenge can be checked now.
  [[nodiscard]] Status Accept(const Challenge& challenge, std::stop_token stop = {});
  // Waits until the authorization is no longer pending.
  [[nodiscard]] Result<Authorization> WaitAuthorization(std::string_view url, std::stop_token stop = {});
  // Sends the CSR (DER) and waits until the order is valid.
  [[nodiscard]] Result<Order> Finalize(const Order& order, base::ByteView csr_der, std::stop_token stop = {});
  // Waits until the order is no longer pending or processing.
  [[nodiscard]] Result<Order> WaitOrder(std::string_view url, std::stop_token stop = {});
  // The PEM chain of a valid order.
  [[nodiscard]] Result<std::string> DownloadCertificate(std::string_view url, std::stop_token stop = {});

  // token "." thumbprint of the account key (RFC 8555 section 8.1).
  std::string KeyAuthorization(std::string_view token) const;

  // How many badNonce refusals were retried (for tests).
  int BadNonceRetries() const;

 private:
  struct Answer;
  Client(ClientOptions options, crypto::Key key, std::string thumbprint,
         std::unique_ptr<httpclient::Client> http);
  Status LoadDirectory(std::stop_token stop);
  Result<std::string> Nonce(std::stop_token stop);
  void KeepNonce(const std::string& nonce);
  // A signed POST; `payload` empty for POST-as-GET. `use_kid` false sends the
  // key itself (new account).
  Result<Answer> Post(std::string_view url, std::string_view payload, bool use_kid, std::stop_token stop);
  // Sleeps for `d`, or less when stopped; false when stopped.
  bool Pause(base::Duration d, std::stop_token stop);

  const ClientOptions opts_;
  const crypto::Key key_;
  const std::string thumbprint_;
  std::unique_ptr<httpclient::Client> http_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  bool have_directory_ = false;
  std::string new_nonce_, new_account_, new_order_;
  std::vector<std::string> nonces_;
  std::string kid_;
  int bad_nonce_retries_ = 0;
};

}  // namespace kovrin::adapter::acme
