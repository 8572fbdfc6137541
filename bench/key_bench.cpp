// The gateway key and signature checks beside plain OpenSSL calls on keys
// prepared once: SignPayload of a CertPollResponse with the file key against
// an Ed25519 signature of 32 bytes, and Verify of an approval v2 text against
// a verification of the same text. The TPM key's signing rate is measured when
// KOVRIN_TEST_TPM names a TPM (swtpm).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/sig/sig.h"
#include "crypto/keys.h"
#include "gatewaykey/gatewaykey.h"
#include "port/payload_signer.h"
#include "protocol/messages.h"

namespace kovrin {
namespace {

// Pairs each kovrin signing or verifying call with a bare OpenSSL loop doing the same kind of
// operation, so the gap between the two figures is what kovrin's own layer adds; TPMSign alone has
// no bare partner. PollResponse and ApprovalText supply fixed inputs. Keys, texts and the
// signatures to verify are made before the timed loops, while the bare loops create and free an
// EVP_MD_CTX in each iteration, so that cost is part of their figures. Every timed call's result
// is checked, so a failing call can't pass as a fast one.
protocol::CertPollResponse PollResponse() {
  protocol::CertPollResponse r;
  r.Type = "cert_poll_response";
  r.RequestID = "5f0c2c1e-8a44-4a4e-9a51-0d7c2b9e1f00";
  r.Status = "approved";
  r.Certificate = Bytes(900, 0x73);
  r.ExpiresAt = Time::FromUnix(1765801800);
  return r;
}

// Every argument is a constant, so the Ed25519 and P-256 benchmarks all verify a text built from
// the same fields.
Bytes ApprovalText() {
  return core::sig::ApprovalV2("5f0c2c1e-8a44-4a4e-9a51-0d7c2b9e1f00", "approve", Time::FromUnix(1765800000), "deploy",
                               "db1.prod.example.internal", std::string(64, 'a'), 1, std::string(64, 'f'), 300);
}

// A directory of its own for the key file, removed when the benchmark ends.
class TempKeyDir {
 public:
  TempKeyDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovrin-key-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and dir_ can take the
    // path only afterwards.
    KOVRIN_CHECK(mkdtemp(tmpl.data()) != nullptr);
    dir_ = tmpl;
  }
  ~TempKeyDir() { std::filesystem::remove_all(dir_); }
  std::string KeyPath() const { return dir_ + "/gateway_key.pem"; }

 private:
  std::string dir_;
};

// The seed is 7 followed by 31 zero bytes, so each call gives the same key. The caller frees it.
EVP_PKEY* Ed25519Key() {
  const uint8_t seed[32] = {7};
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof(seed));
}

void SignPayloadFileKey(benchmark::State& state) {
  TempKeyDir dir;
  // The directory is new and empty, so this creates the key file; that cost stays outside the
  // loop.
  auto key = gatewaykey::LoadOrCreateFileKey(dir.KeyPath());
  KOVRIN_CHECK(key.ok());
  auto msg = PollResponse();
  for (auto _ : state) {
    KOVRIN_CHECK(port::SignPayload(key->get(), msg).ok());
    benchmark::DoNotOptimize(msg.GatewaySig.Signature.data());
  }
}

void RawEd25519Sign32(benchmark::State& state) {
  EVP_PKEY* pkey = Ed25519Key();
  const uint8_t digest[32] = {1, 2, 3};
  uint8_t sig[64];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // In and out: the buffer's capacity on entry, the signature's length on return, hence set
    // again for each signature.
    size_t len = sizeof(sig);
    // No digest is named because Ed25519 hashes the message itself.
    KOVRIN_CHECK(EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, pkey, nullptr) == 1);
    KOVRIN_CHECK(EVP_DigestSign(ctx, sig, &len, digest, sizeof(digest)) == 1);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(pkey);
}

