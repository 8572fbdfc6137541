// The TPM key against a private swtpm, checked with tpm2-tools and Python.
#include <gtest/gtest.h>

#include <vector>

#include "base/strings.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "gatewaykey/gatewaykey.h"
#include "port/payload_signer.h"
#include "json/writer.h"
#include "peer.h"
#include "swtpm.h"

namespace kovrin::gatewaykey {
namespace {

class TPMKeyTest : public testing::SwtpmTest {
 protected:
  std::unique_ptr<port::PayloadSigner> Open() {
    auto key = OpenTPMKey(tcti_);
    EXPECT_TRUE(key.ok()) << key.error().message();
    return key.ok() ? std::move(*key) : nullptr;
  }

  // The key id of what is persisted at 0x81010001, as tpm2-tools and Python
  // see it (hex SHA-256 of the compressed point); "" when nothing is there.
  std::string PeerKeyID() {
    const std::string pem = state_.Sub("pub.pem");
    if (Tools({"tpm2_readpublic", "-c", "0x81010001", "-f", "pem", "-o", pem}).exit_code != 0) return "";
    const auto r = testing::RunPython(R"(
import sys, hashlib
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import ec
key = s.load_pem_public_key(open(sys.stdin.readline().strip(), "rb").read())
if not isinstance(key, ec.EllipticCurvePublicKey):
    print("not an EC key")
else:
    print(hashlib.sha256(key.public_bytes(s.Encoding.X962, s.PublicFormat.CompressedPoint)).hexdigest())
)",
                                      pem + "\n");
    return r.exit_code == 0 ? std::string(base::TrimSpace(r.out)) : "python failed";
  }

  // Persists at 0x81010001 a primary key made by tpm2-tools.
  void PersistWithTools(const std::string& alg, const std::string& attributes) {
    const std::string ctx = state_.Sub("obj.ctx");
    std::vector<std::string> create = {"tpm2_createprimary", "-C", "o", "-G", alg, "-c", ctx};
    if (!attributes.empty()) create.insert(create.end(), {"-a", attributes});
    ASSERT_EQ(Tools(create).exit_code, 0);
    ASSERT_EQ(Tools({"tpm2_evictcontrol", "-C", "o", "-c", ctx, "0x81010001"}).exit_code, 0);
    // Without a resource manager the tools leave their transient objects
    // loaded, and swtpm has room for only a few.
    ASSERT_EQ(Tools({"tpm2_flushcontext", "-t"}).exit_code, 0);
  }
};

TEST_F(TPMKeyTest, FirstStartPersistsLaterStartsReuse) {
  EXPECT_EQ(PeerKeyID(), "");  // a fresh TPM holds nothing at the handle
  auto key = Open();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->KeyType(), "p256");
  EXPECT_EQ(key->Source(), "tpm");
  const Bytes pub = key->PublicKey();
  ASSERT_EQ(pub.size(), 33u);
  EXPECT_TRUE(pub[0] == 0x02 || pub[0] == 0x03);
  EXPECT_EQ(key->KeyID(), crypto::Sha256Hex(pub));
  const std::string id = key->KeyID();
  ASSERT_TRUE(key->Close().ok());

  EXPECT_EQ(PeerKeyID(), id);
  const auto pub_area = Tools({"tpm2_readpublic", "-c", "0x81010001"});
  EXPECT_NE(pub_area.out.find("raw: 0x40072"), std::string::npos) << pub_area.out;  // the fixed attributes

  auto again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->KeyID(), id);
  ASSERT_TRUE(again->Close().ok());

  // The template is fixed, so the same primary key comes back after an
  // eviction, and tpm2-tools makes that very key from the same template.
  ASSERT_EQ(Tools({"tpm2_evictcontrol", "-C", "o", "-c", "0x81010001"}).exit_code, 0);
  PersistWithTools("ecc256:ecdsa-sha256", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign");
  EXPECT_EQ(PeerKeyID(), id);
  auto third = Open();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->KeyID(), id);
}

