/*
 * Runs the audit-open command in process on export files whose records were sealed by a separate
 * Python script, so decryption is checked against an implementation it does not share. A test
 * first seals its plaintexts, which also creates the private key file, then writes an export text,
 * runs the command on the two paths and compares exit status, printed records and diagnostics.
 * Sealing has to come first, because the key at key_path() does not exist before it. The last test
 * walks through the failures that end a run, from missing arguments to an output device that is
 * full.
 */
#include "cmd/gateway/audit_open.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/bytes.h"
#include "base/strings.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::cmd {
namespace {

// An independent sealer: writes a new P-256 audit key (PKCS#8 PEM) to the
// path on the first line, then for each further line "<mode> <plaintext>"
// prints one sealed record in base64 (mode k: to the key, o: to another key,
// t: to the key with one ciphertext byte flipped).
constexpr const char* kSealer = R"(
import base64, sys
from cryptography.hazmat.primitives import hashes, serialization as s
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF
lines = sys.stdin.read().split("\n")
key = ec.generate_private_key(ec.SECP256R1())
other = ec.generate_private_key(ec.SECP256R1())
with open(lines[0], "wb") as f:
    f.write(key.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()))
def seal(recipient, plain):
    eph = ec.generate_private_key(ec.SECP256R1())
    eph_pub = eph.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)
    d = X963KDF(algorithm=hashes.SHA256(), length=32, sharedinfo=eph_pub).derive(eph.exchange(ec.ECDH(), recipient))
    return eph_pub + AESGCM(d[:16]).encrypt(d[16:], plain, None)
