/*
 * Builds OpenSSL server contexts from PEM files or a certificate source, and reads the client's
 * name back after a handshake. With a source, the ClientHello callback first marks the connection
 * as a TLS-ALPN-01 validation or not, then the certificate callback reads that mark and the SNI
 * name and installs what the source returns. With files, chain and key are loaded once into the
 * context. The callbacks hold raw pointers into the TLSContext, so its settings and ALPN list must
 * be in place before they are registered and stay unchanged afterwards.
 */
#include "adapter/httpapi/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/strings.h"

namespace kovrin::adapter::httpapi {
namespace {

using base::StrCat;

// Reports the oldest error in the thread's OpenSSL queue and drops the rest, so a later failure
// does not pick up leftovers. Callers clear the queue before they start for the same reason.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();  // NOLINT: OpenSSL's type
  std::string out;
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  out = buf;
  ERR_clear_error();
  return out;
}

// Refuses every passphrase request instead of letting OpenSSL prompt on the
// terminal; `asked` records that one was wanted.
int RefusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  // The pointer is null where the caller does not need to tell an encrypted key from other
  // failures.
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return 0;
}

int SelectALPN(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  // The server's list goes first, so its order of preference decides. Without an overlap the
  // function still sets `selected`, to a protocol that was not agreed on, so the result must be
  // checked before it is used.
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // The handshake goes on without an ALPN answer instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The connection's mark, set by NoteACMEOffer, that the client offered
// "acme-tls/1" and no HTTP protocol: a TLS-ALPN-01 validation.
int ACMEMarkIndex() {
  // The static makes the registration happen once, even with several I/O threads arriving
  // together; all connections share the index.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
// Its address is the mark; the value is not read.
char acme_mark;

// Reads the client's ALPN list from the ClientHello (the only moment it can
// be seen whole) before the certificate is chosen.
int NoteACMEOffer(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  const unsigned char* data = nullptr;
  size_t len = 0;
  bool acme = false;
  bool http = false;
  // The extension starts with a two-byte length that must cover exactly the rest. For "acme-tls/1"
  // alone, len is 13 and the first two bytes say 11; the loop then reads n = 10 at offset 2 and
  // ends at 13.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len) == 1 &&
      len >= 2 && static_cast<size_t>((data[0] << 8) | data[1]) == len - 2) {
    for (size_t at = 2; at < len;) {
      const size_t n = data[at];
      // An empty entry, or one running past the end, spoils the whole list, so an "acme-tls/1"
      // found before it no longer counts.
      if (n == 0 || at + 1 + n > len) {
        acme = false;
        break;
      }
      const std::string_view proto(reinterpret_cast<const char*>(data + at + 1), n);
      if (proto == kACMETLSProtocol) {
        acme = true;
      } else if (proto == "http/1.1" || proto == "http/1.0") {
        http = true;
      }
      at += 1 + n;
    }
  }
  // Offering an HTTP protocol as well clears the mark: such a client gets the ordinary
  // certificate.
  SSL_set_ex_data(ssl, ACMEMarkIndex(), acme && !http ? &acme_mark : nullptr);
  return SSL_CLIENT_HELLO_SUCCESS;
}

int ChooseCertificate(SSL* ssl, void* arg) {
  auto* source = static_cast<CertificateSource*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const bool acme = SSL_get_ex_data(ssl, ACMEMarkIndex()) == &acme_mark;
  // The local shared_ptr keeps the certificate alive until Install has taken OpenSSL's own
  // references. Returning 0 fails the handshake.
  auto cert = source->Certificate(name == nullptr ? std::string_view() : std::string_view(name), acme);
  return cert != nullptr && cert->Install(ssl) ? 1 : 0;
}

std::string PEMError(std::string_view what) {
  return StrCat("tls: ", what, ": ", OpenSSLError());
}

// Server-side cipher suites for TLS 1.2 (TLS 1.3 keeps OpenSSL's defaults):
// forward secrecy and AEAD only.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

// Owns all three parts. The free functions accept null, so a partly filled object can be dropped
// on any error return.
struct ServerCertificate::Parts {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the certificates after the leaf
  EVP_PKEY* key = nullptr;
  ~Parts() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

ServerCertificate::~ServerCertificate() = default;

bool ServerCertificate::Install(ssl_st* ssl) const {
  // The chain is shared, not copied: OpenSSL takes references.
  return SSL_use_cert_and_key(ssl, parts_->leaf, parts_->key, parts_->chain, 1) == 1;
}

Result<std::shared_ptr<const ServerCertificate>> NewServerCertificate(std::string_view chain_pem,
                                                                     std::string_view key_pem) {
  ERR_clear_error();
  // Held as non-const while the parts are filled in; callers get a pointer to const.
  std::shared_ptr<ServerCertificate> sc(new ServerCertificate());
  sc->parts_ = std::make_unique<ServerCertificate::Parts>();
  ServerCertificate::Parts& p = *sc->parts_;
  p.chain = sk_X509_new_null();
  if (p.chain == nullptr) return Error(PEMError("certificate"));
  BIO* bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  if (bio == nullptr) return Error(PEMError("certificate"));
  for (;;) {
    // The first certificate becomes the leaf and later ones join the chain in order: a text with
    // three gives a leaf and a chain of two. The loop ends when no further certificate can be
    // read.
    X509* x = PEM_read_bio_X509(bio, nullptr, RefusePassphrase, nullptr);
    if (x == nullptr) break;
    if (p.leaf == nullptr) {
      p.leaf = x;
    } else if (sk_X509_push(p.chain, x) == 0) {
      // A failed push leaves the certificate with us, while the leaf and the chain so far are
      // freed with `sc`.
      X509_free(x);
      BIO_free(bio);
      return Error(PEMError("certificate"));
    }
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (p.leaf == nullptr) return Error("tls: certificate: no certificate in PEM text");
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  if (bio == nullptr) return Error(PEMError("key"));
  p.key = PEM_read_bio_PrivateKey(bio, nullptr, RefusePassphrase, nullptr);
  BIO_free(bio);
  if (p.key == nullptr) return Error(PEMError("key"));
  if (X509_check_private_key(p.leaf, p.key) != 1) {
    ERR_clear_error();
    return Error("tls: certificate and key do not match");
  }
  return std::shared_ptr<const ServerCertificate>(std::move(sc));
}

TLSContext::~TLSContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<const TLSContext>> NewTLSContext(TLSSettings settings) {
  const bool files = !settings.cert_file.empty() || !settings.key_file.empty();
  // A source takes precedence: the file paths are then neither checked nor read.
  if (!settings.certificate_source) {
    if (!files) return Error("tls: no certificate");
    if (settings.cert_file.empty() || settings.key_file.empty()) {
      return Error("tls: certificate and key files are both required");
    }
  }

  // From here `tc` owns the context, so every early return below frees it.
  std::shared_ptr<TLSContext> tc(new TLSContext());
  ERR_clear_error();
  tc->ctx_ = SSL_CTX_new(TLS_server_method());
  if (tc->ctx_ == nullptr) return Error(StrCat("tls: ", OpenSSLError()));
  SSL_CTX* ctx = tc->ctx_;
  SSL_CTX_set_default_passwd_cb(ctx, RefusePassphrase);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1) {
    return Error(StrCat("tls: ", OpenSSLError()));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle keep-alive connections should not each hold 2 x 16 KiB of buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  // Moved in before any callback is registered: the source pointer handed to OpenSSL below stays
  // valid because settings_ shares ownership of it.
  tc->settings_ = std::move(settings);
  TLSSettings& s = tc->settings_;
  if (s.certificate_source) {
    SSL_CTX_set_client_hello_cb(ctx, NoteACMEOffer, nullptr);
    SSL_CTX_set_cert_cb(ctx, ChooseCertificate, s.certificate_source.get());
  } else {
    if (SSL_CTX_use_certificate_chain_file(ctx, s.cert_file.c_str()) != 1) {
      return Error(StrCat("tls: load certificate ", s.cert_file, ": ", OpenSSLError()));
    }
    // The key is read by hand so that `asked` can tell an encrypted key from an unreadable one.
    BIO* bio = BIO_new_file(s.key_file.c_str(), "r");
    if (bio == nullptr) return Error(StrCat("tls: load key ", s.key_file, ": ", OpenSSLError()));
    bool asked = false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, RefusePassphrase, &asked);
    BIO_free(bio);
    if (key == nullptr) {
      if (asked) {
        ERR_clear_error();
        return Error(StrCat("tls: key ", s.key_file, " is encrypted; a passphrase cannot be entered here"));
      }
      return Error(StrCat("tls: load key ", s.key_file, ": ", OpenSSLError()));
    }
    const int used = SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own reference, so ours is released whether or not the key was
    // accepted.
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return Error("tls: certificate and key do not match");
    }
  }

  if (!s.client_ca_file.empty()) {
    // The names are what the server sends as acceptable CAs; the verify locations are what
    // certificates are checked against. Both come from the same file.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.client_ca_file.c_str());
    if (names == nullptr || SSL_CTX_load_verify_locations(ctx, s.client_ca_file.c_str(), nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Error(StrCat("tls: load client CA ", s.client_ca_file, ": ", OpenSSLError()));
    }
    // The context takes ownership of `names`, which is why it is freed by hand only on the error
    // path above.
    SSL_CTX_set_client_CA_list(ctx, names);
    // Asked for, not required: a client without a certificate still connects
    // (the handler decides), but one it does present must verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Resumed sessions keep the verified certificate; OpenSSL refuses to
    // resume them without a session id context.
    static constexpr unsigned char kSessionContext[] = "kovrin-gateway";
    // The - 1 leaves out the terminating NUL, so the id is 14 bytes.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  }

  for (const std::string& proto : s.alpn) {
    // An entry's length must fit in one byte and may not be zero. "http/1.1" becomes the byte 8
    // followed by its 8 characters.
    if (proto.empty() || proto.size() > 255 || proto == "h2") continue;
    tc->alpn_wire_.push_back(static_cast<char>(proto.size()));
    tc->alpn_wire_ += proto;
  }
  if (!tc->alpn_wire_.empty()) SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, &tc->alpn_wire_);
  return std::shared_ptr<const TLSContext>(std::move(tc));
}

std::optional<std::string> VerifiedPeerCommonName(ssl_st* ssl) {
  if (ssl == nullptr) return std::nullopt;
  X509* peer = SSL_get0_peer_certificate(ssl);
  // The verify result also reads as OK when no certificate was sent, so the null check must come
  // first. `peer` is borrowed and not freed here.
  if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return std::nullopt;
  std::string cn;
  X509_NAME* subject = X509_get_subject_name(peer);
  const int at = subject == nullptr ? -1 : X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    // A failed conversion gives a negative length and leaves `cn` empty; the verified client then
    // counts as one without a common name.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n > 0) cn.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return cn;
}

Result<std::shared_ptr<const TLSContext>> LoadTLSFiles(std::string_view cert_file, std::string_view key_file) {
  if (cert_file.empty() && key_file.empty()) return std::shared_ptr<const TLSContext>();
  if (key_file.empty()) return Error("tls: certificate file given without key file");
  if (cert_file.empty()) return Error("tls: key file given without certificate file");
  // The other settings keep their defaults: ALPN "http/1.1" and no client certificates asked for.
  TLSSettings s;
  s.cert_file = std::string(cert_file);
  s.key_file = std::string(key_file);
  return NewTLSContext(std::move(s));
}

}  // namespace kovrin::adapter::httpapi
