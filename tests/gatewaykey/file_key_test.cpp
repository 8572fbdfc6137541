/*
 * Exercises the file-backed gateway key on real files in temporary directories. One loader serves
 * both cases: it creates the key with its directories when the path is absent, and otherwise reads
 * what is there or refuses it. The tests follow that path from the first write through a reload,
 * then let Python's cryptography package check the file and the signatures independently. Damaged
 * files must be refused with an exact message and left as they were. The last test pins down that
 * signing goes on after Close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/strings.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "crypto/pem.h"
#include "gatewaykey/gatewaykey.h"
#include "port/payload_signer.h"
#include "json/writer.h"
#include "peer.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::gatewaykey {
namespace {

using testing::ModeOf;
using testing::Slurp;

// The temporary stream is closed when the statement ends, so the content is on file before the
// next call reads it. Binary mode keeps the bytes as given.
void Put(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Fixed values, so the signed content is the same on each run. The signature member stays unset
// here; SignPayload fills it in.
protocol::CertPollResponse PollResponse() {
  protocol::CertPollResponse r;
  r.Type = "cert_poll_response";
  r.RequestID = "5f0c2c1e-8a44-4a4e-9a51-0d7c2b9e1f00";
  r.Status = "approved";
  r.Certificate = Bytes(300, 0x73);
  r.ExpiresAt = Time::FromUnix(1765801800);
  r.Message = "ok";
  return r;
}

// None of the directories var/lib/kovrin exists yet, so the first call has to create them as well
// as the key, all closed to group and others.
TEST(FileKey, FirstStartCreatesSecondLoads) {
  testing::TempDir tmp;
  const std::string path = tmp.Sub("var/lib/kovrin/gateway_key.pem");
  auto first = LoadOrCreateFileKey(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(ModeOf(tmp.Sub("var")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Sub("var/lib/kovrin")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  const std::string text = Slurp(path);
  EXPECT_TRUE(text.starts_with("-----BEGIN ED25519 PRIVATE KEY-----\n")) << text;
  auto block = crypto::DecodePEM(text);
  ASSERT_TRUE(block.has_value());
  // 64 bytes: the 32-byte seed followed by the 32-byte public key, which is why the public key is
  // compared with the second half below.
  ASSERT_EQ(block->Data.size(), 64u);

  const port::PayloadSigner& key = **first;
  EXPECT_EQ(key.KeyType(), "ed25519");
  EXPECT_EQ(key.Source(), "file");
  EXPECT_EQ(key.PublicKey(), Bytes(block->Data.begin() + 32, block->Data.end()));
  EXPECT_EQ(key.KeyID(), crypto::Sha256Hex(key.PublicKey()));
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  EXPECT_EQ(key.KeyID().size(), 64u);
  auto spki = crypto::ParsePublicKeyDER(key.CryptoPublicKey());
  ASSERT_TRUE(spki.ok());
  EXPECT_EQ(*crypto::Ed25519PublicBytes(*spki), key.PublicKey());

  auto second = LoadOrCreateFileKey(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->KeyID(), key.KeyID());
  // Loading must leave the file byte for byte as it was.
  EXPECT_EQ(Slurp(path), text);
}

TEST(FileKey, PeerReadsTheFileAndChecksSignatures) {
  KOVRIN_REQUIRE_PYTHON();
  testing::TempDir tmp;
  const std::string path = tmp.Sub("gateway_key.pem");
  auto key = LoadOrCreateFileKey(path);
  ASSERT_TRUE(key.ok());

  // The peer derives the public key from the file's seed on its own.
  const auto derived = testing::RunPython(R"(
import sys, base64, hashlib
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import ed25519
lines = open(sys.stdin.readline().strip()).read().split("\n")
assert lines[0] == "-----BEGIN ED25519 PRIVATE KEY-----" and lines[-2] == "-----END ED25519 PRIVATE KEY-----"
raw = base64.b64decode("".join(lines[1:-2]))
pub = ed25519.Ed25519PrivateKey.from_private_bytes(raw[:32]).public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
assert pub == raw[32:]
print(hashlib.sha256(pub).hexdigest())
)",
                                          path + "\n");
  // A failed assert in the script ends Python with a non-zero code, so this line also covers the
  // script's own checks of the PEM lines and of the public half.
  ASSERT_EQ(derived.exit_code, 0);
  EXPECT_EQ(base::TrimSpace(derived.out), (*key)->KeyID());

  auto msg = PollResponse();
  ASSERT_TRUE(port::SignPayload(key->get(), msg).ok());
  EXPECT_EQ(msg.GatewaySig.Signature.size(), 64u);
  EXPECT_EQ(testing::PeerVerifyGatewaySignature(json::Encode(msg), "ed25519", (*key)->CryptoPublicKey(),
                                                msg.GatewaySig.Signature),
            "ok");
  // The signature is kept while a signed member changes, so the peer must now reject the same
  // message.
  msg.Status = "denied";  // the signature covers the members
  EXPECT_EQ(testing::PeerVerifyGatewaySignature(json::Encode(msg), "ed25519", (*key)->CryptoPublicKey(),
                                                msg.GatewaySig.Signature),
            "bad signature InvalidSignature");
}

TEST(FileKey, RefusesBadFiles) {
  testing::TempDir tmp;
  auto seed = crypto::Ed25519PrivateKeyFromSeed(Bytes(32, 5));
  Bytes good = Bytes(32, 5);
  const Bytes pub = *crypto::Ed25519PublicBytes(*seed);
  good.insert(good.end(), pub.begin(), pub.end());
  Bytes mismatched = good;
  // Index 40 lies in the public half (32 to 63), so one bit of the public key flips and the seed
  // stays intact. The size is still right, and just the comparison of the two halves can catch it.
  mismatched[40] ^= 1;

  struct Case {
    const char* name;
    std::string content;
    std::string want;  // with %s for the path
  } cases[] = {
      {"seed only", crypto::EncodePEM("ED25519 PRIVATE KEY", Bytes(32, 5)), "unexpected key size 32 in %s"},
      {"65 bytes", crypto::EncodePEM("ED25519 PRIVATE KEY", Bytes(65, 5)), "unexpected key size 65 in %s"},
      {"other type", crypto::EncodePEM("PRIVATE KEY", good), "invalid PEM block in %s"},
      {"type differs in case", crypto::EncodePEM("ed25519 private key", good), "invalid PEM block in %s"},
      {"not PEM", "just text\n", "invalid PEM block in %s"},
      {"empty", "", "invalid PEM block in %s"},
      {"public half of another key", crypto::EncodePEM("ED25519 PRIVATE KEY", mismatched),
       "public key in %s does not match its private seed"},
  };
  // Each case gets a file of its own, named after the case.
  for (const auto& c : cases) {
    const std::string path = tmp.Sub(c.name);
    Put(path, c.content);
    auto key = LoadOrCreateFileKey(path);
    ASSERT_FALSE(key.ok()) << c.name;
    std::string want = c.want;
    // Puts the path in place of the two characters "%s"; each expected text has to contain them.
    want.replace(want.find("%s"), 2, path);
    EXPECT_EQ(key.error().message(), want) << c.name;
    EXPECT_EQ(Slurp(path), c.content) << c.name << ": a bad file is never replaced";
  }

  // What follows the first block is ignored.
  const std::string path = tmp.Sub("with trailer");
  Put(path, crypto::EncodePEM("ED25519 PRIVATE KEY", good) + crypto::EncodePEM("OTHER", Bytes{1}));
  auto key = LoadOrCreateFileKey(path);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ((*key)->PublicKey(), pub);

  // A directory at the path is a read error, not a missing file, so no key is created.
  auto dir = LoadOrCreateFileKey(tmp.path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), StrCat("read key: read ", tmp.path().string(), ": is a directory"));
  // Here a regular file stands where a directory is needed. That too is reported rather than taken
  // for a first start.
  auto no_dir = LoadOrCreateFileKey(tmp.Sub("with trailer") + "/sub/key.pem");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message(),
            StrCat("read key: open ", tmp.Sub("with trailer"), "/sub/key.pem: not a directory"));
}

TEST(FileKey, SignsAnyLengthUntilClosed) {
  testing::TempDir tmp;
  auto key = LoadOrCreateFileKey(tmp.Sub("k.pem"));
  ASSERT_TRUE(key.ok());
  auto pub = crypto::Ed25519PublicKey((*key)->PublicKey());
  // Ed25519 signs the message itself, not a digest of fixed size, so the empty message and one of
  // 1000 bytes must work as well as 32 bytes.
  for (size_t n : {0, 1, 32, 1000}) {
    const Bytes msg(n, 0x42);
    auto sig = (*key)->Sign(msg);
    ASSERT_TRUE(sig.ok()) << n;
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_TRUE(crypto::Ed25519Verify(*pub, msg, *sig)) << n;
  }
  // Closing does nothing to a file key: requests still draining at shutdown
  // sign after it.
  ASSERT_TRUE((*key)->Close().ok());
  // A second Close must succeed like the first.
  ASSERT_TRUE((*key)->Close().ok());
  const Bytes msg(32, 1);
  auto after = (*key)->Sign(msg);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(crypto::Ed25519Verify(*pub, msg, *after));
  EXPECT_EQ((*key)->KeyID(), crypto::Sha256Hex((*key)->PublicKey()));  // the public side stays readable
}

}  // namespace
}  // namespace kovrin::gatewaykey
