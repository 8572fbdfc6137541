// TLS settings of the HTTP server: certificates from PEM files, or chosen per
// handshake by a callback (the automatic certificates of the ACME mode).
//
// Every context speaks TLS 1.2 or newer, offers only "http/1.1" of the HTTP
// protocols through ALPN (never "h2": the server speaks HTTP/1.1 only) and
// never prompts for a passphrase.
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

// Chooses the certificate during a handshake: given the connection and the
// name the client asked for (SNI; "" when it sent none), installs a
// certificate and key on `ssl` and returns true, or returns false to fail the
// handshake. Called on an I/O thread; must not block for long.
using CertificateCallback = std::function<bool(ssl_st* ssl, std::string_view server_name)>;

struct TLSSettings {
  std::string cert_file;  // PEM certificate chain, leaf first
  std::string key_file;  // PEM private key without passphrase
  // Used instead of the files when set.
  CertificateCallback certificate_callback;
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
