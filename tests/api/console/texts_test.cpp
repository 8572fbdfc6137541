// The signed texts, deep links, parameter hashes and raw P-256 proofs
// against vectors written by an independent Python generator
// (testdata/gen_vectors.py, using Python's cryptography for the proofs).
#include <gtest/gtest.h>

#include "api/console/texts.h"
#include "base/bytes.h"
#include "base/files.h"
#include "crypto/keys.h"
#include "json/reader.h"

namespace kovrin::api::console {
namespace {

// Compares the signed texts, deep links, parameter hashes and P-256 proof checks with the values
// stored in a JSON vector file, and checks bearer header parsing against literals. The helper
// reads and parses that file anew for each test that calls it, so the tests share no state. Its
// path is relative, so the working directory must be one from which it resolves. Both the read and
// the parse are checked before their results are dereferenced.
json::Value Vectors() {
  auto text = base::ReadFile("tests/api/console/testdata/web_vectors.json");
  KOVRIN_CHECK(text.ok());
  auto v = json::Parse(*text);
  KOVRIN_CHECK(v.ok());
  return *v;
}

TEST(WebTexts, SignedTextsMatchTheVectors) {
  const json::Value v = Vectors();
  EXPECT_EQ(v["body_slot"], std::string(kBodySlot));
  for (const auto& t : v["texts"]) {
    SCOPED_TRACE(t["name"].get<std::string>());
    const auto& a = t["args"];
    const std::string name = t["name"];
    std::string got;
    // The vector's name picks the builder and so the shape of args: four strings and an integer
    // for weblogin, five strings for webreq, two strings for the rest. A vector with a new prefix
    // would fall through to PollProofText.
    if (name.starts_with("weblogin")) {
      got = GrantText(a[0].get<std::string>(), a[1].get<std::string>(), a[2].get<std::string>(),
                      a[3].get<std::string>(), a[4].get<int64_t>());
    } else if (name.starts_with("webreq")) {
      got = RequestProofText(a[0].get<std::string>(), a[1].get<std::string>(), a[2].get<std::string>(),
                             a[3].get<std::string>(), a[4].get<std::string>());
    } else {
      got = PollProofText(a[0].get<std::string>(), a[1].get<std::string>());
    }
    EXPECT_EQ(got, t["text"].get<std::string>());
  }
}

TEST(WebTexts, DeepLinksMatchTheVectors) {
  const json::Value v = Vectors();
  for (const auto& l : v["deeplinks"]) {
    EXPECT_EQ(DeepLink(l["gw"].get<std::string>(), l["lid"].get<std::string>(), l["n"].get<std::string>(),
                       l["fp"].get<std::string>(), l["ua"].get<std::string>()),
              l["link"].get<std::string>());
  }
}

TEST(WebTexts, ParamsHashesMatchTheVectors) {
  const json::Value v = Vectors();
  for (const auto& h : v["params_hashes"]) {
    SCOPED_TRACE(h["params"].get<std::string>());
    auto parsed = json::Parse(h["params"].get<std::string>());
    ASSERT_TRUE(parsed.ok());
    port::ActionParams p;
    // ParamsHash gets the key and value pairs, not the JSON text, so spacing in the vector's
    // source cannot affect the hash.
    for (auto it = parsed->begin(); it != parsed->end(); ++it) p[it.key()] = it.value();
    EXPECT_EQ(ParamsHash(p), h["hash"].get<std::string>());
  }
}

TEST(WebTexts, RawP256ProofsFromAnotherImplementationVerify) {
  // Kept by value, because the object returned by Vectors() is gone at the end of this statement.
  const json::Value pr = Vectors()["proofs"];
  auto pub = base::Base64Decode(pr["browser_pub"].get<std::string>());
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(BrowserKeyFingerprint(*pub), pr["fingerprint"].get<std::string>());
  for (const char* k : {"webreq", "webpoll"}) {
    SCOPED_TRACE(k);
    const std::string text = pr[k]["text"], sig = pr[k]["sig"];
    EXPECT_TRUE(VerifyECDSARawP256(*pub, text, sig));
    EXPECT_FALSE(VerifyECDSARawP256(*pub, text + "x", sig));
    // Exactly 64 bytes: a DER form, or one byte more or less, is refused.
    auto raw = base::Base64Decode(sig);
    ASSERT_TRUE(raw.ok());
    ByteView rs(*raw);
    // The DER form carries the same two 32-byte halves, so it is refused for its encoding and not
    // for a wrong signature.
    EXPECT_FALSE(VerifyECDSARawP256(*pub, text, base::Base64Encode(crypto::ECDSASignatureDER(rs.subspan(0, 32), rs.subspan(32, 32)))));
    Bytes longer = *raw;
    longer.push_back(0);
    EXPECT_FALSE(VerifyECDSARawP256(*pub, text, base::Base64Encode(longer)));
    EXPECT_FALSE(VerifyECDSARawP256(*pub, text, base::Base64Encode(rs.subspan(0, 63))));
    // Only the 65-byte uncompressed point on the curve.
    EXPECT_FALSE(VerifyECDSARawP256(crypto::CompressP256Point(*pub), text, sig));
    Bytes off = *pub;
    // Byte 64 is the last of 1 + 32 + 32, so the flip alters Y while the length and the prefix
    // byte stay valid.
    off[64] ^= 1;
    EXPECT_FALSE(VerifyECDSARawP256(off, text, sig));
    EXPECT_FALSE(VerifyECDSARawP256(*pub, text, "not base64!"));
  }
}

TEST(WebTexts, BearerTokens) {
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("bEARER  abc \t"), "abc");
  EXPECT_EQ(BearerToken("Bearer "), "");
  EXPECT_EQ(BearerToken("Bearer"), "");
  // This value is longer than the "Bearer " prefix, so the scheme name, not the length, gives the
  // empty result.
  EXPECT_EQ(BearerToken("Basic abcdefgh"), "");
  // The argument is not the length of the token: 12 yields 24 characters.
  EXPECT_EQ(RandToken(12).size(), 24u);
}

}  // namespace
}  // namespace kovrin::api::console
