// Choosing and opening the gateway key: a P-256 key held in a TPM 2.0 when
// one is usable, else an Ed25519 key in a PEM file.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "port/payload_signer.h"
#include "logging/logging.h"

namespace kovrin::gatewaykey {

// Settings of the gateway_key section.
struct Config {
  std::string KeyPath;  // PEM file of the file key; created on first start
  bool TPMDisabled = false;  // never try the TPM
  bool TPMRequired = false;  // an unusable TPM fails the start (ignored with TPMDisabled)
  // For tests only: a tss2 TCTI configuration used in place of the kernel's
  // resource manager "/dev/tpmrm0", such as "swtpm:host=127.0.0.1,port=2321".
  // When empty, the environment variable KOVRIN_TPM_TCTI (also for tests
  // only) is used if set. Production leaves both unset.
  std::string TPMTCTI;
};

// The fixed error that every failure to reach the TPM wraps.
const Error& ErrTPMUnavailable();
// What Sign returns once the key was closed: "gateway key is closed".
const Error& ErrKeyClosed();

// The persistent handle of the TPM key in the owner hierarchy.
inline constexpr uint32_t kTPMKeyHandle = 0x81010001;

// Picks the key: the TPM unless disabled; the file key when the TPM is
// disabled, or unusable and not required. Logs "gateway_key_ready", or
// "gateway_key_tpm_unavailable" before falling back. Errors:
// "gateway_key.tpm_required=true but TPM init failed: <cause>",
// "gateway_key.key_path required when using file backend",
// "file signer at <path>: <cause>".
Result<std::unique_ptr<port::PayloadSigner>> New(const Config& cfg, const logging::Logger& logger = logging::Default());

// The file key at `path`: a PEM block "ED25519 PRIVATE KEY" of the 64 raw
// bytes seed || public key. A missing file is created (mode 0600, its
// directory 0700); a file whose public half is not the one its seed gives is
// refused. Errors: "create key dir: <cause>", "generate key: <cause>",
// "write key: <cause>", "read key: <cause>", "invalid PEM block in <path>",
// "unexpected key size <n> in <path>", "public key in <path> does not match
// its private seed".
Result<std::unique_ptr<port::PayloadSigner>> LoadOrCreateFileKey(const std::string& path);

// The TPM key at kTPMKeyHandle, created and persisted when missing or
// unusable. `tcti` empty means the device "/dev/tpmrm0"; anything else is a
// tss2 TCTI configuration (tests). Every error wraps ErrTPMUnavailable() when
// the TPM cannot be reached; others: "cannot evict stale persistent handle
// 0x81010001: <cause>", "CreatePrimary: <cause>", "EvictControl to persist
// 0x81010001: <cause>", "ReadPublic after persist: <cause>", "TPM key is not
// ECC", "TPM returned all-zero public point".
Result<std::unique_ptr<port::PayloadSigner>> OpenTPMKey(const std::string& tcti = "");

}  // namespace kovrin::gatewaykey
