#include "crypto/ec_point.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <sstream>

#include "base/strings.h"
#include "crypto/keys.h"
#include "support/run_command.h"

namespace kovrin::crypto {
namespace {

Bytes Hex(std::string_view s) {
  auto b = base::HexDecode(s);
  KOVRIN_CHECK(b.ok());
  return *b;
}

// Points of P-256 worked out by Python from the curve equation: for a few x,
// the two y that lie on it (y and p - y), and y + 1, which does not; then the
// encodings that are never a point. No error stays queued for a later call
// to report.
TEST(IsP256Point, PeerPointsAndNearMisses) {
  KOVRIN_REQUIRE_PYTHON();
  const auto peer = testing::RunPython(R"(
p = 2**256 - 2**224 + 2**192 + 2**96 - 1
b = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b
for x in (1, 3, 2**255 + 19, p - 3):
    rhs = (x**3 - 3*x + b) % p
    y = pow(rhs, (p + 1) // 4, p)  # p = 3 mod 4: the square root, when rhs has one
    if y * y % p != rhs:
        continue
    for yy, on in ((y, 1), (p - y, 1), ((y + 1) % p, 0)):
        print(on, "04" + x.to_bytes(32, "big").hex() + yy.to_bytes(32, "big").hex())
print(0, "04" + p.to_bytes(32, "big").hex() + (1).to_bytes(32, "big").hex())
)");
  ASSERT_EQ(peer.exit_code, 0);
  int on_curve = 0;
  std::istringstream lines(peer.out);
  for (std::string line; std::getline(lines, line);) {
    const bool want = line[0] == '1';
    on_curve += want ? 1 : 0;
    EXPECT_EQ(IsP256Point(Hex(line.substr(2))), want) << line;
    EXPECT_EQ(ERR_peek_error(), 0u) << line;
  }
  EXPECT_GE(on_curve, 2);  // at least one x with a point
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  const Bytes point = *P256PublicPoint(*key);
  EXPECT_TRUE(IsP256Point(point));
  for (const Bytes& bad : {Bytes{}, CompressP256Point(point), Bytes(65, 0), Bytes(point.begin(), point.end() - 1)}) {
    EXPECT_FALSE(IsP256Point(bad)) << base::HexEncode(bad);
  }
  Bytes hybrid = point;
  hybrid[0] = 0x06 | (point[64] & 1);
  EXPECT_FALSE(IsP256Point(hybrid));
}

}  // namespace
}  // namespace kovrin::crypto
