/*
 * Exercises sealing with AES-GCM and the key file that the sealing key comes from. The first tests
 * work on boxes built straight from a hex key: they fix the byte layout, refuse altered input, and
 * compare with Python's cryptography package and a stored vector. The later ones go through
 * LoadOrCreateSecretBox, which reads the key at a path or makes one there. They usually prove
 * which key was loaded by sealing with one box and opening with another, since a different key
 * fails authentication.
 */
#include "adapter/notify/secret_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "json/reader.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::adapter::notify {

// Seals with a chosen nonce, to compare with a peer's bytes.
struct SecretBoxTestPeer {
  // With a given nonce the output is repeatable, which Seal's fresh nonces rule out. Keep this to
  // tests: reusing a nonce under one key breaks AES-GCM.
  static Result<Bytes> Seal(const SecretBox& box, ByteView plain, ByteView nonce) {
    return box.SealWithNonce(plain, nonce);
  }
};

namespace {

using testing::ModeOf;
using testing::Slurp;

// Trims first, so the text of a key file with its newline, or a line of script output, can be
// passed as it is.
Bytes Hex(std::string_view s) {
  auto b = base::HexDecode(base::TrimSpace(s));
  KOVRIN_CHECK(b.ok());
  return *b;
}

// 32 bytes counting from 00 to 1f. They all differ, so a swapped or dropped byte gives another
// key, and the letters among the digits give the upper-case form in KeyFileForms something to
// change.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The hex must decode to exactly 32 bytes, since FromKey's result is dereferenced without a check.
SecretBox Box(std::string_view hex = kKeyHex) { return *SecretBox::FromKey(Hex(hex)); }

TEST(SecretBox, LayoutAndRoundTrip) {
  const SecretBox box = Box();
  const std::string config = R"({"url":"https://hooks.example/T0/B0/x"})";
  auto a = box.Seal(base::AsBytes(config));
  auto b = box.Seal(base::AsBytes(config));
  ASSERT_TRUE(a.ok() && b.ok());
  // One version byte, a 12-byte nonce, ciphertext as long as the plain text, and a 16-byte tag.
  // The 39 bytes of this config seal to 68.
  EXPECT_EQ(a->size(), 1 + 12 + config.size() + 16);
  EXPECT_EQ((*a)[0], 0x01);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  for (const auto& sealed : {*a, *b}) {
    auto open = box.Open(sealed);
    ASSERT_TRUE(open.ok()) << open.error().message();
    EXPECT_EQ(base::AsText(*open), config);
  }
  // Empty input is still sealed and authenticated: 1 + 12 + 0 + 16 = 29 bytes, which open to an
  // empty result, not an error.
  auto empty = box.Seal({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 29u);
  EXPECT_TRUE(box.Open(*empty)->empty());
}

TEST(SecretBox, EveryAlteredByteIsRefused) {
  const SecretBox box = Box();
  const Bytes sealed = *box.Seal(base::AsBytes("bot_token=123:abc"));
  // The 17 plain bytes seal to 46: the version at 0, the nonce at 1 to 12, ciphertext at 13 to 29
  // and the tag at 30 to 45. The version is checked before the cipher runs, hence its own message;
  // a flipped bit in the other three parts shows up as failed authentication.
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes altered = sealed;
    altered[i] ^= 0x80;
    auto open = box.Open(altered);
    ASSERT_FALSE(open.ok()) << "byte " << i;
    EXPECT_EQ(open.error().message(), i == 0 ? "unknown sealed format" : "cipher: message authentication failed")
        << "byte " << i;
  }
  // Lengths on both sides of the header's end. 12 bytes cannot hold the version and a nonce, so
  // the format is refused; 13 can, but nothing is left for a tag, and the cipher refuses them.
  struct Case {
    const char* name;
    Bytes sealed;
    std::string want;
  } cases[] = {
      {"empty", {}, "unknown sealed format"},
      {"version and 11 nonce bytes", Bytes(sealed.begin(), sealed.begin() + 12), "unknown sealed format"},
      {"version 2",
       [&] {
         Bytes b = sealed;
         // All other bytes stay as sealed, so the version alone causes the refusal.
         b[0] = 2;
         return b;
       }(),
       "unknown sealed format"},
      {"no tag", Bytes(sealed.begin(), sealed.begin() + 13), "cipher: message authentication failed"},
      {"another key", *Box(std::string(64, 'a')).Seal(base::AsBytes("x")), "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto open = box.Open(c.sealed);
    ASSERT_FALSE(open.ok()) << c.name;
    EXPECT_EQ(open.error().message(), c.want) << c.name;
  }
}

TEST(SecretBox, InteroperatesWithPeer) {
  KOVRIN_REQUIRE_PYTHON();
  const SecretBox box = Box();
  const Bytes ours = *box.Seal(base::AsBytes("from the gateway"));
  // The script gets the key and our sealed bytes as two hex words on stdin. It takes bytes 1 to 12
  // as the nonce and the rest as ciphertext with its tag, and passes the version byte as
  // associated data, so the version is authenticated too. It prints what it opened, then a sealing
  // of its own for the box to open.
  const auto peer = testing::RunPython(R"(
import sys, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, sealed = sys.stdin.read().split()
a = AESGCM(bytes.fromhex(key))
sealed = bytes.fromhex(sealed)
assert sealed[0] == 1
print(a.decrypt(sealed[1:13], sealed[13:], b"\x01").decode())
nonce = os.urandom(12)
print((b"\x01" + nonce + a.encrypt(nonce, b"from the peer", b"\x01")).hex())
)",
                                       kKeyHex + " " + base::HexEncode(ours));
  // A failed assert or decryption in the script raises an exception and ends Python with a
  // non-zero code, so this covers the direction from the gateway to the peer.
  ASSERT_EQ(peer.exit_code, 0);
  const auto lines = base::Split(base::TrimSpace(peer.out), "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "from the gateway");
  auto open = box.Open(Hex(lines[1]));
  ASSERT_TRUE(open.ok()) << open.error().message();
  EXPECT_EQ(base::AsText(*open), "from the peer");
}

// A round trip would still pass if Seal and Open changed together. The stored bytes would not
// match then, which matters because data sealed earlier has to stay readable.
TEST(SecretBox, MatchesTheCommittedVector) {
  auto text = base::ReadFile(KOVRIN_NOTIFY_TESTDATA "/secret_box_vector.json");
  ASSERT_TRUE(text) << text.error().message();
  auto v = json::Parse(*text);
  ASSERT_TRUE(v);
  const SecretBox box = Box((*v)["key"].get<std::string>());
  const std::string plain = (*v)["plain"].get<std::string>();
  const Bytes want = Hex((*v)["sealed"].get<std::string>());
  auto sealed = SecretBoxTestPeer::Seal(box, base::AsBytes(plain), Hex((*v)["nonce"].get<std::string>()));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(base::HexEncode(*sealed), base::HexEncode(want));
  auto open = box.Open(want);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(base::AsText(*open), plain);
  // The layout has room for a 12-byte nonce only, so one of 16 bytes is refused, not cut.
  EXPECT_FALSE(SecretBoxTestPeer::Seal(box, base::AsBytes(plain), Bytes(16, 0)));
}

TEST(LoadOrCreateSecretBox, CreatesThenLoads) {
  testing::TempDir tmp;
  const std::string path = tmp.Sub("notify/keys/notify_secret.key");
  auto box = LoadOrCreateSecretBox(path);
  ASSERT_TRUE(box.ok()) << box.error().message();
  // Both missing directories are created, each open to the owner alone, and the key file is
  // readable and writable by the owner only.
  EXPECT_EQ(ModeOf(tmp.Sub("notify")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Sub("notify/keys")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  const std::string text = Slurp(path);
  // 64 hex digits and a newline.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(Hex(text).size(), 32u);

  const Bytes sealed = *box->Seal(base::AsBytes("kept across restarts"));
  auto again = LoadOrCreateSecretBox(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(base::AsText(*again->Open(sealed)), "kept across restarts");
  // Loading must leave an existing file untouched.
  EXPECT_EQ(Slurp(path), text);
  // The key is what the file says.
  EXPECT_EQ(base::AsText(*Box(text.substr(0, 64)).Open(sealed)), "kept across restarts");
}

// Blanks around the key and the case of its digits do not matter, but its length does: 62 digits
// make 31 bytes, 66 make 33, and 63 do not make whole bytes. An empty file is an error too and is
// not taken for a missing one, so no key is created in its place.
TEST(LoadOrCreateSecretBox, KeyFileForms) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"hex and newline", kKeyHex + "\n", true},
      {"hex and an empty line", kKeyHex + "\n\n", true},
      {"blanks around", "  \t" + kKeyHex + " \r\n", true},
      {"upper case", base::ToUpperASCII(kKeyHex), true},
      {"63 characters", kKeyHex.substr(0, 63), false},
      {"62 characters", kKeyHex.substr(0, 62), false},
      {"66 characters", kKeyHex + "00", false},
      {"not hex", std::string(64, 'g'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const std::string path = tmp.Sub(c.name);
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the load reads it.
    std::ofstream(path) << c.content;
    auto box = LoadOrCreateSecretBox(path);
    if (c.ok) {
      ASSERT_TRUE(box.ok()) << c.name << ": " << box.error().message();
      // Opening with the fixed key's box proves that the file gave those very bytes, not just some
      // valid key.
      EXPECT_TRUE(Box().Open(*box->Seal(base::AsBytes("x"))).ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(box.ok()) << c.name;
    EXPECT_EQ(box.error().message(), StrCat("notify key ", path, " is not 32 hex-encoded bytes")) << c.name;
    // A refused file keeps its content. Replacing it with a new key would make everything sealed
    // under the old one impossible to open.
    EXPECT_EQ(Slurp(path), c.content) << c.name;
  }
}

// Both errors come from the read step. A path that cannot be read for these reasons is reported
// and not treated as a key still to be created.
TEST(LoadOrCreateSecretBox, FileSystemErrors) {
  testing::TempDir tmp;
  auto dir = LoadOrCreateSecretBox(tmp.path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), StrCat("read notify key: read ", tmp.path().string(), ": is a directory"));

  // A file where the key's directory should be.
  std::ofstream(tmp.Sub("file")) << "x";
  auto no_dir = LoadOrCreateSecretBox(tmp.Sub("file") + "/k");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message(), StrCat("read notify key: open ", tmp.Sub("file"), "/k: not a directory"));
}

TEST(LoadOrCreateSecretBox, RacingStartsShareOneKey) {
  testing::TempDir tmp;
  const std::string path = tmp.Sub("k");
  constexpr int kStarts = 8;
  // Each thread writes only its own slot, so no lock is needed. A slot left empty marks a start
  // that failed.
  std::vector<std::optional<SecretBox>> boxes(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      auto box = LoadOrCreateSecretBox(path);
      if (box.ok()) boxes[static_cast<size_t>(i)] = std::move(*box);
    });
  }
  for (auto& t : threads) t.join();
  // The first box seals and every box must open it. Had two starts each kept a key of their own,
  // one of them would fail authentication here, and in use its sealed data would be lost at the
  // next start.
  const Bytes sealed = *boxes[0]->Seal(base::AsBytes("same key"));
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_TRUE(boxes[static_cast<size_t>(i)].has_value()) << i;
    EXPECT_TRUE(boxes[static_cast<size_t>(i)]->Open(sealed).ok()) << i;
  }
}

}  // namespace
}  // namespace kovrin::adapter::notify