TEST_F(TPMKeyTest, SignaturesVerifyWithPeer) {
  KOVRIN_REQUIRE_PYTHON();
  auto key = Open();
  ASSERT_NE(key, nullptr);
  protocol::CertPollResponse msg;
  msg.Type = "cert_poll_response";
  msg.RequestID = "r-1";
  msg.Status = "pending";
  msg.ExpiresAt = Time::FromUnix(1765801800);
  ASSERT_TRUE(port::SignPayload(key.get(), msg).ok());
  EXPECT_EQ(msg.GatewaySig.KeyType, "p256");
  EXPECT_EQ(msg.GatewaySig.Source, "tpm");
  EXPECT_EQ(msg.GatewaySig.SignerID, key->KeyID());
  EXPECT_EQ(msg.GatewaySig.Signature[0], 0x30);  // DER
  EXPECT_EQ(
      testing::PeerVerifyGatewaySignature(json::Encode(msg), "p256", key->CryptoPublicKey(), msg.GatewaySig.Signature),
      "ok");

  auto wrong_size = key->Sign(Bytes(64, 1));
  ASSERT_FALSE(wrong_size.ok());
  EXPECT_EQ(wrong_size.error().message(), "TPM Sign: expected pre-hashed 32-byte SHA-256 digest, got 64 bytes");

  ASSERT_TRUE(key->Close().ok());
  ASSERT_TRUE(key->Close().ok());
  auto closed = key->Sign(Bytes(32, 1));
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ErrKeyClosed()));
}

TEST_F(TPMKeyTest, UnusableObjectIsReplaced) {
  // Nothing that could pass for the gateway key: an RSA key, a P-256 key that
  // cannot sign, a P-384 key, a restricted signing key.
  const std::pair<const char*, const char*> objects[] = {
      {"rsa2048", ""},
      {"ecc256:ecdh-sha256:null", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|decrypt"},
      {"ecc384:ecdsa-sha256", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign"},
      {"ecc256:ecdsa-sha256:null", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|sign"},
  };
  std::string id;
  for (const auto& [alg, attrs] : objects) {
    PersistWithTools(alg, attrs);
    const std::string foreign = PeerKeyID();
    auto key = Open();
    ASSERT_NE(key, nullptr) << alg << " " << attrs;
    EXPECT_NE(key->KeyID(), foreign) << alg << " " << attrs;
    if (id.empty()) id = key->KeyID();
    EXPECT_EQ(key->KeyID(), id) << alg << " " << attrs;  // always our own key again
    ASSERT_TRUE(key->Close().ok());
    EXPECT_EQ(PeerKeyID(), id);
    ASSERT_EQ(Tools({"tpm2_evictcontrol", "-C", "o", "-c", "0x81010001"}).exit_code, 0);
  }
}

TEST_F(TPMKeyTest, UsableForeignKeyIsKept) {
  // A P-256 signing key of another template (noDA set) is taken as it is.
  PersistWithTools("ecc256:ecdsa-sha256", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|sign");
  const std::string foreign = PeerKeyID();
  ASSERT_FALSE(foreign.empty());
  auto key = Open();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->KeyID(), foreign);
  const Bytes digest(32, 0x11);
  auto sig = key->Sign(digest);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  auto pub = crypto::ParsePublicKeyDER(key->CryptoPublicKey());
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(crypto::ECDSAVerifyDigest(*pub, digest, *sig));
}

TEST_F(TPMKeyTest, OwnerPasswordFailures) {
  // The key is made under the owner hierarchy with an empty password; with
  // another password set, each step fails and names itself.
  PersistWithTools("rsa2048", "");
  ASSERT_EQ(Tools({"tpm2_changeauth", "-c", "o", "elsewhere"}).exit_code, 0);
  auto stale = OpenTPMKey(tcti_);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().message().starts_with("cannot evict stale persistent handle 0x81010001: "))
      << stale.error().message();

  ASSERT_EQ(Tools({"tpm2_evictcontrol", "-C", "o", "-P", "elsewhere", "-c", "0x81010001"}).exit_code, 0);
  auto create = OpenTPMKey(tcti_);
  ASSERT_FALSE(create.ok());
  EXPECT_TRUE(create.error().message().starts_with("CreatePrimary: ")) << create.error().message();
  // The failed opens closed their connections: the TPM still answers others.
  EXPECT_EQ(Tools({"tpm2_getrandom", "8"}).exit_code, 0);
}

}  // namespace
}  // namespace kovrin::gatewaykey
