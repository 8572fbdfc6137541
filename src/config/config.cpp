#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <toml++/toml.h>
#include <utility>

#include "base/files.h"
#include "base/strings.h"

namespace kovrin::config {
namespace {

using base::StrCat;

// The keys of each section, in declared order. The decoder visits them, and
// KeyNames lists them; a key the lists do not name is never looked at.
template <class V>
void Fields(ServerConfig& c, V& v) {
  v("listen_addr", c.ListenAddr);
  v("tls_cert", c.TLSCert);
  v("tls_key", c.TLSKey);
  v("autocert_domain", c.AutocertDomain);
  v("autocert_cache_dir", c.AutocertCacheDir);
  v("autocert_email", c.AutocertEmail);
  v("public_url", c.PublicURL);
  v("signer_enroll_ttl", c.SignerEnrollTTL);
  v("require_signed_requests", c.RequireSignedRequests);
}
template <class V>
void Fields(CAClientConfig& c, V& v) {
  v("token", c.Token);
  v("address", c.Address);
  v("tls_cert", c.TLSCert);
  v("tls_key", c.TLSKey);
  v("tls_ca", c.TLSCA);
}
template <class V>
void Fields(DatabaseConfig& c, V& v) {
  v("driver", c.Driver);
  v("path", c.Path);
  v("host", c.Host);
  v("port", c.Port);
  v("user", c.User);
  v("password", c.Password);
  v("dbname", c.DBName);
  v("sslmode", c.SSLMode);
  v("max_open_conns", c.MaxOpenConns);
  v("max_idle_conns", c.MaxIdleConns);
  v("conn_max_lifetime_min", c.ConnMaxLifetimeMin);
}
template <class V>
void Fields(LedgerConfig& c, V& v) {
  v("db_path", c.DBPath);
}
template <class V>
void Fields(APNsConfig& c, V& v) {
  v("team_id", c.TeamID);
  v("key_id", c.KeyID);
  v("key_path", c.KeyPath);
  v("topic", c.Topic);
  v("use_sandbox", c.UseSandbox);
}
template <class V>
void Fields(PushRelayConfig& c, V& v) {
  v("url", c.URL);
  v("auth_token", c.AuthToken);
  v("customer_id", c.CustomerID);
  v("token_path", c.TokenPath);
  v("ca_cert", c.CACert);
  v("audit_key_path", c.AuditKeyPath);
}
template <class V>
void Fields(RelayAdminConfig& c, V& v) {
  v("url", c.URL);
  v("token", c.Token);
  v("ca_cert", c.CACert);
}
template <class V>
void Fields(FreezeConfig& c, V& v) {
  v("soft_timeout", c.SoftTimeout);
  v("hard_timeout", c.HardTimeout);
}
template <class V>
void Fields(CertConfig& c, V& v) {
  v("ttl", c.TTL);
}
template <class V>
void Fields(SIEMConfig& c, V& v) {
  v("url", c.URL);
  v("public_url", c.PublicURL);
}
template <class V>
void Fields(ReviewConfig& c, V& v) {
  v("token", c.Token);
}
template <class V>
void Fields(GatewayKeyConfig& c, V& v) {
  v("key_path", c.KeyPath);
  v("tpm_disabled", c.TPMDisabled);
  v("tpm_required", c.TPMRequired);
}
template <class V>
void Fields(RedisConfig& c, V& v) {
  v("addr", c.Addr);
  v("password", c.Password);
  v("db", c.DB);
}
template <class V>
void Fields(WebAdminConfig& c, V& v) {
  v("enabled", c.Enabled);
  v("login_ttl", c.LoginTTL);
  v("session_ttl", c.SessionTTL);
  v("require_pop", c.RequirePoP);
  v("allowed_origins", c.AllowedOrigins);
}
template <class V>
void Fields(LogConfig& c, V& v) {
  v("level", c.Level);
  v("format", c.Format);
}
template <class V>
void Fields(NetAccessConfig& c, V& v) {
  v("hook", c.Hook);
  v("default_ttl", c.DefaultTTL);
  v("max_ttl", c.MaxTTL);
  v("timeout", c.Timeout);
  v("env", c.Env);
}
template <class V>
void Fields(NotifyConfig& c, V& v) {
  v("secret_key_path", c.SecretKeyPath);
  v("console_url", c.ConsoleURL);
  v("allow_private_targets", c.AllowPrivateTargets);
}
template <class V>
void Fields(UpdateCheckConfig& c, V& v) {
  v("enabled", c.Enabled);
  v("url", c.URL);
}
template <class V>
void Fields(ClientPolicyConfig& c, V& v) {
  v("enabled", c.Enabled);
  v("download_url", c.DownloadURL);
}
template <class V>
void Fields(GatewayConfig& c, V& v) {
  v("server", c.Server);
  v("ca", c.CA);
  v("database", c.Database);
  v("ledger", c.Ledger);
  v("apns", c.APNs);
  v("push_relay", c.PushRelay);
  v("relay_admin", c.RelayAdmin);
  v("freeze", c.Freeze);
  v("cert", c.Cert);
  v("siem", c.SIEM);
  v("review", c.Review);
  v("gateway_key", c.GatewayKey);
  v("redis", c.Redis);
  v("webadmin", c.WebAdmin);
  v("log", c.Log);
  v("netaccess", c.NetAccess);
  v("notify", c.Notify);
  v("update_check", c.UpdateCheck);
  v("client_policy", c.ClientPolicy);
}

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "none";
  }
}

