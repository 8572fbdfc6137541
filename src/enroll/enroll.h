// Root enrolment: how a new gateway, which has no signer who may approve
// anything, lets its first administrator in. At start, while no root signer
// exists, the gateway mints a single-use token, builds the phone deep link
// that carries it and prints both on standard output, the link also as a QR
// code. A phone that registers with the token while no root exists becomes
// the approved root signer. The token lives only in this process's memory;
// each gateway of a cluster prints and accepts only its own.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/root_enrollment.h"
#include "port/root_lookup.h"

namespace kovrin::enroll {

// How long a printed token stays valid.
inline constexpr base::Duration kTokenTTL = base::Duration::Minutes(15);

// The gateway's one enrolment token. Created empty; thread-safe: Mint and
// Consume hold one mutex, so two registrations racing with the same token
// cannot both win.
class Token {
 public:
  explicit Token(base::Duration ttl = kTokenTTL, const base::Clock& clock = base::SystemClock());
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // Draws 32 random bytes and holds them, as 64 lower-case hex characters,
  // until now + TTL; replaces any earlier token. Fails only when the random
  // source fails (nothing is held then).
  [[nodiscard]] Result<std::string> Mint();

  // True when `candidate` is the held token and it has not expired; a true
  // answer uses the token up. A wrong or empty candidate answers false and
  // leaves the token in place; the correct one after the expiry answers false
  // and clears it. The comparison takes the same time wherever a difference
  // lies.
  bool Consume(std::string_view candidate);

  base::Duration TTL() const { return ttl_; }

 private:
  const base::Duration ttl_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::string token_;  // guarded by mu_; empty: none is valid
  base::Time expires_;  // guarded by mu_
};

// Whether a root signer exists. A failed lookup logs
// "enroll_root_check_failed" (warning) and answers true: the road stays
// closed when the gateway cannot tell.
bool HasRoot(port::RootLookup& roots, const logging::Logger& log);

// "roderurer://enroll?gw=<public URL>[&insecure=1]&role=root&t=<token>", the
// query form-encoded. `insecure` is there when the URL is https and its host
// is an IP address literal (the phone then accepts a certificate it cannot
// check by name); a URL that does not parse never gets it.
std::string Deeplink(std::string_view public_url, std::string_view token);

// The QR code of `text` (error correction M, quiet zone of 2 modules) drawn
// with two module rows per line: "█" both light, " " both dark, "▀" light
// above dark, "▄" dark above light; a missing last row counts as light.
// Error: a text too long for any QR code.
Result<std::vector<std::string>> QRRows(std::string_view text);

// The banner's lines, without line ends: rules, title, the QR rows (left out
// when `qr_rows` is empty), the link, the token, the lifetime and the paste
// hint.
std::vector<std::string> BannerLines(std::string_view link, std::string_view token, base::Duration lifetime,
                                     const std::vector<std::string>& qr_rows);

// Called once at start-up, after the wiring and before the listener opens:
// with a root signer (or a failed lookup) logs "enroll_root_exists" and mints
// nothing; without a public URL logs "enroll_public_url_unknown"; otherwise
// mints the token and writes the banner to `out` line by line, flushed. The
// token is never logged.
void Bootstrap(Token& token, port::RootLookup& roots, std::string_view public_url, const logging::Logger& log,
               std::FILE* out = stdout);

// The RootEnrollment of the client and phone API: the token and the record
// store's root lookup. Thread-safe. Both referents outlive the gate.
class Gate final : public port::RootEnrollment {
 public:
  Gate(Token& token, port::RootLookup& roots, logging::Logger log)
      : token_(token), roots_(roots), log_(std::move(log)) {}
  bool RootExists() override { return HasRoot(roots_, log_); }
  bool ConsumeToken(std::string_view candidate) override { return token_.Consume(candidate); }

 private:
  Token& token_;
  port::RootLookup& roots_;
  const logging::Logger log_;
};

}  // namespace kovrin::enroll
