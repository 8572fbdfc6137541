// The TPM key: an ECDSA P-256 primary key of the owner hierarchy, persisted at
// kTPMKeyHandle, that never leaves the chip.
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "gatewaykey/gatewaykey.h"

namespace kovrin::gatewaykey {
namespace {

constexpr const char* kDevice = "/dev/tpmrm0";
constexpr std::string_view kDeviceTCTIPrefix = "device:";
// The restricted bit stays clear: a restricted key would refuse digests that the TPM did not
// compute itself.
constexpr TPMA_OBJECT kKeyAttributes = 0x00040072;  // fixedTPM, fixedParent, sensitiveDataOrigin, userWithAuth, sign

// Written out by hand, so it has to change together with kTPMKeyHandle.
constexpr std::string_view kHandleText = "0x81010001";  // kTPMKeyHandle as errors show it

Error RCError(TSS2_RC rc) { return Error(Tss2_RC_Decode(rc)); }

// Used for failures up to the opening of the connection; a command that fails later reports its
// own TPM error through RCError. The text reads "TPM 2.0 device unavailable: open TPM: <cause>".
Error Unavailable(std::string_view cause) {
  return ErrTPMUnavailable().WrapAs(StrCat(ErrTPMUnavailable().message(), ": ", cause));
}

// A primary key is derived from the hierarchy's seed and this template, so changing a field here
// gives a different key and key id. A key already persisted stays in use as long as PublicPoint
// accepts it, so such a change shows only when the key is next created.
TPM2B_PUBLIC KeyTemplate() {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = kKeyAttributes;
  auto& ecc = t.publicArea.parameters.eccDetail;
  ecc.symmetric.algorithm = TPM2_ALG_NULL;
  ecc.scheme.scheme = TPM2_ALG_ECDSA;
  ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

// The uncompressed P-256 point of a public area, refusing what cannot be
// the gateway key: another algorithm or curve, a zero point or one off the
// curve, and a key that cannot sign digests with our scheme under a password
// (restricted, without sign or userWithAuth, another signing scheme).
Result<Bytes> PublicPoint(const TPM2B_PUBLIC& pub) {
  const TPMT_PUBLIC& area = pub.publicArea;
  if (area.type != TPM2_ALG_ECC) return Error("TPM key is not ECC");
  const TPM2B_ECC_PARAMETER& x = area.unique.ecc.x;
  const TPM2B_ECC_PARAMETER& y = area.unique.ecc.y;
  // The size comes from the TPM, so it is capped at the buffer. An empty coordinate counts as
  // zero.
  auto all_zero = [](const TPM2B_ECC_PARAMETER& p) {
    return std::all_of(p.buffer, p.buffer + std::min<size_t>(p.size, sizeof(p.buffer)),
                       [](uint8_t b) { return b == 0; });
  };
  if (all_zero(x) && all_zero(y)) return Error("TPM returned all-zero public point");
  const auto& ecc = area.parameters.eccDetail;
  const TPMA_OBJECT attrs = area.objectAttributes;
  // A key without a fixed scheme will do, because Connection::Sign names ECDSA with SHA-256 in
  // each call.
  const bool scheme_ok = ecc.scheme.scheme == TPM2_ALG_NULL ||
                         (ecc.scheme.scheme == TPM2_ALG_ECDSA && ecc.scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256);
  // The size limits also protect the copies below, where 32 - size would otherwise wrap around.
  if (ecc.curveID != TPM2_ECC_NIST_P256 || x.size > 32 || y.size > 32 || !scheme_ok ||
      (attrs & TPMA_OBJECT_SIGN_ENCRYPT) == 0 || (attrs & TPMA_OBJECT_RESTRICTED) != 0 ||
      (attrs & TPMA_OBJECT_USERWITHAUTH) == 0) {
    return Error("TPM key is not a P-256 signing key");
  }
  Bytes point(65, 0);
  point[0] = 0x04;
  // Coordinates may arrive without their leading zeros, so each is right-aligned in its 32-byte
  // field. A 31-byte x starts at point[2] and leaves point[1] zero; a full 32-byte y starts at
  // point[33].
  std::copy(x.buffer, x.buffer + x.size, point.begin() + 1 + (32 - x.size));
  std::copy(y.buffer, y.buffer + y.size, point.begin() + 33 + (32 - y.size));
  if (!crypto::P256PublicKey(point)) return Error("TPM key is not a P-256 signing key: point is not on the curve");
  return point;
}

// One open connection to the TPM. Not thread-safe: its owner serialises use.
class Connection {
 public:
  Connection() = default;
  // A copy would release the same two contexts a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  // Call once per object, since a second call would overwrite the open contexts without releasing
  // them. The transport comes first because the ESAPI context runs over it. A failure at either
  // step leaves both pointers null, so open() is false and the destructor has nothing to release.
  Status Open(const std::string& conf) {
    TSS2_RC rc = Tss2_TctiLdr_Initialize(conf.c_str(), &tcti_);
    if (rc != TSS2_RC_SUCCESS) {
      tcti_ = nullptr;
      return Unavailable(StrCat("open TPM: ", Tss2_RC_Decode(rc)));
    }
    rc = Esys_Initialize(&esys_, tcti_, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
      esys_ = nullptr;
      Close();
      return Unavailable(StrCat("open TPM: ", Tss2_RC_Decode(rc)));
    }
    return Ok();
  }

  void Close() {
    // Finalised before the transport it talks through. Nulling both pointers afterwards makes
    // repeated calls harmless, which matters because TPMKey::Close and this destructor both end up
    // here.
    if (esys_ != nullptr) Esys_Finalize(&esys_);
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
    esys_ = nullptr;
    tcti_ = nullptr;
  }

  bool open() const { return esys_ != nullptr; }
  ESYS_CONTEXT* esys() const { return esys_; }

  // Whether anything is persisted at the key's handle. nullopt when the TPM
  // would not say.
  std::optional<bool> Persisted() {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    const TSS2_RC rc = Esys_GetCapability(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                          kTPMKeyHandle, 1, &more, &data);
    if (rc != TSS2_RC_SUCCESS) return std::nullopt;
    // The TPM lists handles from the requested one upwards, so with only 0x81010002 in use it
    // would return that one. The comparison keeps it from passing for ours.
    const bool found = data->data.handles.count > 0 && data->data.handles.handle[0] == kTPMKeyHandle;
    Esys_Free(data);
    return found;
  }

  // The ESAPI object of what is persisted at the key's handle.
  Result<ESYS_TR> PersistentObject() {
    ESYS_TR tr = ESYS_TR_NONE;
    // ESAPI commands take its own object numbers and not raw TPM handles, so the handle is looked
    // up before the key can be read, used or evicted.
    const TSS2_RC rc = Esys_TR_FromTPMPublic(esys_, kTPMKeyHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &tr);
    if (rc != TSS2_RC_SUCCESS) return RCError(rc);
    return tr;
  }

  Result<TPM2B_PUBLIC> ReadPublic(ESYS_TR tr) {
    TPM2B_PUBLIC* pub = nullptr;
    TPM2B_NAME* name = nullptr;
    TPM2B_NAME* qualified = nullptr;
    const TSS2_RC rc = Esys_ReadPublic(esys_, tr, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, &name, &qualified);
    if (rc != TSS2_RC_SUCCESS) return RCError(rc);
    // Copied by value so that the buffers ESAPI allocated can be freed here and the caller has
    // nothing to release.
    TPM2B_PUBLIC out = *pub;
    Esys_Free(pub);
    Esys_Free(name);
    Esys_Free(qualified);
    return out;
  }

  // Removes the persistent object `tr` from the key's handle.
  Status Evict(ESYS_TR tr) {
    ESYS_TR out = ESYS_TR_NONE;
    // The same command serves both directions: given a persistent object it removes it, given a
    // transient one, as in Persist, it stores it.
    const TSS2_RC rc = Esys_EvictControl(esys_, ESYS_TR_RH_OWNER, tr, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                         kTPMKeyHandle, &out);
    if (rc != TSS2_RC_SUCCESS) return RCError(rc);
    return Ok();
  }

  // Makes the transient object `tr` persistent at the key's handle.
  Result<ESYS_TR> Persist(ESYS_TR tr) {
    ESYS_TR out = ESYS_TR_NONE;
    // Fails when the handle is already occupied, which is the case CreateAndPersist clears before
    // its second attempt.
    const TSS2_RC rc = Esys_EvictControl(esys_, ESYS_TR_RH_OWNER, tr, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                         kTPMKeyHandle, &out);
    if (rc != TSS2_RC_SUCCESS) return RCError(rc);
    return out;
  }

  // Creates the primary key from the fixed template (the same key every
  // time until the owner hierarchy is cleared) and persists it.
  Result<ESYS_TR> CreateAndPersist() {
    // Left empty, so the key gets an empty password; that is why Sign can authorise with
    // ESYS_TR_PASSWORD without setting one.
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC tmpl = KeyTemplate();
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    ESYS_TR primary = ESYS_TR_NONE;
    TPM2B_PUBLIC* out_pub = nullptr;
    TPM2B_CREATION_DATA* creation_data = nullptr;
    TPM2B_DIGEST* creation_hash = nullptr;
    TPMT_TK_CREATION* ticket = nullptr;
    // No password is set for the owner hierarchy either, so a TPM whose owner has one refuses this
    // command.
    TSS2_RC rc =
        Esys_CreatePrimary(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl,
                           &outside, &pcrs, &primary, &out_pub, &creation_data, &creation_hash, &ticket);
    if (rc != TSS2_RC_SUCCESS) return RCError(rc).Wrap("CreatePrimary");
    // Only the handle is needed from here on; OpenTPMKey reads the public area again from the
    // persisted key.
    Esys_Free(out_pub);
    Esys_Free(creation_data);
    Esys_Free(creation_hash);
    Esys_Free(ticket);

    auto persisted = Persist(primary);
    if (!persisted) {
      // Something sits at the handle: clear it and try once more.
      auto existing = PersistentObject();
      // If the lookup or the eviction fails, the error of the first Persist is the one reported;
      // after a second attempt, the result of that one counts.
      Status evicted = existing ? Evict(*existing) : Status(existing.error());
      if (evicted) persisted = Persist(primary);
    }
    // Runs on success and on failure: the persistent copy stands on its own, and the transient one
    // would go on taking up a TPM object slot.
    Esys_FlushContext(esys_, primary);
    if (!persisted) return persisted.error().Wrap(StrCat("EvictControl to persist ", kHandleText));
    return *persisted;
  }

  // The copy into d.buffer has no bound of its own; TPMKey::Sign has already insisted on 32 bytes.
  Result<TPMT_SIGNATURE> Sign(ESYS_TR key, ByteView digest) {
    TPM2B_DIGEST d{};
    d.size = static_cast<UINT16>(digest.size());
    std::copy(digest.begin(), digest.end(), d.buffer);
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    // An empty ticket of the null hierarchy says that the digest was computed outside the TPM.
    // Only an unrestricted key accepts that, which is why PublicPoint refuses restricted ones.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* sig = nullptr;
    const TSS2_RC rc =
        Esys_Sign(esys_, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &d, &scheme, &validation, &sig);
    if (rc != TSS2_RC_SUCCESS) return RCError(rc);
    TPMT_SIGNATURE out = *sig;
    Esys_Free(sig);
    return out;
  }

 private:
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
};

// Owns the connection and keeps the public half in memory. Only Sign and Close use the TPM and
// take the lock, so the key's identity can still be read after Close.
class TPMKey final : public port::PayloadSigner {
 public:
  // key_id_ hashes raw_pub_, since `compressed` has been moved from by then. This relies on
  // raw_pub_ being declared before key_id_.
  TPMKey(std::unique_ptr<Connection> conn, ESYS_TR handle, Bytes compressed, Bytes spki)
      : conn_(std::move(conn)),
        handle_(handle),
        raw_pub_(std::move(compressed)),
        spki_(std::move(spki)),
        key_id_(crypto::Sha256Hex(raw_pub_)) {}
  ~TPMKey() override { (void)Close(); }

  // Waits for a signature in progress; later calls to Sign get ErrKeyClosed.
  Status Close() override {
    std::lock_guard lock(mu_);
    conn_->Close();
    return Ok();
  }
  Bytes CryptoPublicKey() const override { return spki_; }
  std::string KeyID() const override { return key_id_; }
  std::string KeyType() const override { return std::string(port::kKeyTypeP256); }
  Bytes PublicKey() const override { return raw_pub_; }
  Result<Bytes> Sign(ByteView digest) const override {
    std::lock_guard lock(mu_);
    // Tested under the lock, so Close cannot release the context between this test and the
    // command.
    if (!conn_->open()) return ErrKeyClosed();
    if (digest.size() != 32) {
      return Error(StrCat("TPM Sign: expected pre-hashed 32-byte SHA-256 digest, got ", digest.size(), " bytes"));
    }
    auto sig = conn_->Sign(handle_, digest);
    if (!sig) return sig.error().Wrap("TPM Sign");
    // Tested before the signature is read, because r and s sit in a union that sigAlg selects.
    if (sig->sigAlg != TPM2_ALG_ECDSA) return Error("TPM returned non-ECC signature");
    const auto& r = sig->signature.ecdsa.signatureR;
    const auto& s = sig->signature.ecdsa.signatureS;
    return crypto::ECDSASignatureDER(ByteView(r.buffer, r.size), ByteView(s.buffer, s.size));
  }
  std::string Source() const override { return std::string(port::kSourceTPM); }

 private:
  // Every command holds it, so commands never interleave on the connection.
  mutable std::mutex mu_;
  const std::unique_ptr<Connection> conn_;  // its use guarded by mu_
  const ESYS_TR handle_;
  const Bytes raw_pub_;  // 33-byte compressed point
  const Bytes spki_;
  const std::string key_id_;
};

// Takes the 65-byte uncompressed point from PublicPoint; the key publishes the 33-byte compressed
// form, and its id is the hash of that. On an error the connection closes with `conn`.
Result<std::unique_ptr<port::PayloadSigner>> MakeKey(std::unique_ptr<Connection> conn, ESYS_TR handle, const Bytes& point) {
  auto pub = crypto::P256PublicKey(point);
  if (!pub) return pub.error();
  auto spki = crypto::MarshalPublicKeyDER(*pub);
  if (!spki) return spki.error();
  return std::unique_ptr<port::PayloadSigner>(
      new TPMKey(std::move(conn), handle, crypto::CompressP256Point(point), std::move(*spki)));
}

Status CheckDevice(const std::string& path) {
  struct stat st {};
  // Shows only that the path exists; whether the device can be used comes out in Open.
  if (::stat(path.c_str(), &st) != 0) return Unavailable(StrCat("stat ", path, ": ", base::ErrnoText(errno)));
  return Ok();
}

}  // namespace

const Error& ErrTPMUnavailable() {
  static const Error kErr = Error::Sentinel("TPM 2.0 device unavailable");
  return kErr;
}

// Reuses the key at the handle when PublicPoint accepts it, so the gateway keeps its identity
// across restarts, and otherwise creates one. The connection passes to the returned key; on an
// error it closes on return.
Result<std::unique_ptr<port::PayloadSigner>> OpenTPMKey(const std::string& tcti) {
  std::string conf = tcti;
  if (conf.empty()) {
    if (auto st = CheckDevice(kDevice); !st) return st.error();
    conf = StrCat(kDeviceTCTIPrefix, kDevice);
  } else if (conf.starts_with(kDeviceTCTIPrefix) && conf.size() > kDeviceTCTIPrefix.size()) {
    // "device:/dev/tpm0" checks "/dev/tpm0". Other configurations, such as a simulator's, name no
    // path to check and go straight to Open.
    if (auto st = CheckDevice(conf.substr(kDeviceTCTIPrefix.size())); !st) return st.error();
  }
  auto conn = std::make_unique<Connection>();
  if (auto st = conn->Open(conf); !st) return st.error();

  // Only look when something is there: a read of an empty handle makes the
  // TPM library print errors of its own.
  if (conn->Persisted().value_or(true)) {
    // No clear answer counts as occupied, so an existing key is tried before a new one is made. If
    // the lookup or the read fails, control falls through to CreateAndPersist, which deals with an
    // occupied handle itself.
    if (auto existing = conn->PersistentObject()) {
      if (auto pub = conn->ReadPublic(*existing)) {
        // The connection is moved only on this returning path, so the eviction below still has it.
        if (auto point = PublicPoint(*pub)) return MakeKey(std::move(conn), *existing, *point);
        // An object that could be read but is not a usable key is deleted, whoever put it there:
        // the handle is treated as the gateway's own.
        if (auto st = conn->Evict(*existing); !st) {
          return st.error().Wrap(StrCat("cannot evict stale persistent handle ", kHandleText));
        }
      }
    }
  }

  auto handle = conn->CreateAndPersist();
  if (!handle) return handle.error();
  // Read back from the persisted object and put through the same checks as an existing key, so
  // both paths hand MakeKey a verified point.
  auto pub = conn->ReadPublic(*handle);
  if (!pub) return pub.error().Wrap("ReadPublic after persist");
  auto point = PublicPoint(*pub);
  if (!point) return point.error();
  return MakeKey(std::move(conn), *handle, *point);
}

}  // namespace kovrin::gatewaykey
