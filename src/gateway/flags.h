// The command line of kovrin-gateway.
//
// Flags take one or two leading dashes, their value after "=" or as the next
// argument; a boolean flag stands alone or takes its value only after "=".
// Parsing stops at the first argument that is not a flag, or after a lone
// "--"; what is left is returned (the `audit-open` subcommand reads it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::gateway {

// The flags' values. A text flag not given, or given empty, is empty and
// changes nothing; cert-ttl counts only above 0. Holds secrets (ca-token, and
// db may carry a password): never log it.
struct Flags {
  std::string ConfigPath;        // -config
  std::string ListenAddr;        // -listen
  std::string CAToken;           // -ca-token
  std::string DatabaseConnStr;   // -db
  std::string SQLitePath;        // -sqlite
  int64_t CertTTL = 0;           // -cert-ttl
  std::string LogLevel;          // -log-level
  std::string LogFormat;         // -log-format
  std::string TLSCertFile;       // -tls-cert
  std::string TLSKeyFile;        // -tls-key
  std::string AutocertDomain;    // -autocert
  std::string AutocertCacheDir;  // -autocert-cache
  std::string AutocertEmail;     // -autocert-email
  std::string PublicURL;         // -public-url
  bool Version = false;          // -version
};

enum class FlagOutcome {
  kRun,    // flags parsed: go on
  kHelp,   // -h or -help: `diagnostics` holds the flag list; end with status 0
  kError,  // undefined flag or bad value: `diagnostics` holds the problem and the list; end with status 2
};

struct FlagParse {
  FlagOutcome outcome = FlagOutcome::kRun;
  // The process status when outcome is not kRun: 0 for help, 2 for an error.
  int exit_status = 0;
  // What goes to standard error when outcome is not kRun, line ends included.
  std::string diagnostics;
  Flags flags;
  // The arguments after the flags.
  std::vector<std::string> args;
};

// Parses the arguments after the program name. Pure: prints nothing and never
// ends the process. Messages follow Go's flag package:
//   "flag provided but not defined: -x"
//   "invalid value \"abc\" for flag -cert-ttl: parse error"
//   "invalid boolean value \"yes\" for -version: parse error"
//   "flag needs an argument: -listen"
//   "bad flag syntax: ---x"
// each followed by the flag list of Usage().
FlagParse ParseFlags(const std::vector<std::string>& args);

// "Usage of kovrin-gateway:" and every flag sorted by name, each with its type,
// its help text and its default when that is not the zero value.
std::string Usage();

// The subcommand that runs instead of the gateway when it is the first
// argument after the flags.
inline constexpr std::string_view kAuditOpenCommand = "audit-open";

// True when the arguments after the flags start with exactly "audit-open";
// it runs before everything else, the version flag included.
bool IsAuditOpen(const FlagParse& parse);
// The arguments after "audit-open" (none are read as flags).
std::vector<std::string> AuditOpenArgs(const FlagParse& parse);

}  // namespace kovrin::gateway
