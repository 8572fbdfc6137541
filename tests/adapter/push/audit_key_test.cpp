#include "adapter/push/audit_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/strings.h"
#include "crypto/pem.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::adapter::push {
namespace {

using testing::ModeOf;
using testing::Slurp;

TEST(LoadOrCreateAuditKey, CreatesOnceThenLoads) {
  KOVRIN_REQUIRE_PYTHON();
  testing::TempDir tmp;
  const std::string path = tmp.Sub("relay/audit/audit_key.pem");
  auto key = LoadOrCreateAuditKey(path);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(ModeOf(tmp.Sub("relay")), 0750u);
  EXPECT_EQ(ModeOf(tmp.Sub("relay/audit")), 0750u);
  EXPECT_EQ(ModeOf(path), 0600u);
  const std::string text = Slurp(path);
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----\n")) << text;

  // The peer reads the file as a PKCS#8 P-256 key with the same public half.
  const auto peer = testing::RunPython(R"(
import sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import ec
k = s.load_pem_private_key(open(sys.stdin.readline().strip(), "rb").read(), None)
assert isinstance(k.curve, ec.SECP256R1)
print(k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
)",
                                       path + "\n");
  ASSERT_EQ(peer.exit_code, 0);
  EXPECT_EQ(base::TrimSpace(peer.out), base::HexEncode(key->PublicKey()));

  auto again = LoadOrCreateAuditKey(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->PublicKey(), key->PublicKey());
  EXPECT_EQ(Slurp(path), text);
  auto sealed = key->Seal(AuditRecord{.Kind = "approval"});
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(again->Open(*sealed).ok());
}

TEST(LoadOrCreateAuditKey, RefusesOtherKeys) {
  KOVRIN_REQUIRE_PYTHON();
  testing::TempDir tmp;
  // PEM files written by the peer, one per line: name, then the PEM text.
  const auto peer = testing::RunPython(R"(
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa, x25519
pk8 = lambda k: k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()).decode()
keys = {
  "p256": pk8(ec.generate_private_key(ec.SECP256R1())),
  "p384": pk8(ec.generate_private_key(ec.SECP384R1())),
  "rsa": pk8(rsa.generate_private_key(public_exponent=65537, key_size=1024)),
  "ed25519": pk8(ed25519.Ed25519PrivateKey.generate()),
  "x25519": pk8(x25519.X25519PrivateKey.generate()),
  "sec1": ec.generate_private_key(ec.SECP256R1()).private_bytes(s.Encoding.PEM, s.PrivateFormat.TraditionalOpenSSL, s.NoEncryption()).decode(),
}
for name, pem in keys.items():
    print(name + " " + pem.replace("\n", "|"))
)");
  ASSERT_EQ(peer.exit_code, 0);
  std::map<std::string, std::string> pems;
  for (auto line : base::Split(base::TrimSpace(peer.out), "\n")) {
    const size_t sp = line.find(' ');
    std::string pem(line.substr(sp + 1));
    std::replace(pem.begin(), pem.end(), '|', '\n');
    pems[std::string(line.substr(0, sp))] = pem;
  }
  const std::map<std::string, std::string> want = {
      {"p256", ""},
      {"p384", "push: audit key is not on a curve usable for ECDH: curve is not P-256"},
      {"rsa", "push: audit key is not a P-256 private key"},
      {"ed25519", "push: audit key is not a P-256 private key"},
      {"x25519", "push: audit key is not a P-256 private key"},
      {"sec1", "push: parse audit key: "},
      {"garbage", "push: parse audit key: "},
      {"text", "push: audit key is not PEM"},
  };
  pems["garbage"] = crypto::EncodePEM("PRIVATE KEY", Bytes{0x30, 0x03, 0x02, 0x01, 0x00});
  pems["text"] = "not a key\n";
  for (const auto& [name, expected] : want) {
    const std::string path = tmp.Sub(name);
    std::ofstream(path) << pems.at(name);
    auto key = LoadOrCreateAuditKey(path);
    if (expected.empty()) {
      EXPECT_TRUE(key.ok()) << name << ": " << key.error().message();
      continue;
    }
    ASSERT_FALSE(key.ok()) << name;
    EXPECT_TRUE(key.error().message().starts_with(expected)) << name << ": " << key.error().message();
    EXPECT_EQ(Slurp(path), pems.at(name)) << name << ": a refused file is left alone";
  }
}

TEST(LoadOrCreateAuditKey, FileSystemErrors) {
  testing::TempDir tmp;
  auto dir = LoadOrCreateAuditKey(tmp.path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), StrCat("push: read audit key: read ", tmp.path().string(), ": is a directory"));

  std::ofstream(tmp.Sub("file")) << "x";
  auto under_file = LoadOrCreateAuditKey(tmp.Sub("file/sub/k.pem"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message(),
            StrCat("push: read audit key: open ", tmp.Sub("file/sub/k.pem"), ": not a directory"));
}

}  // namespace
}  // namespace kovrin::adapter::push
