// Choosing the key: TPM, file, or a failed start, with the records New logs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "gatewaykey/gatewaykey.h"
#include "json/reader.h"
#include "support/test_env.h"
#include "swtpm.h"
#include "support/capture_sink.h"

namespace kovrin::gatewaykey {
namespace {

using kovrin::testing::CaptureSink;

// Gives each test its own directory and a logger that writes into a capture sink, so the records
// of New can be checked one by one. Members are initialised in the order they are declared: sink_
// has to stay before logger_, and tmp_ before missing_device_.
class NewTest : public ::testing::Test {
 protected:
  // A value left in the environment would be used by the tests that leave the TCTI empty.
  void SetUp() override { ::unsetenv("KOVRIN_TPM_TCTI"); }
  Result<std::unique_ptr<port::PayloadSigner>> Make(const Config& cfg) { return New(cfg, logger_); }
  std::vector<json::Value> Records() { return sink_->Records(); }

  testing::TempDir tmp_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  logging::Logger logger_{logging::Level::kDebug, logging::Format::kJSON, sink_};
  // A TPM that is not there, whatever this machine has.
  const std::string missing_device_ = tmp_.Sub("tpmrm0");
};

TEST_F(NewTest, FileKeyWhenTPMDisabled) {
  // The fields are key path, TPM disabled, TPM required and TCTI. Disabled and required are both
  // set here, and disabled wins.
  Config cfg{tmp_.Sub("k/gateway_key.pem"), true, true, "swtpm:host=127.0.0.1,port=1"};
  auto key = Make(cfg);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ((*key)->Source(), "file");
  const auto records = Records();
  // A single record means the TPM was not tried: a failed attempt would have logged a warning
  // first or failed the start.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "gateway_key_ready");
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[0]["component"], "gateway_key");
  EXPECT_EQ(records[0]["backend"], "file");
  // The log carries the first 16 of the key ID's 64 hex digits.
  EXPECT_EQ(records[0]["kid"], (*key)->KeyID().substr(0, 16));
  EXPECT_EQ(records[0]["type"], "ed25519");
  EXPECT_EQ(records[0]["path"], cfg.KeyPath);
}

TEST_F(NewTest, FallsBackToFileWithWarning) {
  // Neither disabled nor required: the TPM is tried first, and its failure leads to the file.
  Config cfg{tmp_.Sub("gateway_key.pem"), false, false, "device:" + missing_device_};
  auto key = Make(cfg);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ((*key)->Source(), "file");
  const auto records = Records();
  // The order counts: the warning with the cause comes first, then the record for the key in use.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "gateway_key_tpm_unavailable");
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["component"], "gateway_key");
  EXPECT_EQ(records[0]["error"],
            StrCat("TPM 2.0 device unavailable: stat ", missing_device_, ": no such file or directory"));
  EXPECT_EQ(records[0]["fallback_path"], cfg.KeyPath);
  EXPECT_EQ(records[1]["msg"], "gateway_key_ready");
  EXPECT_EQ(records[1]["backend"], "file");
}

// Goes through the starts that must fail: a required TPM that is missing, a file backend without a
// path, chosen directly or as the fallback, and a key file that does not parse. The messages are
// compared whole, so they show which step gave up.
TEST_F(NewTest, Failures) {
  const std::string bad_file = tmp_.Sub("bad.pem");
  std::ofstream(bad_file) << "not a key";
  // Reserved, so no other test's server takes it while this one runs.
  const testing::ReservedPort closed_port;
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  } cases[] = {
      {"required TPM missing",
       {tmp_.Sub("k.pem"), false, true, "device:" + missing_device_},
       StrCat("gateway_key.tpm_required=true but TPM init failed: TPM 2.0 device unavailable: stat ", missing_device_,
              ": no such file or directory")},
      {"no key path", {"", true, false, ""}, "gateway_key.key_path required when using file backend"},
      {"no key path after TPM failure",
       {"", false, false, "device:" + missing_device_},
       "gateway_key.key_path required when using file backend"},
      {"bad key file",
       {bad_file, true, false, ""},
       StrCat("file signer at ", bad_file, ": invalid PEM block in ", bad_file)},
  };
  for (const auto& c : cases) {
    auto key = Make(c.cfg);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_EQ(key.error().message(), c.want) << c.name;
  }

  // A network TPM that does not answer: the device error around the cause.
  Config net{tmp_.Sub("k.pem"), false, true, StrCat("swtpm:host=127.0.0.1,port=", closed_port.port())};
  // Nothing listens on the reserved port, so opening the TPM fails after the address has been
  // accepted. The text after "open TPM: " comes from further down, so just the start of the
  // message is compared.
  auto key = Make(net);
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(key.error().Is(ErrTPMUnavailable()));
  EXPECT_TRUE(key.error().message().starts_with(
      "gateway_key.tpm_required=true but TPM init failed: TPM 2.0 device unavailable: open TPM: "))
      << key.error().message();
  // With the TPM required there is no fallback. The first case above used the same path, so this
  // covers both failures.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("k.pem")));  // a failed start creates no key file
}

TEST_F(NewTest, ProductionOpensOnlyTheKernelDevice) {
  // An empty TCTI leads to the real device, so the test runs just where that device is absent.
  if (std::filesystem::exists("/dev/tpmrm0")) GTEST_SKIP() << "this machine has a TPM; not touching it";
  auto key = Make(Config{tmp_.Sub("k.pem"), false, true, ""});
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(),
            "gateway_key.tpm_required=true but TPM init failed: TPM 2.0 device unavailable: stat /dev/tpmrm0: no such "
            "file or directory");
}

TEST_F(NewTest, TestTCTIFromEnvironment) {
  ::setenv("KOVRIN_TPM_TCTI", ("device:" + missing_device_).c_str(), 1);
  // The TCTI is left empty so that the environment variable supplies it. The variable is unset
  // before the assertions, because a failing ASSERT returns at once and would leave it set for
  // later tests.
  auto key = Make(Config{tmp_.Sub("k.pem"), false, true, ""});
  ::unsetenv("KOVRIN_TPM_TCTI");
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().message().find(missing_device_), std::string::npos) << key.error().message();
}

class NewWithTPMTest : public testing::SwtpmTest {};

// The TPM is neither disabled nor required, and the one it is given answers, so the empty key path
// is not a fault: no file is needed.
TEST_F(NewWithTPMTest, TPMKeyNeedsNoKeyPath) {
  auto sink = std::make_shared<CaptureSink>();
  logging::Logger logger(logging::Level::kInfo, logging::Format::kJSON, sink);
  auto key = New(Config{"", false, false, tcti_}, logger);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ((*key)->Source(), "tpm");
  EXPECT_EQ((*key)->KeyType(), "p256");
  const auto records = sink->Records();
  // One record, so no fallback warning came before it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "gateway_key_ready");
  EXPECT_EQ(records[0]["backend"], "tpm2");
  EXPECT_EQ(records[0]["kid"], (*key)->KeyID().substr(0, 16));
  EXPECT_EQ(records[0]["type"], "p256");
  // The path member is left out altogether for a TPM key, not logged as an empty string.
  EXPECT_EQ(records[0].find("path"), records[0].end());
  EXPECT_TRUE((*key)->Close().ok());
}

}  // namespace
}  // namespace kovrin::gatewaykey
