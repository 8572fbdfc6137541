/*
 * Turns the command line into a FlagParse by walking the arguments once against a constant table,
 * whose rows tie a flag's name and kind to the Flags member it fills. Usage prints from the same
 * table, so a new row is both parsed and listed. Integers and booleans are read by hand to keep
 * Go's accepted spellings. Bad input comes back as an outcome, a status and a text, so callers
 * must look at the outcome before they use the flags. The audit-open helpers work on a finished
 * parse.
 */
#include "gateway/flags.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/strings.h"

namespace kovrin::gateway {
namespace {

using base::StrCat;

// Decides how ParseFlags reads the value, whether it may take the next argument, and which member
// pointer of FlagDef it follows.
enum class Kind { kText, kInt, kBool };

// The pointer that matches kind must be set: ParseFlags follows it without a null test, so a row
// with the wrong one would be undefined behaviour.
struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string Flags::*text = nullptr;
  int64_t Flags::*integer = nullptr;
  bool Flags::*boolean = nullptr;
};

// In the order the flags are defined.
constexpr std::array<FlagDef, 15> kFlags = {{
    {.name = "config", .kind = Kind::kText, .help = "Path to gateway.toml config file",
     .text = &Flags::ConfigPath},
    {.name = "listen", .kind = Kind::kText, .help = "HTTP listen address (overrides config)",
     .text = &Flags::ListenAddr},
    {.name = "ca-token", .kind = Kind::kText, .help = "Shared bearer token for CA WebSocket auth (overrides config)",
     .text = &Flags::CAToken},
    {.name = "db", .kind = Kind::kText, .help = "PostgreSQL connection string (overrides config)",
     .text = &Flags::DatabaseConnStr},
    {.name = "sqlite", .kind = Kind::kText,
     .help = "Use a SQLite database at this path instead of PostgreSQL (single-node / demo; no external DB server)",
     .text = &Flags::SQLitePath},
    {.name = "cert-ttl", .kind = Kind::kInt, .help = "Certificate TTL in seconds (overrides config)",
     .integer = &Flags::CertTTL},
    {.name = "log-level", .kind = Kind::kText,
     .help = "Log level: debug|info|warn|error (overrides config; default info)", .text = &Flags::LogLevel},
    {.name = "log-format", .kind = Kind::kText, .help = "Log format: json|text (overrides config; default json)",
     .text = &Flags::LogFormat},
    {.name = "tls-cert", .kind = Kind::kText, .help = "Path to TLS certificate PEM (overrides config)",
     .text = &Flags::TLSCertFile},
    {.name = "tls-key", .kind = Kind::kText, .help = "Path to TLS private key PEM (overrides config)",
     .text = &Flags::TLSKeyFile},
    {.name = "autocert", .kind = Kind::kText, .help = "Domain for Let's Encrypt autocert (overrides config)",
     .text = &Flags::AutocertDomain},
    {.name = "autocert-cache", .kind = Kind::kText,
     .help = "Directory to cache Let's Encrypt state (overrides config)", .text = &Flags::AutocertCacheDir},
    {.name = "autocert-email", .kind = Kind::kText, .help = "Contact email for Let's Encrypt (overrides config)",
     .text = &Flags::AutocertEmail},
    {.name = "public-url", .kind = Kind::kText,
     .help = "Operator-facing gateway URL embedded in the root-enroll QR/deeplink (e.g. https://gateway.example.com)",
     .text = &Flags::PublicURL},
    {.name = "version", .kind = Kind::kBool, .help = "Print the gateway version and exit",
     .boolean = &Flags::Version},
}};

// Matches the whole name, case included, with no abbreviations. The result points into the
// constant table and stays valid; null means no such flag.
const FlagDef* Find(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

enum class NumError { kNone, kSyntax, kRange };

// Folds ASCII letters by setting one bit. Other characters may change too, but none of them turns
// into a letter, so the letter tests on the result hold.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or between a base prefix and a
// digit (Go's rule for integer literals).
bool UnderscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1F" through while "_1" is refused.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseUint(s, 0, 64): the base comes from the prefix (0x, 0o,
// 0b, a leading 0 for octal), underscores allowed between digits.
NumError ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return NumError::kSyntax;
  // Keeps the prefix, which is cut from s below but which UnderscoreOK needs to see.
  const std::string_view s0 = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // Three characters are required so that a digit can follow the prefix. A bare "0x" falls to
    // the octal branch, where 'x' is no valid digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero means octal: "0300" is 192 and "09" is a syntax error. A lone "0" leaves
      // nothing to read and yields 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with base no longer fits in 64 bits; it is tested before
  // multiplying because the wrapped product would not show the overflow.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    uint64_t d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters count from 10 to 35 whatever the base; the test against base below turns away
      // those too large, such as 'g' (16) in hexadecimal.
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    if (d >= base) return NumError::kSyntax;
    if (n >= cutoff) return NumError::kRange;
    n *= base;
    const uint64_t n1 = n + d;
    // Catches a wrap in the addition: for 18446744073709551616 the product 18446744073709551610
    // still fits, but adding 6 wraps to 0.
    if (n1 < n) return NumError::kRange;
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return NumError::kSyntax;
  out = n;
  return NumError::kNone;
}

// Go's strconv.ParseInt(s, 0, 64).
NumError ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  if (NumError e = ParseUint(s, un); e != NumError::kNone) return e;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
  // without the minus are out of range.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && un >= kCutoff) return NumError::kRange;
  if (neg && un > kCutoff) return NumError::kRange;
  // Negated while still unsigned, because negating the lowest int64_t as a signed value would
  // overflow.
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumError::kNone;
}

