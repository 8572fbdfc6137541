// The gateway's TOML configuration file (by convention gateway.toml).
//
// The file is decoded into GatewayConfig, one record per section. Decoding
// rules:
//   - a key names its field by its exact name or, failing that, without regard
//     to case; when both forms are present the exact one wins;
//   - sections and keys this format does not name are ignored;
//   - a key that is missing or holds the zero value (empty text, 0, false,
//     empty list) leaves the field at its zero value, which the start-up reads
//     as "keep the built-in default"; the three switches that default to on
//     are optional so that only an explicit false turns them off;
//   - a value of the wrong TOML type, or a malformed duration, is an error that
//     names the key and its line.
//
// Several fields hold secrets (tokens, passwords): nothing here logs, and
// callers must not log these records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kovrin::config {

// A span of time written in the file as a TOML string in Go's duration form
// ("90s", "1.5h", "2h45m"; a lone 0 is zero).
using Duration = base::Duration;

// Reads a duration text. A value of another TOML type reaches this as its
// text, so every bare number but the integer 0 fails for its missing unit.
// Errors are those of base::ParseDuration ("time: missing unit in duration \"5\"").
[[nodiscard]] Result<Duration> UnmarshalDuration(std::string_view text);
// Go's standard form with all units down to seconds: 2m0s, 1h30m0s, 0s.
std::string MarshalDuration(Duration d);

// [server]
struct ServerConfig {
  std::string ListenAddr;        // listen_addr
  std::string TLSCert;           // tls_cert
  std::string TLSKey;            // tls_key
  std::string AutocertDomain;    // autocert_domain
  std::string AutocertCacheDir;  // autocert_cache_dir
  std::string AutocertEmail;     // autocert_email
  std::string PublicURL;         // public_url
  Duration SignerEnrollTTL;      // signer_enroll_ttl
  bool RequireSignedRequests = false;  // require_signed_requests
};

// [ca]: only the token has an effect; the other keys are read and checked.
struct CAClientConfig {
  std::string Token;    // token (secret)
  std::string Address;  // address
  std::string TLSCert;  // tls_cert
  std::string TLSKey;   // tls_key
  std::string TLSCA;    // tls_ca
};

// [database]
struct DatabaseConfig {
  std::string Driver;            // driver
  std::string Path;              // path
  std::string Host;              // host
  int64_t Port = 0;              // port
  std::string User;              // user
  std::string Password;          // password (secret)
  std::string DBName;            // dbname
  std::string SSLMode;           // sslmode
  int64_t MaxOpenConns = 0;      // max_open_conns
  int64_t MaxIdleConns = 0;      // max_idle_conns
  int64_t ConnMaxLifetimeMin = 0;  // conn_max_lifetime_min

  // The PostgreSQL connection text
  // "host=%s port=%d user=%s password=%s dbname=%s sslmode=%s", with host
  // "127.0.0.1" when empty, port 5432 when 0 and sslmode "disable" when empty.
  // A value that is empty or holds white space, a quote or a backslash is
  // written in single quotes with \' and \\ escapes, so every value reaches
  // libpq as one value (an empty user must not swallow the next keyword).
  // The result holds the password: never log it.
  std::string ConnString() const;
};

// [ledger]: read and checked, no effect.
struct LedgerConfig {
  std::string DBPath;  // db_path
};

// [apns]: direct Apple push with the gateway's own Apple key.
struct APNsConfig {
  std::string TeamID;   // team_id
  std::string KeyID;    // key_id
  std::string KeyPath;  // key_path
  std::string Topic;    // topic
  bool UseSandbox = false;  // use_sandbox
};

// [push_relay]
struct PushRelayConfig {
  std::string URL;           // url
  std::string AuthToken;     // auth_token (secret)
  std::string CustomerID;    // customer_id
  std::string TokenPath;     // token_path
  std::string CACert;        // ca_cert
  std::string AuditKeyPath;  // audit_key_path

  // url set and at least one of auth_token, customer_id set.
  bool Enabled() const;
  // url set, no auth_token, customer_id set: the gateway asks for a credential.
  bool SelfRegisters() const;
};

// [relay_admin]: the push relay's operator console.
struct RelayAdminConfig {
  std::string URL;     // url
  std::string Token;   // token (secret)
  std::string CACert;  // ca_cert

  // url and token both set.
  bool Enabled() const;
};

// [freeze]: read and checked, no effect.
struct FreezeConfig {
  Duration SoftTimeout;  // soft_timeout
  Duration HardTimeout;  // hard_timeout
};

// [cert]
struct CertConfig {
  int64_t TTL = 0;  // ttl, seconds
};

// [siem]
struct SIEMConfig {
  std::string URL;        // url
  std::string PublicURL;  // public_url
};

// [review]
struct ReviewConfig {
  std::string Token;  // token (secret)
};

// [gateway_key]: the shape of the gateway key's settings.
struct GatewayKeyConfig {
  std::string KeyPath;       // key_path
  bool TPMDisabled = false;  // tpm_disabled
  bool TPMRequired = false;  // tpm_required
};

// [redis]
struct RedisConfig {
  std::string Addr;      // addr
  std::string Password;  // password (secret)
  int64_t DB = 0;        // db
};

// [webadmin]
struct WebAdminConfig {
  bool Enabled = false;                     // enabled
  Duration LoginTTL;                        // login_ttl
  Duration SessionTTL;                      // session_ttl
  std::optional<bool> RequirePoP;           // require_pop (absent: on)
  std::vector<std::string> AllowedOrigins;  // allowed_origins
};

