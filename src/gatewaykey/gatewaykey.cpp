/*
 * Chooses the key the gateway signs with and logs which one it got. New tries the TPM first unless
 * the settings disable it, and a TPM failure either ends the start or leads on to the file key.
 * Both backends come back behind one interface, so callers need not know which they hold.
 */
#include "gatewaykey/gatewaykey.h"

#include <cstdlib>

#include "base/strings.h"

namespace kovrin::gatewaykey {
namespace {

constexpr const char* kTCTIEnv = "KOVRIN_TPM_TCTI";

std::string TCTI(const Config& cfg) {
  // The setting wins over the environment; an empty result lets OpenTPMKey use its default device.
  if (!cfg.TPMTCTI.empty()) return cfg.TPMTCTI;
  const char* env = std::getenv(kTCTIEnv);
  return env != nullptr ? std::string(env) : std::string();
}

// Shortens the key id for the log: 16 of its 64 hex digits.
std::string ShortID(const port::PayloadSigner& key) { return key.KeyID().substr(0, 16); }

}  // namespace

Result<std::unique_ptr<port::PayloadSigner>> New(const Config& cfg, const logging::Logger& logger) {
  if (!cfg.TPMDisabled) {
    auto tpm = OpenTPMKey(TCTI(cfg));
    if (tpm) {
      logger.Info(
          "gateway_key_ready",
          {{"component", "gateway_key"}, {"backend", "tpm2"}, {"kid", ShortID(**tpm)}, {"type", (*tpm)->KeyType()}});
      return tpm;
    }
    if (cfg.TPMRequired) return tpm.error().Wrap("gateway_key.tpm_required=true but TPM init failed");
    logger.Warn("gateway_key_tpm_unavailable",
                {{"component", "gateway_key"}, {"error", tpm.error()}, {"fallback_path", cfg.KeyPath}});
  }
  // Checked only here, so a gateway whose TPM works may leave KeyPath empty.
  if (cfg.KeyPath.empty()) return Error("gateway_key.key_path required when using file backend");
  auto file = LoadOrCreateFileKey(cfg.KeyPath);
  if (!file) return file.error().Wrap(StrCat("file signer at ", cfg.KeyPath));
  logger.Info("gateway_key_ready", {{"component", "gateway_key"},
                                    {"backend", "file"},
                                    {"kid", ShortID(**file)},
                                    {"type", "ed25519"},
                                    {"path", cfg.KeyPath}});
  return file;
}

}  // namespace kovrin::gatewaykey
