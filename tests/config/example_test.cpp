// The example configuration docs/gateway.example.toml against the loader:
// it loads, it names every key the loader reads and no other, every key comes
// with its description, and the value it states for each key is the default
// the code applies when the key is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/acme/manager.h"
#include "base/strings.h"
#include "config/config.h"
#include "core/signer/signer.h"
#include "dbx/db.h"
#include "gateway/config.h"
#include "logging/logging.h"
#include "netaccess/netaccess.h"
#include "support/capture_sink.h"
#include "support/test_env.h"

namespace kovrin::config {
namespace {

// The path starts from the source directory macro, so these tests read the example that lies in
// the source tree and not a copy beside the test binary.
const std::string kExample = std::string(KOVRIN_SOURCE_DIR) + "/docs/gateway.example.toml";

// Each name is put on a line of its own with the break in front, so a list in a failure message
// starts below the message text and an empty list adds nothing.
std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

// What is in a but not in b, in a's order and with a's repeats kept: {x, y, y} minus {x} gives {y,
// y}. The difference is one-sided, so the tests that need equality call it both ways, which also
// tells a key that is lacking from one that is surplus.
std::vector<std::string> Minus(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::set<std::string> drop(b.begin(), b.end());
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (drop.count(x) == 0) out.push_back(x);
  }
  return out;
}

// KeyNames is a list kept for others to compare with, so it is held against the decoder itself
// here. The later tests in this file take the list as the truth about what the loader reads.
TEST(KeyNames, EveryListedKeyIsOneTheDecoderReads) {
  const std::vector<std::string> names = KeyNames();
  // A lower bound, not the exact count. It stops an empty list from reaching front() and from
  // passing the loop below without a single check.
  ASSERT_GE(names.size(), 19u);
  EXPECT_EQ(names.front(), "server.listen_addr");
  // A set drops repeats, so the two sizes agree only when each name is listed once.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name twice";
  // A table is of no field's type, so the decoder refuses it for every key it
  // reads, naming the key; a key it does not read is left alone.
  for (const std::string& name : names) {
    // The part before the first dot becomes the table header and the rest the key:
    // "server.listen_addr" turns into "[server]" followed by "listen_addr = { x = 1 }".
    const size_t dot = name.find('.');
    ASSERT_NE(dot, std::string::npos) << name;
    const std::string doc = base::StrCat("[", name.substr(0, dot), "]\n", name.substr(dot + 1), " = { x = 1 }\n");
    // A new config for each name, so nothing decoded for one key can affect the next.
    GatewayConfig cfg;
    Status s = DecodeTOML(doc, cfg);
    ASSERT_FALSE(s.ok()) << name << " is listed but not read";
    // A failed decode alone could also come from a malformed document. The key in the message
    // shows that it was this key's type that was refused.
    EXPECT_NE(s.error().message().find(base::StrCat("(last key \"", name, "\")")), std::string::npos)
        << s.error().message();
  }
  GatewayConfig cfg;
  // The counterpart of the loop: the same wrong-typed value under a name that is not read decodes
  // without error, so the refusals above do depend on the key being known.
  EXPECT_TRUE(DecodeTOML("[server]\nlisten_address = { x = 1 }\n", cfg).ok());
}

// DocumentKeys works from the text of a document, independent of what the decoder knows. That is
// what lets the example be searched for names that decoding would silently pass over.
TEST(DocumentKeys, NamesEveryValueAsWritten) {
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> want;
  };
  // The cases fix what counts as a key. Spelling is kept, so TLS_Cert is not folded to lower case;
  // a table with entries is named only through them, while an empty one is named itself; inline
  // tables are walked like ordinary ones. An array is one value, even an array of tables, so the
  // name inside [[plugins]] is not reported.
  const std::vector<Case> cases = {
      {"empty", "# nothing\n", {}},
      {"keys of sections", "[server]\nlisten_addr = \":1\"\nTLS_Cert = \"c\"\n[log]\nlevel = \"info\"\n",
       {"server.listen_addr", "server.TLS_Cert", "log.level"}},
      {"top-level value and empty table", "stray = 1\n[empty]\n", {"stray", "empty"}},
      {"deeper tables and inline tables", "[server.extra]\na = 1\n[ca]\nt = { b = 2 }\n", {"server.extra.a", "ca.t.b"}},
      {"arrays are values", "[webadmin]\nallowed_origins = [\"a\", \"b\"]\n[[plugins]]\nname = \"x\"\n",
       {"webadmin.allowed_origins", "plugins"}},
  };
  for (const Case& tc : cases) {
    auto keys = DocumentKeys(tc.doc);
    ASSERT_TRUE(keys.ok()) << tc.name << ": " << keys.error().message();
    std::vector<std::string> got = *keys;
    std::vector<std::string> want = tc.want;
    // Order is not part of what is promised, so both sides are sorted. Sorted vectors are compared
    // and not sets, so a key reported twice would still fail.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << tc.name;
  }
  auto bad = DocumentKeys("[server\n");
  ASSERT_FALSE(bad.ok());
  // Only the start of the message is compared, which pins the line and leaves the column open.
  EXPECT_TRUE(bad.error().message().starts_with("toml: line 1, column ")) << bad.error().message();
}

