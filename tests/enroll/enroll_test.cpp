/*
 * Exercises the root enrollment path: a single-use token with a lifetime, the deeplink that
 * carries it, the QR rows drawn from that link, and the banner that prints them. The QR checks
 * work backwards: Modules turns text rows into a light and dark matrix, and DecodeQR paints that
 * matrix as an image for an external decoder. Expiry is driven by a fake clock, so nothing has to
 * sleep. The banner tests share a fixture that captures both the printed text and the log, because
 * the token must appear in the first and stay out of the second.
 */
#include "enroll/enroll.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "support/capture_sink.h"
#include "support/fake_root_lookup.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::enroll {
namespace {

constexpr const char* kZbarimg = "/usr/bin/zbarimg";

// Has to stand directly in a test body: FAIL and GTEST_SKIP both return from the enclosing
// function, so inside a helper the test itself would carry on. In CI a missing decoder is a
// failure, so the round trip cannot drop out unnoticed there.
#define REQUIRE_ZBARIMG()                                                              \
  do {                                                                                 \
    if (!std::filesystem::exists(kZbarimg)) {                                          \
      if (::kovrin::testing::InCI()) FAIL() << "CI=true needs zbarimg (zbar-tools)";   \
      GTEST_SKIP() << "zbarimg (zbar-tools) is not installed; scripts/install-deps adds it"; \
    }                                                                                  \
  } while (0)

// The module matrix that a banner's QR lines draw: true = light.
std::vector<std::vector<bool>> Modules(const std::vector<std::string>& rows) {
  std::vector<std::vector<bool>> out;
  for (const auto& line : rows) {
    std::vector<bool> top, bottom;
    // One text row carries two module rows. A space is one byte and means dark over dark; the
    // block glyphs take three bytes each in UTF-8, hence the two step widths.
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
        continue;
      }
      const std::string_view ch = std::string_view(line).substr(i, 3);
      if (ch == "\xE2\x96\x88") {  // █
        top.push_back(true);
        bottom.push_back(true);
      } else if (ch == "\xE2\x96\x80") {  // ▀
        top.push_back(true);
        bottom.push_back(false);
      } else if (ch == "\xE2\x96\x84") {  // ▄
        top.push_back(false);
        bottom.push_back(true);
      } else {
        // ADD_FAILURE records the failure without returning, so the empty matrix is what tells the
        // caller. A glyph cut off at the end of a row lands here too, since substr then yields
        // fewer than three bytes.
        ADD_FAILURE() << "unexpected character in QR line at byte " << i;
        return {};
      }
      i += 3;
    }
    out.push_back(std::move(top));
    out.push_back(std::move(bottom));
  }
  return out;
}

// Decodes the drawn code with zbarimg from a picture of the modules
// (light white, dark black, 6 pixels each).
std::string DecodeQR(const std::vector<std::string>& rows, const testing::TempDir& dir) {
  const auto modules = Modules(rows);
  if (modules.empty()) return "";
  constexpr size_t kScale = 6;
  // The first row sets the width of the whole picture, so the rows must be equally long. A matrix
  // 25 modules wide and 26 high becomes 150 by 156 pixels.
  const size_t w = modules[0].size() * kScale;
  const size_t h = modules.size() * kScale;
  std::string pgm = StrCat("P5 ", w, " ", h, " 255\n");
  for (const auto& row : modules) {
    std::string line;
    for (bool light : row) line.append(kScale, light ? '\xff' : '\0');
    for (size_t i = 0; i < kScale; ++i) pgm += line;
  }
  const std::string path = dir.Sub("qr.pgm");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before zbarimg opens it.
  std::ofstream(path, std::ios::binary) << pgm;
  auto r = testing::RunCommand({kZbarimg, "--quiet", "--raw", path});
  EXPECT_EQ(r.exit_code, 0);
  // Trimming drops the line end after the decoded text; a text with spaces at either end would
  // therefore not compare equal.
  return std::string(base::TrimSpace(r.out));
}

std::string ReadMemStream(std::FILE* f, char*& buf, size_t& len) {
  // Closing comes first because open_memstream only brings buf and len up to date on a flush or
  // close. Both arrive by reference for the same reason: copies taken at the call would be stale.
  // The malloc'd buffer is freed here, once its bytes are copied.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(Token, MintsSixtyFourHexCharactersAndReplacesTheLast) {
  testing::FakeClock clock;
  Token token(kTokenTTL, clock);
  // Before the first mint there is nothing to match, so the empty candidate must be refused as
  // well.
  EXPECT_FALSE(token.Consume(""));
  auto first = token.Mint();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = token.Mint();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  // The second mint made the first token worthless, although its fifteen minutes have not passed.
  EXPECT_FALSE(token.Consume(*first));
  EXPECT_TRUE(token.Consume(*second));
  EXPECT_EQ(token.TTL(), base::Duration::Minutes(15));
}

