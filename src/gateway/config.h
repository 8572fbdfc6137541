// The start-up record of the gateway: built-in defaults, laid over by the
// configuration file, then by the command-line flags, plus what is derived
// from them (public URL, gateway key path beside an SQLite file, logger).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "gateway/flags.h"
#include "gatewaykey/gatewaykey.h"
#include "logging/logging.h"

namespace kovrin::gateway {

inline constexpr std::string_view kVersion = "0.29.0";
inline constexpr std::string_view kDefaultListenAddr = ":8443";
inline constexpr std::string_view kDefaultDatabaseConnStr =
    "host=127.0.0.1 port=5432 user=kovrin dbname=kovrin sslmode=disable";
inline constexpr int64_t kDefaultCertTTL = 300;
inline constexpr std::string_view kDefaultAutocertCacheDir = "./autocert-cache";
// The console's login and session lives when the file sets none (the
// assembly applies them).
inline constexpr base::Duration kDefaultWebLoginTTL = base::Duration::Minutes(2);
inline constexpr base::Duration kDefaultWebSessionTTL = base::Duration::Minutes(30);
// Where the gateway key lives when no key path is configured and the database
// is not an SQLite file (the assembly applies it).
inline constexpr std::string_view kDefaultGatewayKeyPath = "/var/lib/kovrin/gateway_key.pem";
// The push relay that Harbrane operates: where root enrols this gateway from
// the phone, and where a stored enrolment is restored.
inline constexpr std::string_view kDefaultRelayURL = "https://relay.harbrane.net";

// The flat start-up record. The process owns one; the assembly takes it by
// value. Fields marked secret must never be logged.
struct Config {
  std::string Version;
  std::string ListenAddr;
  std::string CAToken;          // secret
  std::string DatabaseConnStr;  // secret: may carry the database password
  int64_t CertTTL = 0;          // seconds
  std::string DBDriver;         // empty: PostgreSQL
  std::string DBPath;
  // 0: the assembly uses 50, 25 and 30 minutes.
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  int64_t ConnMaxLifetimeMin = 0;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string AutocertDomain;
  std::string AutocertCacheDir;
  std::string AutocertEmail;
  std::string APNsTeamID;
  std::string APNsKeyID;
  std::string APNsKeyPath;
  std::string APNsTopic;
  bool APNsUseSandbox = false;
  std::string PushRelayURL;
  std::string PushRelayAuthToken;  // secret
  std::string PushRelayCACert;
  std::string PushRelayAuditKey;
  std::string PushRelayCustomerID;
  std::string PushRelayTokenPath;
  std::string RelayAdminURL;
  std::string RelayAdminToken;  // secret
  std::string RelayAdminCACert;
  // Not read from the file: tests point the enrolment at a fake relay.
  std::string DefaultRelayURL = std::string(kDefaultRelayURL);
  std::string ReviewToken;  // secret
  std::string PublicURL;
  config::NetAccessConfig NetAccess;  // the firewall hook's settings, as the file has them
  std::string NotifySecretKeyPath;
  std::string NotifyConsoleURL;
  bool NotifyAllowPrivateTargets = false;
  base::Duration SignerEnrollTTL;  // zero: the APIs use 24 hours
  bool RequireSignedRequests = false;
  std::string SIEMURL;
  std::string SIEMPublicURL;
  gatewaykey::Config GatewayKey;  // KeyPath, TPMDisabled, TPMRequired from the file
  std::string RedisAddr;
  std::string RedisPassword;  // secret
  int64_t RedisDB = 0;
  bool WebAdminEnabled = false;
  base::Duration WebLoginTTL;    // zero: 2 minutes
  base::Duration WebSessionTTL;  // zero: 30 minutes
  bool WebRequirePoP = true;
  std::vector<std::string> WebAllowedOrigins;
  std::string LogLevel;
  std::string LogFormat;
  bool UpdateCheckEnabled = true;
  std::string UpdateCheckURL;
  bool ClientPolicyDisabled = false;
  // The first part of every Redis key and channel name ("kovrin:leader",
  // "kovrin:ca:queue", ...). Not read from the file or the flags: tests that
  // share a Redis server give each gateway group its own.
  std::string RedisKeyPrefix = "kovrin";
  // The download page named to clients refused as too old; empty: the
  // maker's page on the release index's host.
  std::string ClientPolicyDownloadURL;
  // The rebuilt logger; none until BuildConfig made it.
  std::optional<logging::Logger> Logger;
};

// The built-in defaults, Version set.
Config DefaultConfig();

// Lays the file over `cfg`: every key that is set replaces its field;
// listen_addr, autocert_cache_dir and the [siem] keys only when not empty; the
// pool sizes and [cert] ttl only above 0; DatabaseConnStr only when [database]
// host is set (as ConnString of the section); the default-on switches only
// when present; [netaccess] whole.
void ApplyFile(Config& cfg, const config::GatewayConfig& file);

// Applies the flags other than public-url, in the order listen, ca-token, db,
// sqlite (driver "sqlite" and the path), cert-ttl (only above 0), tls-cert,
// tls-key, autocert, autocert-cache, autocert-email, log-level, log-format.
// Empty values change nothing.
void ApplyFlags(Config& cfg, const Flags& flags);

// The public URL when none is set: "https://" + AutocertDomain, else the
// listen address (":8443" when empty; "127.0.0.1" before a leading ":")
// behind "https://" when a certificate file is set, "http://" otherwise.
std::string DerivePublicURL(const Config& cfg);

// "gateway_key.pem" in the directory of `db_path` (the working directory when
// it names none), joined and cleaned as file paths are.
std::string KeyPathBesideDatabase(std::string_view db_path);

// The whole start-up record, after the flags were parsed:
//  1. DefaultConfig;
//  2. with a config flag, LoadGatewayConfig and ApplyFile: logs
//     "config_loaded" ("path") through `start_log`, or "config_load_failed"
//     ("path", "error") and returns the error, after which the process ends
//     with status 1;
//  3. ApplyFlags;
//  4. Logger = logging::New(LogLevel, LogFormat) writing to `log_sink`
//     (standard error when null); installing it as the process default is the
//     caller's move; through it, one "config_unknown_key" warning ("path",
//     "line", "section", "key" unless an empty table, "suggestion" when one
//     is close, "note") for each value of the file that no key names
//     (config::UnknownKey);
//  5. the public-url flag, then DerivePublicURL when PublicURL is still empty;
//  6. with DBDriver exactly "sqlite" and no key path, the key path beside the
//     database file.
[[nodiscard]] Result<Config> BuildConfig(const Flags& flags, const logging::Logger& start_log,
                                         std::shared_ptr<logging::Sink> log_sink = nullptr);

// "kovrin-gateway 0.29.0\n": what the version flag prints on standard output.
std::string VersionLine();

}  // namespace kovrin::gateway
