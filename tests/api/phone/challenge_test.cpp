// The relay's key-possession challenge and the open-in-app page in process.
#include <memory>
#include <string>

#include "api/common/links_fixture.h"
#include "api/phone/open_page.h"
#include "support/test_signer.h"

namespace kovrin::api::testing_families {
namespace {

using api::phone::RenderOpenPage;

// The gateway signs this prefix followed by the nonce, so the signature cannot be taken for one
// over another kind of text. The tests below rebuild the signed text from it, which means it must
// match the handler's prefix byte for byte.
constexpr std::string_view kChallengePrefix = "zor-relay-challenge-v1:";
// 32 bytes (0x00..0x1f) in base64url without padding.
constexpr std::string_view kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// A gateway key of another type, or one whose signing fails or gives nothing.
class StubKey final : public port::PayloadSigner {
 public:
  // The result given here is what each call of Sign returns: some bytes, an error, or success with
  // no bytes at all. The type decides the key's length and its source as well.
  StubKey(std::string type, Result<Bytes> sig) : type_(std::move(type)), sig_(std::move(sig)) {}
  Status Close() override { return Ok(); }
  Bytes CryptoPublicKey() const override { return {}; }
  std::string KeyID() const override { return std::string(64, 'a'); }
  std::string KeyType() const override { return type_; }
  // 33 bytes is the size of a compressed P-256 point and 32 that of an Ed25519 key. The contents
  // are filler, since nothing here verifies against them.
  Bytes PublicKey() const override { return Bytes(type_ == "p256" ? 33 : 32, 2); }
  Result<Bytes> Sign(ByteView) const override {
    ++signs;
    return sig_;
  }
  std::string Source() const override { return type_ == "p256" ? "tpm" : "file"; }
  // Counts the calls so that a test can show the key was not used. It is mutable because Sign is
  // const.
  mutable int signs = 0;

 private:
  std::string type_;
  Result<Bytes> sig_;
};

TEST_F(LinksTest, RelayChallengeSignsThePrefixAndTheNonceText) {
  // No key has been set at this point, so a well-formed nonce is still refused.
  EXPECT_EQ(Body(Bare(StrCat("/v1/relay/challenge?nonce=", kNonce))),
            json::Value({{"error", "gateway key not initialized"}}));
  auto key = kovrin::testing::TestSigner::Generate();
  // identity_ is a plain pointer, so the key must live until the last request. Build() follows
  // each change of identity_ in these tests, before the next request is sent.
  identity_ = key.get();
  Build();
  Response r = Bare(StrCat("/v1/relay/challenge?nonce=", kNonce));
  ASSERT_EQ(r.status, 200);
  json::Value b = Body(r);
  const std::string sig_text = b["signature"].get<std::string>();
  const std::string pub_text = b["public_key"].get<std::string>();
  EXPECT_EQ(pub_text, base::Base64URLEncode(key->PublicKey()));
  EXPECT_EQ(sig_text.size(), 86u);  // 64 bytes, no padding
  EXPECT_EQ(sig_text.find_first_of("+/="), std::string::npos);
  std::string std_sig = sig_text;
  // Turns the URL alphabet back into the standard one, so that an ordinary Base64 decoder can
  // check the answer. The 86 characters and the two "=" added below make 88, a multiple of four.
  for (char& c : std_sig) c = c == '-' ? '+' : c == '_' ? '/' : c;
  auto sig = base::Base64Decode(std_sig + "==");
  ASSERT_TRUE(sig.ok());
  // The signed text is 66 bytes: the 23 of the prefix and the 43 characters of the nonce just as
  // they stood in the query.
  EXPECT_TRUE(kovrin::testing::VerifyEd25519(key->PublicKey(), base::AsBytes(StrCat(kChallengePrefix, kNonce)), *sig));
  // Over the text, not the decoded bytes.
  auto raw = base::Base64Decode(std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
  ASSERT_TRUE(raw.ok());
  // The same prefix followed by the 32 decoded bytes makes 55 bytes. The signature must fail over
  // these, or the test could not tell which of the two forms was signed.
  Bytes over_bytes = base::ToBytes(kChallengePrefix);
  over_bytes.insert(over_bytes.end(), raw->begin(), raw->end());
  EXPECT_FALSE(kovrin::testing::VerifyEd25519(key->PublicKey(), over_bytes, *sig));
}

TEST_F(LinksTest, RelayChallengeTakesOnlyFortyThreeBase64URLCharacters) {
  // A working Ed25519 key is in place, so the 400 answers below can come from the nonce alone.
  auto key = kovrin::testing::TestSigner::Generate();
  identity_ = key.get();
  Build();
  const std::string n(kNonce);
  const std::string padded_std = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Several rows keep the length at 43 once the escapes are decoded, such as "%2B" with the last
  // 42 characters, so the alphabet is what refuses them. Others use good characters at a wrong
  // length of 0, 42 or 44.
  const std::vector<std::string> refused = {
      "",
      n.substr(0, 42),                                   // 31 bytes and a bit
      n + "A",                                           // 44 characters
      "%2B" + n.substr(1),                               // "+": the standard alphabet
      n.substr(0, 42) + "%2F",                           // "/"
      padded_std,                                        // standard Base64 with padding ("=" ends the query value)
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D",  // the same, the "=" escaped
      n.substr(0, 21) + "%0A" + n.substr(21),            // a line feed a lenient decoder would skip
      n.substr(0, 42) + ".",
      n.substr(0, 40) + "AAAA",  // 44: 33 bytes
  };
  for (const auto& nonce : refused) {
    Response r = Bare("/v1/relay/challenge?nonce=" + nonce);
    EXPECT_EQ(r.status, 400) << nonce;
    EXPECT_EQ(Body(r), json::Value({{"error", "nonce must be 32 random bytes, base64url without padding"}})) << nonce;
  }
  // Unused low bits of the last character are accepted, as Go's decoder does.
  EXPECT_EQ(Bare("/v1/relay/challenge?nonce=" + n.substr(0, 42) + "g").status, 200);
  // "_" stands for 63, all six bits set. 43 characters carry 258 bits for 256 bits of nonce, so
  // the last one here sets both spare bits and is still accepted.
  EXPECT_EQ(Bare("/v1/relay/challenge?nonce=" + std::string(43, '_')).status, 200);
}

TEST_F(LinksTest, RelayChallengeRefusesOtherKeysAndReportsSigningFailures) {
  StubKey p256("p256", Bytes(70, 1));
  identity_ = &p256;
  Build();
  Response r = Bare(StrCat("/v1/relay/challenge?nonce=", kNonce));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Body(r), json::Value({{"error", "gateway key is p256, relay registration requires ed25519"}}));
  // The stub would have signed without complaint, so a count of zero shows that the type is
  // checked before the key is used.
  EXPECT_EQ(p256.signs, 0);
  auto wrong = sink_->Records("relay_challenge_wrong_key_type");
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0]["component"], "push_relay");
  EXPECT_EQ(wrong[0]["key_type"], "p256");
  EXPECT_EQ(wrong[0]["note"],
            "relay registration needs an ed25519 gateway key; ask Harbrane for a token issued by hand");
  // The key's type is checked before the nonce.
  EXPECT_EQ(Bare("/v1/relay/challenge?nonce=short").status, 409);

