// TLS settings of the HTTP server: certificates from PEM files, or chosen per
// handshake by a certificate source (the automatic certificates of the ACME
// mode).
//
// Every context speaks TLS 1.2 or newer, offers only "http/1.1" of the HTTP
// protocols through ALPN (never "h2": the server speaks HTTP/1.1 only) and
// never prompts for a passphrase. A connection that agrees on "acme-tls/1"
// (the TLS-ALPN-01 challenge) is closed right after its handshake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct ssl_st;  // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace kovrin::adapter::httpapi {

// The ALPN protocol of the TLS-ALPN-01 challenge.
inline constexpr std::string_view kACMETLSProtocol = "acme-tls/1";

// A certificate chain (leaf first) and its private key, parsed once and
// installed on many handshakes. Immutable; share it with shared_ptr.
class ServerCertificate {
 public:
  ~ServerCertificate();
  ServerCertificate(const ServerCertificate&) = delete;
  ServerCertificate& operator=(const ServerCertificate&) = delete;

  // Installs the chain and key on a connection during its handshake.
  bool Install(ssl_st* ssl) const;

  struct Parts;

 private:
  friend Result<std::shared_ptr<const ServerCertificate>> NewServerCertificate(std::string_view chain_pem,
                                                                               std::string_view key_pem);
  ServerCertificate() = default;
  std::unique_ptr<Parts> parts_;
};

// Parses a PEM chain (leaf first) and an unencrypted PEM private key and
// checks that they belong together. Errors: "tls: certificate: <cause>",
// "tls: key: <cause>", "tls: certificate and key do not match".
[[nodiscard]] Result<std::shared_ptr<const ServerCertificate>> NewServerCertificate(std::string_view chain_pem,
                                                                                    std::string_view key_pem);

// Chooses the certificate of each handshake. Called on I/O threads, many at
// once; must be thread-safe and must not block.
class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  // The certificate for `server_name` (the SNI name as the client sent it;
  // "" when it sent none). `acme_tls`: the client offered "acme-tls/1", the
  // protocol of the TLS-ALPN-01 challenge, and no HTTP protocol, so the
  // answer is the challenge certificate for that name. nullptr fails the
  // handshake.
  virtual std::shared_ptr<const ServerCertificate> Certificate(std::string_view server_name, bool acme_tls) = 0;
};

struct TLSSettings {
  std::string cert_file;  // PEM certificate chain, leaf first
  std::string key_file;  // PEM private key without passphrase
  // Used instead of the files when set; must outlive the context.
  std::shared_ptr<CertificateSource> certificate_source;
  // Application protocols accepted through ALPN, in order of preference; "h2"
  // is always left out. A client that offers none of them gets no ALPN answer.
  std::vector<std::string> alpn = {"http/1.1"};
  // PEM file of the CAs that client certificates are checked against. When
  // set, the server asks each client for a certificate; a client may send
  // none (the handler sees Request::tls_client_cn unset), but one that sends
  // a certificate that does not verify fails the handshake. Empty: no client
  // certificates are asked for.
  std::string client_ca_file;
};

// A finished, immutable TLS server context. Shared by the server's
// connections; safe to use from many threads.
class TLSContext {
 public:
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // The OpenSSL context; it lives as long as this object.
  ssl_ctx_st* native_handle() const { return ctx_; }

 private:
  friend Result<std::shared_ptr<const TLSContext>> NewTLSContext(TLSSettings settings);
  TLSContext() = default;

  ssl_ctx_st* ctx_ = nullptr;
  TLSSettings settings_;
  std::string alpn_wire_;  // settings_.alpn in ALPN wire form
};

// The subject common name of the client certificate on a server-side
// connection after its handshake ("" when the subject has none), when the
// peer presented one and it verified; nullopt otherwise.
std::optional<std::string> VerifiedPeerCommonName(ssl_st* ssl);

// Builds a context. With the files: reads the chain and the key once and
// checks that they belong together. Errors: "tls: load certificate <file>:
// <cause>", "tls: load key <file>: <cause>", "tls: key <file> is encrypted; a
// passphrase cannot be entered here", "tls: certificate and key do not
// match", "tls: certificate and key files are both required", "tls: no
// certificate", "tls: load client CA <file>: <cause>", "tls: <cause>" for a
// context that cannot be made.
[[nodiscard]] Result<std::shared_ptr<const TLSContext>> NewTLSContext(TLSSettings settings);

// The files mode of the listener: both paths empty gives nullptr (plain
// HTTP); both set gives the context; exactly one set is an error ("tls:
// certificate file given without key file" or "tls: key file given without
// certificate file") rather than a silent fall back to plain HTTP.
[[nodiscard]] Result<std::shared_ptr<const TLSContext>> LoadTLSFiles(std::string_view cert_file,
                                                                     std::string_view key_file);

}  // namespace kovrin::adapter::httpapi