// [log]
struct LogConfig {
  std::string Level;   // level
  std::string Format;  // format
};

// [netaccess]: the firewall hook, taken over whole by the start-up.
struct NetAccessConfig {
  std::string Hook;              // hook
  Duration DefaultTTL;           // default_ttl
  Duration MaxTTL;               // max_ttl
  Duration Timeout;              // timeout
  std::vector<std::string> Env;  // env
};

// [notify]
struct NotifyConfig {
  std::string SecretKeyPath;         // secret_key_path
  std::string ConsoleURL;            // console_url
  bool AllowPrivateTargets = false;  // allow_private_targets
};

// [update_check]
struct UpdateCheckConfig {
  std::optional<bool> Enabled;  // enabled (absent: on)
  std::string URL;              // url
};

// [client_policy]
struct ClientPolicyConfig {
  std::optional<bool> Enabled;  // enabled (absent: on)
  std::string DownloadURL;      // download_url: named to clients refused as too old
};

// The whole file.
struct GatewayConfig {
  ServerConfig Server;              // [server]
  CAClientConfig CA;                // [ca]
  DatabaseConfig Database;          // [database]
  LedgerConfig Ledger;              // [ledger]
  APNsConfig APNs;                  // [apns]
  PushRelayConfig PushRelay;        // [push_relay]
  RelayAdminConfig RelayAdmin;      // [relay_admin]
  FreezeConfig Freeze;              // [freeze]
  CertConfig Cert;                  // [cert]
  SIEMConfig SIEM;                  // [siem]
  ReviewConfig Review;              // [review]
  GatewayKeyConfig GatewayKey;      // [gateway_key]
  RedisConfig Redis;                // [redis]
  WebAdminConfig WebAdmin;          // [webadmin]
  LogConfig Log;                    // [log]
  NetAccessConfig NetAccess;        // [netaccess]
  NotifyConfig Notify;              // [notify]
  UpdateCheckConfig UpdateCheck;    // [update_check]
  ClientPolicyConfig ClientPolicy;  // [client_policy]

  // The rules between the push sections; the first broken rule gives the
  // error. Direct push (any of team_id, key_id, key_path, topic) excludes the
  // relay (any of url, auth_token, customer_id); a mentioned relay needs a url
  // plus auth_token or customer_id; a relay_admin url needs its token; a
  // self-registering relay needs [server] public_url.
  [[nodiscard]] Status ValidatePushRoute() const;
  // Sets [server] public_url to "https://" + autocert_domain when it is empty
  // and a domain is set.
  void DeriveServerPublicURL();
};

// A value of the document that no key of the decoder names, so that loading
// leaves it unread: a misspelt key, a known key in the wrong section, a section
// the gateway does not have. Spelled as the document spells it: `section` is
// the table it sits in ("" at the top level), `key` its name (the names of
// deeper tables joined by ".", "" for an empty unknown table). `suggestion`
// is the known key it may be meant as ("server.listen_addr"): the section's
// key nearest in spelling, or the same name in another section; "" when none
// is close. `line` is the value's line in the document (from 1).
struct UnknownKey {
  std::string section;
  std::string key;
  std::string suggestion;
  int64_t line = 0;

  bool operator==(const UnknownKey&) const = default;
};

// Decodes one TOML document into `out` (which should start empty). Errors read
// "toml: line 3 (last key \"server.listen_addr\"): incompatible types: ..."
// or, for a document that is not TOML, "toml: line 3, column 7: ...". No
// error text carries a configured value, only durations that failed to parse.
// With `unknown`, a successful decode also lists there, in document order,
// every value the decoder left unread (matched as the decoder matches: without
// regard to case).
[[nodiscard]] Status DecodeTOML(std::string_view document, GatewayConfig& out,
                                std::vector<UnknownKey>* unknown = nullptr);

// Every key the decoder reads, as "section.key", sections and keys in the
// decoder's order. The list is made from the very tables the decoder walks, so
// a document can be held against it: docs/gateway.example.toml is, by a test.
std::vector<std::string> KeyNames();

// The dotted name of every value a TOML document holds, keys spelled as the
// document spells them: "section.key" inside a table (deeper tables add their
// names), the bare name at the top level, an empty table by its own name; an
// array, of tables too, is one value. Nothing is matched against KeyNames
// here. A document that is not TOML fails as in DecodeTOML.
[[nodiscard]] Result<std::vector<std::string>> DocumentKeys(std::string_view document);

// Reads the whole file and decodes it into `out` (and the unread values into
// `unknown`, as DecodeTOML). Errors: "read config <path>: <cause>",
// "parse config <path>: <cause>".
[[nodiscard]] Status LoadTOML(const std::string& path, GatewayConfig& out,
                              std::vector<UnknownKey>* unknown = nullptr);

// Reads and checks the configuration file: LoadTOML into an empty record,
// DeriveServerPublicURL, then ValidatePushRoute (a broken rule reads
// "config <path>: <rule>"). Errors are returned, never logged here; so are the
// unread values, in `unknown` when given.
[[nodiscard]] Result<GatewayConfig> LoadGatewayConfig(const std::string& path,
                                                      std::vector<UnknownKey>* unknown = nullptr);

}  // namespace kovrin::config
