/*
 * Layers the gateway's settings into one Config, later layers winning, then fills in what follows
 * from the result. BuildConfig sets the order: defaults, file, flags, logger, warnings, public
 * URL, key path. An empty text counts as not given in both layers, so a flag left out keeps the
 * file's value. The logger waits for both layers because they choose its level and format, and the
 * derived values wait because they read fields that either layer may change.
 */
#include "gateway/config.h"

#include <utility>

#include "base/strings.h"

namespace kovrin::gateway {
namespace {

// A layer can replace a text but not blank it: with ":8443" in the field and "" coming in, ":8443"
// stays.
void SetText(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

// Lexical clean-up of a slash-separated path: no repeated slashes, no "."
// elements, ".." resolved where it can be; the empty path is ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] is the part ".." may not remove
  if (rooted) {
    out = "/";
    r = 1;
    // The leading slash is out of reach of "..", so "/../a" becomes "/a": the ".." finds nothing
    // to remove and is dropped.
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last element, which goes too: "a/b" shrinks to "a". At
        // the protected part it stops, so "/a" shrinks to "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path may climb above its start, so this ".." is kept and protected from later
        // ones: "a/../../b" becomes "../b".
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Everything but the last element, cleaned.
std::string DirOf(std::string_view path) {
  // The slash stays on the directory part for CleanPath to drop: "data/kovrin.db" gives "data",
  // "/kovrin.db" gives "/", and a bare "kovrin.db" gives ".".
  size_t end = path.size();
  while (end > 0 && path[end - 1] != '/') --end;
  return CleanPath(path.substr(0, end));
}

}  // namespace

Config DefaultConfig() {
  Config cfg;
  cfg.Version = std::string(kVersion);
  cfg.ListenAddr = std::string(kDefaultListenAddr);
  cfg.DatabaseConnStr = std::string(kDefaultDatabaseConnStr);
  cfg.CertTTL = kDefaultCertTTL;
  cfg.AutocertCacheDir = std::string(kDefaultAutocertCacheDir);
  cfg.WebRequirePoP = true;
  cfg.UpdateCheckEnabled = true;
  return cfg;
}

// Plain switches can only be turned on here, since a false in the file looks the same as a missing
// key. Switches that are on by default are optionals, so that an explicit false gets through.
void ApplyFile(Config& cfg, const config::GatewayConfig& file) {
  const auto& server = file.Server;
  SetText(cfg.ListenAddr, server.ListenAddr);
  SetText(cfg.TLSCertFile, server.TLSCert);
  SetText(cfg.TLSKeyFile, server.TLSKey);
  SetText(cfg.AutocertDomain, server.AutocertDomain);
  SetText(cfg.AutocertCacheDir, server.AutocertCacheDir);
  SetText(cfg.AutocertEmail, server.AutocertEmail);
  SetText(cfg.PublicURL, server.PublicURL);
  if (server.SignerEnrollTTL != base::Duration()) cfg.SignerEnrollTTL = server.SignerEnrollTTL;
  if (server.RequireSignedRequests) cfg.RequireSignedRequests = true;

  SetText(cfg.CAToken, file.CA.Token);

  const auto& db = file.Database;
  // Host decides for the whole connection string: without it, the section's other connection
  // settings leave DatabaseConnStr alone, while driver, path and pool sizes below still apply.
  if (!db.Host.empty()) cfg.DatabaseConnStr = db.ConnString();
  SetText(cfg.DBDriver, db.Driver);
  SetText(cfg.DBPath, db.Path);
  if (db.MaxOpenConns > 0) cfg.MaxOpenConns = db.MaxOpenConns;
  if (db.MaxIdleConns > 0) cfg.MaxIdleConns = db.MaxIdleConns;
  if (db.ConnMaxLifetimeMin > 0) cfg.ConnMaxLifetimeMin = db.ConnMaxLifetimeMin;

  if (file.Cert.TTL > 0) cfg.CertTTL = file.Cert.TTL;

  SetText(cfg.APNsTeamID, file.APNs.TeamID);
  SetText(cfg.APNsKeyID, file.APNs.KeyID);
  SetText(cfg.APNsKeyPath, file.APNs.KeyPath);
  SetText(cfg.APNsTopic, file.APNs.Topic);
  if (file.APNs.UseSandbox) cfg.APNsUseSandbox = true;

  const auto& relay = file.PushRelay;
  SetText(cfg.PushRelayURL, relay.URL);
  SetText(cfg.PushRelayAuthToken, relay.AuthToken);
  SetText(cfg.PushRelayCACert, relay.CACert);
  SetText(cfg.PushRelayAuditKey, relay.AuditKeyPath);
  SetText(cfg.PushRelayCustomerID, relay.CustomerID);
  SetText(cfg.PushRelayTokenPath, relay.TokenPath);

  SetText(cfg.RelayAdminURL, file.RelayAdmin.URL);
  SetText(cfg.RelayAdminToken, file.RelayAdmin.Token);
  SetText(cfg.RelayAdminCACert, file.RelayAdmin.CACert);

  SetText(cfg.ReviewToken, file.Review.Token);

  // Copied without a test for unset values, so whatever cfg held here before is lost even when the
  // file says nothing about it.
  cfg.NetAccess = file.NetAccess;

  SetText(cfg.NotifySecretKeyPath, file.Notify.SecretKeyPath);
  SetText(cfg.NotifyConsoleURL, file.Notify.ConsoleURL);
  if (file.Notify.AllowPrivateTargets) cfg.NotifyAllowPrivateTargets = true;

  SetText(cfg.SIEMURL, file.SIEM.URL);
  SetText(cfg.SIEMPublicURL, file.SIEM.PublicURL);

  SetText(cfg.GatewayKey.KeyPath, file.GatewayKey.KeyPath);
  if (file.GatewayKey.TPMDisabled) cfg.GatewayKey.TPMDisabled = true;
  if (file.GatewayKey.TPMRequired) cfg.GatewayKey.TPMRequired = true;

  SetText(cfg.RedisAddr, file.Redis.Addr);
  SetText(cfg.RedisPassword, file.Redis.Password);
  if (file.Redis.DB != 0) cfg.RedisDB = file.Redis.DB;

  const auto& web = file.WebAdmin;
  if (web.Enabled) cfg.WebAdminEnabled = true;
  if (web.LoginTTL != base::Duration()) cfg.WebLoginTTL = web.LoginTTL;
  if (web.SessionTTL != base::Duration()) cfg.WebSessionTTL = web.SessionTTL;
  if (web.RequirePoP.has_value()) cfg.WebRequirePoP = *web.RequirePoP;
  // The file's list replaces the earlier one; the two are not merged.
  if (!web.AllowedOrigins.empty()) cfg.WebAllowedOrigins = web.AllowedOrigins;

  SetText(cfg.LogLevel, file.Log.Level);
  SetText(cfg.LogFormat, file.Log.Format);

  if (file.UpdateCheck.Enabled.has_value()) cfg.UpdateCheckEnabled = *file.UpdateCheck.Enabled;
  SetText(cfg.UpdateCheckURL, file.UpdateCheck.URL);

  // The sense flips: the file says enabled, the record says disabled. An explicit false sets
  // ClientPolicyDisabled, an explicit true clears it.
  if (file.ClientPolicy.Enabled.has_value()) cfg.ClientPolicyDisabled = !*file.ClientPolicy.Enabled;
  SetText(cfg.ClientPolicyDownloadURL, file.ClientPolicy.DownloadURL);
}

void ApplyFlags(Config& cfg, const Flags& flags) {
  SetText(cfg.ListenAddr, flags.ListenAddr);
  SetText(cfg.CAToken, flags.CAToken);
  SetText(cfg.DatabaseConnStr, flags.DatabaseConnStr);
  // Sets the driver as well, so this flag alone overrides a file that names another database. The
  // db flag above leaves the driver as it was; with both given, "sqlite" stands.
  if (!flags.SQLitePath.empty()) {
    cfg.DBDriver = "sqlite";
    cfg.DBPath = flags.SQLitePath;
  }
  if (flags.CertTTL > 0) cfg.CertTTL = flags.CertTTL;
  SetText(cfg.TLSCertFile, flags.TLSCertFile);
  SetText(cfg.TLSKeyFile, flags.TLSKeyFile);
  SetText(cfg.AutocertDomain, flags.AutocertDomain);
  SetText(cfg.AutocertCacheDir, flags.AutocertCacheDir);
  SetText(cfg.AutocertEmail, flags.AutocertEmail);
  SetText(cfg.LogLevel, flags.LogLevel);
  SetText(cfg.LogFormat, flags.LogFormat);
}

std::string DerivePublicURL(const Config& cfg) {
  if (!cfg.AutocertDomain.empty()) return "https://" + cfg.AutocertDomain;
  std::string addr = cfg.ListenAddr.empty() ? std::string(kDefaultListenAddr) : cfg.ListenAddr;
  if (addr.starts_with(':')) addr = "127.0.0.1" + addr;
  return (cfg.TLSCertFile.empty() ? "http://" : "https://") + addr;
}

std::string KeyPathBesideDatabase(std::string_view db_path) {
  // Cleaning removes what the join adds: "./gateway_key.pem" becomes "gateway_key.pem", and a
  // database in the root directory does not leave a double slash.
  return CleanPath(base::StrCat(DirOf(db_path), "/gateway_key.pem"));
}

Result<Config> BuildConfig(const Flags& flags, const logging::Logger& start_log,
                           std::shared_ptr<logging::Sink> log_sink) {
  Config cfg = DefaultConfig();
  // Filled while the file loads but reported only once the configured logger exists, so the
  // warnings follow the chosen level and format.
  std::vector<config::UnknownKey> unread;
  if (!flags.ConfigPath.empty()) {
    auto file = config::LoadGatewayConfig(flags.ConfigPath, &unread);
    if (!file) {
      start_log.Error("config_load_failed", {{"path", flags.ConfigPath}, {"error", file.error().message()}});
      return file.error();
    }
    start_log.Info("config_loaded", {{"path", flags.ConfigPath}});
    ApplyFile(cfg, *file);
  }
  ApplyFlags(cfg, flags);
  cfg.Logger = log_sink ? logging::New(cfg.LogLevel, cfg.LogFormat, std::move(log_sink))
                        : logging::New(cfg.LogLevel, cfg.LogFormat);
  // The file still loads, as before; but a misspelt key silently leaves its
  // default in place (a listener on every interface, plain HTTP), so each is
  // named once, where it is, with what it may have been meant as.
  for (const config::UnknownKey& u : unread) {
    std::vector<logging::Attr> attrs = {{"path", flags.ConfigPath}, {"line", u.line}, {"section", u.section}};
    if (!u.key.empty()) attrs.push_back({"key", u.key});  // an empty unknown table has none
    if (!u.suggestion.empty()) attrs.push_back({"suggestion", u.suggestion});
    attrs.push_back({"note", "ignored: the gateway reads no such key here"});
    cfg.Logger->LogAttrs(logging::Level::kWarn, "config_unknown_key", attrs);
  }
  SetText(cfg.PublicURL, flags.PublicURL);
  // Needs the final domain, listen address and certificate, so it must stay below ApplyFlags.
  if (cfg.PublicURL.empty()) cfg.PublicURL = DerivePublicURL(cfg);
  if (cfg.DBDriver == "sqlite" && cfg.GatewayKey.KeyPath.empty()) {
    cfg.GatewayKey.KeyPath = KeyPathBesideDatabase(cfg.DBPath);
  }
  return cfg;
}

std::string VersionLine() { return base::StrCat("kovrin-gateway ", kVersion, "\n"); }

}  // namespace kovrin::gateway
