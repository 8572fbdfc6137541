/*
 * Checks how the gateway's start-up settings come together from built-in defaults, a TOML file and
 * command-line flags. Most tests write a temporary file, pass it with some flags through
 * BuildConfig, and look at the resulting record. The start-up logger and the configured logger
 * write to one capture sink, so a test can also check what was reported. That sink keeps growing
 * during a test, so checks on a single build cut the text at an offset taken beforehand. The
 * derivations of the public URL and the key path are also tested directly, without a file.
 */
#include "gateway/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/capture_sink.h"

namespace kovrin::gateway {
namespace {

using base::Duration;

using kovrin::testing::CaptureSink;

// Builds the start-up record the way the program does, with every log record
// captured.
class StartUp : public ::testing::Test {
 protected:
  // Each call writes a new file, gateway1.toml, then gateway2.toml, so one test can load several.
  // Binary mode keeps the bytes as given, and the temporary stream is closed before the path is
  // returned.
  std::string File(const std::string& content) {
    const std::string path = dir_.Sub("gateway" + std::to_string(++files_) + ".toml");
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  Result<Config> Build(const Flags& flags) {
    logging::Logger start_log(logging::Level::kInfo, logging::Format::kJSON, sink_);
    // The sink is passed twice: inside start_log for reports during loading, and by itself for the
    // logger that ends up in the Config.
    return BuildConfig(flags, start_log, sink_);
  }
  // A failed build is recorded as a test failure and an empty Config is returned, so the caller's
  // checks still run. Tests that expect a failure call Build instead.
  Config MustBuild(const Flags& flags) {
    auto r = Build(flags);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Config{};
  }
  // The flags are taken by value, so the path is set on a copy and a table's entry stays as it
  // was.
  Config FromFile(const std::string& content, Flags flags = {}) {
    flags.ConfigPath = File(content);
    return MustBuild(flags);
  }
  std::string Logs() const { return sink_->Text(); }

  testing::TempDir dir_;
  int files_ = 0;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Neither file nor flags are given, so each value here is what an unconfigured gateway starts
// with.
TEST_F(StartUp, BuiltInDefaults) {
  Config c = MustBuild({});
  EXPECT_EQ(c.Version, "0.29.0");
  EXPECT_EQ(c.ListenAddr, ":8443");
  EXPECT_EQ(c.PublicURL, "http://127.0.0.1:8443");
  EXPECT_EQ(c.DatabaseConnStr, "host=127.0.0.1 port=5432 user=kovrin dbname=kovrin sslmode=disable");
  EXPECT_EQ(c.DBDriver, "");
  EXPECT_EQ(c.CertTTL, 300);
  EXPECT_EQ(c.AutocertCacheDir, "./autocert-cache");
  EXPECT_EQ(c.TLSCertFile, "");
  EXPECT_EQ(c.MaxOpenConns, 0);
  EXPECT_TRUE(c.UpdateCheckEnabled);
  EXPECT_TRUE(c.WebRequirePoP);
  EXPECT_FALSE(c.WebAdminEnabled);
  EXPECT_FALSE(c.ClientPolicyDisabled);
  EXPECT_EQ(c.GatewayKey.KeyPath, "");
  EXPECT_EQ(c.SignerEnrollTTL, Duration());
  // Fatal, because the next lines read through the optional.
  ASSERT_TRUE(c.Logger.has_value());
  EXPECT_EQ(c.Logger->level(), logging::Level::kInfo);
  EXPECT_EQ(c.Logger->format(), logging::Format::kJSON);
  EXPECT_EQ(Logs(), "");  // no file, nothing to report
  EXPECT_EQ(VersionLine(), "kovrin-gateway 0.29.0\n");
}

// The values differ from the built-in ones wherever this file also tests a default, so a key that
// is not carried over shows up.
TEST_F(StartUp, FileFillsEveryField) {
  Config c = FromFile(R"(
[server]
listen_addr = "0.0.0.0:9443"
tls_cert = "/tls.crt"
tls_key = "/tls.key"
autocert_email = "ops@example.org"
autocert_cache_dir = "/var/cache/acme"
public_url = "https://public.example.org"
signer_enroll_ttl = "48h"
require_signed_requests = true
[ca]
token = "ca-secret"
[database]
driver = "sqlite"
path = "/var/lib/kovrin/gw.db"
host = "db.internal"
port = 6432
user = "gw"
password = "db-secret"
dbname = "kovrin_prod"
sslmode = "require"
max_open_conns = 80
max_idle_conns = 40
conn_max_lifetime_min = 15
[push_relay]
url = "https://relay.example.org"
auth_token = "relay-secret"
customer_id = "acme"
token_path = "/relay_token"
ca_cert = "/relay-ca.pem"
audit_key_path = "/audit_key.pem"
[relay_admin]
url = "https://relay-admin.example.org"
token = "admin-secret"
ca_cert = "/admin-ca.pem"
[cert]
ttl = 600
[siem]
url = "https://siem.internal"
public_url = "https://siem.example.org"
[review]
token = "review-secret"
[gateway_key]
key_path = "/keys/gw.pem"
tpm_disabled = true
tpm_required = true
[redis]
addr = "redis.internal:6379"
password = "redis-secret"
db = 3
[webadmin]
enabled = true
login_ttl = "90s"
session_ttl = "1h"
require_pop = false
allowed_origins = ["https://console.example.org"]
[log]
level = "warn"
format = "text"
[netaccess]
hook = "/usr/local/bin/fw-hook"
default_ttl = "4h"
max_ttl = "12h"
timeout = "20s"
env = ["FW_ZONE"]
[notify]
secret_key_path = "/keys/notify.key"
console_url = "https://console.example.org/notify"
allow_private_targets = true
[update_check]
enabled = false
url = "https://releases.example.org/index.json"
[client_policy]
enabled = false
)");
  EXPECT_EQ(c.ListenAddr, "0.0.0.0:9443");
  EXPECT_EQ(c.TLSCertFile, "/tls.crt");
  EXPECT_EQ(c.TLSKeyFile, "/tls.key");
  EXPECT_EQ(c.AutocertEmail, "ops@example.org");
  EXPECT_EQ(c.AutocertCacheDir, "/var/cache/acme");
  EXPECT_EQ(c.PublicURL, "https://public.example.org");
  EXPECT_EQ(c.SignerEnrollTTL, Duration::Hours(48));
  EXPECT_TRUE(c.RequireSignedRequests);
  EXPECT_EQ(c.CAToken, "ca-secret");
  EXPECT_EQ(c.DBDriver, "sqlite");
  EXPECT_EQ(c.DBPath, "/var/lib/kovrin/gw.db");
  // The single keys are joined into one connection text, in this fixed order.
  EXPECT_EQ(c.DatabaseConnStr,
            "host=db.internal port=6432 user=gw password=db-secret dbname=kovrin_prod sslmode=require");
  EXPECT_EQ(c.MaxOpenConns, 80);
  EXPECT_EQ(c.MaxIdleConns, 40);
  EXPECT_EQ(c.ConnMaxLifetimeMin, 15);
  EXPECT_EQ(c.PushRelayURL, "https://relay.example.org");
  EXPECT_EQ(c.PushRelayAuthToken, "relay-secret");
  EXPECT_EQ(c.PushRelayCustomerID, "acme");
  EXPECT_EQ(c.PushRelayTokenPath, "/relay_token");
  EXPECT_EQ(c.PushRelayCACert, "/relay-ca.pem");
  EXPECT_EQ(c.PushRelayAuditKey, "/audit_key.pem");
  EXPECT_EQ(c.RelayAdminURL, "https://relay-admin.example.org");
  EXPECT_EQ(c.RelayAdminToken, "admin-secret");
  EXPECT_EQ(c.RelayAdminCACert, "/admin-ca.pem");
  EXPECT_EQ(c.CertTTL, 600);
  EXPECT_EQ(c.SIEMURL, "https://siem.internal");
  EXPECT_EQ(c.SIEMPublicURL, "https://siem.example.org");
  EXPECT_EQ(c.ReviewToken, "review-secret");
  EXPECT_EQ(c.GatewayKey.KeyPath, "/keys/gw.pem");  // set, so not moved beside the database
  // The two TPM switches are carried over independently; setting one does not clear the other.
  EXPECT_TRUE(c.GatewayKey.TPMDisabled);
  EXPECT_TRUE(c.GatewayKey.TPMRequired);
  EXPECT_EQ(c.RedisAddr, "redis.internal:6379");
  EXPECT_EQ(c.RedisPassword, "redis-secret");
  EXPECT_EQ(c.RedisDB, 3);
  EXPECT_TRUE(c.WebAdminEnabled);
  EXPECT_EQ(c.WebLoginTTL, Duration::Seconds(90));
  EXPECT_EQ(c.WebSessionTTL, Duration::Hours(1));
  EXPECT_FALSE(c.WebRequirePoP);
  EXPECT_EQ(c.WebAllowedOrigins, std::vector<std::string>{"https://console.example.org"});
  EXPECT_EQ(c.LogLevel, "warn");
  EXPECT_EQ(c.LogFormat, "text");
  // The texts from the file are also parsed into the logger's own level and format.
  EXPECT_EQ(c.Logger->level(), logging::Level::kWarn);
  EXPECT_EQ(c.Logger->format(), logging::Format::kText);
  EXPECT_EQ(c.NetAccess.Hook, "/usr/local/bin/fw-hook");
  EXPECT_EQ(c.NetAccess.DefaultTTL, Duration::Hours(4));
  EXPECT_EQ(c.NetAccess.MaxTTL, Duration::Hours(12));
  EXPECT_EQ(c.NetAccess.Timeout, Duration::Seconds(20));
  EXPECT_EQ(c.NetAccess.Env, std::vector<std::string>{"FW_ZONE"});
  EXPECT_EQ(c.NotifySecretKeyPath, "/keys/notify.key");
  EXPECT_EQ(c.NotifyConsoleURL, "https://console.example.org/notify");
  EXPECT_TRUE(c.NotifyAllowPrivateTargets);
  EXPECT_FALSE(c.UpdateCheckEnabled);
  EXPECT_EQ(c.UpdateCheckURL, "https://releases.example.org/index.json");
  // The sense is reversed here: the file says enabled = false, the field says disabled.
  EXPECT_TRUE(c.ClientPolicyDisabled);
}

TEST_F(StartUp, DirectPushSectionFillsTheAPNsFields) {
  Config c = FromFile(
      "[apns]\nteam_id = \"TEAM\"\nkey_id = \"KID\"\nkey_path = \"/apns.p8\"\ntopic = \"com.example\"\n"
      "use_sandbox = true\n");
  EXPECT_EQ(c.APNsTeamID, "TEAM");
  EXPECT_EQ(c.APNsKeyID, "KID");
  EXPECT_EQ(c.APNsKeyPath, "/apns.p8");
  EXPECT_EQ(c.APNsTopic, "com.example");
  EXPECT_TRUE(c.APNsUseSandbox);
}

// Empty texts, empty lists, zeros and negative numbers count as not set, so each field ends up
// with its built-in value.
TEST_F(StartUp, ZeroValuesKeepTheDefaults) {
  Config c = FromFile(R"(
[server]
listen_addr = ""
autocert_cache_dir = ""
signer_enroll_ttl = "0"
[database]
port = 6000
user = "ignored-without-host"
max_open_conns = -1
max_idle_conns = 0
conn_max_lifetime_min = -30
[cert]
ttl = -5
[siem]
url = ""
[webadmin]
login_ttl = 0
allowed_origins = []
[redis]
db = 0
)");
  EXPECT_EQ(c.ListenAddr, ":8443");
  EXPECT_EQ(c.AutocertCacheDir, "./autocert-cache");
  // Without a host the other connection keys are not used at all: port 6000 and the user are not
  // merged into the default text.
  EXPECT_EQ(c.DatabaseConnStr, "host=127.0.0.1 port=5432 user=kovrin dbname=kovrin sslmode=disable");
  // The limit of -1 is not passed on but becomes 0, and so does the lifetime of -30 below.
  EXPECT_EQ(c.MaxOpenConns, 0);
  EXPECT_EQ(c.MaxIdleConns, 0);
  EXPECT_EQ(c.ConnMaxLifetimeMin, 0);
  EXPECT_EQ(c.CertTTL, 300);
  EXPECT_EQ(c.SIEMURL, "");
  // A bare 0 is accepted as a duration, whereas the bare 30 in LoadFailureIsLoggedAndReturned is
  // refused.
  EXPECT_EQ(c.WebLoginTTL, Duration());
  EXPECT_TRUE(c.WebAllowedOrigins.empty());
  EXPECT_EQ(c.PublicURL, "http://127.0.0.1:8443");
}

TEST_F(StartUp, DatabaseHostBuildsTheConnectionText) {
  // A host alone is enough to replace the default text. Port and sslmode get fallback values,
  // while user, password and database name do not take over "kovrin" from the default. They appear
  // as quoted empty values, since the key=value format needs quotes around an empty value.
  EXPECT_EQ(FromFile("[database]\nhost = \"db.internal\"\n").DatabaseConnStr,
            "host=db.internal port=5432 user='' password='' dbname='' sslmode=disable");
}

// A missing key has to be told apart from an explicit false, because both would read as false in a
// plain bool.
TEST_F(StartUp, DefaultOnSwitchesGoOffOnlyWithExplicitFalse) {
  struct Case {
    std::string value;  // empty: key absent
    bool on;
  };
  for (const Case& tc : std::vector<Case>{{"", true}, {"true", true}, {"false", false}}) {
    const std::string line = tc.value.empty() ? "" : "enabled = " + tc.value + "\n";
    const std::string pop = tc.value.empty() ? "" : "require_pop = " + tc.value + "\n";
    // With an empty value the sections are still written, only without the key, so a section's
    // presence alone must not switch anything off.
    Config c = FromFile("[webadmin]\nenabled = true\n" + pop + "[update_check]\n" + line + "[client_policy]\n" + line);
    EXPECT_EQ(c.WebRequirePoP, tc.on) << tc.value;
    EXPECT_EQ(c.UpdateCheckEnabled, tc.on) << tc.value;
    // Compared with the opposite value, since this field stores "disabled".
    EXPECT_EQ(c.ClientPolicyDisabled, !tc.on) << tc.value;
  }
  // Case-insensitive spellings count as present too.
  Config c = FromFile("[WebAdmin]\nRequire_PoP = false\n[Update_Check]\nENABLED = false\n");
  EXPECT_FALSE(c.WebRequirePoP);
  EXPECT_FALSE(c.UpdateCheckEnabled);
}

// Each case loads the same file with different flags, so a check shows either the flag's value or
// the file's value that stayed.
TEST_F(StartUp, FlagsOverTheFile) {
  const std::string file = R"(
[server]
listen_addr = ":9000"
tls_cert = "file.crt"
autocert_cache_dir = "/file-cache"
[ca]
token = "file-token"
[database]
host = "file-db"
[cert]
ttl = 600
[log]
level = "error"
format = "text"
)";
  // One table entry: the flags to apply over the file and the checks for the result.
  struct Case {
    std::string name;
    Flags flags;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"no flags", {},
       [](const Config& c) {
         EXPECT_EQ(c.ListenAddr, ":9000");
         EXPECT_EQ(c.CertTTL, 600);
         EXPECT_EQ(c.CAToken, "file-token");
       }},
      {"empty texts change nothing", {.ListenAddr = "", .CAToken = "", .DatabaseConnStr = "", .SQLitePath = ""},
       [](const Config& c) {
         // An empty flag counts as not given, so the file's value stays.
         EXPECT_EQ(c.ListenAddr, ":9000");
         EXPECT_EQ(c.CAToken, "file-token");
         // An empty SQLite path must not select the sqlite driver either.
         EXPECT_EQ(c.DBDriver, "");
         // The trailing space makes sure that the host is exactly "file-db" and not merely begins
         // that way.
         EXPECT_TRUE(c.DatabaseConnStr.starts_with("host=file-db "));
       }},
      {"texts override", {.ListenAddr = ":7000", .CAToken = "flag-token", .DatabaseConnStr = "host=flag-db",
                          .TLSCertFile = "flag.crt", .TLSKeyFile = "flag.key", .AutocertCacheDir = "/flag-cache",
                          .AutocertEmail = "flag@example"},
       [](const Config& c) {
         EXPECT_EQ(c.ListenAddr, ":7000");
         EXPECT_EQ(c.CAToken, "flag-token");
         // The flag replaces the whole connection text; nothing from the file's [database] section
         // is mixed in.
         EXPECT_EQ(c.DatabaseConnStr, "host=flag-db");
         EXPECT_EQ(c.TLSCertFile, "flag.crt");
         EXPECT_EQ(c.TLSKeyFile, "flag.key");
         EXPECT_EQ(c.AutocertCacheDir, "/flag-cache");
         EXPECT_EQ(c.AutocertEmail, "flag@example");
         EXPECT_EQ(c.PublicURL, "https://127.0.0.1:7000");
       }},
      {"cert-ttl zero keeps the file's", {.CertTTL = 0}, [](const Config& c) { EXPECT_EQ(c.CertTTL, 600); }},
      {"cert-ttl negative keeps the file's", {.CertTTL = -1}, [](const Config& c) { EXPECT_EQ(c.CertTTL, 600); }},
      {"cert-ttl above zero", {.CertTTL = 120}, [](const Config& c) { EXPECT_EQ(c.CertTTL, 120); }},
      {"sqlite flag", {.SQLitePath = "/data/gw.db"},
       [](const Config& c) {
         // The path flag alone selects the driver. The key path then follows the database:
         // "/data/gw.db" gives "/data/gateway_key.pem".
         EXPECT_EQ(c.DBDriver, "sqlite");
         EXPECT_EQ(c.DBPath, "/data/gw.db");
         EXPECT_EQ(c.GatewayKey.KeyPath, "/data/gateway_key.pem");
       }},
      {"log flags", {.LogLevel = "debug", .LogFormat = "json"},
       [](const Config& c) {
         EXPECT_EQ(c.LogLevel, "debug");
         EXPECT_EQ(c.Logger->level(), logging::Level::kDebug);
         // The file asks for text, so the flag has to take effect before the logger is built.
         EXPECT_EQ(c.Logger->format(), logging::Format::kJSON);
       }},
      {"public-url flag", {.PublicURL = "https://flag.example"},
       [](const Config& c) { EXPECT_EQ(c.PublicURL, "https://flag.example"); }},
  };
  for (const Case& tc : cases) {
    // Adds the case's name to failures inside the check functions, which could not otherwise be
    // told apart.
    SCOPED_TRACE(tc.name);
    tc.check(FromFile(file, tc.flags));
  }
}

TEST(PublicURL, Derivation) {
  struct Case {
    std::string listen;
    std::string cert;
    std::string domain;
    std::string want;
  };
  const std::vector<Case> cases = {
      {":8443", "", "", "http://127.0.0.1:8443"},
      {"", "", "", "http://127.0.0.1:8443"},
      {":8443", "tls.crt", "", "https://127.0.0.1:8443"},
      {"0.0.0.0:9443", "", "", "http://0.0.0.0:9443"},
      {"gw.internal:80", "", "", "http://gw.internal:80"},
      {"[::1]:8443", "tls.crt", "", "https://[::1]:8443"},
      {":8443", "tls.crt", "gw.example.com", "https://gw.example.com"},
      {"0.0.0.0:9443", "", "gw.example.com", "https://gw.example.com"},
  };
  for (const Case& tc : cases) {
    Config c = DefaultConfig();
    c.ListenAddr = tc.listen;
    c.TLSCertFile = tc.cert;
    c.AutocertDomain = tc.domain;
    EXPECT_EQ(DerivePublicURL(c), tc.want) << tc.listen << " " << tc.cert << " " << tc.domain;
  }
}

TEST_F(StartUp, PublicURLPrecedence) {
  // A certificate without a key still makes the derived URL https.
  EXPECT_EQ(MustBuild({.TLSCertFile = "tls.crt"}).PublicURL, "https://127.0.0.1:8443");
  // No file names a domain here, so the flag's domain decides.
  EXPECT_EQ(MustBuild({.AutocertDomain = "flag.example"}).PublicURL, "https://flag.example");
  // The loader derived the file's domain before the flag could name another.
  EXPECT_EQ(FromFile("[server]\nautocert_domain = \"file.example\"\n", {.AutocertDomain = "flag.example"}).PublicURL,
            "https://file.example");
  EXPECT_EQ(FromFile("[server]\npublic_url = \"https://file.example\"\n").PublicURL, "https://file.example");
  // An explicit URL in the file gives way to the flag, unlike a URL derived from the file's domain
  // against a domain flag.
  EXPECT_EQ(FromFile("[server]\npublic_url = \"https://file.example\"\n", {.PublicURL = "https://flag.example"})
                .PublicURL,
            "https://flag.example");
}

// The last path element is replaced by gateway_key.pem and the result is tidied. In
// "data//sub/../gw.db" the doubled slash and the "sub/.." pair drop out, leaving "data". A leading
// ".." stays, as there is nothing to cancel it. A path ending in a slash is taken as a directory.
// The work is on the text alone: the test creates none of these paths.
TEST(KeyPath, BesideTheDatabaseFile) {
  struct Case {
    std::string db;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/var/lib/kovrin/gateway.db", "/var/lib/kovrin/gateway_key.pem"},
      {"gateway.db", "gateway_key.pem"},
      {"", "gateway_key.pem"},
      {"./data/gw.db", "data/gateway_key.pem"},
      {"data//sub/../gw.db", "data/gateway_key.pem"},
      {"../gw.db", "../gateway_key.pem"},
      {"/gw.db", "/gateway_key.pem"},
      {"/srv/db/", "/srv/db/gateway_key.pem"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(KeyPathBesideDatabase(tc.db), tc.want) << tc.db;
  }
}

// The key path is derived only if the driver is exactly "sqlite" and the file gives no key_path;
// otherwise it keeps its value.
TEST_F(StartUp, KeyPathMovesOnlyForTheExactSQLiteDriver) {
  EXPECT_EQ(FromFile("[database]\ndriver = \"sqlite\"\npath = \"/srv/gw.db\"\n").GatewayKey.KeyPath,
            "/srv/gateway_key.pem");
  // No path is given, so the key gets a bare file name, as for the empty text in the table above.
  EXPECT_EQ(FromFile("[database]\ndriver = \"sqlite\"\n").GatewayKey.KeyPath, "gateway_key.pem");
  // Related spellings, "sqlite3" here and "SQLite" next, leave the key path empty although a
  // database path is set.
  EXPECT_EQ(FromFile("[database]\ndriver = \"sqlite3\"\npath = \"/srv/gw.db\"\n").GatewayKey.KeyPath, "");
  EXPECT_EQ(FromFile("[database]\ndriver = \"SQLite\"\npath = \"/srv/gw.db\"\n").GatewayKey.KeyPath, "");
  EXPECT_EQ(FromFile("[database]\ndriver = \"sqlite\"\npath = \"/srv/gw.db\"\n[gateway_key]\nkey_path = \"/k.pem\"\n")
                .GatewayKey.KeyPath,
            "/k.pem");
  EXPECT_EQ(MustBuild({}).GatewayKey.KeyPath, "");
  // The sqlite flag replaces the file's driver and path.
  EXPECT_EQ(FromFile("[database]\ndriver = \"postgres\"\npath = \"/old.db\"\n", {.SQLitePath = "/new/gw.db"})
                .GatewayKey.KeyPath,
            "/new/gateway_key.pem");
}

TEST_F(StartUp, LoadReportsAreLogged) {
  Flags flags{.ConfigPath = File("[server]\nlisten_addr = \":1\"\n")};
  ASSERT_TRUE(Build(flags).ok());
  // The closing brace is part of the searched text, so the path must be the record's last field.
  EXPECT_NE(Logs().find(R"("msg":"config_loaded","path":")" + flags.ConfigPath + "\"}"), std::string::npos)
      << Logs();
}

TEST_F(StartUp, LoadFailureIsLoggedAndReturned) {
  struct Case {
    std::string content;
    std::string error_start;
  };
  // A wrong type, broken syntax and a duration without a unit fail while parsing. The relay entry
  // is well-formed TOML and is refused at a later check, so its message starts with "config "
  // instead.
  const std::vector<Case> cases = {
      {"[server]\nlisten_addr = 1\n", "parse config "},
      {"[server\n", "parse config "},
      {"[webadmin]\nlogin_ttl = 30\n", "parse config "},
      {"[push_relay]\nurl = \"https://r\"\ncustomer_id = \"acme\"\n", "config "},
  };
  for (const Case& tc : cases) {
    Flags flags{.PublicURL = "https://gw.example"};  // a flag never rescues a broken file
    flags.ConfigPath = File(tc.content);
    // Earlier cases have already logged to the same sink, so only the text after this offset
    // belongs to the current one.
    const size_t before = Logs().size();
    auto r = Build(flags);
    ASSERT_FALSE(r.ok()) << tc.content;
    // The path follows the prefix directly, so the user can see which file was refused.
    EXPECT_TRUE(r.error().message().starts_with(tc.error_start + flags.ConfigPath + ": ")) << r.error().message();
    const std::string logged = Logs().substr(before);
    EXPECT_NE(logged.find(R"("level":"ERROR","msg":"config_load_failed","path":")" + flags.ConfigPath +
                          R"(","error":)"),
              std::string::npos)
        << logged;
    // A refused file must not be reported as loaded as well.
    EXPECT_EQ(logged.find("config_loaded"), std::string::npos);
  }
  // A path that was asked for but does not exist is an error; the build does not fall back to the
  // defaults.
  Flags missing{.ConfigPath = dir_.Sub("absent.toml")};
  EXPECT_FALSE(Build(missing).ok());
}

// All secrets carry the marker SECRET, so one search covers them, those given as flags included.
// The unknown level and format are there to make the build log something about the configuration.
TEST_F(StartUp, SecretsNeverReachTheLog) {
  Config c = FromFile(R"(
[ca]
token = "SECRET-ca"
[database]
host = "db"
password = "SECRET-db"
[push_relay]
url = "https://relay"
auth_token = "SECRET-relay"
[relay_admin]
url = "https://admin"
token = "SECRET-admin"
[review]
token = "SECRET-review"
[redis]
addr = "r:6379"
password = "SECRET-redis"
[log]
level = "verbose"
format = "yaml"
)",
                      {.CAToken = "SECRET-flag", .DatabaseConnStr = "password=SECRET-flagdb"});
  EXPECT_EQ(c.CAToken, "SECRET-flag");
  // Written through the configured logger, so finding it below shows that this logger reaches the
  // same sink and that the search for secrets covers its output too.
  c.Logger->Info("probe");
  const std::string logs = Logs();
  EXPECT_NE(logs.find("unknown log level, using info"), std::string::npos) << logs;
  EXPECT_NE(logs.find("probe"), std::string::npos);
  EXPECT_EQ(logs.find("SECRET"), std::string::npos) << logs;

  // Nor does a refused file: the error names the key, not the value.
  const size_t before = Logs().size();
  // The password is a number without quotes, so it has the wrong type and the file is refused. An
  // error that quoted the value would put it in the log.
  EXPECT_FALSE(Build({.ConfigPath = File("[redis]\npassword = 123456789\n")}).ok());
  EXPECT_EQ(Logs().substr(before).find("123456789"), std::string::npos);
}

}  // namespace
}  // namespace kovrin::gateway