TEST(Token, WorksOnceAndWrongCandidatesLeaveIt) {
  testing::FakeClock clock;
  Token token(kTokenTTL, clock);
  const std::string t = *token.Mint();
  // Differs from the token in the last character only and is still valid hex, so a comparison that
  // stops early would let it through.
  std::string near = t;
  near.back() = near.back() == '0' ? '1' : '0';
  // Covers an empty candidate, one wrong character, one character too few (63), one too many (65),
  // and the right length with other characters. None of them may use up the token, which the next
  // Consume shows.
  for (const std::string& wrong : {std::string(), near, t.substr(0, 63), t + "0", std::string(64, 'A')}) {
    EXPECT_FALSE(token.Consume(wrong)) << wrong;
  }
  EXPECT_TRUE(token.Consume(t));
  EXPECT_FALSE(token.Consume(t));
}

TEST(Token, ExpiresAfterFifteenMinutes) {
  testing::FakeClock clock;
  {
    Token token(kTokenTTL, clock);
    const std::string t = *token.Mint();
    clock.Advance(base::Duration::Minutes(15));
    EXPECT_TRUE(token.Consume(t));  // valid up to and including the expiry instant
  }
  Token token(kTokenTTL, clock);
  const std::string t = *token.Mint();
  clock.Advance(base::Duration::Minutes(15) + base::Duration::Nanoseconds(1));
  EXPECT_FALSE(token.Consume(t));
  // The late use cleared it: turning the clock back does not bring it back.
  clock.Advance(base::Duration::Minutes(-20));
  // The clock now reads almost five minutes before this token was minted, so expiry alone would no
  // longer refuse it.
  EXPECT_FALSE(token.Consume(t));
}