Error KeyError(const toml::node& n, const std::string& key, std::string_view problem) {
  return Error(StrCat("toml: line ", n.source().begin.line, " (last key ", base::Quote(key), "): ", problem));
}

// Never quotes the value: it may be a secret.
Error Incompatible(const toml::node& n, const std::string& key, std::string_view destination) {
  return KeyError(n, key,
                  StrCat("incompatible types: TOML value has type ", TypeName(n), "; destination has type ",
                         destination));
}

// The text a non-string value turns into before it is read as a duration,
// as Go's fmt writes it (%d, %f, %v).
std::optional<std::string> DurationText(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return n.as_string()->get();
    case toml::node_type::integer: return std::to_string(n.as_integer()->get());
    case toml::node_type::boolean: return std::string(n.as_boolean()->get() ? "true" : "false");
    case toml::node_type::floating_point: {
      const double f = n.as_floating_point()->get();
      if (std::isnan(f)) return std::string("NaN");
      if (std::isinf(f)) return std::string(f > 0 ? "+Inf" : "-Inf");
      char buf[512];
      std::snprintf(buf, sizeof(buf), "%f", f);
      return std::string(buf);
    }
    case toml::node_type::date: {
      std::ostringstream os;
      os << *n.as_date();
      return os.str();
    }
    case toml::node_type::time: {
      std::ostringstream os;
      os << *n.as_time();
      return os.str();
    }
    case toml::node_type::date_time: {
      std::ostringstream os;
      os << *n.as_date_time();
      return os.str();
    }
    default: return std::nullopt;
  }
}

std::string KeyPath(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : StrCat(prefix, ".", key);
}

class Decoder {
 public:
  template <class T>
  Status Table(const toml::table& table, const std::string& prefix, T& out) {
    Visitor v{this, &table, &prefix, Ok()};
    Fields(out, v);
    return v.status;
  }

 private:
  struct Visitor {
    Decoder* decoder;
    const toml::table* table;
    const std::string* prefix;
    Status status;
    template <class F>
    void operator()(std::string_view name, F& field) {
      if (status.ok()) status = decoder->Key(*table, *prefix, name, field);
    }
  };

