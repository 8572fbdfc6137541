#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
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

// The sections and their keys as the decoder reads them.
struct SectionKeys {
  std::string name;
  std::vector<std::string> keys;
};

const std::vector<SectionKeys>& Schema() {
  static const std::vector<SectionKeys> schema = [] {
    std::vector<SectionKeys> out;
    for (const std::string& name : KeyNames()) {
      const size_t dot = name.find('.');
      const std::string section = name.substr(0, dot);
      if (out.empty() || out.back().name != section) out.push_back({section, {}});
      out.back().keys.push_back(name.substr(dot + 1));
    }
    return out;
  }();
  return schema;
}

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (insert, delete, change, swap of neighbours) from one spelling to the
// other, without regard to case.
size_t EditDistance(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t change = Fold(a[i - 1]) == Fold(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && Fold(a[i - 1]) == Fold(b[j - 2]) && Fold(a[i - 2]) == Fold(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// How many edits still count as a slip of the hand for a name this long: none
// for one or two letters, up to three for long names.
size_t Slack(std::string_view typed) {
  if (typed.size() <= 2) return 0;
  if (typed.size() <= 7) return 1;
  if (typed.size() <= 11) return 2;
  return 3;
}

// The distance when it is within `slack`, else nothing; names whose lengths
// alone differ by more are not compared (a long name costs no table).
std::optional<size_t> Near(std::string_view a, std::string_view b, size_t slack) {
  const size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > slack) return std::nullopt;
  const size_t d = EditDistance(a, b);
  if (d > slack) return std::nullopt;
  return d;
}

// The leading words of a key and each of its words: "signer_enroll_ttl" has
// "signer", "signer_enroll", "enroll", "ttl". A name typed short ("listen",
// "ttl") is near one of them rather than the whole key.
std::vector<std::string_view> KeyParts(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i < key.size() && key[i] != '_') continue;
    if (i < key.size()) parts.push_back(key.substr(0, i));
    if (start > 0 || i < key.size()) parts.push_back(key.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

// The nearest candidate so far; on a tie the one offered first (the decoder's
// order, the section's own keys before the others) stays.
struct Nearest {
  double score = 0;
  std::string name;
  void Offer(double s, std::string_view section, std::string_view key) {
    if (!name.empty() && s >= score) return;
    score = s;
    name = StrCat(section, ".", key);
  }
};

// The known key that `key`, written in the section at `section` (-1: at the top
// level, or in a section that is no known one), may be meant as. Ranked: the
// section's own keys by their spelling; then the same name in another section
// (above a near spelling of a part of a key only when just one section has
// it); with no section to go by, a near spelling in any section.
std::string Suggest(int section, std::string_view key) {
  const std::vector<SectionKeys>& schema = Schema();
  const size_t slack = Slack(key);
  Nearest best;
  if (section >= 0) {
    const SectionKeys& own = schema[static_cast<size_t>(section)];
    for (const std::string& k : own.keys) {
      if (auto d = Near(key, k, slack)) best.Offer(static_cast<double>(*d), own.name, k);
      for (std::string_view part : KeyParts(k)) {
        if (auto d = Near(key, part, slack)) best.Offer(static_cast<double>(*d) + 1, own.name, k);
      }
    }
  }
  size_t holders = 0;
  for (size_t i = 0; i < schema.size(); ++i) {
    if (static_cast<int>(i) == section) continue;
    for (const std::string& k : schema[i].keys) holders += base::EqualFold(k, key) ? 1 : 0;
  }
  for (size_t i = 0; i < schema.size(); ++i) {
    if (static_cast<int>(i) == section) continue;
    for (const std::string& k : schema[i].keys) {
      if (base::EqualFold(k, key)) best.Offer(holders == 1 ? 0.5 : 1.5, schema[i].name, k);
    }
  }
  if (section < 0) {
    for (const SectionKeys& s : schema) {
      for (const std::string& k : s.keys) {
        if (auto d = Near(key, k, slack); d && *d > 0) best.Offer(static_cast<double>(*d) + 1, s.name, k);
      }
    }
  }
  return best.name;
}

// The known section a table's name names (-1: none).
int SectionNamed(std::string_view name) {
  const std::vector<SectionKeys>& schema = Schema();
  for (size_t i = 0; i < schema.size(); ++i) {
    if (base::EqualFold(schema[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

// The known section nearest in spelling to an unknown one's name (-1: none is
// close).
int NearestSection(std::string_view name) {
  const std::vector<SectionKeys>& schema = Schema();
  int best = -1;
  size_t best_d = 0;
  for (size_t i = 0; i < schema.size(); ++i) {
    auto d = Near(name, schema[i].name, Slack(name));
    if (d && (best < 0 || *d < best_d)) {
      best = static_cast<int>(i);
      best_d = *d;
    }
  }
  return best;
}

// Every value under `node`, by its path below it ("" for the node itself when
// it is a value or an empty table).
void Leaves(const toml::node& node, const std::string& path,
            std::vector<std::pair<std::string, const toml::node*>>& out) {
  const toml::table* t = node.as_table();
  if (t == nullptr || t->empty()) {
    out.emplace_back(path, &node);
    return;
  }
  for (auto&& [k, inner] : *t) Leaves(inner, path.empty() ? std::string(k.str()) : KeyPath(path, k.str()), out);
}

// What the decoder leaves unread in a document it decoded: every value no key
// names, in document order. The matching is the decoder's (Key): without
// regard to case.
std::vector<UnknownKey> UnreadValues(const toml::table& root) {
  struct Found {
    UnknownKey key;
    uint32_t column = 0;
  };
  std::vector<Found> found;
  const auto add = [&found](const toml::node& n, std::string section, std::string key, std::string suggestion) {
    found.push_back({UnknownKey{std::move(section), std::move(key), std::move(suggestion),
                                static_cast<int64_t>(n.source().begin.line)},
                     n.source().begin.column});
  };
  const std::vector<SectionKeys>& schema = Schema();
  for (auto&& [k, node] : root) {
    const std::string name(k.str());
    const int section = SectionNamed(name);
    const toml::table* table = node.as_table();
    if (section >= 0) {
      // A section that is no table fails the decoding; nothing is left to list.
      if (table == nullptr) continue;
      const std::vector<std::string>& keys = schema[static_cast<size_t>(section)].keys;
      for (auto&& [kk, inner] : *table) {
        const std::string_view key = kk.str();
        if (std::any_of(keys.begin(), keys.end(), [&](const std::string& known) { return base::EqualFold(known, key); })) {
          continue;
        }
        std::vector<std::pair<std::string, const toml::node*>> leaves;
        Leaves(inner, std::string(key), leaves);
        for (const auto& [path, leaf] : leaves) add(*leaf, name, path, Suggest(section, path));
      }
      continue;
    }
    if (table == nullptr) {
      add(node, "", name, Suggest(-1, name));
      continue;
    }
    const int near = NearestSection(name);
    std::vector<std::pair<std::string, const toml::node*>> leaves;
    Leaves(node, "", leaves);
    for (const auto& [path, leaf] : leaves) {
      std::string suggestion;
      if (path.empty()) {
        if (near >= 0) suggestion = schema[static_cast<size_t>(near)].name;
      } else {
        suggestion = Suggest(near, path);
      }
      add(*leaf, name, path, std::move(suggestion));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.key.line != b.key.line ? a.key.line < b.key.line : a.column < b.column;
  });
  std::vector<UnknownKey> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.key));
  return out;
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

Status DecodeTOML(std::string_view document, GatewayConfig& out, std::vector<UnknownKey>* unknown) {
  auto root = Parse(document);
  if (!root) return root.error();
  Decoder decoder;
  if (Status s = decoder.Table(*root, "", out); !s) return s;
  if (unknown != nullptr) *unknown = UnreadValues(*root);
  return Ok();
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

Status LoadTOML(const std::string& path, GatewayConfig& out, std::vector<UnknownKey>* unknown) {
  auto data = base::ReadFile(path);
  if (!data) return data.error().Wrap(StrCat("read config ", path));
  if (Status s = DecodeTOML(*data, out, unknown); !s) return s.error().Wrap(StrCat("parse config ", path));
  return Ok();
}

Result<GatewayConfig> LoadGatewayConfig(const std::string& path, std::vector<UnknownKey>* unknown) {
  GatewayConfig cfg;
  if (Status s = LoadTOML(path, cfg, unknown); !s) return s.error();
  cfg.DeriveServerPublicURL();
  if (Status s = cfg.ValidatePushRoute(); !s) return s.error().Wrap(StrCat("config ", path));
  return cfg;
}

}  // namespace kovrin::config
