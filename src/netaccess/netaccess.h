// The network-access hook: when an administrator grants one client address
// access for a while (or takes a grant back), the gateway runs the program
// the operator installed, the firewall hook, with the operation, the address,
// the grant id, the expiry and the acting signer on its command line. The
// gateway keeps no record of grants; the hook owns what happens at expiry.
//
// The hook is run directly (never through a shell) as
//   <hook> allow|revoke <prefix> <grant id> <expiry unix seconds> <actor id>
// with the environment PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
// plus the configured pass-through variables that the gateway has, standard
// input empty, standard output and error collected together, in its own
// process group, which is killed whole at the time-out. Every argument is
// checked first, so none can be read as an option: the prefix is canonical
// and the ids never begin with "-".
#pragma once

#include <array>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "base/time.h"
#include "port/network_granter.h"

namespace kovrin::netaccess {

inline constexpr base::Duration kDefaultTTL = base::Duration::Hours(8);
inline constexpr base::Duration kDefaultMaxTTL = base::Duration::Hours(24);
inline constexpr base::Duration kDefaultTimeout = base::Duration::Seconds(15);
inline constexpr std::string_view kHookPATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The most of the hook's (trimmed) output returned; more is cut and marked.
inline constexpr size_t kMaxOutput = 4096;
inline constexpr std::string_view kTruncatedMark = "\xE2\x80\xA6(truncated)";  // "…(truncated)"

// The sentinel of New for an empty hook path: "network access hook is not
// configured".
const Error& ErrNotConfigured();
// The sentinel every failed run is wrapped in: "network access hook failed",
// as "network access hook failed: <cause>".
const Error& ErrHookFailed();

struct Config {
  std::string Hook;         // the hook program's path
  base::Duration DefaultTTL;  // zero or less: 8 hours
  base::Duration MaxTTL;      // zero or less: 24 hours
  base::Duration Timeout;     // zero or less: 15 seconds
  std::vector<std::string> Env;  // names of variables passed on to the hook

  // This configuration with the three defaults applied.
  Config Defaults() const;
  // With defaults applied: the default for a request of zero or less, else
  // the smaller of the request and the maximum (the default itself is not
  // capped).
  base::Duration ClampTTL(base::Duration requested) const;
};

// One IP address as a single-address prefix.
struct IPPrefix {
  base::IPAddress Address;  // never a mapped address: those are taken as IPv4

  // Canonical text: "203.0.113.7/32", "2001:db8::7/128" (RFC 5952 form).
  std::string String() const;
  bool operator==(const IPPrefix&) const = default;
};

// The single-address prefix of an address typed by an administrator. Checks
// in order: empty after trimming ("address is required"); with a "/", a
// prefix of the family's full length ("not an IP address: <text>", "give a
// single address, not a range"); an IPv4 or IPv6 address, IPv6 with an
// optional zone ("not an IP address: <address>"); an IPv4-mapped address is
// taken as the IPv4 address; neither unspecified ("that address means
// everyone, not someone") nor loopback, link-local unicast or multicast
// ("<address> is not an address anyone reaches us from"). The zone is
// dropped. Private addresses are accepted.
Result<IPPrefix> ParseAddress(std::string_view text);

// One grant as the hook sees it: ID, Prefix, ActorID and ExpiresAt reach it.
struct Grant {
  std::string ID;  // may be empty (a revoke that does not know the grant)
  IPPrefix Prefix;
  std::string Reason;
  std::string ActorID;
  std::string ActorRole;
  base::Time GrantedAt;
  base::Time ExpiresAt;
};

// An id as a hook argument: empty, or at most 128 of the characters
// A-Z a-z 0-9 . _ : @ + = / - and not beginning with "-". Error names `what`.
Status CheckID(std::string_view what, std::string_view id, bool required);

// Checks the hook program: an absolute path ("hook must be an absolute path,
// got <quoted>"); its status readable, links followed ("hook not usable:
// <cause>"); not a directory ("hook <path> is a directory"); a regular file;
// some execute bit set ("hook <path> is not executable"); not writable by
// group or others ("hook <path> is writable by group or others (mode 0775)");
// owned by root or this process's user, and so is every directory above it
// (where it is linked and where it lies), none of them writable by group or
// others unless sticky. Anyone who could change the program or swap it
// would run code as the gateway.
Status CheckHookPath(const std::string& path);

// One run of a program, as the hook is run: `argv[0]` is `path`, exactly
// `env`, standard input empty, output and error into one buffer, at most
// `timeout` (then, or when `cancel` stops, the process group is killed), no
// descriptor or signal disposition of the gateway inherited.
struct RunOutput {
  std::string output;  // trimmed and capped as the hook's output is
  Status status;       // Ok, or the cause: "exit status 3", "timed out after 15s", ...
};
RunOutput RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, base::Duration timeout, std::stop_token cancel = {});

// The hook runner. Holds only its configuration (defaults applied); the
// program's path is checked once, in New. Thread-safe.
class Granter {
 public:
  // Errors: ErrNotConfigured when the hook path is empty after trimming
  // white space; otherwise those of CheckHookPath on the path as given.
  [[nodiscard]] static Result<Granter> New(Config cfg);

  const Config& config() const { return cfg_; }

  // Run the hook with "allow" or "revoke". A refused id or an expiry before
  // 1970 runs nothing and is returned as it is; a failed run is
  // ErrHookFailed around its cause, with whatever output there was.
  port::HookOutcome Allow(std::stop_token cancel, const Grant& grant) const;
  port::HookOutcome Revoke(std::stop_token cancel, const Grant& grant) const;

 private:
  explicit Granter(Config cfg) : cfg_(std::move(cfg)) {}
  port::HookOutcome Invoke(std::stop_token cancel, std::string_view op, const Grant& grant) const;
  std::vector<std::string> HookEnv() const;

  Config cfg_;
};

}  // namespace kovrin::netaccess