  // The type is right this time, so the request gets as far as signing. The caller is told just
  // "sign failed", while the key's own reason goes to the log.
  StubKey failing("ed25519", Error("key closed"));
  identity_ = &failing;
  Build();
  Response f = Bare(StrCat("/v1/relay/challenge?nonce=", kNonce));
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(Body(f), json::Value({{"error", "sign failed"}}));
  auto failed = sink_->Records("relay_challenge_sign_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "key closed");
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["component"], "push_relay");

  // Signing succeeds but gives no bytes. The caller sees the same answer as for an error, and a
  // log event of its own tells the two apart.
  StubKey empty("ed25519", Bytes{});
  identity_ = &empty;
  Build();
  Response e = Bare(StrCat("/v1/relay/challenge?nonce=", kNonce));
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(Body(e), json::Value({{"error", "sign failed"}}));
  ASSERT_EQ(sink_->Records("relay_challenge_empty_signature").size(), 1u);
  EXPECT_EQ(sink_->Records("relay_challenge_empty_signature")[0]["component"], "push_relay");
}

TEST_F(LinksTest, OpenInAppPageAndItsNotFoundWithoutAPublicURL) {
  Response none = Bare("/v1/open/request/abc");
  // A path that no route serves is the yardstick: without a public URL the page must look the same
  // in status, body and both headers, so an answer does not give away that the route exists.
  Response unrouted = Bare("/v1/no/such/route");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  EXPECT_EQ(none.body, unrouted.body);
  EXPECT_EQ(none.headers.Get("Content-Type"), unrouted.headers.Get("Content-Type"));
  EXPECT_EQ(none.headers.Get("X-Content-Type-Options"), unrouted.headers.Get("X-Content-Type-Options"));

  // The trailing slash is deliberate input. The link expected below ends at the port, so the slash
  // must be dropped before the address is escaped.
  cfg_.PublicURL = "https://gw.example.test:8443/";
  Build();
  for (const char* target : {"/v1/open/request/abc", "/v1/open/signers"}) {
    Response r = Bare(target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    // The page opens the app from an inline script, so inline scripts and styles have to be
    // allowed; everything else is shut off by default-src.
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
  }
  const std::string page = Bare("/v1/open/request/abc").body;
  // The gateway's address is escaped as a query value: "://" becomes "%3A%2F%2F" and ":8443"
  // becomes "%3A8443".
  const std::string link = "roderurer://open/request/abc?gw=https%3A%2F%2Fgw.example.test%3A8443";
  EXPECT_EQ(page, RenderOpenPage(link));
  // The link can be searched for as it stands because it holds none of the characters that the
  // attribute escaper changes.
  EXPECT_NE(page.find(StrCat("href=\"", link, "\"")), std::string::npos);
  EXPECT_NE(Bare("/v1/open/signers").body.find("roderurer://open/signers?gw="), std::string::npos);
}

}  // namespace
}  // namespace kovrin::api::testing_families