TEST(ExampleConfig, LoadsWithTheGatewaysLoader) {
  // This takes the whole loading path from a file name, not just DecodeTOML, so whatever the
  // loader does beyond decoding must accept the example as well.
  auto cfg = LoadGatewayConfig(kExample);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The example changes nothing by itself: no CA is admitted, no peer is
  // configured, no push is sent.
  EXPECT_EQ(cfg->CA.Token, "");
  EXPECT_EQ(cfg->Server.PublicURL, "");
  EXPECT_EQ(cfg->Redis.Addr, "");
  EXPECT_FALSE(cfg->PushRelay.Enabled());
  EXPECT_FALSE(cfg->RelayAdmin.Enabled());
}

TEST(ExampleConfig, NamesEveryKeyTheLoaderReadsAndNoOther) {
  // The names come from the raw text and not from a loaded config. Decoding leaves unknown keys
  // alone, so a misspelt key in the example would load without complaint and go unnoticed.
  auto keys = DocumentKeys(testing::Slurp(kExample));
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  const std::vector<std::string> read = KeyNames();
  // Comparing the difference with an empty list, and printing it again through Join, makes a
  // failure name the keys to add to the example.
  EXPECT_EQ(Minus(read, *keys), std::vector<std::string>{})
      << "keys the loader reads that docs/gateway.example.toml lacks:" << Join(Minus(read, *keys));
  EXPECT_EQ(Minus(*keys, read), std::vector<std::string>{})
      << "keys in docs/gateway.example.toml that the loader does not read (or spells otherwise):"
      << Join(Minus(*keys, read));
}

TEST(ExampleConfig, EveryKeyFollowsItsDescription) {
  // The file is read line by line because comments are not part of the parsed values.
  std::istringstream in(testing::Slurp(kExample));
  std::string line;
  std::string previous;
  int number = 0;
  int keys = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string trimmed(base::TrimSpace(line));
    // A line that is neither blank, comment nor table header counts as a key. Each value in the
    // example therefore has to fit on one line: the continuation lines of an array spread over
    // several would be counted as keys too. The empty check comes first because trimmed[0] is
    // looked at next.
    const bool value = !trimmed.empty() && trimmed[0] != '#' && trimmed[0] != '[';
    if (value) {
      ++keys;
      // The comment must be on the line directly above. A blank line in between fails, and so does
      // the second of two keys that share one comment.
      EXPECT_TRUE(previous.starts_with("#")) << "line " << number << " (" << trimmed
                                             << ") has no comment line right above it";
    }
    // This is set for blank lines and headers as well, which is what makes "directly above"
    // strict. Being trimmed, an indented comment still begins with #.
    previous = trimmed;
  }
  // A key that is only shown commented out is not counted above, so it makes the total fall short
  // here.
  EXPECT_EQ(keys, static_cast<int>(KeyNames().size()));
}

// A value as the comparison shows it.
std::string Text(std::string_view v) { return base::Quote(v); }
// Needed for string literals: without this overload Text("") would pick the bool one, since a
// pointer converts to bool by a built-in conversion that ranks before building a string, and the
// result would be "true".
std::string Text(const char* v) { return base::Quote(v); }
std::string Text(const std::string& v) { return base::Quote(v); }
// A plain int fits this overload and the bool one equally well, which makes the call ambiguous.
// Writing int64_t{...}, as the pool rows below do, selects this one.
std::string Text(int64_t v) { return std::to_string(v); }
std::string Text(bool v) { return v ? "true" : "false"; }
// The text is made from the duration's value, so the way the example spells a time does not matter
// in the comparison.
std::string Text(Duration d) { return d.String(); }
std::string Text(const std::vector<std::string>& v) {
  std::string out = "[";
  // The size exceeds 1 once something follows the opening bracket, so the separator is left out
  // before the first element: a and b give ["a", "b"], and an empty list gives [].
  for (const auto& x : v) out += (out.size() > 1 ? ", " : "") + base::Quote(x);
  return out + "]";
}