TEST(Token, RacingConsumersWinOnce) {
  Token token;
  const std::string t = *token.Mint();
  constexpr int kThreads = 8;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        // Eight threads try the same token 100 times each, 800 calls in all, and exactly one may
        // return true.
        if (token.Consume(t)) wins.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(Deeplink, QueryMembersAndInsecureFlag) {
  const std::string t = std::string(64, 'a');
  struct Case {
    std::string url;
    bool insecure;
  };
  const std::vector<Case> cases = {
      {"https://10.0.0.5:8443", true},
      {"https://10.0.0.5", true},
      {"HTTPS://10.0.0.5:8443/base", true},
      {"https://admin@192.0.2.1:8443/x?y=1", true},
      {"https://[::1]:8443", true},
      {"https://[2001:db8::7]", true},
      {"https://gw.example.com:8443", false},
      {"https://gw.example.com", false},
      {"http://10.0.0.5:8443", false},
      {"http://127.0.0.1:8443", false},
      {"https://[fe80::1%25eth0]:8443", false},  // a zone is no plain address literal
      {"https://10.0.0.5:port", false},           // does not parse
      {"https://[::1:8443", false},
      {"https://10.0.0.5 :8443", false},
      {"10.0.0.5:8443", false},
      {"", false},
  };
  // The flag belongs to https URLs whose host is a plain IP literal; host names, http and URLs
  // that do not parse go without it. The link is still built for those, with the URL as given.
  for (const auto& c : cases) {
    const std::string link = Deeplink(c.url, t);
    EXPECT_TRUE(link.starts_with("roderurer://enroll?gw=")) << link;
    EXPECT_TRUE(link.ends_with(c.insecure ? "&insecure=1&role=root&t=" + t : "&role=root&t=" + t)) << link;
    EXPECT_EQ(link.find("&insecure=1") != std::string::npos, c.insecure) << c.url;
  }
  EXPECT_EQ(Deeplink("https://10.0.0.5:8443", t),
            "roderurer://enroll?gw=https%3A%2F%2F10.0.0.5%3A8443&insecure=1&role=root&t=" + t);
  // Values are form-encoded: a space becomes a plus sign, in the token here and in the URL below,
  // while brackets, colons and slashes are percent-encoded.
  EXPECT_EQ(Deeplink("https://[::1]:8443", "x y"),
            "roderurer://enroll?gw=https%3A%2F%2F%5B%3A%3A1%5D%3A8443&insecure=1&role=root&t=x+y");
  EXPECT_EQ(Deeplink("http://gw.example.com/a b", t),
            "roderurer://enroll?gw=http%3A%2F%2Fgw.example.com%2Fa+b&role=root&t=" + t);
}

TEST(QRRows, DecodesBackToTheText) {
  REQUIRE_ZBARIMG();
  testing::TempDir dir;
  for (const std::string& text :
       {std::string("roderurer://enroll?gw=https%3A%2F%2F10.0.0.5%3A8443&insecure=1&role=root&t=") +
            std::string(64, 'f'),
        std::string("x"), std::string(600, '7') + "end"}) {
    // The three texts range from one character to 603, so symbols of different sizes are decoded.
    // Each round overwrites the same picture file.
    auto rows = QRRows(text);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(DecodeQR(*rows, dir), text);
  }
}

TEST(QRRows, QuietZoneAndShape) {
  auto rows = QRRows("hello");
  ASSERT_TRUE(rows.ok());
  const auto modules = Modules(*rows);
  ASSERT_FALSE(modules.empty());
  // A version-1 symbol is 21 modules wide; 2 light modules on each side.
  const size_t size = modules[0].size();
  EXPECT_EQ(size, 21u + 4u);
  // Two module rows share one text row, so 25 modules need 13 text rows. Modules then returns 26
  // rows; the last is padding, which is why the loop below stops at size.
  EXPECT_EQ(rows->size(), (size + 1) / 2);
  for (size_t y = 0; y < size; ++y) {
    ASSERT_EQ(modules[y].size(), size);
    for (size_t x = 0; x < size; ++x) {
      const bool edge = x < 2 || y < 2 || x >= size - 2 || y >= size - 2;
      if (edge) {
        EXPECT_TRUE(modules[y][x]) << x << "," << y;
      }
    }
  }
  // The finder pattern's dark corner right inside the quiet zone.
  EXPECT_FALSE(modules[2][2]);
  EXPECT_FALSE(QRRows(std::string(8000, 'x')).ok());  // beyond the largest symbol
}

TEST(QRRows, RefusedTextIsInvalidInput) {
  // The explicit length 3 keeps the embedded NUL; without it the string would end after the first
  // letter and be accepted as ordinary text.
  for (const std::string& text : {std::string(8000, 'x'), std::string("a\0b", 3)}) {
    auto rows = QRRows(text);
    ASSERT_FALSE(rows.ok()) << text.size();
    EXPECT_EQ(rows.error().Kind(), base::ErrorKind::kInvalid) << rows.error().message();
  }
  EXPECT_EQ(QRRows(std::string(8000, 'x')).error().message(), "qr code: text too long");
}

class BootstrapTest : public ::testing::Test {
 protected:
  BootstrapTest() : sink_(std::make_shared<testing::CaptureSink>()), log_(logging::Level::kDebug, logging::Format::kJSON, sink_) {}

  // Captures what Bootstrap prints by handing it an in-memory stream. The token stays with the
  // caller, so a test can check afterwards whether one was minted.
  std::string Run(Token& token, std::string_view public_url) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    Bootstrap(token, roots_, public_url, log_, out);
    return ReadMemStream(out, buf, len);
  }

  testing::FakeRootLookup roots_;
  // Must be declared before log_, which is constructed from it.
  std::shared_ptr<testing::CaptureSink> sink_;
  logging::Logger log_;
  testing::FakeClock clock_;
};

