// A CA service for tests: the CA side of the "/v1/ca/ws" link.
//
// It connects to the gateway, introduces itself with "ca_hello" (capabilities,
// root certificates, its SSH CA key), and answers "ca_sign_request" and
// "identity_cert_validate_request" as configured: with real OpenSSH user
// certificates signed by `ssh-keygen -s` from the request's principal,
// validity and public key, with a fixed certificate, with an error text,
// not at all, or by dropping the connection; after a delay when asked.
// Tests may also answer by hand (Mode::kManual and Send), stop reading (so
// pings go unanswered, as from a peer that has gone away or is busy) and
// read again, or drop the connection at any time.
//
// One I/O thread per peer; ssh-keygen runs on a thread of its own. Every
// wait is bounded, so a broken gateway fails a test instead of hanging it.
// The command line wrapper is kovrin-test-ca (main.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/reader.h"

namespace kovrin::testing {

struct TestCAOptions {
  // "ws://host:port/path" or "wss://host:port/path".
  std::string url;
  std::string token;  // sent as "X-CA-Token" when not empty
  // wss: the CAs that the gateway's certificate must verify against
  // (required for wss), and an optional client certificate and key (PEM).
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;

  // The hello. Without `send_hello` nothing is sent after the upgrade; with
  // `hello_json` that text is sent instead of the hello built from the
  // fields below.
  bool send_hello = true;
  std::string hello_json;
  std::string ca_id = "test-ca";
  std::string fingerprint = "test-ca-fingerprint";
  std::string version = "test-ca/1.0";
  std::string ssh_key_type = "ed25519";
  // The hello's "ssh_public_key_b64": by default the CA key's; "" leaves the
  // member out (as an old CA build would).
  std::optional<std::string> ssh_public_key_b64;
  std::vector<std::string> capabilities = {"identity_cert_validate"};
  std::vector<std::string> root_certs_b64;

  enum class Mode {
    kSign,  // signing: a certificate from ssh-keygen; identity checks: the verdict below
    kFixed,  // signing: `fixed_certificate` at once, no ssh-keygen (benchmarks)
    kError,  // answer with `error_text` (signing) or an invalid verdict without reason code (checks)
    kSilent,  // never answer
    kDrop,  // close the TCP connection, without a close frame, when a request arrives
    kManual,  // only record the request; the test answers with Send
  };
  Mode sign = Mode::kSign;
  base::Duration sign_delay;
  std::string fixed_certificate = "fixed-test-certificate";
  std::string error_text = "signing refused by test CA";

  Mode identity = Mode::kSign;
  base::Duration identity_delay;
  bool identity_valid = true;
  std::string identity_reason_code = "ok";  // with identity_valid false: "revoked", "key_mismatch", ...
  std::string identity_reason = "checked by test CA";

  // The SSH CA key (OpenSSH private key file, no passphrase); "" makes a
  // fresh Ed25519 key in a directory of the peer's own.
  std::string ca_key_file;
};

class TestCA {
 public:
  explicit TestCA(TestCAOptions options);
  // Drops the connection and waits for the peer's threads.
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // Makes the CA key when needed, connects, upgrades and sends the hello;
  // then waits (at most `timeout`) for the gateway's first message or the
  // end of the connection. Errors: "connect ...", "handshake: HTTP <status>
  // <body>" (refused upgrade; see handshake_status), "ssh-keygen ...".
  [[nodiscard]] Status Start(base::Duration timeout = base::Duration::Seconds(10));

  // The HTTP status of the upgrade answer (101 when upgraded), and its body.
  int handshake_status() const;
  std::string handshake_body() const;

  // The first message from the gateway ("" when none came before the end),
  // e.g. {"type":"ca_hello_ack"}.
  std::string first_reply() const;
  bool acked() const;

  // The base64 part of the CA key's OpenSSH public key line.
  std::string ssh_public_key_b64() const;

  // Every request received so far (parsed), in order.
  std::vector<json::Value> Requests() const;
  // The same requests as the exact texts received.
  std::vector<std::string> RequestTexts() const;
  // Waits until at least `n` requests have come; false after `timeout`.
  bool WaitRequests(size_t n, base::Duration timeout = base::Duration::Seconds(10)) const;

  // Sends one text frame (a manual answer or anything else).
  [[nodiscard]] Status Send(std::string text);
  // Stops reading: nothing more is received and pings go unanswered.
  void StopReading();
  // Reads again after StopReading, as a CA back from a long piece of work:
  // what came meanwhile is read, pings answered, and frames Sent meanwhile go
  // out.
  void ResumeReading();
  // Closes the TCP connection at once, without a close frame.
  void Drop();
  // Sends a normal close frame (1000) and lets the gateway end the session.
  void CloseNormally();

  // Waits until the connection has ended (by either side); false after
  // `timeout`.
  bool WaitClosed(base::Duration timeout = base::Duration::Seconds(10)) const;
  bool closed() const;
  // The close frame the gateway sent (code 0 when none) and its reason.
  uint16_t close_code() const;
  std::string close_reason() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Signs `public_key` (32 raw Ed25519 bytes) as an OpenSSH user certificate
// for `principal`, valid from `from` for `valid_seconds`, with key id
// `key_id`, using `ssh-keygen -s ca_key_file`; returns the certificate file's
// text ("ssh-ed25519-cert-v01@openssh.com AAAA... <comment>\n"). `work_dir`
// holds the temporary files.
Result<std::string> SignWithSshKeygen(const std::string& ca_key_file, const std::string& work_dir,
                                      const std::string& key_id, const std::string& principal,
                                      const std::vector<uint8_t>& public_key, base::Time from, int64_t valid_seconds);

}  // namespace kovrin::testing