// "name=value" of a libpq connection text as ConnString writes it, quotes
// taken off.
std::map<std::string, std::string> ConnFields(const std::string& conn) {
  std::map<std::string, std::string> out;
  std::istringstream in(conn);
  std::string word;
  // Words are split at white space, so this holds only for values without blanks. That is enough
  // here, where just a simple host name is set and the rest are defaults.
  while (in >> word) {
    const size_t eq = word.find('=');
    std::string value = word.substr(eq + 1);
    // Only the empty value is unwrapped; other quoted values would keep their quotes. Without
    // this, an empty field would compare as two quote characters against the example's empty
    // string.
    if (value == "''") value.clear();
    out[word.substr(0, eq)] = value;
  }
  return out;
}

// How a logger built from a level and a format text writes: its level and
// whether its lines are JSON.
std::string LoggerShape(const std::string& level, const std::string& format) {
  // Log settings are compared by their effect and not their text, so an empty setting equals the
  // name of whatever it falls back to.
  auto sink = std::make_shared<testing::CaptureSink>();
  const logging::Logger log = logging::New(level, format, sink);
  // An error line is used because a level that drops debug or info lines still lets it through,
  // which leaves a line to look at.
  log.Error("probe");
  const std::vector<std::string> lines = sink->Lines();
  // JSON is recognised by the opening brace. When nothing was captured the shape is reported as
  // text.
  const bool json = !lines.empty() && lines.back().starts_with("{");
  return base::StrCat(logging::LevelName(log.level()), json ? " json" : " text");
}