for line in lines[1:]:
    if not line:
        continue
    mode, plain = line[0], line[2:].encode()
    sealed = seal((other if mode == "o" else key).public_key(), plain)
    if mode == "t":
        sealed = sealed[:-1] + bytes([sealed[-1] ^ 1])
    print(base64.b64encode(sealed).decode())
)";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Captures both streams in memory, unless out_path names a file or device for the records; then
// out_buf stays null and Outcome::out is left empty. A memory stream publishes its buffer and
// length on flush or close, so both streams are closed before the buffers are read. The buffers
// then belong to this function, which frees them.
Outcome AuditOpen(const std::vector<std::string>& args, const char* out_path = nullptr) {
  Outcome r;
  char* out_buf = nullptr;
  size_t out_len = 0;
  char* err_buf = nullptr;
  size_t err_len = 0;
  std::FILE* out = out_path ? std::fopen(out_path, "w") : open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  r.status = RunAuditOpen(args, out, err);
  std::fclose(out);
  std::fclose(err);
  if (out_buf) r.out.assign(out_buf, out_len);
  r.err.assign(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
  return r;
}

class AuditOpenTest : public ::testing::Test {
 protected:
  // Seals the plaintexts with Python's `cryptography` under a new key at
  // key_path(); returns the base64 lines.
  std::vector<std::string> Seal(const std::vector<std::string>& specs) {
    std::string input = key_path() + "\n";
    for (const auto& s : specs) input += s + "\n";
    auto r = testing::RunPython(kSealer, input);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> out;
    // With no specs the script prints nothing; dropping empty pieces turns that into zero records
    // instead of one empty string.
    for (auto l : base::Split(base::TrimSpace(r.out), "\n")) {
      if (!l.empty()) out.emplace_back(l);
    }
    EXPECT_EQ(out.size(), specs.size());
    return out;
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string p = dir_.Sub(name);
    // Binary mode keeps the "\r\n" of an export as written. The temporary stream closes at the end
    // of the statement, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  std::string key_path() const { return dir_.Sub("audit_key.pem"); }

  testing::TempDir dir_;
};

TEST_F(AuditOpenTest, OpensWhatAnIndependentSealerSealed) {
  KOVRIN_REQUIRE_PYTHON();
  const auto sealed = Seal({
      R"(k {"v":1,"request_id":"req-1","kind":"approval","sent_at":"2026-01-02T03:04:05.5Z","requester":"alice","target_host":"db1","target_user":"root","current_step":2,"extra":"ignored"})",
      R"(k {"v":1,"kind":"admin_notice","sent_at":"2026-01-02T03:04:05Z","current_step":0,"title":"<b>Fish & chips</b>","message":"a\u2028b"})",
      R"(o {"v":1,"kind":"approval","sent_at":"2026-01-02T03:04:05Z"})",
      R"(t {"v":1,"kind":"approval","sent_at":"2026-01-02T03:04:05Z"})",
      R"(k not json)",
  });
  ASSERT_EQ(sealed.size(), 5u);
  // A sealed record starts with a 65-byte uncompressed public point and ends with a 16-byte GCM
  // tag, so even an empty plaintext takes 81 bytes. At 80 bytes this one is valid base64 but one
  // byte too short.
  const std::string short_record = base::Base64Encode(base::Bytes(80, 4));
  const std::string export_text = StrCat(sealed[0], "\n",                              // 1 opened
                                         "\n",                                         // 2 blank
                                         "2026-01-02T03:04:05Z ", sealed[1], "\r\n",   // 3 opened after its prefix
                                         "2026-01-02T03:04:05Z  ", sealed[1], "\n",    // 4 two blanks
                                         "!!not-base64!!\n",                           // 5
                                         short_record, "\n",                           // 6
                                         sealed[2], "\n",                              // 7 another key
                                         sealed[3], "\n",                              // 8 damaged
                                         "   ", sealed[0], " \t \n",                  // 9 opened
                                         sealed[4], "\n",                              // 10 not JSON inside
                                         sealed[0].substr(0, sealed[0].size() - 1));  // 11 cut, no line end
  const Outcome r = AuditOpen({Write("export.txt", export_text), key_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The unknown field "extra" is dropped on output, while the non-zero current_step is kept.
  const std::string first =
      R"({"v":1,"request_id":"req-1","kind":"approval","sent_at":"2026-01-02T03:04:05.5Z","requester":"alice","target_host":"db1","target_user":"root","current_step":2})";
  const std::string second =
      R"({"v":1,"kind":"admin_notice","sent_at":"2026-01-02T03:04:05Z","title":"\u003cb\u003eFish \u0026 chips\u003c/b\u003e","message":"a\u2028b"})";
  EXPECT_EQ(r.out, StrCat(first, "\n", second, "\n", first, "\n"));
  // The final line end is trimmed first, since it would add an empty ninth entry. Eight entries
  // are seven failures plus the summary.
  const auto err = base::Split(base::TrimSuffix(r.err, "\n"), "\n");
  ASSERT_EQ(err.size(), 8u) << r.err;
  EXPECT_EQ(err[0], "line 4: not base64");
  EXPECT_EQ(err[1], "line 5: not base64");
  EXPECT_EQ(err[2], "line 6: push: sealed audit record is too short");
  // A wrong key and a flipped byte share this text because authenticated decryption fails alike
  // for both. Only the start is compared, leaving the detail after the colon free to vary.
  EXPECT_TRUE(err[3].starts_with("line 7: push: audit record does not open with this key: ")) << err[3];
  EXPECT_TRUE(err[4].starts_with("line 8: push: audit record does not open with this key: ")) << err[4];
  EXPECT_TRUE(err[5].starts_with("line 10: ")) << err[5];
  EXPECT_TRUE(err[6].starts_with("line 11: ")) << err[6];
  EXPECT_EQ(err[7], "opened 3 records, 7 could not be opened");
}

TEST_F(AuditOpenTest, EveryLineFailingStillEndsWithZero) {
  KOVRIN_REQUIRE_PYTHON();
  (void)Seal({});
  Outcome r = AuditOpen({Write("bad.txt", "x\n\nnope!\n"), key_path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "line 1: not base64\nline 3: not base64\nopened 0 records, 2 could not be opened\n");
  r = AuditOpen({Write("empty.txt", ""), key_path()});
  EXPECT_EQ(r.status, 0);
  // Without failures the summary has no second half.
  EXPECT_EQ(r.err, "opened 0 records\n");
}

TEST_F(AuditOpenTest, Statuses) {
  KOVRIN_REQUIRE_PYTHON();
  const auto sealed = Seal({R"(k {"v":1,"kind":"approval","sent_at":"2026-01-02T03:04:05Z"})"});
  ASSERT_EQ(sealed.size(), 1u);
  const std::string good_export = Write("export.txt", sealed[0] + "\n");

  // Wrong usage has its own status, 2; the failures below give 1.
  Outcome r = AuditOpen({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: kovrin-gateway audit-open <export-file> [audit-key-path]\n");

  // Arguments after the second are ignored. The key's parent directory is absent as well, so the
  // check below shows that looking for a key does not create its path.
  const std::string missing = dir_.Sub("nokey/audit_key.pem");
  r = AuditOpen({good_export, missing, "ignored", "too"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, StrCat("no audit key at ", missing,
                          "\nThat key is the only thing that opens this archive, and only this\n"
                          "gateway ever had it. If it is gone, so is the archive.\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("nokey")));  // nothing created

  // Without a second argument the fixed default path is used. A machine that really has a key
  // there would give another result, so the case runs only where the file is absent.
  if (!std::filesystem::exists(kDefaultAuditKeyPath)) {
    r = AuditOpen({good_export});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("no audit key at /var/lib/kovrin/audit_key.pem\n")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(kDefaultAuditKeyPath));
  }

  r = AuditOpen({good_export, Write("junk.pem", "not a key\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "push: audit key is not PEM\n");

  // This file is proper PEM holding a private key of another type, so it gets past the PEM check
  // and is refused for its algorithm.
  auto rsa = testing::RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  ASSERT_EQ(rsa.exit_code, 0);
  r = AuditOpen({good_export, Write("rsa.pem", rsa.out)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "push: audit key is not a P-256 private key\n");

  // The path exists but has no readable contents, which must be reported as a read error and not
  // as a missing key.
  r = AuditOpen({good_export, dir_.path().string()});  // a directory
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("push: read audit key: ")) << r.err;

  const std::string no_export = dir_.Sub("absent.txt");
  r = AuditOpen({no_export, key_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, StrCat("open ", no_export, ": no such file or directory\n"));

  // A line over the limit ends the read without the summary; what came
  // before it is out already.
  r = AuditOpen({Write("long.txt", StrCat(sealed[0], "\n", std::string(1024 * 1024, 'A'), "\n", sealed[0], "\n")),
                 key_path()});
  EXPECT_EQ(r.status, 1);
  // One record is out: the first line was printed before the long one was met, and the valid third
  // line was never reached.
  EXPECT_EQ(base::Split(base::TrimSuffix(r.out, "\n"), "\n").size(), 1u);
  EXPECT_EQ(r.err, "line 2: longer than 1 MiB\n");
  // One byte less, with its line end, still fits (and is no record).
  r = AuditOpen({Write("fits.txt", std::string(1024 * 1024 - 1, 'A') + "\n"), key_path()});
  // The limit counts the line end: 1048575 characters plus "\n" make exactly 1 MiB, while one more
  // character was too long above. The length is not a multiple of four, so the line is then
  // refused as base64.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "line 1: not base64\nopened 0 records, 1 could not be opened\n");

  // A record that cannot be written.
  r = AuditOpen({good_export, key_path()}, "/dev/full");
  // Writes to /dev/full fail for lack of space, but a buffered stream may notice only when
  // flushed. The command therefore has to flush and check before it returns, or this loss would
  // end with status 0.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write: no space left on device\n");
}

}  // namespace
}  // namespace kovrin::cmd
