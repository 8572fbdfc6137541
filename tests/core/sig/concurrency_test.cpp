// Many tasks verify at once, sharing the parsed-key cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/sig/sig.h"
#include "crypto/keys.h"

namespace kovrin::core::sig {
namespace {

TEST(VerifyConcurrency, ParallelChecksAgree) {
  struct Signed {
    Bytes pub;
    Bytes msg;
    Bytes sig;
  };
  std::vector<Signed> set;
  // Seeds of 32 equal bytes, 0 to 3, give four fixed key pairs, and each message starts with its
  // own i, so no two signers share a text.
  for (uint8_t i = 0; i < 4; ++i) {
    auto key = crypto::Ed25519PrivateKeyFromSeed(Bytes(32, i));
    ASSERT_TRUE(key.ok());
    Signed s{*crypto::Ed25519PublicBytes(*key), Bytes{i, 1, 2}, {}};
    s.sig = *crypto::Ed25519Sign(*key, s.msg);
    set.push_back(s);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto& s = set[static_cast<size_t>((t + i) % 4)];
        // The next signer along, which differs from s for each t and i: with t = 7 and i = 4, s is
        // entry 3 and other wraps to entry 0.
        const auto& other = set[static_cast<size_t>((t + i + 1) % 4)];
        auto good = Verify("ed25519", s.pub, s.msg, s.sig);
        auto bad = Verify("ed25519", other.pub, s.msg, s.sig);
        // A wrong key must give a plain false, not an error, so both outcomes are checked.
        if (!good.ok() || !*good || !bad.ok() || *bad) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kovrin::core::sig