  // Every key that names the field is decoded, so a wrong type anywhere stops
  // the load; the case-insensitive matches go first and the exact one last,
  // so that the exact spelling wins.
  template <class F>
  Status Key(const toml::table& table, const std::string& prefix, std::string_view name, F& field) {
    const toml::node* exact = nullptr;
    std::string exact_key;
    for (auto&& [k, node] : table) {
      const std::string_view key = k.str();
      if (key == name) {
        exact = &node;
        exact_key = key;
      } else if (base::EqualFold(key, name)) {
        if (Status s = Value(KeyPath(prefix, key), node, field); !s) return s;
      }
    }
    if (exact != nullptr) return Value(KeyPath(prefix, exact_key), *exact, field);
    return Ok();
  }

  Status Value(const std::string& key, const toml::node& n, std::string& out) {
    const auto* v = n.as_string();
    if (v == nullptr) return Incompatible(n, key, "string");
    out = v->get();
    return Ok();
  }
  Status Value(const std::string& key, const toml::node& n, int64_t& out) {
    const auto* v = n.as_integer();
    if (v == nullptr) return Incompatible(n, key, "integer");
    out = v->get();
    return Ok();
  }
  Status Value(const std::string& key, const toml::node& n, bool& out) {
    const auto* v = n.as_boolean();
    if (v == nullptr) return Incompatible(n, key, "boolean");
    out = v->get();
    return Ok();
  }
  Status Value(const std::string& key, const toml::node& n, std::optional<bool>& out) {
    bool b = false;
    if (Status s = Value(key, n, b); !s) return s;
    out = b;
    return Ok();
  }
  Status Value(const std::string& key, const toml::node& n, Duration& out) {
    auto text = DurationText(n);
    if (!text) return Incompatible(n, key, "duration");
    auto d = UnmarshalDuration(*text);
    if (!d) return KeyError(n, key, d.error().message());
    out = *d;
    return Ok();
  }
  Status Value(const std::string& key, const toml::node& n, std::vector<std::string>& out) {
    const auto* arr = n.as_array();
    if (arr == nullptr) return Incompatible(n, key, "array of strings");
    std::vector<std::string> list;
    list.reserve(arr->size());
    for (const toml::node& elem : *arr) {
      const auto* s = elem.as_string();
      if (s == nullptr) return Incompatible(elem, key, "string");
      list.push_back(s->get());
    }
    out = std::move(list);
    return Ok();
  }
  // A section record.
  template <class T>
  Status Value(const std::string& key, const toml::node& n, T& out) {
    const auto* t = n.as_table();
    if (t == nullptr) return Incompatible(n, key, "table");
    return Table(*t, key, out);
  }
};

// Walks the same tables as the decoder and writes down each key's path: a
// field that has a key table of its own is a section, any other a value.
class NameLister {
 public:
  NameLister(std::string prefix, std::vector<std::string>& out) : prefix_(std::move(prefix)), out_(out) {}

  template <class F>
  void operator()(std::string_view name, F& field) {
    if constexpr (requires(NameLister& v) { Fields(field, v); }) {
      NameLister inner(KeyPath(prefix_, name), out_);
      Fields(field, inner);
    } else {
      out_.push_back(KeyPath(prefix_, name));
    }
  }

 private:
  std::string prefix_;
  std::vector<std::string>& out_;
};

void ListDocumentKeys(const toml::table& table, const std::string& prefix, std::vector<std::string>& out) {
  for (auto&& [k, node] : table) {
    const std::string path = KeyPath(prefix, k.str());
    const toml::table* inner = node.as_table();
    if (inner == nullptr || inner->empty()) {
      out.push_back(path);
    } else {
      ListDocumentKeys(*inner, path, out);
    }
  }
}

Result<toml::table> Parse(std::string_view document) {
  try {
    return toml::parse(document);
  } catch (const toml::parse_error& e) {
    return Error(StrCat("toml: line ", e.source().begin.line, ", column ", e.source().begin.column, ": ",
                        e.description()));
  }
}

