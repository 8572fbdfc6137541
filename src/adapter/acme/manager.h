// The automatic certificate of the one domain the gateway serves: obtained
// from an ACME certificate authority, kept in a cache directory, renewed in
// the background, and handed to the HTTPS listener handshake by handshake.
//
// The manager is the listener's certificate source: a handshake for exactly
// the allowed name gets the current certificate (or, when the client offers
// only "acme-tls/1", the TLS-ALPN-01 challenge certificate while a
// validation runs); any other name, no name, or no certificate yet fails the
// handshake. Its HTTP handler answers HTTP-01 challenges on the plain-HTTP
// listener and sends every other visitor to https.
//
// Start runs one background thread: without a usable certificate it orders
// one at once (TLS-ALPN-01 first, then HTTP-01 when that fails or is not
// offered); with one it sleeps until a third of the lifetime is left, then
// renews. Failures are retried after a back-off that doubles up to its cap.
// A new certificate is swapped in for the next handshake; connections
// already up keep theirs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/acme/cache.h"
#include "adapter/acme/client.h"
#include "adapter/httpapi/message.h"
#include "adapter/httpapi/tls.h"
#include "base/background_task.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/keys.h"
#include "logging/logging.h"

namespace kovrin::adapter::acme {

inline constexpr std::string_view kDefaultCacheDir = "./autocert-cache";
inline constexpr std::string_view kTLSALPN01 = "tls-alpn-01";
inline constexpr std::string_view kHTTP01 = "http-01";

// The cache's file names: the account key, and the domain's key and chain
// (one file, so that they are replaced together).
inline constexpr std::string_view kAccountKeyFile = "acme_account.key";

struct ManagerOptions {
  std::string domain;  // the one allowed name
  std::string email;   // the account's contact; none when empty
  std::string cache_dir;  // kDefaultCacheDir when empty
  ClientOptions client;  // the directory (and, in tests only, its CA file)
  // Challenge types in order of preference.
  std::vector<std::string> challenges = {std::string(kTLSALPN01), std::string(kHTTP01)};
  // Back-off after a failed attempt: the first wait, doubled up to the cap.
  base::Duration retry_first = base::Duration::Minutes(1);
  base::Duration retry_max = base::Duration::Hours(1);
  const base::Clock* clock = nullptr;  // the system clock when null
  logging::Logger logger;
};

class Manager final : public httpapi::CertificateSource {
 public:
  // Checks the domain, prepares the cache directory, loads or makes the
  // account key, and takes a cached certificate that is still valid.
  // Errors: "autocert: invalid domain <d>", the cache's errors.
  [[nodiscard]] static Result<std::shared_ptr<Manager>> New(ManagerOptions options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the background thread (once).
  void Start();
  // Ends it: a request under way is cut short. Idempotent.
  void Stop();
  // Makes the background thread look again now (after a back-off too).
  void Kick();

  // One look of the background thread, on the caller's thread (tests drive
  // the manager with it, without starting the thread): without a usable
  // certificate, or once a third of its lifetime is left, orders a new one
  // and swaps it in. true: a new certificate is in place; false: none was
  // due. Must not run beside the background thread.
  [[nodiscard]] Result<bool> Maintain(std::stop_token stop = {});

  std::shared_ptr<const httpapi::ServerCertificate> Certificate(std::string_view server_name,
                                                                bool acme_tls) override;

  // The plain-HTTP listener's handler: HTTP-01 answers under
  // "/.well-known/acme-challenge/" for the allowed host (403 for another,
  // 404 for an unknown token), a 302 to https for other GET and HEAD
  // requests (a port in the host becomes 443), 400 "Use HTTPS" otherwise.
  httpapi::Response ServeHTTP(const httpapi::Request& req) const;

  const std::string& domain() const { return opts_.domain; }
  const std::string& cache_dir() const { return cache_.dir(); }

  // For tests and logs: the current certificate's validity, bumped
  // generation on every swap; orders created by this manager.
  struct Snapshot {
    uint64_t generation = 0;
    base::Time not_before;
    base::Time not_after;
    std::string chain_pem;
  };
  Snapshot Current() const;
  // Waits up to `timeout` for a generation of at least `generation`.
  bool WaitForGeneration(uint64_t generation, base::Duration timeout) const;
  int OrdersCreated() const;
  int BadNonceRetries() const;

 private:
  struct Issued;
  explicit Manager(ManagerOptions options);
  Status Load();
  Result<Issued> Obtain(std::stop_token stop);
  Result<Issued> TryOrder(std::string_view type, std::stop_token stop);
  Status Install(const Issued& issued, bool store);
  void Run(std::stop_token stop);
  base::Time RenewAt() const;

  const ManagerOptions opts_;
  const base::Clock& clock_;
  const DirCache cache_;
  logging::Logger log_;
  std::unique_ptr<Client> client_;  // used by Maintain only
  bool registered_ = false;  // Maintain only: the account exists

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  // Guarded by mu_.
  std::shared_ptr<const httpapi::ServerCertificate> cert_;
  std::shared_ptr<const httpapi::ServerCertificate> alpn_cert_;  // while a TLS-ALPN-01 check runs
  std::unordered_map<std::string, std::string> http_tokens_;  // token -> key authorization
  Snapshot current_;
  bool kicked_ = false;
  int orders_ = 0;

  base::BackgroundTask thread_;  // started by Start; joined by Stop
};

}  // namespace kovrin::adapter::acme
