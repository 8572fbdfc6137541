/*
 * Checks the rules for server records: which host names, display names and ports are accepted, how
 * they are brought to one form, and how a record is shown and stored as JSON. Host names and ports
 * are refused with an exact message and the kInvalid kind, whereas a display name isn't refused
 * but cleaned and cut. A port of 0 stands for none set across the port helpers.
 */
#include "core/server/server.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::core::server {
namespace {

// An address or a DNS name passes. Labels hold up to 63 letters, digits and hyphens, with no
// hyphen at either end. One trailing dot is accepted, two are not. The message quotes the name
// with control characters escaped, so a tab shows as \t and a NUL as \x00, while other UTF-8 text
// stays readable.
TEST(ValidateHostname, Cases) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 bytes with dots: 255 bytes, over the limit.
  const std::string too_long = label63 + "." + label63 + "." + label63 + "." + label63;
  // 253 bytes exactly: 63+1+63+1+63+1+61.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string host;
    std::string want;  // "" = accepted
  };
  const Case cases[] = {
      {"example.com", ""},
      {"example.com.", ""},
      {"a-b.example", ""},
      {"x", ""},
      {"::1", ""},
      {"192.0.2.7", ""},
      {"::ffff:192.0.2.7", ""},
      {label63 + ".com", ""},
      {longest, ""},
      {"", "hostname is required"},
      {too_long, "hostname must be 253 characters or fewer (got 255)"},
      {"-bad.com", R"(hostname "-bad.com" must be an IP or DNS name (use the name field for a display name))"},
      {"bad-.com", R"(hostname "bad-.com" must be an IP or DNS name (use the name field for a display name))"},
      {"a..b", R"(hostname "a..b" must be an IP or DNS name (use the name field for a display name))"},
      {"under_score.com",
       R"(hostname "under_score.com" must be an IP or DNS name (use the name field for a display name))"},
      {label64 + ".com",
       "hostname \"" + label64 + ".com\" must be an IP or DNS name (use the name field for a display name)"},
      {"example.com..",
       R"(hostname "example.com.." must be an IP or DNS name (use the name field for a display name))"},
      {".", R"(hostname "." must be an IP or DNS name (use the name field for a display name))"},
      {"my server", R"(hostname "my server" must be an IP or DNS name (use the name field for a display name))"},
      {"t\xc3\xa9st", "hostname \"t\xc3\xa9st\" must be an IP or DNS name (use the name field for a display name)"},
      {"tab\there", R"(hostname "tab\there" must be an IP or DNS name (use the name field for a display name))"},
      // An embedded NUL must not let an address prefix pass as an address.
      {std::string("10.0.0.1\0x", 10),
       R"(hostname "10.0.0.1\x00x" must be an IP or DNS name (use the name field for a display name))"},
  };
  for (const Case& c : cases) {
    Status st = ValidateHostname(c.host);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.host << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.host;
      EXPECT_EQ(st.error().message(), c.want);
      // Adding context with Wrap must not change the error kind.
      EXPECT_EQ(st.error().Wrap("create server").Kind(), base::ErrorKind::kInvalid) << c.host;
    }
  }
}

// Runs of blanks and control characters, including the Unicode ones shown, shrink to one space,
// the ends are trimmed, and the result is limited to 64 bytes. The cut can uncover a space: 63 x
// and " yz" are cut after the space, which is then trimmed, leaving 63 bytes.
TEST(NormalizeName, Cases) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split before the b because a hex escape takes in as many hex digits as
  // follow, and b is one of them.
  const Case cases[] = {
      {"  \t web \x01  server\x7f ", "web server"},
      {"     ", ""},
      {"", ""},
      {"db\xc2\x85primary", "db primary"},  // U+0085 is a Latin-1 control
      {"a\xc2\x9f"
       "b",
       "a b"},  // U+009F
      {"a\xe3\x80\x80"
       "b",
       "a b"},  // U+3000 ideographic space
      {"caf\xc3\xa9  bar", "caf\xc3\xa9 bar"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + " yz", std::string(63, 'x')},  // cut then trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeName(c.in), c.want) << c.in;
}

TEST(NormalizeName, CutNeverSplitsACharacter) {
  // 63 ASCII bytes then a two-byte character: byte 64 is its first half.
  const std::string in = std::string(63, 'x') + "\xc3\xa9" + "tail";
  // Keeping 64 bytes would leave half of the two-byte character, so the cut moves back to 63.
  const std::string out = NormalizeName(in);
  EXPECT_EQ(out, std::string(63, 'x'));
  // The stray 0xe2 bytes are not valid UTF-8; for such input only the size limit is pinned.
  EXPECT_LE(NormalizeName(std::string(40, 'x') + std::string(30, ' ') + std::string(40, '\xe2')).size(), 64u);
}