// Flags read before the problem stay in the result, so a failed parse can hold some values.
FlagParse Failure(FlagParse r, std::string_view problem) {
  r.outcome = FlagOutcome::kError;
  r.exit_status = 2;
  r.diagnostics = StrCat(problem, "\n", Usage());
  return r;
}

}  // namespace

std::string Usage() {
  std::array<const FlagDef*, kFlags.size()> sorted;
  for (size_t i = 0; i < kFlags.size(); ++i) sorted[i] = &kFlags[i];
  std::sort(sorted.begin(), sorted.end(), [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });
  // Go's layout: the name and type, then the help text on the next line
  // behind four blanks and a tab. Every default here is the zero value,
  // which Go leaves out.
  std::string out = "Usage of kovrin-gateway:\n";
  for (const FlagDef* f : sorted) {
    std::string line = StrCat("  -", f->name);
    if (f->kind == Kind::kText) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // Up to four characters, as in "  -x", the help text fits on the same line after a tab; longer
    // entries put it on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    out += line;
    out += '\n';
  }
  return out;
}

// A flag given twice keeps its last value. Names and values are views into args and are copied
// before they are stored.
FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" also ends the flags, and stays among the remaining
    // arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failure(std::move(r), "bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        r.outcome = FlagOutcome::kHelp;
        r.exit_status = 0;
        r.diagnostics = Usage();
        return r;
      }
      return Failure(std::move(r), StrCat("flag provided but not defined: -", name));
    }
    // The next argument is left alone: "-version false" sets Version to true, and "false" ends the
    // flags.
    if (def->kind == Kind::kBool) {
      bool b = true;
      if (has_value) {
        auto parsed = ParseBool(value);
        if (!parsed) {
          return Failure(std::move(r),
                         StrCat("invalid boolean value ", base::Quote(value), " for -", name, ": parse error"));
        }
        b = *parsed;
      }
      r.flags.*(def->boolean) = b;
      continue;
    }
    // Takes the next argument even when it starts with a dash: "-listen -version" sets the address
    // to "-version". After "-listen=" the value is present but empty, so nothing more is taken.
    if (!has_value && i < args.size()) {
      value = args[i];
      has_value = true;
      ++i;
    }
    if (!has_value) return Failure(std::move(r), StrCat("flag needs an argument: -", name));
    if (def->kind == Kind::kText) {
      r.flags.*(def->text) = std::string(value);
      continue;
    }
    int64_t n = 0;
    if (NumError e = ParseInt(value, n); e != NumError::kNone) {
      return Failure(std::move(r), StrCat("invalid value ", base::Quote(value), " for flag -", name, ": ",
                                          e == NumError::kRange ? "value out of range" : "parse error"));
    }
    // Zero and negative numbers are stored as given; ApplyFlags passes over them.
    r.flags.*(def->integer) = n;
  }
  r.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

bool IsAuditOpen(const FlagParse& parse) {
  return parse.outcome == FlagOutcome::kRun && !parse.args.empty() && parse.args[0] == kAuditOpenCommand;
}

std::vector<std::string> AuditOpenArgs(const FlagParse& parse) {
  // Also ensures args is not empty, without which begin() + 1 would be invalid.
  if (!IsAuditOpen(parse)) return {};
  return std::vector<std::string>(parse.args.begin() + 1, parse.args.end());
}

}  // namespace kovrin::gateway
