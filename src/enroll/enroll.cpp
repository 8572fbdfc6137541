/*
 * Hands out the one-time token that lets a first administrator enrol, and shows it to whoever
 * starts the gateway. Bootstrap drives the path: it asks HasRoot, needs a public URL, then calls
 * Token::Mint, Deeplink, QRRows and BannerLines in that order and writes the result. The token
 * comes back later through Token::Consume, which shares the held text and its expiry with Mint
 * under one mutex. SplitURL and Insecure only serve Deeplink's choice of the insecure flag.
 */
#include "enroll/enroll.h"

#include <optional>

#include "base/bytes.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url.h"
#include "crypto/digest.h"

namespace kovrin::enroll {
namespace {

constexpr const char* kComponent = "component";
constexpr size_t kTokenBytes = 32;

// The one place that decides what counts as an IP address literal here.
bool IsIPLiteral(std::string_view host) { return base::ParseIP(host).has_value(); }

// A scheme starts with a letter; digits, '+', '-' and '.' may only follow, so "h2" passes and "2h"
// fails at its first character.
bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct URLParts {
  std::string scheme;  // lower-case
  std::string host;    // without port and IPv6 brackets
};

// The scheme and host of an absolute URL "scheme://[userinfo@]host[:port]...";
// nullopt for text that is no such URL (control characters, blanks, a port
// that is not a number, unbalanced brackets).
std::optional<URLParts> SplitURL(std::string_view url) {
  for (char c : url) {
    // A plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative,
    // count as below 0x20 and be refused.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  const size_t colon = url.find(':');
  // A colon at 0 would mean an empty scheme. Past this test the loop below checks at least one
  // character.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) return std::nullopt;
  }
  URLParts parts;
  parts.scheme = base::ToLowerASCII(url.substr(0, colon));
  // This is a success with an empty host, whereas an authority that is present but does not parse
  // gives nullopt below.
  if (!url.substr(colon + 1).starts_with("//")) return parts;  // no authority, so no host
  const auto authority = base::SplitURLAuthority(url);
  const auto host = authority ? base::SplitURLHost(authority->HostPort) : std::nullopt;
  if (!host) return std::nullopt;
  parts.host = std::string(host->Host);
  return parts;
}

bool Insecure(std::string_view public_url) {
  const auto parts = SplitURL(public_url);
  // The plain comparison works for "HTTPS" too, since SplitURL lowered the scheme. An https URL
  // with host ::1 gives true; the same host under http gives false.
  return parts && parts->scheme == "https" && IsIPLiteral(parts->host);
}

}  // namespace

// The clock is kept by reference, so it must outlive the token.
Token::Token(base::Duration ttl, const base::Clock& clock) : ttl_(ttl), clock_(clock) {}

Result<std::string> Token::Mint() {
  // Drawn before the lock is taken, so a slow random source does not hold up Consume. On failure
  // the members stay as they were.
  auto raw = crypto::RandomBytes(kTokenBytes);
  if (!raw) return raw.error();
  std::string text = base::HexEncode(*raw);
  std::lock_guard lock(mu_);
  // Text and expiry change under one lock, so Consume cannot pair a new token with an old expiry.
  token_ = text;
  expires_ = clock_.Now().Add(ttl_);
  return text;
}

bool Token::Consume(std::string_view candidate) {
  std::lock_guard lock(mu_);
  // token_ is empty before the first Mint and after a use, and an empty candidate would equal it.
  // The two empty tests keep that from being a match.
  if (token_.empty() || candidate.empty() || !crypto::ConstantTimeEqual(candidate, token_)) return false;
  const bool expired = clock_.Now().After(expires_);
  // Cleared before the answer and still under the lock: the second of two racing calls finds
  // nothing held.
  token_.clear();
  return !expired;
}

bool HasRoot(port::RootLookup& roots, const logging::Logger& log) {
  auto has = roots.HasRoot();
  // Callers get one bool and cannot tell a failed lookup from a found root, so true has to mean
  // "make no root" wherever this is used.
  if (has) return *has;
  log.Warn("enroll_root_check_failed", {{kComponent, "enroll"},
                                        {"note", "assuming root exists (fail-closed)"},
                                        {"error", has.error()}});
  return true;
}

std::string Deeplink(std::string_view public_url, std::string_view token) {
  // The members in the sorted order of their keys, as a form query has them.
  std::string link = StrCat("roderurer://enroll?gw=", base::QueryEscape(public_url));
  // Stands between gw and role to keep the keys sorted. Nothing is added when the flag is off, not
  // even a zero.
  if (Insecure(public_url)) link += "&insecure=1";
  // Escaping keeps a '&' or '=' inside a value from starting another member of the query.
  link += StrCat("&role=root&t=", base::QueryEscape(token));
  return link;
}

std::vector<std::string> BannerLines(std::string_view link, std::string_view token, base::Duration lifetime,
                                     const std::vector<std::string>& qr_rows) {
  std::string rule;
  for (int i = 0; i < 66; ++i) rule += "\xE2\x95\x90";  // ═
  std::vector<std::string> lines;
  // The fixed lines come to 13, so this is enough; a line added later costs at most a
  // reallocation.
  lines.reserve(qr_rows.size() + 14);
  lines.emplace_back();
  lines.push_back(rule);
  lines.emplace_back(
      "  \xF0\x9F\x94\x91  ROOT ENROLLMENT \xE2\x80\x94 scan or paste into the ZOR app to become root");
  lines.push_back(rule);
  lines.emplace_back();
  lines.insert(lines.end(), qr_rows.begin(), qr_rows.end());
  lines.emplace_back();
  lines.push_back(StrCat("  Link : ", link));
  lines.push_back(StrCat("  Token: ", token));
  lines.push_back(StrCat("  Valid: ", lifetime.String(),
                         " \xC2\xB7 single use \xC2\xB7 auto-disables once root is enrolled"));
  lines.emplace_back("  No camera on this screen? Copy the Link line to the phone and use");
  lines.emplace_back("  \"Paste enrollment link\" in the ZOR app \xE2\x80\x94 same result as scanning.");
  lines.push_back(rule);
  lines.emplace_back();
  return lines;
}

void Bootstrap(Token& token, port::RootLookup& roots, std::string_view public_url, const logging::Logger& log,
               std::FILE* out) {
  if (HasRoot(roots, log)) {
    log.Info("enroll_root_exists", {{kComponent, "enroll"}, {"note", "no enrollment token needed"}});
    return;
  }
  if (public_url.empty()) {
    log.Warn("enroll_public_url_unknown",
             {{kComponent, "enroll"},
              {"hint", "set [server].public_url or --public-url to print a scannable root-enroll QR"}});
    return;
  }
  // Minted only after both tests, so no token becomes valid that could not be shown in a link.
  auto minted = token.Mint();
  if (!minted) {
    log.Error("enroll_token_failed", {{kComponent, "enroll"}, {"error", minted.error()}});
    return;
  }
  const std::string link = Deeplink(public_url, *minted);
  auto qr = QRRows(link);
  if (!qr) {
    // The Link line still works without the picture.
    log.Warn("enroll_qr_unavailable", {{kComponent, "enroll"}, {"error", qr.error()}});
  }
  const std::vector<std::string> lines = BannerLines(link, *minted, token.TTL(), qr ? *qr : std::vector<std::string>{});
  for (const auto& line : lines) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    // Standard output is usually block-buffered when it is not a terminal; without the flush the
    // banner could sit unseen in the buffer.
    std::fflush(out);
  }
}

}  // namespace kovrin::enroll