// 0 passes although the message gives 1 as the lowest port, so a caller that needs a real port
// must check for 0 itself.
TEST(Ports, ValidatePort) {
  EXPECT_TRUE(ValidatePort(0).ok());
  EXPECT_TRUE(ValidatePort(1).ok());
  EXPECT_TRUE(ValidatePort(65535).ok());
  EXPECT_EQ(ValidatePort(65536).error().message(), "port must be between 1 and 65535 (got 65536)");
  EXPECT_EQ(ValidatePort(-1).error().message(), "port must be between 1 and 65535 (got -1)");
}

// The primary port comes first in the list, followed by the others in their given order, without
// zeros and repeats: 22 with {2222, 22, 2222} gives {22, 2222}. If the primary is 0, the first
// port that isn't 0 takes its place, so {0, 8022} makes 8022 primary. With several bad ports, the
// first one in the list is reported.
TEST(Ports, NormalizePorts) {
  struct Case {
    int primary;
    std::vector<int> ports;
    NormalizedPorts want;
    std::string error;
  };
  const Case cases[] = {
      {22, {2222, 22, 2222}, {22, {22, 2222}}, ""},
      {0, {0, 8022}, {8022, {8022}}, ""},
      {0, {}, {0, {}}, ""},
      {22, {}, {22, {22}}, ""},
      {2222, {22, 80}, {2222, {2222, 22, 80}}, ""},
      {0, {0, 0}, {0, {}}, ""},
      {70000, {}, {}, "port must be between 1 and 65535 (got 70000)"},
      {22, {-5, 70000}, {}, "port must be between 1 and 65535 (got -5)"},
      {-3, {22}, {}, "port must be between 1 and 65535 (got -3)"},
  };
  for (const Case& c : cases) {
    auto got = NormalizePorts(c.primary, c.ports);
    if (c.error.empty()) {
      // The result may be read only after this check, since a refused input holds an error and no
      // ports.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want) << "primary " << c.primary;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().Kind(), base::ErrorKind::kInvalid) << c.error;
    }
  }
}

// A single port is joined to the address, several are listed in brackets, and with none the
// address stands alone.
TEST(Ports, FormatAddress) {
  EXPECT_EQ(FormatAddress("10.0.0.5", 22, {22}), "10.0.0.5:22");
  EXPECT_EQ(FormatAddress("10.0.0.5", 22, {22, 2222}), "10.0.0.5 (ports 22, 2222)");
  EXPECT_EQ(FormatAddress("10.0.0.5", 0, {}), "10.0.0.5");
  EXPECT_EQ(FormatPortList({22, 2222, 8022}), "22, 2222, 8022");
  EXPECT_EQ(FormatPortList({}), "");
}

TEST(ServerJSON, MembersAndOmitRules) {
  Server s;
  s.ID = "id-1";
  s.Hostname = "h.example";
  s.GroupID = "g";
  s.CreatedAt = Time::FromUnix(1767225600);
  s.CreatedBy = "unknown";
  // Name, ip, port, ports, principals and tags are left out while empty or 0; the rest of the
  // record is written.
  EXPECT_EQ(
      json::Encode(s),
      R"({"id":"id-1","hostname":"h.example","group_id":"g","created_at":"2026-01-01T00:00:00Z","created_by":"unknown"})");
  s.Name = "<web>";
  s.IP = "10.0.0.5";
  s.Port = 22;
  s.Ports = {22, 2222};
  s.Principals = {"root"};
  s.Tags = {"prod"};
  const std::string full = json::Encode(s);
  EXPECT_EQ(
      full,
      R"({"id":"id-1","name":"\u003cweb\u003e","hostname":"h.example","ip":"10.0.0.5","port":22,"ports":[22,2222],)"
      R"("group_id":"g","principals":["root"],"tags":["prod"],"created_at":"2026-01-01T00:00:00Z","created_by":"unknown"})");
  // Reading the text back must restore the angle brackets from their escapes and give an equal
  // record.
  auto back = json::Decode<Server>(full);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);

  // A group leaves out an empty created_by, but a time at Unix second 0 is written, as it is a
  // real date and not an unset one.
  ServerGroup g{.ID = "g", .Name = "prod", .CreatedAt = Time::FromUnix(0), .CreatedBy = ""};
  EXPECT_EQ(json::Encode(g), R"({"id":"g","name":"prod","created_at":"1970-01-01T00:00:00Z"})");
  g.CreatedBy = "s1";
  auto gb = json::Decode<ServerGroup>(json::Encode(g));
  ASSERT_TRUE(gb.ok());
  EXPECT_EQ(*gb, g);
}

}  // namespace
}  // namespace kovrin::core::server
