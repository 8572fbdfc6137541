/*
 * Checks how a gateway configuration travels from TOML text to a filled GatewayConfig, and which
 * message comes back when it cannot. DecodeTOML works on text and LoadTOML on a file, and both
 * stop at decoding; LoadGatewayConfig also derives the public URL, applies the rules between
 * sections and puts the path into its errors. Most tests decode a small document through the
 * Decode or DecodeError helper and compare one field or the whole message. The last tests cover
 * the PostgreSQL connection text built from the database section, once as plain text and once by
 * handing it to psql.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "support/test_env.h"

namespace kovrin::config {
namespace {

using base::Duration;

// Writing to a name again replaces the earlier content, which the loop over the push rules relies
// on. The temporary stream closes before the path is returned, so a loader sees the complete file.
std::string WriteFile(const testing::TempDir& dir, const std::string& name, const std::string& content) {
  const std::string path = dir.Sub(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A failure is recorded but does not stop the test, since gtest's ASSERT macros cannot be used in
// a function that returns a value. The caller then goes on to compare whatever cfg holds.
GatewayConfig Decode(const std::string& doc) {
  GatewayConfig cfg;
  Status s = DecodeTOML(doc, cfg);
  EXPECT_TRUE(s.ok()) << s.error().message() << "\n--- document ---\n" << doc;
  return cfg;
}

// The reverse of Decode: success is the failure here. It then returns an empty text, so a caller
// that checks only for the absence of something must also check that a message is present.
std::string DecodeError(const std::string& doc) {
  GatewayConfig cfg;
  Status s = DecodeTOML(doc, cfg);
  if (s.ok()) {
    ADD_FAILURE() << "decoded without error:\n" << doc;
    return "";
  }
  return s.error().message();
}

// Sections share key names such as url, token and tls_cert, so these get a different value in each
// section and a field filled from the wrong one shows up. The three optional switches are set to
// false, because true would not prove that an explicit false is kept apart from an absent key.
TEST(ConfigFile, ReadsEverySectionAndKey) {
  testing::TempDir dir;
  const std::string path = WriteFile(dir, "gateway.toml", R"(
[server]
listen_addr = "0.0.0.0:9443"
tls_cert = "/etc/kovrin/tls.crt"
tls_key = "/etc/kovrin/tls.key"
autocert_domain = "gw.example.org"
autocert_cache_dir = "/var/cache/acme"
autocert_email = "ops@example.org"
public_url = "https://public.example.org"
signer_enroll_ttl = "48h"
require_signed_requests = true

[ca]
token = "ca-secret"
address = "ca.internal:7000"
tls_cert = "/ca/cert.pem"
tls_key = "/ca/key.pem"
tls_ca = "/ca/root.pem"

[database]
driver = "postgres"
path = "/var/lib/kovrin/gateway.db"
host = "db.internal"
port = 6432
user = "gw"
password = "db-secret"
dbname = "kovrin_prod"
sslmode = "verify-full"
max_open_conns = 80
max_idle_conns = 40
conn_max_lifetime_min = 15

[ledger]
db_path = "/old/ledger.db"

[apns]
team_id = "TEAM"
key_id = "KEYID"
key_path = "/etc/kovrin/apns.p8"
topic = "com.example.app"
use_sandbox = true

[push_relay]
url = "https://relay.example.org"
auth_token = "relay-secret"
customer_id = "acme"
token_path = "/var/lib/kovrin/relay_token"
ca_cert = "/etc/kovrin/relay-ca.pem"
audit_key_path = "/var/lib/kovrin/audit_key.pem"

[relay_admin]
url = "https://relay-admin.example.org"
token = "admin-secret"
ca_cert = "/etc/kovrin/admin-ca.pem"

[freeze]
soft_timeout = "1h"
hard_timeout = "30m"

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
session_ttl = "1h30m"
require_pop = false
allowed_origins = ["https://console.example.org", "*"]

[log]
level = "debug"
format = "text"

[netaccess]
hook = "/usr/local/bin/fw-hook"
default_ttl = "4h"
max_ttl = "12h"
timeout = "20s"
env = ["FW_ZONE", "FW_TOKEN"]

[notify]
secret_key_path = "/keys/notify.key"
console_url = "https://console.example.org"
allow_private_targets = true

[update_check]
enabled = false
url = "https://releases.example.org/index.json"

[client_policy]
enabled = false
)");
  GatewayConfig c;
  // The document fills both [apns] and [push_relay], which LoadGatewayConfig refuses. It loads
  // here because LoadTOML does not apply the rules between sections.
  ASSERT_TRUE(LoadTOML(path, c).ok());

  EXPECT_EQ(c.Server.ListenAddr, "0.0.0.0:9443");
  EXPECT_EQ(c.Server.TLSCert, "/etc/kovrin/tls.crt");
  EXPECT_EQ(c.Server.TLSKey, "/etc/kovrin/tls.key");
  EXPECT_EQ(c.Server.AutocertDomain, "gw.example.org");
  EXPECT_EQ(c.Server.AutocertCacheDir, "/var/cache/acme");
  EXPECT_EQ(c.Server.AutocertEmail, "ops@example.org");
  EXPECT_EQ(c.Server.PublicURL, "https://public.example.org");
  EXPECT_EQ(c.Server.SignerEnrollTTL, Duration::Hours(48));
  EXPECT_TRUE(c.Server.RequireSignedRequests);

  EXPECT_EQ(c.CA.Token, "ca-secret");
  EXPECT_EQ(c.CA.Address, "ca.internal:7000");
  EXPECT_EQ(c.CA.TLSCert, "/ca/cert.pem");
  EXPECT_EQ(c.CA.TLSKey, "/ca/key.pem");
  EXPECT_EQ(c.CA.TLSCA, "/ca/root.pem");

  EXPECT_EQ(c.Database.Driver, "postgres");
  EXPECT_EQ(c.Database.Path, "/var/lib/kovrin/gateway.db");
  EXPECT_EQ(c.Database.Host, "db.internal");
  EXPECT_EQ(c.Database.Port, 6432);
  EXPECT_EQ(c.Database.User, "gw");
  EXPECT_EQ(c.Database.Password, "db-secret");
  EXPECT_EQ(c.Database.DBName, "kovrin_prod");
  EXPECT_EQ(c.Database.SSLMode, "verify-full");
  EXPECT_EQ(c.Database.MaxOpenConns, 80);
  EXPECT_EQ(c.Database.MaxIdleConns, 40);
  EXPECT_EQ(c.Database.ConnMaxLifetimeMin, 15);

  EXPECT_EQ(c.Ledger.DBPath, "/old/ledger.db");

  EXPECT_EQ(c.APNs.TeamID, "TEAM");
  EXPECT_EQ(c.APNs.KeyID, "KEYID");
  EXPECT_EQ(c.APNs.KeyPath, "/etc/kovrin/apns.p8");
  EXPECT_EQ(c.APNs.Topic, "com.example.app");
  EXPECT_TRUE(c.APNs.UseSandbox);

  EXPECT_EQ(c.PushRelay.URL, "https://relay.example.org");
  EXPECT_EQ(c.PushRelay.AuthToken, "relay-secret");
  EXPECT_EQ(c.PushRelay.CustomerID, "acme");
  EXPECT_EQ(c.PushRelay.TokenPath, "/var/lib/kovrin/relay_token");
  EXPECT_EQ(c.PushRelay.CACert, "/etc/kovrin/relay-ca.pem");
  EXPECT_EQ(c.PushRelay.AuditKeyPath, "/var/lib/kovrin/audit_key.pem");

  EXPECT_EQ(c.RelayAdmin.URL, "https://relay-admin.example.org");
  EXPECT_EQ(c.RelayAdmin.Token, "admin-secret");
  EXPECT_EQ(c.RelayAdmin.CACert, "/etc/kovrin/admin-ca.pem");

  // The hard timeout is shorter than the soft one and both are kept as written; decoding does not
  // compare related values.
  EXPECT_EQ(c.Freeze.SoftTimeout, Duration::Hours(1));
  EXPECT_EQ(c.Freeze.HardTimeout, Duration::Minutes(30));
  // This ttl is a plain integer in the file and stays the number 600. The other ttl keys take
  // duration text such as "48h".
  EXPECT_EQ(c.Cert.TTL, 600);
  EXPECT_EQ(c.SIEM.URL, "https://siem.internal");
  EXPECT_EQ(c.SIEM.PublicURL, "https://siem.example.org");
  EXPECT_EQ(c.Review.Token, "review-secret");

  EXPECT_EQ(c.GatewayKey.KeyPath, "/keys/gw.pem");
  EXPECT_TRUE(c.GatewayKey.TPMDisabled);
  EXPECT_TRUE(c.GatewayKey.TPMRequired);

  EXPECT_EQ(c.Redis.Addr, "redis.internal:6379");
  EXPECT_EQ(c.Redis.Password, "redis-secret");
  EXPECT_EQ(c.Redis.DB, 3);

  EXPECT_TRUE(c.WebAdmin.Enabled);
  EXPECT_EQ(c.WebAdmin.LoginTTL, Duration::Seconds(90));
  // Units in one text are added up: "1h30m" is 60 + 30 = 90 minutes.
  EXPECT_EQ(c.WebAdmin.SessionTTL, Duration::Minutes(90));
  // Comparing with an optional that holds false fails for an empty optional too, which a plain
  // test for falsehood would let through.
  EXPECT_EQ(c.WebAdmin.RequirePoP, std::optional<bool>(false));
  // Array order is kept, and "*" is passed on as ordinary text at this stage.
  EXPECT_EQ(c.WebAdmin.AllowedOrigins, (std::vector<std::string>{"https://console.example.org", "*"}));

  EXPECT_EQ(c.Log.Level, "debug");
  EXPECT_EQ(c.Log.Format, "text");

  EXPECT_EQ(c.NetAccess.Hook, "/usr/local/bin/fw-hook");
  EXPECT_EQ(c.NetAccess.DefaultTTL, Duration::Hours(4));
  EXPECT_EQ(c.NetAccess.MaxTTL, Duration::Hours(12));
  EXPECT_EQ(c.NetAccess.Timeout, Duration::Seconds(20));
  EXPECT_EQ(c.NetAccess.Env, (std::vector<std::string>{"FW_ZONE", "FW_TOKEN"}));

  EXPECT_EQ(c.Notify.SecretKeyPath, "/keys/notify.key");
  EXPECT_EQ(c.Notify.ConsoleURL, "https://console.example.org");
  EXPECT_TRUE(c.Notify.AllowPrivateTargets);

  EXPECT_EQ(c.UpdateCheck.Enabled, std::optional<bool>(false));
  EXPECT_EQ(c.UpdateCheck.URL, "https://releases.example.org/index.json");
  EXPECT_EQ(c.ClientPolicy.Enabled, std::optional<bool>(false));
}

// Absence has to stay visible: strings and numbers keep their zero value, while the optional
// switches stay empty instead of turning into false. Code that uses them can then apply its own
// default.
TEST(ConfigFile, EmptyDocumentLeavesEverythingZero) {
  GatewayConfig c = Decode("# nothing but a comment\n");
  EXPECT_EQ(c.Server.ListenAddr, "");
  EXPECT_EQ(c.Cert.TTL, 0);
  EXPECT_FALSE(c.WebAdmin.RequirePoP.has_value());
  EXPECT_FALSE(c.UpdateCheck.Enabled.has_value());
  EXPECT_FALSE(c.ClientPolicy.Enabled.has_value());
}

TEST(ConfigFile, DefaultOnSwitchesAreOnlyOffWithExplicitFalse) {
  struct Case {
    std::string line;
    std::optional<bool> want;
  };
  // The same line goes under both sections, giving the three states a switch can have: absent,
  // true and false. The empty line leaves each section present but without the key, which must
  // still decode as absent.
  for (const Case& tc : std::vector<Case>{{"", std::nullopt}, {"enabled = true", true}, {"enabled = false", false}}) {
    GatewayConfig c = Decode("[update_check]\n" + tc.line + "\n[client_policy]\n" + tc.line + "\n");
    EXPECT_EQ(c.UpdateCheck.Enabled, tc.want) << tc.line;
    EXPECT_EQ(c.ClientPolicy.Enabled, tc.want) << tc.line;
  }
  // Turning the section on does not fill in require_pop; decoding leaves it empty until the key is
  // written.
  EXPECT_FALSE(Decode("[webadmin]\nenabled = true\n").WebAdmin.RequirePoP.has_value());
  EXPECT_EQ(Decode("[webadmin]\nrequire_pop = true\n").WebAdmin.RequirePoP, std::optional<bool>(true));
  EXPECT_EQ(Decode("[webadmin]\nrequire_pop = false\n").WebAdmin.RequirePoP, std::optional<bool>(false));
}

TEST(ConfigFile, KeysMatchExactlyElseWithoutRegardToCase) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  };
  // An exact spelling wins over one that differs in case, wherever the two stand. By bytes,
  // "LISTEN_ADDR" sorts before "listen_addr", while the spelling with U+017F, a long s that folds
  // to s, sorts after it, so both orders are covered. Presence decides and not content: an exact
  // key with an empty value still beats a filled variant. A missing or changed underscore is a
  // different key.
  const std::vector<Case> cases = {
      {"exact", "[server]\nlisten_addr = \":1\"\n", ":1"},
      {"upper case key", "[server]\nLISTEN_ADDR = \":2\"\n", ":2"},
      {"mixed case key and section", "[Server]\nListen_Addr = \":3\"\n", ":3"},
      // Both spellings present: the exact one wins, whichever sorts first.
      {"exact beats upper case", "[server]\nLISTEN_ADDR = \":fold\"\nlisten_addr = \":exact\"\n", ":exact"},
      {"exact beats a fold that sorts after it", "[server]\nlisten_addr = \":exact\"\n\"li\xC5\xBFten_addr\" = \":fold\"\n",
       ":exact"},
      {"exact wins even when empty", "[server]\nlisten_addr = \"\"\nLISTEN_ADDR = \":fold\"\n", ""},
      {"Unicode case folding", "[server]\n\"LI\xC5\xBFTEN_ADDR\" = \":4\"\n", ":4"},
      {"a different key is not a match", "[server]\nlistenaddr = \":5\"\nlisten-addr = \":6\"\n", ""},
  };
  for (const Case& tc : cases) {
    // Decode also fails the test when a document is refused, so the case with the two different
    // keys shows that they are ignored without an error.
    EXPECT_EQ(Decode(tc.doc).Server.ListenAddr, tc.want) << tc.name;
  }
}

TEST(ConfigFile, SectionsSpelledTwiceMergeWithTheExactOneWinning) {
  // The two headers are distinct tables to TOML, so the document is valid. Merging goes key by
  // key: [server] overrides listen_addr, while tls_cert, given only under [SERVER], survives.
  GatewayConfig c = Decode(R"(
[SERVER]
listen_addr = ":fold"
tls_cert = "fold.crt"
[server]
listen_addr = ":exact"
)");
  EXPECT_EQ(c.Server.ListenAddr, ":exact");
  EXPECT_EQ(c.Server.TLSCert, "fold.crt");
}

TEST(ConfigFile, UnknownSectionsAndKeysAreIgnored) {
  // The values would be type errors in a known place, such as listen_addr as an integer or port as
  // text. At the top level or in an unknown section they are skipped without a type check.
  GatewayConfig c = Decode(R"(
listen_addr = 5
stray = [1, 2]

[server]
listen_addr = ":7"
bogus = 1
[server.nested]
anything = true

[unknown_section]
port = "not a number"

[[plugins]]
name = "x"
)");
  EXPECT_EQ(c.Server.ListenAddr, ":7");
}

// Spells out a list for the failure message, one entry per line, so that a mismatch in section,
// key, suggestion or line can be read directly.
std::string Show(const std::vector<UnknownKey>& keys) {
  std::string out;
  for (const UnknownKey& k : keys) {
    out += base::StrCat("\n  line ", k.line, " [", k.section, "] ", k.key, " -> ", k.suggestion);
  }
  return out;
}

TEST(ConfigFile, UnreadValuesAreListedWithTheKeyTheyMayBeMeantAs) {
  struct Case {
    std::string name;
    std::string doc;
    std::vector<UnknownKey> want;
  };
  // Each expected entry gives section, key, suggestion and line; an empty suggestion means that
  // nothing was near enough. A misspelt section reports its keys one by one, but an empty one such
  // as [databse] is reported itself, with an empty key and the line of its header. A key in a
  // nested table is listed under the outer section with a dotted name, so cert in [server.tls]
  // becomes "tls.cert" and leads to server.tls_cert.
  const std::vector<Case> cases = {
      {"every key known, in any case", "[Server]\nLISTEN_ADDR = ':1'\n[log]\nlevel = 'info'\n", {}},
      {"a slip of the hand", "[server]\nlisten_adr = ':1'\npublic_ulr = 'x'\n",
       {{"server", "listen_adr", "server.listen_addr", 2}, {"server", "public_ulr", "server.public_url", 3}}},
      {"a key typed short", "[server]\nlisen = ':9000'\nlisten = ':1'\n",
       {{"server", "lisen", "server.listen_addr", 2}, {"server", "listen", "server.listen_addr", 3}}},
      {"a known key in the wrong section", "[database]\nlisten_addr = ':1'\n[server]\nttl = 5\n",
       {{"database", "listen_addr", "server.listen_addr", 2}, {"server", "ttl", "cert.ttl", 4}}},
      // A name several sections have says less than the section's own key.
      {"a name many sections have", "[server]\nurl = 'x'\n[redis]\ntoken = 't'\n",
       {{"server", "url", "server.public_url", 2}, {"redis", "token", "ca.token", 4}}},
      {"a key above every section", "listen_addr = ':1'\ncolour = 'red'\n[server]\n",
       {{"", "listen_addr", "server.listen_addr", 1}, {"", "colour", "", 2}}},
      {"a misspelt section", "[sever]\nlisten_addr = ':1'\nlisen = ':2'\n[databse]\n[plugins]\nx = 1\n",
       {{"sever", "listen_addr", "server.listen_addr", 2},
        {"sever", "lisen", "server.listen_addr", 3},
        {"databse", "", "database", 4},
        {"plugins", "x", "", 6}}},
      {"a deeper table", "[server.tls]\ncert = 'c'\n", {{"server", "tls.cert", "server.tls_cert", 2}}},
      {"nothing near", "[server]\nzzz_qqq = 1\nab = 1\n", {{"server", "zzz_qqq", "", 2}, {"server", "ab", "", 3}}},
  };
  for (const Case& c : cases) {
    GatewayConfig cfg;
    std::vector<UnknownKey> got;
    // Passing the list is what asks for the report. Unknown keys do not make decoding fail, so the
    // status must be good for each of these documents.
    Status s = DecodeTOML(c.doc, cfg, &got);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    EXPECT_EQ(got, c.want) << c.name << ": got" << Show(got) << "\nwant" << Show(c.want);
  }
  // The document still loads: a value beside the unknown ones is read.
  GatewayConfig cfg;
  std::vector<UnknownKey> got;
  ASSERT_TRUE(DecodeTOML("[server]\nlisen = ':9'\nlisten_addr = ':7'\n", cfg, &got).ok());
  EXPECT_EQ(cfg.Server.ListenAddr, ":7");
  // The known key next to the misspelt one must not appear in the list, hence exactly one entry.
  EXPECT_EQ(got.size(), 1u);
  // A document the decoder refuses lists nothing.
  got = {UnknownKey{}};
  EXPECT_FALSE(DecodeTOML("[server]\nlisten_addr = 1\nbogus = 2\n", cfg, &got).ok());
  // The list went in with one blank entry and still has one, so the unknown key bogus was not
  // added to it after the type error on the line before.
  EXPECT_EQ(got.size(), 1u);
}

TEST(ConfigFile, ValueOfTheWrongTypeIsRefusedNamingTheKey) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[server]\nlisten_addr = 8443\n",
       R"(toml: line 2 (last key "server.listen_addr"): incompatible types: TOML value has type integer; destination has type string)"},
      {"[database]\nport = \"5432\"\n",
       R"(toml: line 2 (last key "database.port"): incompatible types: TOML value has type string; destination has type integer)"},
      {"[cert]\nttl = 1.5\n",
       R"(toml: line 2 (last key "cert.ttl"): incompatible types: TOML value has type float; destination has type integer)"},
      {"[webadmin]\nrequire_pop = \"false\"\n",
       R"(toml: line 2 (last key "webadmin.require_pop"): incompatible types: TOML value has type string; destination has type boolean)"},
      {"[webadmin]\nallowed_origins = \"https://a\"\n",
       R"(toml: line 2 (last key "webadmin.allowed_origins"): incompatible types: TOML value has type string; destination has type array of strings)"},
      {"[webadmin]\nallowed_origins = [\"https://a\",\n  3]\n",
       R"(toml: line 3 (last key "webadmin.allowed_origins"): incompatible types: TOML value has type integer; destination has type string)"},
      {"server = \"x\"\n",
       R"(toml: line 1 (last key "server"): incompatible types: TOML value has type string; destination has type table)"},
      {"[[server]]\nlisten_addr = \":1\"\n",
       R"(toml: line 1 (last key "server"): incompatible types: TOML value has type array; destination has type table)"},
      {"[netaccess]\ntimeout = [\"1s\"]\n",
       R"(toml: line 2 (last key "netaccess.timeout"): incompatible types: TOML value has type array; destination has type duration)"},
      // Keys without effect are still checked.
      {"[ca]\naddress = 1\n",
       R"(toml: line 2 (last key "ca.address"): incompatible types: TOML value has type integer; destination has type string)"},
      {"[ledger]\ndb_path = true\n",
       R"(toml: line 2 (last key "ledger.db_path"): incompatible types: TOML value has type boolean; destination has type string)"},
      // A case-insensitive duplicate is decoded too, so its type matters.
      {"[server]\nlisten_addr = \":1\"\nListen_Addr = 2\n",
       R"(toml: line 3 (last key "server.Listen_Addr"): incompatible types: TOML value has type integer; destination has type string)"},
      {"[Redis]\nDB = \"0\"\n",
       R"(toml: line 2 (last key "Redis.DB"): incompatible types: TOML value has type string; destination has type integer)"},
      {"[update_check]\nenabled = 0\n",
       R"(toml: line 2 (last key "update_check.enabled"): incompatible types: TOML value has type integer; destination has type boolean)"},
      {"[server]\npublic_url = 1979-05-27T07:32:00Z\n",
       R"(toml: line 2 (last key "server.public_url"): incompatible types: TOML value has type date-time; destination has type string)"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(DecodeError(tc.doc), tc.want) << tc.doc;
  }
}

// These keys hold secrets, and an error message may end up in a log. An unquoted numeric password
// is an easy slip, so the message may name the types but not the value.
TEST(ConfigFile, TypeErrorsNeverEchoTheValue) {
  for (const std::string doc : {"[redis]\npassword = 987654321\n", "[database]\npassword = 987654321\n",
                                "[ca]\ntoken = [987654321]\n", "[review]\ntoken = 987654321.0\n"}) {
    const std::string err = DecodeError(doc);
    // This has to be checked as well: DecodeError returns an empty text if decoding succeeds, and
    // the search for the digits below would then pass without proving anything.
    EXPECT_NE(err.find("incompatible types"), std::string::npos) << err;
    EXPECT_EQ(err.find("987654321"), std::string::npos) << err;
  }
}

TEST(ConfigFile, Durations) {
  struct Case {
    std::string value;
    Duration want;
  };
  // Zero is the one number that needs no unit, as text or as a bare integer. Fractions and
  // combined units are added up, so "2h45m" is 120 + 45 = 165 minutes. Microseconds may be written
  // with a plain u or with the micro sign, and a negative duration is accepted by the decoder.
  const std::vector<Case> ok = {
      {"\"90s\"", Duration::Seconds(90)},
      {"\"1.5h\"", Duration::Minutes(90)},
      {"\"2h45m\"", Duration::Minutes(165)},
      {"\"250ms\"", Duration::Milliseconds(250)},
      {"\"3us\"", Duration::Microseconds(3)},
      {"\"3\xC2\xB5s\"", Duration::Microseconds(3)},
      {"\"-5m\"", -Duration::Minutes(5)},
      {"\"0\"", Duration()},
      {"0", Duration()},
  };
  for (const Case& tc : ok) {
    EXPECT_EQ(Decode("[webadmin]\nlogin_ttl = " + tc.value + "\n").WebAdmin.LoginTTL, tc.want) << tc.value;
  }

  struct Bad {
    std::string value;
    std::string want;
  };
  // A value that is not text is turned into text first and then parsed as a duration, which
  // explains the quoted forms. The float 1.5 becomes "1.500000" and lacks a unit; 0.0 becomes
  // "0.000000", which is not the exception made for a plain 0. Unlike the type errors above, these
  // messages do repeat the value.
  const std::vector<Bad> bad = {
      {"5", R"(time: missing unit in duration "5")"},
      {"1.5", R"(time: missing unit in duration "1.500000")"},
      {"0.0", R"(time: missing unit in duration "0.000000")"},
      {"\"5\"", R"(time: missing unit in duration "5")"},
      {"\"5x\"", R"(time: unknown unit "x" in duration "5x")"},
      {"\"soon\"", R"(time: invalid duration "soon")"},
      {"\"\"", R"(time: invalid duration "")"},
      {"true", R"(time: invalid duration "true")"},
  };
  for (const Bad& tc : bad) {
    EXPECT_EQ(DecodeError("[webadmin]\nsession_ttl = " + tc.value + "\n"),
              R"(toml: line 2 (last key "webadmin.session_ttl"): )" + tc.want)
        << tc.value;
  }
  // Sections without effect still refuse a malformed duration.
  EXPECT_EQ(DecodeError("[freeze]\nsoft_timeout = \"10 minutes\"\n"),
            R"(toml: line 2 (last key "freeze.soft_timeout"): time: unknown unit " minutes" in duration "10 minutes")");

  // Smaller units are written out even when they are zero, so two minutes is "2m0s" and not "2m".
  EXPECT_EQ(MarshalDuration(Duration::Minutes(2)), "2m0s");
  EXPECT_EQ(MarshalDuration(Duration::Minutes(90)), "1h30m0s");
  // 3725 seconds is 1 hour, 2 minutes and 5 seconds, so the round trip passes through all three
  // units.
  auto round_trip = UnmarshalDuration(MarshalDuration(Duration::Seconds(3725)));
  ASSERT_TRUE(round_trip.ok());
  EXPECT_EQ(*round_trip, Duration::Seconds(3725));
}

TEST(ConfigFile, DocumentThatIsNotTOML) {
  // The same spelling twice is an error of the document itself, unlike two spellings that differ
  // in case, which are merged. Such errors give a line and a column; type errors give a line and
  // the last key.
  const std::string err = DecodeError("[server]\nlisten_addr = \":1\"\nlisten_addr = \":2\"\n");
  EXPECT_TRUE(err.starts_with("toml: line 3, column ")) << err;
  EXPECT_TRUE(DecodeError("[server\n").starts_with("toml: line 1, column "));
  EXPECT_TRUE(DecodeError("key = \"unterminated\n").starts_with("toml: line 1, column "));
}

TEST(ConfigFile, LoadErrorsCarryThePath) {
  testing::TempDir dir;
  // The start of the message tells which stage failed: "read config" for the file, "parse config"
  // for the TOML or a type, and plain "config" for a rule between settings. The four cases in this
  // test go through them in that order.
  const std::string missing = dir.Sub("missing.toml");
  auto r = LoadGatewayConfig(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "read config " + missing + ": open " + missing + ": no such file or directory");

  // A directory can be opened for reading but not read, so the inner part says "read" here, where
  // the missing file above failed at "open".
  r = LoadGatewayConfig(dir.path().string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read config " + dir.path().string() + ": read " + dir.path().string() +
                                     ": is a directory");

  const std::string bad = WriteFile(dir, "bad.toml", "[cert]\nttl = \"300\"\n");
  r = LoadGatewayConfig(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "parse config " + bad +
                R"(: toml: line 2 (last key "cert.ttl"): incompatible types: TOML value has type string; destination has type integer)");

  // The document is valid TOML with correct types, so it gets past the parse stage and fails only
  // on the rule that url needs a token.
  const std::string rule = WriteFile(dir, "rule.toml", "[relay_admin]\nurl = \"https://admin\"\n");
  r = LoadGatewayConfig(rule);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "config " + rule +
                ": [relay_admin] needs both url and token: without the token the relay answers 404 to every call, "
                "which reads as \"no such customer\"");
}

TEST(ConfigFile, PathThroughAFileIsAReadError) {
  testing::TempDir dir;
  // WriteFile returns the path of a plain file, and the added component treats that file as a
  // directory. The error must stay distinct from that of a missing file.
  const std::string path = WriteFile(dir, "plain", "") + "/gateway.toml";
  auto r = LoadGatewayConfig(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read config " + path + ": open " + path + ": not a directory");
}

TEST(ConfigFile, PushRouteRules) {
  const std::string kExclusive =
      "[apns] and [push_relay] are mutually exclusive: delete one. [apns] dials Apple directly (needs your own "
      "Apple key); [push_relay] sends through Harbrane (for self-hosted installs)";
  const std::string kRelayNeeds =
      "[push_relay] needs a url plus either auth_token (a credential Harbrane issued you) or customer_id (the name "
      "to register under, for this gateway to ask for one itself)";
  const std::string kAdminNeeds =
      "[relay_admin] needs both url and token: without the token the relay answers 404 to every call, which reads "
      "as \"no such customer\"";
  const std::string kPublicURL =
      "[push_relay] customer_id needs [server] public_url: the relay calls that address back to check the "
      "application really came from this gateway";
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // empty: accepted
  };
  // One main [apns] key, such as topic or key_id, is enough to clash with a relay setting, while
  // use_sandbox and the relay's three path keys do not count. The order of the rules shows where
  // two are broken: a relay customer_id without url reports the clash with [apns] first, and a
  // faulty [relay_admin] is reported before the missing public URL. A public URL derived from
  // autocert_domain satisfies that last rule, so the derivation has to run before the rules are
  // checked.
  const std::vector<Case> cases = {
      {"nothing configured", "", ""},
      {"direct push alone", "[apns]\nteam_id = \"T\"\nkey_id = \"K\"\nkey_path = \"/k\"\ntopic = \"t\"\n", ""},
      {"relay with token", "[push_relay]\nurl = \"https://r\"\nauth_token = \"x\"\n", ""},
      {"relay self-registering with public url",
       "[server]\npublic_url = \"https://gw\"\n[push_relay]\nurl = \"https://r\"\ncustomer_id = \"acme\"\n", ""},
      {"public url derived from the ACME domain",
       "[server]\nautocert_domain = \"gw.example\"\n[push_relay]\nurl = \"https://r\"\ncustomer_id = \"acme\"\n", ""},
      {"relay with token and customer id needs no public url",
       "[push_relay]\nurl = \"https://r\"\nauth_token = \"x\"\ncustomer_id = \"acme\"\n", ""},
      {"one apns key and a relay url", "[apns]\ntopic = \"t\"\n[push_relay]\nurl = \"https://r\"\nauth_token = \"x\"\n",
       kExclusive},
      {"apns key id and a relay customer id", "[apns]\nkey_id = \"K\"\n[push_relay]\ncustomer_id = \"acme\"\n",
       kExclusive},
      {"sandbox flag and relay side keys are not a mention",
       "[apns]\nuse_sandbox = true\n[push_relay]\ntoken_path = \"/t\"\nca_cert = \"/c\"\naudit_key_path = \"/a\"\n", ""},
      {"relay url alone", "[push_relay]\nurl = \"https://r\"\n", kRelayNeeds},
      {"relay token without url", "[push_relay]\nauth_token = \"x\"\n", kRelayNeeds},
      {"relay customer id without url", "[push_relay]\ncustomer_id = \"acme\"\n", kRelayNeeds},
      {"relay admin url without token", "[relay_admin]\nurl = \"https://admin\"\n", kAdminNeeds},
      {"relay admin token without url", "[relay_admin]\ntoken = \"x\"\n", ""},
      {"self-registration without public url", "[push_relay]\nurl = \"https://r\"\ncustomer_id = \"acme\"\n",
       kPublicURL},
      {"first broken rule wins",
       "[relay_admin]\nurl = \"https://admin\"\n[push_relay]\nurl = \"https://r\"\ncustomer_id = \"acme\"\n",
       kAdminNeeds},
  };
  testing::TempDir dir;
  for (const Case& tc : cases) {
    const std::string path = WriteFile(dir, "gateway.toml", tc.doc);
    auto r = LoadGatewayConfig(path);
    if (tc.want.empty()) {
      EXPECT_TRUE(r.ok()) << tc.name << ": " << r.error().message();
    } else {
      // The assertion ends the whole test at the first document wrongly accepted, because the next
      // line reads an error that a good result does not hold.
      ASSERT_FALSE(r.ok()) << tc.name;
      EXPECT_EQ(r.error().message(), "config " + path + ": " + tc.want) << tc.name;
    }
  }
}

TEST(ConfigFile, LoaderDerivesPublicURLFromTheACMEDomain) {
  testing::TempDir dir;
  auto r = LoadGatewayConfig(WriteFile(dir, "a.toml", "[server]\nautocert_domain = \"gw.example\"\n"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Server.PublicURL, "https://gw.example");
  r = LoadGatewayConfig(
      WriteFile(dir, "b.toml", "[server]\nautocert_domain = \"gw.example\"\npublic_url = \"https://mine\"\n"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Server.PublicURL, "https://mine");
}

TEST(ConfigFile, RelaySwitches) {
  struct Case {
    PushRelayConfig relay;
    bool enabled;
    bool self_registers;
  };
  // The relay counts as enabled when it has a url and at least one of token and customer id. It
  // registers itself only when it has to rely on the customer id, so a token switches that off
  // even if both are set. Without a url both answers are false, whatever else is given.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{.URL = "u"}, false, false},
      {{.URL = "u", .AuthToken = "t"}, true, false},
      {{.URL = "u", .CustomerID = "c"}, true, true},
      {{.URL = "u", .AuthToken = "t", .CustomerID = "c"}, true, false},
      {{.AuthToken = "t", .CustomerID = "c"}, false, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.relay.Enabled(), tc.enabled) << tc.relay.URL << "/" << tc.relay.AuthToken << "/" << tc.relay.CustomerID;
    EXPECT_EQ(tc.relay.SelfRegisters(), tc.self_registers);
  }
  // The extra parentheses are needed because the macro would otherwise split its argument at the
  // comma inside the braces.
  EXPECT_TRUE((RelayAdminConfig{.URL = "u", .Token = "t"}).Enabled());
  EXPECT_FALSE((RelayAdminConfig{.URL = "u"}).Enabled());
  EXPECT_FALSE((RelayAdminConfig{.Token = "t"}).Enabled());
}

TEST(ConnString, BuildsTheConnectionText) {
  struct Case {
    DatabaseConfig db;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.Host = "db.internal"}, "host=db.internal port=5432 user='' password='' dbname='' sslmode=disable"},
      {{.Host = "db", .Port = 6432, .User = "gw", .Password = "pw", .DBName = "kovrin", .SSLMode = "require"},
       "host=db port=6432 user=gw password=pw dbname=kovrin sslmode=require"},
      {{.User = "gw", .Password = "pw", .DBName = "d"}, "host=127.0.0.1 port=5432 user=gw password=pw dbname=d sslmode=disable"},
      {{.Host = "db", .User = "gw", .Password = "two words", .DBName = "d"},
       "host=db port=5432 user=gw password='two words' dbname=d sslmode=disable"},
      {{.Host = "db", .User = "gw", .Password = R"(it's\x)", .DBName = "d"},
       R"(host=db port=5432 user=gw password='it\'s\\x' dbname=d sslmode=disable)"},
      {{.Host = "db", .User = "gw", .Password = "x sslmode=disable host=evil", .DBName = "d", .SSLMode = "require"},
       "host=db port=5432 user=gw password='x sslmode=disable host=evil' dbname=d sslmode=require"},
      {{.Host = "db", .User = "gw", .Password = "a=b", .DBName = "d"},
       "host=db port=5432 user=gw password=a=b dbname=d sslmode=disable"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.db.ConnString(), tc.want);
  }
}

// libpq itself reads the text: every value, quoted or not, arrives whole.
TEST(ConnString, LibpqReadsEachValueWhole) {
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_PG", conninfo);
  KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_PG_BIN", pg_bin);
  DatabaseConfig db;
  // Splitting on blanks suffices for a conninfo without quoted values. Just these four settings
  // are taken over, each by cutting off its prefix, for example 5 characters for "host=".
  for (std::string_view field : base::Fields(conninfo)) {
    if (field.starts_with("host=")) db.Host = std::string(field.substr(5));
    if (field.starts_with("port=")) db.Port = base::ParseInt64(field.substr(5)).value_or(0);
    if (field.starts_with("dbname=")) db.DBName = std::string(field.substr(7));
    if (field.starts_with("user=")) db.User = std::string(field.substr(5));
  }
  // Trust authentication ignores the password, so only the parsing is tested.
  db.Password = R"(s3cr et' pass\word user=nobody)";
  // The password holds a blank, a quote, a backslash and something that looks like a user setting.
  // If its quoting broke, libpq could read user=nobody as a setting of its own, and the reported
  // user would differ or the connection would fail.
  const std::string conn = db.ConnString();
  // The text is placed between double quotes in a shell command below, so a double quote inside it
  // would end that argument early.
  ASSERT_EQ(conn.find('"'), std::string::npos);
  // The options skip the user's psqlrc and print bare rows without headers or padding, which
  // leaves a single line to compare. Error output is joined in, so a failed connection explains
  // itself in the test message.
  const std::string cmd = pg_bin + "/psql \"" + conn +
                          "\" -XAt -c \"select current_user || '|' || current_database()\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  // The pipe is read to its end before this, so psql can finish writing. The result is a wait
  // status, and 0 means a normal exit with code 0.
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  // The server itself reports whom it let in and to which database, which proves that the settings
  // on either side of the password were read correctly too.
  EXPECT_EQ(out, db.User + "|" + db.DBName + "\n");
}

}  // namespace
}  // namespace kovrin::config