TEST(ExampleConfig, StatesTheCodesOwnDefaultForEveryKey) {
  auto loaded = LoadGatewayConfig(kExample);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const GatewayConfig& doc = *loaded;
  // This supplies the code's side for most rows. Other rows use named constants, the connection
  // text or the pool options, because the default is applied there and not in this record.
  const gateway::Config code = gateway::DefaultConfig();
  // What the connection text carries when only [database] host is set.
  DatabaseConfig host_only;
  // With the other fields unset, ConnString has to fill in port, user, database name and SSL mode
  // by itself, and those fallbacks are what the example must state.
  host_only.Host = "db.example";
  const std::map<std::string, std::string> conn = ConnFields(host_only.ConnString());
  // Default-constructed, so its members hold the limits that apply when the configuration sets
  // none.
  const dbx::PoolOptions pool;
  // Keys whose absence leaves the field empty, 0 or false and the code decides
  // from there (a path beside the database file, the maker's index, ...):
  // the example states that zero value.
  const std::string zero_text = Text(""), zero_duration = Text(Duration());

  // Both sides are kept as text, so strings, numbers, flags, durations and lists can share one
  // table and one comparison.
  struct Row {
    std::string key;
    std::string documented;
    std::string code;
  };
  // The port from the connection text is used without Text, which would quote it and so differ
  // from the bare number beside it. conn.at throws if a field is not there, so the test fails
  // instead of comparing with nothing. The pool lifetime is divided down to whole minutes: five
  // minutes give 5. Optional flags read as false when the example leaves them out,
  // client_policy.enabled is the inverse of the record's Disabled flag, and each log row leaves
  // the other setting empty so that only one varies.
  const std::vector<Row> rows = {
      {"server.listen_addr", Text(doc.Server.ListenAddr), Text(gateway::kDefaultListenAddr)},
      {"server.tls_cert", Text(doc.Server.TLSCert), Text(code.TLSCertFile)},
      {"server.tls_key", Text(doc.Server.TLSKey), Text(code.TLSKeyFile)},
      {"server.autocert_domain", Text(doc.Server.AutocertDomain), Text(code.AutocertDomain)},
      {"server.autocert_cache_dir", Text(doc.Server.AutocertCacheDir), Text(code.AutocertCacheDir)},
      {"server.autocert_email", Text(doc.Server.AutocertEmail), Text(code.AutocertEmail)},
      {"server.public_url", Text(doc.Server.PublicURL), zero_text},
      {"server.signer_enroll_ttl", Text(doc.Server.SignerEnrollTTL), Text(core::signer::kDefaultEnrollTTL)},
      {"server.require_signed_requests", Text(doc.Server.RequireSignedRequests), Text(code.RequireSignedRequests)},
      {"ca.token", Text(doc.CA.Token), Text(code.CAToken)},
      {"ca.address", Text(doc.CA.Address), zero_text},
      {"ca.tls_cert", Text(doc.CA.TLSCert), zero_text},
      {"ca.tls_key", Text(doc.CA.TLSKey), zero_text},
      {"ca.tls_ca", Text(doc.CA.TLSCA), zero_text},
      {"database.driver", Text(doc.Database.Driver), Text(dbx::Normalize(code.DBDriver))},
      {"database.path", Text(doc.Database.Path), Text(code.DBPath)},
      {"database.host", Text(doc.Database.Host), zero_text},
      {"database.port", Text(doc.Database.Port), conn.at("port")},
      {"database.user", Text(doc.Database.User), Text(conn.at("user"))},
      {"database.password", Text(doc.Database.Password), Text(conn.at("password"))},
      {"database.dbname", Text(doc.Database.DBName), Text(conn.at("dbname"))},
      {"database.sslmode", Text(doc.Database.SSLMode), Text(conn.at("sslmode"))},
      {"database.max_open_conns", Text(doc.Database.MaxOpenConns), Text(int64_t{pool.MaxOpenConns})},
      {"database.max_idle_conns", Text(doc.Database.MaxIdleConns), Text(int64_t{pool.MaxIdleConns})},
      {"database.conn_max_lifetime_min", Text(doc.Database.ConnMaxLifetimeMin),
       Text(pool.ConnMaxLifetime.Nanoseconds() / Duration::Minutes(1).Nanoseconds())},
      {"ledger.db_path", Text(doc.Ledger.DBPath), zero_text},
      {"apns.team_id", Text(doc.APNs.TeamID), Text(code.APNsTeamID)},
      {"apns.key_id", Text(doc.APNs.KeyID), Text(code.APNsKeyID)},
      {"apns.key_path", Text(doc.APNs.KeyPath), Text(code.APNsKeyPath)},
      {"apns.topic", Text(doc.APNs.Topic), Text(code.APNsTopic)},
      {"apns.use_sandbox", Text(doc.APNs.UseSandbox), Text(code.APNsUseSandbox)},
      {"push_relay.url", Text(doc.PushRelay.URL), Text(code.PushRelayURL)},
      {"push_relay.auth_token", Text(doc.PushRelay.AuthToken), Text(code.PushRelayAuthToken)},
      {"push_relay.customer_id", Text(doc.PushRelay.CustomerID), Text(code.PushRelayCustomerID)},
      {"push_relay.token_path", Text(doc.PushRelay.TokenPath), Text(code.PushRelayTokenPath)},
      {"push_relay.ca_cert", Text(doc.PushRelay.CACert), Text(code.PushRelayCACert)},
      {"push_relay.audit_key_path", Text(doc.PushRelay.AuditKeyPath), Text(code.PushRelayAuditKey)},
      {"relay_admin.url", Text(doc.RelayAdmin.URL), Text(code.RelayAdminURL)},
      {"relay_admin.token", Text(doc.RelayAdmin.Token), Text(code.RelayAdminToken)},
      {"relay_admin.ca_cert", Text(doc.RelayAdmin.CACert), Text(code.RelayAdminCACert)},
      {"freeze.soft_timeout", Text(doc.Freeze.SoftTimeout), zero_duration},
      {"freeze.hard_timeout", Text(doc.Freeze.HardTimeout), zero_duration},
      {"cert.ttl", Text(doc.Cert.TTL), Text(gateway::kDefaultCertTTL)},
      {"siem.url", Text(doc.SIEM.URL), Text(code.SIEMURL)},
      {"siem.public_url", Text(doc.SIEM.PublicURL), Text(code.SIEMPublicURL)},
      {"review.token", Text(doc.Review.Token), Text(code.ReviewToken)},
      {"gateway_key.key_path", Text(doc.GatewayKey.KeyPath), Text(code.GatewayKey.KeyPath)},
      {"gateway_key.tpm_disabled", Text(doc.GatewayKey.TPMDisabled), Text(code.GatewayKey.TPMDisabled)},
      {"gateway_key.tpm_required", Text(doc.GatewayKey.TPMRequired), Text(code.GatewayKey.TPMRequired)},
      {"redis.addr", Text(doc.Redis.Addr), Text(code.RedisAddr)},
      {"redis.password", Text(doc.Redis.Password), Text(code.RedisPassword)},
      {"redis.db", Text(doc.Redis.DB), Text(code.RedisDB)},
      {"webadmin.enabled", Text(doc.WebAdmin.Enabled), Text(code.WebAdminEnabled)},
      {"webadmin.login_ttl", Text(doc.WebAdmin.LoginTTL), Text(gateway::kDefaultWebLoginTTL)},
      {"webadmin.session_ttl", Text(doc.WebAdmin.SessionTTL), Text(gateway::kDefaultWebSessionTTL)},
      {"webadmin.require_pop", Text(doc.WebAdmin.RequirePoP.value_or(false)), Text(code.WebRequirePoP)},
      {"webadmin.allowed_origins", Text(doc.WebAdmin.AllowedOrigins), Text(code.WebAllowedOrigins)},
      {"log.level", LoggerShape(doc.Log.Level, ""), LoggerShape(code.LogLevel, "")},
      {"log.format", LoggerShape("", doc.Log.Format), LoggerShape("", code.LogFormat)},
      {"netaccess.hook", Text(doc.NetAccess.Hook), Text(code.NetAccess.Hook)},
      {"netaccess.default_ttl", Text(doc.NetAccess.DefaultTTL), Text(netaccess::kDefaultTTL)},
      {"netaccess.max_ttl", Text(doc.NetAccess.MaxTTL), Text(netaccess::kDefaultMaxTTL)},
      {"netaccess.timeout", Text(doc.NetAccess.Timeout), Text(netaccess::kDefaultTimeout)},
      {"netaccess.env", Text(doc.NetAccess.Env), Text(code.NetAccess.Env)},
      {"notify.secret_key_path", Text(doc.Notify.SecretKeyPath), Text(code.NotifySecretKeyPath)},
      {"notify.console_url", Text(doc.Notify.ConsoleURL), Text(code.NotifyConsoleURL)},
      {"notify.allow_private_targets", Text(doc.Notify.AllowPrivateTargets), Text(code.NotifyAllowPrivateTargets)},
      {"update_check.enabled", Text(doc.UpdateCheck.Enabled.value_or(false)), Text(code.UpdateCheckEnabled)},
      {"update_check.url", Text(doc.UpdateCheck.URL), Text(code.UpdateCheckURL)},
      {"client_policy.enabled", Text(doc.ClientPolicy.Enabled.value_or(false)), Text(!code.ClientPolicyDisabled)},
      {"client_policy.download_url", Text(doc.ClientPolicy.DownloadURL), Text(code.ClientPolicyDownloadURL)},
  };
  // The ACME manager's own fallback is the start-up record's.
  EXPECT_EQ(Text(code.AutocertCacheDir), Text(adapter::acme::kDefaultCacheDir));
  // The listen_addr row compares with the constant only. This ties the constant to the start-up
  // record, so the two cannot drift apart unseen.
  EXPECT_EQ(Text(code.ListenAddr), Text(gateway::kDefaultListenAddr));

  std::vector<std::string> covered;
  for (const Row& r : rows) {
    covered.push_back(r.key);
    // EXPECT and not ASSERT, so one run reports each row that differs.
    EXPECT_EQ(r.documented, r.code) << r.key << ": docs/gateway.example.toml states " << r.documented
                                    << ", the code's default is " << r.code;
  }
  // A key newly added to KeyNames fails here until it has a row, which keeps the table complete.
  EXPECT_EQ(Minus(KeyNames(), covered), std::vector<std::string>{})
      << "keys without a default to compare with (add a row):" << Join(Minus(KeyNames(), covered));
  // The other direction catches a row whose key was renamed or removed, or is misspelt in the
  // table.
  EXPECT_EQ(Minus(covered, KeyNames()), std::vector<std::string>{}) << "rows for keys the loader does not read";
}

}  // namespace
}  // namespace kovrin::config
