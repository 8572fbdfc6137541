// Many tasks sign at once with each key kind, and Close lands among them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/keys.h"
#include "gatewaykey/gatewaykey.h"
#include "swtpm.h"

namespace kovrin::gatewaykey {
namespace {

// Eight threads make 50 signatures each, 400 in all, while Close lands at some unplanned point
// among them. Closing a file key does not end signing, so a failed Sign counts as bad here, before
// or after the Close.
TEST(FileKeyConcurrency, ParallelSignsThenClose) {
  testing::TempDir tmp;
  auto key = LoadOrCreateFileKey(tmp.Sub("k.pem"));
  ASSERT_TRUE(key.ok());
  auto pub = crypto::Ed25519PublicKey((*key)->PublicKey());
  ASSERT_TRUE(pub.ok());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread and round number make each message unique, so a signature handed to the wrong
        // caller would not verify.
        const Bytes msg{static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        auto sig = (*key)->Sign(msg);
        if (!sig.ok() || !crypto::Ed25519Verify(*pub, msg, *sig)) ++bad;
      }
    });
  }
  threads.emplace_back([&] { (void)(*key)->Close(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

class TPMKeyConcurrency : public testing::SwtpmTest {};

TEST_F(TPMKeyConcurrency, ConcurrentSignsDoNotInterleave) {
  auto opened = OpenTPMKey(tcti_);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& key = *opened;
  auto pub = crypto::ParsePublicKeyDER(key->CryptoPublicKey());
  ASSERT_TRUE(pub.ok());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Distinct for each pair, as i stays below 16: t=3, i=9 gives 57, which also fits the
        // byte.
        const Bytes digest(32, static_cast<uint8_t>(t * 16 + i));
        auto sig = key->Sign(digest);
        if (!sig.ok() || !crypto::ECDSAVerifyDigest(*pub, digest, *sig)) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  // Closing while signers run: each Sign completes or fails cleanly.
  threads.clear();
  // The joined threads were cleared out first, because joining one of them again would throw.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const Bytes digest(32, static_cast<uint8_t>(i));
        auto sig = key->Sign(digest);
        // A signature that was made must verify, and a refusal must be ErrKeyClosed; other errors
        // count as bad.
        if (sig.ok() ? !crypto::ECDSAVerifyDigest(*pub, digest, *sig) : !sig.error().Is(ErrKeyClosed())) ++bad;
      }
    });
  }
  threads.emplace_back([&] { (void)key->Close(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The closing thread has been joined, so this refusal no longer depends on timing.
  auto after = key->Sign(Bytes(32, 0));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrKeyClosed()));
}

}  // namespace
}  // namespace kovrin::gatewaykey