void VerifyApprovalV2Ed25519(benchmark::State& state) {
  EVP_PKEY* pkey = Ed25519Key();
  uint8_t pub[32];
  size_t pub_len = sizeof(pub);
  EVP_PKEY_get_raw_public_key(pkey, pub, &pub_len);
  // Must be the same seed as in Ed25519Key: the signature comes from this key but is checked
  // against the public half of pkey.
  auto priv = crypto::Ed25519PrivateKeyFromSeed(
      Bytes{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const Bytes text = ApprovalText();
  const Bytes sig = *crypto::Ed25519Sign(*priv, text);
  for (auto _ : state) {
    // Takes the raw public bytes on each call, where RawEd25519Verify reuses one ready EVP_PKEY.
    auto ok = core::sig::Verify("ed25519", ByteView(pub, 32), text, sig);
    // ok.ok() says the check could run, *ok that the signature matched; both are needed.
    KOVRIN_CHECK(ok.ok() && *ok);
  }
  EVP_PKEY_free(pkey);
}

void RawEd25519Verify(benchmark::State& state) {
  EVP_PKEY* pkey = Ed25519Key();
  uint8_t pub[32];
  size_t pub_len = sizeof(pub);
  EVP_PKEY_get_raw_public_key(pkey, pub, &pub_len);
  EVP_PKEY* pub_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, pub_len);
  const Bytes text = ApprovalText();
  uint8_t sig[64];
  size_t sig_len = sizeof(sig);
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, pkey, nullptr);
    EVP_DigestSign(ctx, sig, &sig_len, text.data(), text.size());
    EVP_MD_CTX_free(ctx);
  }
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    KOVRIN_CHECK(EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, pub_key, nullptr) == 1);
    KOVRIN_CHECK(EVP_DigestVerify(ctx, sig, sig_len, text.data(), text.size()) == 1);
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(pub_key);
  EVP_PKEY_free(pkey);
}

// Members initialise in declaration order, so priv and text are ready when the constructor body
// signs.
struct P256Fixture {
  EVP_PKEY* priv = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Bytes point;
  Bytes text = ApprovalText();
  Bytes sig;
  P256Fixture() {
    // Adopt is given a duplicate, which leaves priv to the fixture for signing and for the
    // destructor to free.
    point = *crypto::P256PublicPoint(crypto::Key::Adopt(EVP_PKEY_dup(priv)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, priv, nullptr);
    // With a null buffer this only reports the largest possible size.
    EVP_DigestSign(ctx, nullptr, &len, text.data(), text.size());
    sig.resize(len);
    EVP_DigestSign(ctx, sig.data(), &len, text.data(), text.size());
    // A DER-encoded ECDSA signature varies in length: the query gives 72 for P-256, the real one
    // is often 70 or 71, and the spare bytes must go.
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
  }
  ~P256Fixture() { EVP_PKEY_free(priv); }
};

void VerifyApprovalV2P256(benchmark::State& state) {
  P256Fixture f;
  for (auto _ : state) {
    auto ok = core::sig::Verify("p256", f.point, f.text, f.sig);
    KOVRIN_CHECK(ok.ok() && *ok);
  }
}

void RawP256Verify(benchmark::State& state) {
  P256Fixture f;
  auto pub = crypto::P256PublicKey(f.point);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest must be the one the fixture signed with, or verification fails.
    KOVRIN_CHECK(EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, pub->get(), nullptr) == 1);
    KOVRIN_CHECK(EVP_DigestVerify(ctx, f.sig.data(), f.sig.size(), f.text.data(), f.text.size()) == 1);
    EVP_MD_CTX_free(ctx);
  }
}

void TPMSign(benchmark::State& state) {
  const char* tcti = std::getenv("KOVRIN_TEST_TPM");
  if (tcti == nullptr || *tcti == '\0') {
    state.SkipWithError("KOVRIN_TEST_TPM is not set");
    return;
  }
  auto key = gatewaykey::OpenTPMKey(tcti);
  KOVRIN_CHECK(key.ok());
  auto msg = PollResponse();
  for (auto _ : state) KOVRIN_CHECK(port::SignPayload(key->get(), msg).ok());
  (void)(*key)->Close();
}

BENCHMARK(SignPayloadFileKey);
BENCHMARK(RawEd25519Sign32);
BENCHMARK(VerifyApprovalV2Ed25519);
BENCHMARK(RawEd25519Verify);
BENCHMARK(VerifyApprovalV2P256);
BENCHMARK(RawP256Verify);
// Work in the TPM happens outside this thread, so CPU time would miss the wait; wall-clock time
// counts it.
BENCHMARK(TPMSign)->UseRealTime();

}  // namespace
}  // namespace kovrin
