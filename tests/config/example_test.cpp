// The example configuration docs/gateway.example.toml against the loader:
// it loads, it names every key the loader reads and no other, and every key
// comes with its description.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config.h"
#include "support/test_env.h"

namespace kovrin::config {
namespace {

const std::string kExample = std::string(KOVRIN_SOURCE_DIR) + "/docs/gateway.example.toml";

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

std::vector<std::string> Minus(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::set<std::string> drop(b.begin(), b.end());
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (drop.count(x) == 0) out.push_back(x);
  }
  return out;
}

TEST(KeyNames, EveryListedKeyIsOneTheDecoderReads) {
  const std::vector<std::string> names = KeyNames();
  ASSERT_GE(names.size(), 19u);
  EXPECT_EQ(names.front(), "server.listen_addr");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name twice";
  // A table is of no field's type, so the decoder refuses it for every key it
  // reads, naming the key; a key it does not read is left alone.
  for (const std::string& name : names) {
    const size_t dot = name.find('.');
    ASSERT_NE(dot, std::string::npos) << name;
    const std::string doc = base::StrCat("[", name.substr(0, dot), "]\n", name.substr(dot + 1), " = { x = 1 }\n");
    GatewayConfig cfg;
    Status s = DecodeTOML(doc, cfg);
    ASSERT_FALSE(s.ok()) << name << " is listed but not read";
    EXPECT_NE(s.error().message().find(base::StrCat("(last key \"", name, "\")")), std::string::npos)
        << s.error().message();
  }
  GatewayConfig cfg;
  EXPECT_TRUE(DecodeTOML("[server]\nlisten_address = { x = 1 }\n", cfg).ok());
}

TEST(DocumentKeys, NamesEveryValueAsWritten) {
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> want;
  };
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
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << tc.name;
  }
  auto bad = DocumentKeys("[server\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("toml: line 1, column ")) << bad.error().message();
}

TEST(ExampleConfig, LoadsWithTheGatewaysLoader) {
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
  auto keys = DocumentKeys(testing::Slurp(kExample));
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  const std::vector<std::string> read = KeyNames();
  EXPECT_EQ(Minus(read, *keys), std::vector<std::string>{})
      << "keys the loader reads that docs/gateway.example.toml lacks:" << Join(Minus(read, *keys));
  EXPECT_EQ(Minus(*keys, read), std::vector<std::string>{})
      << "keys in docs/gateway.example.toml that the loader does not read (or spells otherwise):"
      << Join(Minus(*keys, read));
}

TEST(ExampleConfig, EveryKeyFollowsItsDescription) {
  std::istringstream in(testing::Slurp(kExample));
  std::string line;
  std::string previous;
  int number = 0;
  int keys = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string trimmed(base::TrimSpace(line));
    const bool value = !trimmed.empty() && trimmed[0] != '#' && trimmed[0] != '[';
    if (value) {
      ++keys;
      EXPECT_TRUE(previous.starts_with("#")) << "line " << number << " (" << trimmed
                                             << ") has no comment line right above it";
    }
    previous = trimmed;
  }
  EXPECT_EQ(keys, static_cast<int>(KeyNames().size()));
}

}  // namespace
}  // namespace kovrin::config