// libpq reads a value up to the next white space unless it is quoted.
std::string ConnValue(std::string_view v) {
  bool plain = !v.empty();
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\'' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

Result<Duration> UnmarshalDuration(std::string_view text) { return base::ParseDuration(text); }

std::string MarshalDuration(Duration d) { return d.String(); }

std::string DatabaseConfig::ConnString() const {
  const std::string_view host = Host.empty() ? std::string_view("127.0.0.1") : std::string_view(Host);
  const int64_t port = Port == 0 ? 5432 : Port;
  const std::string_view sslmode = SSLMode.empty() ? std::string_view("disable") : std::string_view(SSLMode);
  return StrCat("host=", ConnValue(host), " port=", port, " user=", ConnValue(User),
                " password=", ConnValue(Password), " dbname=", ConnValue(DBName),
                " sslmode=", ConnValue(sslmode));
}

bool PushRelayConfig::Enabled() const { return !URL.empty() && (!AuthToken.empty() || !CustomerID.empty()); }

bool PushRelayConfig::SelfRegisters() const { return !URL.empty() && AuthToken.empty() && !CustomerID.empty(); }

bool RelayAdminConfig::Enabled() const { return !URL.empty() && !Token.empty(); }

Status GatewayConfig::ValidatePushRoute() const {
  const bool direct = !APNs.TeamID.empty() || !APNs.KeyID.empty() || !APNs.KeyPath.empty() || !APNs.Topic.empty();
  const bool relay = !PushRelay.URL.empty() || !PushRelay.AuthToken.empty() || !PushRelay.CustomerID.empty();
  if (direct && relay) {
    return Error(
        "[apns] and [push_relay] are mutually exclusive: delete one. [apns] dials Apple directly (needs your own "
        "Apple key); [push_relay] sends through Harbrane (for self-hosted installs)");
  }
  if (!direct && relay && (PushRelay.URL.empty() || (PushRelay.AuthToken.empty() && PushRelay.CustomerID.empty()))) {
    return Error(
        "[push_relay] needs a url plus either auth_token (a credential Harbrane issued you) or customer_id (the "
        "name to register under, for this gateway to ask for one itself)");
  }
  if (!RelayAdmin.URL.empty() && RelayAdmin.Token.empty()) {
    return Error(
        "[relay_admin] needs both url and token: without the token the relay answers 404 to every call, which "
        "reads as \"no such customer\"");
  }
  if (PushRelay.SelfRegisters() && Server.PublicURL.empty()) {
    return Error(
        "[push_relay] customer_id needs [server] public_url: the relay calls that address back to check the "
        "application really came from this gateway");
  }
  return Ok();
}

void GatewayConfig::DeriveServerPublicURL() {
  if (Server.PublicURL.empty() && !Server.AutocertDomain.empty()) {
    Server.PublicURL = "https://" + Server.AutocertDomain;
  }
}

Status DecodeTOML(std::string_view document, GatewayConfig& out) {
  auto root = Parse(document);
  if (!root) return root.error();
  Decoder decoder;
  return decoder.Table(*root, "", out);
}

std::vector<std::string> KeyNames() {
  std::vector<std::string> names;
  GatewayConfig shape;
  NameLister lister("", names);
  Fields(shape, lister);
  return names;
}

Result<std::vector<std::string>> DocumentKeys(std::string_view document) {
  auto root = Parse(document);
  if (!root) return root.error();
  std::vector<std::string> keys;
  ListDocumentKeys(*root, "", keys);
  return keys;
}

Status LoadTOML(const std::string& path, GatewayConfig& out) {
  auto data = base::ReadFile(path);
  if (!data) return data.error().Wrap(StrCat("read config ", path));
  if (Status s = DecodeTOML(*data, out); !s) return s.error().Wrap(StrCat("parse config ", path));
  return Ok();
}

Result<GatewayConfig> LoadGatewayConfig(const std::string& path) {
  GatewayConfig cfg;
  if (Status s = LoadTOML(path, cfg); !s) return s.error();
  cfg.DeriveServerPublicURL();
  if (Status s = cfg.ValidatePushRoute(); !s) return s.error().Wrap(StrCat("config ", path));
  return cfg;
}

}  // namespace kovrin::config