TEST_F(BootstrapTest, PrintsTheBannerWithoutRoot) {
  testing::TempDir dir;
  Token token(kTokenTTL, clock_);
  const std::string text = Run(token, "https://10.0.0.5:8443");
  const auto lines = base::Split(text, "\n");
  // The checks below index up to nine lines back from the end and five from the start; more than
  // 15 lines keeps those ranges apart.
  ASSERT_GT(lines.size(), 15u);
  EXPECT_TRUE(text.ends_with("\n"));

  std::string rule;
  for (int i = 0; i < 66; ++i) rule += "\xE2\x95\x90";
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], rule);
  EXPECT_EQ(lines[2], "  \xF0\x9F\x94\x91  ROOT ENROLLMENT \xE2\x80\x94 scan or paste into the ZOR app to become root");
  EXPECT_EQ(lines[3], rule);
  EXPECT_EQ(lines[4], "");
  // The QR rows, then the text block.
  const size_t n = lines.size();  // the last element follows the final line end
  ASSERT_EQ(lines[n - 1], "");
  EXPECT_EQ(lines[n - 2], "");
  EXPECT_EQ(lines[n - 3], rule);
  EXPECT_EQ(lines[n - 4], "  \"Paste enrollment link\" in the ZOR app \xE2\x80\x94 same result as scanning.");
  EXPECT_EQ(lines[n - 5], "  No camera on this screen? Copy the Link line to the phone and use");
  EXPECT_EQ(lines[n - 6], "  Valid: 15m0s \xC2\xB7 single use \xC2\xB7 auto-disables once root is enrolled");
  const std::string_view token_line = lines[n - 7];
  const std::string_view link_line = lines[n - 8];
  EXPECT_EQ(lines[n - 9], "");
  ASSERT_TRUE(token_line.starts_with("  Token: "));
  ASSERT_TRUE(link_line.starts_with("  Link : "));
  // Both labels are nine bytes long, as "Link :" is padded to the width of "Token:".
  const std::string printed(token_line.substr(9));
  const std::string link(link_line.substr(9));
  EXPECT_EQ(link, Deeplink("https://10.0.0.5:8443", printed));

  // Five header lines precede the QR rows, and the blank line at n - 9 ends them.
  const std::vector<std::string> qr(lines.begin() + 5, lines.begin() + static_cast<std::ptrdiff_t>(n - 9));
  EXPECT_EQ(qr, *QRRows(link));
  if (std::filesystem::exists(kZbarimg)) {
    EXPECT_EQ(DecodeQR(qr, dir), link);
  }

  // The printed token is the live one, and it never reaches the log.
  EXPECT_EQ(sink_->Text().find(printed), std::string::npos);
  // Comes last because it uses up the token.
  EXPECT_TRUE(token.Consume(printed));
}

TEST_F(BootstrapTest, RootExistsMintsNothing) {
  roots_.SetHasRoot(true);
  Token token(kTokenTTL, clock_);
  EXPECT_EQ(Run(token, "https://10.0.0.5:8443"), "");
  const auto recs = sink_->Records("enroll_root_exists");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["component"], "enroll");
  EXPECT_EQ(recs[0]["note"], "no enrollment token needed");
  // No token was minted, so a candidate of the right length fails just as the empty one does.
  EXPECT_FALSE(token.Consume(std::string(64, '0')));
  EXPECT_FALSE(token.Consume(""));
}

TEST_F(BootstrapTest, FailedRootCheckCountsAsRoot) {
  roots_.Fail("database is locked");
  Token token(kTokenTTL, clock_);
  EXPECT_EQ(Run(token, "https://10.0.0.5:8443"), "");
  const auto failed = sink_->Records("enroll_root_check_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["component"], "enroll");
  EXPECT_EQ(failed[0]["note"], "assuming root exists (fail-closed)");
  EXPECT_EQ(failed[0]["error"], "database is locked");
  // The failed check takes the same path as an existing root, so both records are written and
  // nothing is printed.
  EXPECT_EQ(sink_->Records("enroll_root_exists").size(), 1u);
}

TEST_F(BootstrapTest, NoPublicURLMintsNothing) {
  Token token(kTokenTTL, clock_);
  EXPECT_EQ(Run(token, ""), "");
  const auto recs = sink_->Records("enroll_public_url_unknown");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["hint"], "set [server].public_url or --public-url to print a scannable root-enroll QR");
}

TEST_F(BootstrapTest, GateAsksTheRootsAndTheToken) {
  Token token(kTokenTTL, clock_);
  Gate gate(token, roots_, log_);
  const std::string printed = *token.Mint();
  EXPECT_FALSE(gate.RootExists());
  roots_.Fail("connection refused");
  // An error from the lookup reads as "a root exists", so enrollment stays closed while the roots
  // cannot be read.
  EXPECT_TRUE(gate.RootExists());
  EXPECT_EQ(sink_->Records("enroll_root_check_failed").size(), 1u);
  // The token does not look at the roots; the registration asks both.
  EXPECT_FALSE(gate.ConsumeToken("nope"));
  EXPECT_TRUE(gate.ConsumeToken(printed));
  EXPECT_FALSE(gate.ConsumeToken(printed));
}

}  // namespace
}  // namespace kovrin::enroll
