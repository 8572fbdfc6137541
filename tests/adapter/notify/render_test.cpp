// What channels receive, checked byte for byte against bodies worked out by
// an independent generator (testdata/make_golden.py), and how answers and
// destinations are judged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "adapter/notify/dispatcher.h"
#include "base/files.h"
#include "base/strings.h"
#include "httpclient/address.h"
#include "httpclient/client.h"
#include "json/reader.h"
#include "notify_test_util.h"

namespace kovrin::adapter::notify {
namespace {

namespace cn = core::notify;

// 5 * 3600 + 30 * 60 = 19800 seconds, so +05:30. Because of the half hour, a time printed in this
// offset differs from UTC in its minutes as well as its hours.
constexpr int kKolkata = 5 * 3600 + 30 * 60;

// Reads and parses the file afresh on each call. Both results are checked before they are
// dereferenced.
json::Value Golden() {
  auto text = base::ReadFile(KOVRIN_NOTIFY_TESTDATA "/golden_bodies.json");
  KOVRIN_CHECK(text.ok());
  auto doc = json::Parse(*text);
  KOVRIN_CHECK(doc.ok());
  return *doc;
}

// The generator's events, with every time given in Kolkata's offset: what
// leaves the gateway must be UTC all the same.
cn::Event EventOf(const json::Value& e) {
  // Fields are read by key and converted to a fixed type, so a case in the JSON file has to carry
  // all of these keys, even where the value is empty or 0.
  cn::Event ev;
  ev.Kind = e["kind"].get<std::string>();
  ev.ID = e["id"].get<std::string>();
  ev.Topic = e["topic"].get<std::string>();
  ev.Resolution = e["resolution"].get<std::string>();
  ev.Step = e["step"].get<int64_t>();
  // An expires_unix of 0 means the event has no expiry, and ExpiresAt then keeps its default.
  // Other values name the same instant as in the file, only carried with the Kolkata offset.
  if (const int64_t exp = e["expires_unix"].get<int64_t>(); exp != 0) ev.ExpiresAt = Time::FromUnix(exp).In(kKolkata);
  // Content never reaches a channel; the dispatcher blanks it before rendering,
  // and the renderers never read it either.
  ev.Content = {"title", "body", "db.internal", "root", "alice"};
  return ev;
}

// Shared by the two tests below, which run it under different local zones. Each golden case gets a
// dispatcher built from its own settings, and the rendered body must equal the stored one exactly,
// so a change in key order, spacing or escaping fails as surely as a wrong value. The ASSERT
// macros return from this function, which is why it has to be void.
void ExpectGoldenBodies() {
  const json::Value doc = Golden();
  const Time now = Time::FromUnix(doc["now_unix"].get<int64_t>()).In(kKolkata);
  NullStore store;
  // Without this floor, an empty or shortened case list would let the loop below pass while
  // comparing little or nothing.
  ASSERT_GE(doc["cases"].size(), 30u);
  for (const auto& c : doc["cases"]) {
    const std::string name = c["name"].get<std::string>();
    Settings s;
    s.gateway_key_id = doc["gateway_key_id"].get<std::string>();
    s.console_url = c["settings"]["console_url"].get<std::string>();
    s.gateway_url = c["settings"]["gateway_url"].get<std::string>();
    // The URLs differ from case to case and are handed over at construction, so a dispatcher
    // cannot be shared between cases. Rendering needs no channels, hence the empty store.
    auto d = Dispatcher::New(store, s, logging::Logger());
    EXPECT_EQ(d->gateway_id(), doc["gateway_id"].get<std::string>());
    const std::string kind = c["kind"].get<std::string>();
    cn::Event ev = EventOf(c["event"]);
    // EventOf fills in sample content. It is cleared here so that the event has the blank content
    // which renderers are given in use.
    ev.Content = {};
    std::string body;
    // Telegram bodies depend on the chat they go to, so they have their own method, which takes
    // the chat id and returns plain text. Render refuses this kind, as OtherKindsAreRefused shows,
    // and can fail, so its result is checked first.
    if (kind == "telegram") {
      body = d->TelegramMessage(c["chat_id"].get<std::string>(), ev);
    } else {
      auto r = d->Render(kind, now, ev);
      ASSERT_TRUE(r) << name << ": " << r.error().message();
      body = *r;
    }
    EXPECT_EQ(body, c["body"].get<std::string>()) << name;
  }
}

TEST(RenderedBodies, MatchTheIndependentGenerator) { ExpectGoldenBodies(); }

// TZ belongs to the whole process, so the old value is put back afterwards for the tests that
// follow. A renderer that formatted times through the C library's local zone would pass the test
// above on a UTC machine and fail here.
TEST(RenderedBodies, DoNotDependOnTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the setenv below may overwrite or free the memory that getenv's
  // pointer refers to.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // setenv only changes the environment. tzset makes the C library take the new zone up, and the
  // same goes for the call after the restore.
  tzset();
  ExpectGoldenBodies();
  // An unset TZ and an empty one are different states, so a variable that was not there before is
  // removed instead of being set to "".
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The event is a plausible one, so the kind alone causes the refusal. Telegram is in the list
// although it is a real channel kind, since its messages are built by TelegramMessage.
TEST(RenderedBodies, OtherKindsAreRefused) {
  NullStore store;
  auto d = Dispatcher::New(store, {}, logging::Logger());
  cn::Event ev;
  ev.Kind = "test";
  for (const char* kind : {"telegram", "email", ""}) {
    auto r = d->Render(kind, Time::FromUnix(1), ev);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().message(), StrCat("unknown channel kind ", Quote(kind)));
  }
}

// Eight bytes make 16 hex digits. With an empty key id only the prefix is hashed, which pins the
// prefix itself; the second line pins how a key id is joined to it.
TEST(GatewayID, FirstEightBytesOfTheDigest) {
  // sha256("zor-gateway-id:") begins with these bytes (Python's hashlib).
  EXPECT_EQ(GatewayID(""), "ff8560c79e13a9c8");
  EXPECT_EQ(GatewayID("a3f1c9a3f1c9a3f1c9a3f1c9a3f1c9a3f1c9a3f1c9a3f1c9a3f1c9a3f1c9beef"), "9e94ee44e7cc7696");
}

// Classify returns nothing for a 2xx status and otherwise a failure with a reason. Redirects and
// 4xx are permanent, except 408, 425 and 429, which may pass with time; 5xx and statuses outside
// the usual ranges are not permanent either. The detail follows ": " only when there is one, and
// the redirect hint comes last: 302 with "moved" gives "HTTP 302: moved (redirects are not
// followed; use the final URL)".
TEST(Classify, StatusTable) {
  struct Case {
    int status;
    const char* detail;
    bool delivered;
    bool permanent;
    const char* reason;
  } cases[] = {
      {200, "ok", true, false, ""},
      {204, "", true, false, ""},
      {299, "", true, false, ""},
      {301, "", false, true, "HTTP 301 (redirects are not followed; use the final URL)"},
      {302, "moved", false, true, "HTTP 302: moved (redirects are not followed; use the final URL)"},
      {399, "", false, true, "HTTP 399 (redirects are not followed; use the final URL)"},
      {400, "no_text", false, true, "HTTP 400: no_text"},
      {404, "", false, true, "HTTP 404"},
      {408, "", false, false, "HTTP 408"},
      {410, "gone", false, true, "HTTP 410: gone"},
      {425, "", false, false, "HTTP 425"},
      {429, "slow down", false, false, "HTTP 429: slow down"},
      {499, "", false, true, "HTTP 499"},
      {500, "boom", false, false, "HTTP 500: boom"},
      {503, "", false, false, "HTTP 503"},
      {599, "", false, false, "HTTP 599"},
      {101, "", false, false, "HTTP 101"},
      {199, "", false, false, "HTTP 199"},
      {0, "", false, false, "HTTP 0"},
  };
  for (const auto& c : cases) {
    const auto got = Classify(c.status, c.detail);
    // An empty result means delivered, and there is then no reason to look at. The ASSERT comes
    // first, so a failure is dereferenced only where the table expects one.
    ASSERT_EQ(!got.has_value(), c.delivered) << c.status;
    if (!got) continue;
    EXPECT_EQ(got->Permanent, c.permanent) << c.status;
    EXPECT_EQ(got->Reason, c.reason) << c.status;
  }
}

// The limit is 256 bytes, counted on the cleaned text, and a character is never cut. After 255
// letters a two-byte character would end at 257, so it is dropped whole; after 254 it ends at 256
// and stays. Each invalid byte becomes its own three-byte U+FFFD, so a cut-off sequence of two
// bytes yields two of them, and NUL is replaced as well.
TEST(CleanDetail, ValidTextWithinTheLimit) {
  const std::string x255(255, 'x');
  struct Case {
    const char* name;
    // A std::string, not a char pointer, because the NUL case needs an explicit length; a plain
    // literal would end at the "a".
    std::string body;
    std::string want;
  } cases[] = {
      {"trimmed", " \r\n{\"ok\":false}\n\t", "{\"ok\":false}"},
      {"long", std::string(300, 'y'), std::string(256, 'y')},
      {"exactly the limit", std::string(256, 'z'), std::string(256, 'z')},
      {"a character split by the limit goes whole", x255 + "\xC3\xA9" + "tail", x255},
      {"a character that fits stays", std::string(254, 'x') + "\xC3\xA9" + "tail", std::string(254, 'x') + "\xC3\xA9"},
      {"invalid bytes", "a\xFF\xFE" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"NUL", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"a lone continuation byte", "\x80x", "\xEF\xBF\xBDx"},
      {"a truncated sequence at the end", "ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"replacements never pass the limit", std::string(256, '\xFF'), [] {
         std::string s;
         // 85 replacements take 255 bytes. One more would make 258, so the result stops one byte
         // short of the limit.
         for (int i = 0; i < 85; ++i) s += "\xEF\xBF\xBD";
         return s;
       }()},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const std::string got = CleanDetail(c.body);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(base::IsValidUTF8(got)) << c.name;
    EXPECT_EQ(got.find('\0'), std::string::npos) << c.name;
    EXPECT_LE(got.size(), kDetailBytes) << c.name;
  }
}

// The destinations that a private-refusing gateway will not save or dial.
TEST(CheckURL, AddressTable) {
  struct Case {
    const char* host;
    bool blocked;
  } cases[] = {
      // the documented ranges
      {"100.64.0.1", true},
      {"198.18.0.1", true},
      {"255.255.255.255", true},
      {"[::ffff:127.0.0.1]", true},
      {"[64:ff9b::a01:203]", true},  // 10.1.2.3
      {"0.1.2.3", true},
      {"127.0.0.1", true},
      {"10.1.2.3", true},
      {"172.16.5.4", true},
      {"192.168.0.10", true},
      {"169.254.169.254", true},
      {"192.0.0.170", true},
      {"240.1.2.3", true},
      {"224.0.0.251", true},
      {"[fe80::1]", true},
      {"[ff02::1]", true},
      {"[ff01::1]", true},
      {"[fc00::1]", true},
      {"[::]", true},
      {"[::1]", true},
      {"0.0.0.0", true},
      // IPv6 forms that reach local networks
      {"[2002:a01:203::1]", true},   // 6to4 of 10.1.2.3
      {"[::a01:203]", true},         // IPv4-compatible 10.1.2.3
      {"[64:ff9b:1::cb00:7107]", true},
      {"[fec0::1]", true},
      {"[2001::1]", true},
      {"[100::1]", true},
      // public ones
      {"203.0.113.7", false},
      {"[2001:db8::1]", false},
      {"[2002:cb00:7107::1]", false},
      {"[::ffff:203.0.113.7]", false},
      {"8.8.8.8", false},
      // host names pass here; the connect-time check covers them
      {"localhost", false},
      {"hooks.slack.com", false},
  };
  for (const auto& c : cases) {
    // The port, path and query make sure that the host is picked out of a full URL. IPv6 hosts
    // carry their brackets in the table, as a port could not be told from the address otherwise.
    const std::string url = StrCat("https://", c.host, ":8443/hook?k=v");
    const Status refused = CheckURL(url, false, false);
    EXPECT_EQ(!refused.ok(), c.blocked) << url;
    if (!refused.ok()) {
      // The error is matched by identity as well as by text, so code can tell a blocked
      // destination from a malformed URL without parsing the message.
      EXPECT_TRUE(refused.error().Is(httpclient::ErrBlockedDestination())) << url;
      EXPECT_TRUE(refused.error().message().starts_with("destination is a private or reserved address: ")) << url;
      EXPECT_TRUE(refused.error().message().ends_with(
          " (set [notify] allow_private_targets = true in gateway.toml to allow)"))
          << url;
    }
    EXPECT_TRUE(CheckURL(url, false, true)) << url;  // allowed when private targets are
  }
  // The address is reported without brackets and in its mapped form, not reduced to 10.0.0.1.
  EXPECT_EQ(CheckURL("http://[::ffff:10.0.0.1]/x", false, false).error().message(),
            "destination is a private or reserved address: ::ffff:10.0.0.1 (set [notify] allow_private_targets = "
            "true in gateway.toml to allow)");
}

TEST(CheckURL, RulesInOrder) {
  struct Case {
    const char* url;
    bool https_only;
    const char* want;  // "" passes
  } cases[] = {
      {"https://hooks.slack.com/services/T/B/x", true, ""},
      {"http://hooks.example.com/x", false, ""},
      {"http://hooks.example.com/x", true, "url must use https"},
      {"ftp://hooks.example.com/x", false, "url must use http or https"},
      {"ftp://hooks.example.com/x", true, "url must use http or https"},
      {"https://user:pw@hooks.example.com/x", false, "url must not carry credentials before the host"},
      {"http://user@10.0.0.1/x", true, "url must use https"},
      {"hooks.example.com/x", false, "url must be an absolute http(s) URL"},
      {"", false, "url must be an absolute http(s) URL"},
      {"https://", false, "url must be an absolute http(s) URL"},
      {"not a url", false, "url must be an absolute http(s) URL"},
  };
  for (const auto& c : cases) {
    const Status st = CheckURL(c.url, c.https_only, false);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.want) << c.url;
    }
  }
}

// Webhook URLs often hold their secret in the path or query, so neither may show. A path other
// than "/" leaves "/…" as a sign that something was cut, a bare "/" with a query leaves nothing,
// and the port stays. Text that is not a URL is replaced entirely, never echoed.
TEST(MaskURL, SchemeAndHostOnly) {
  EXPECT_EQ(MaskURL("https://hooks.slack.com/services/T0/B0/secret?x=1"), "https://hooks.slack.com/…");
  EXPECT_EQ(MaskURL("https://hooks.example.com:8443"), "https://hooks.example.com:8443");
  EXPECT_EQ(MaskURL("https://hooks.example.com/?token=secret"), "https://hooks.example.com");
  EXPECT_EQ(MaskURL("https://user:pw@hooks.example.com/x"), "https://hooks.example.com/…");
  EXPECT_EQ(MaskURL("nonsense"), "(invalid url)");
}

}  // namespace
}  // namespace kovrin::adapter::notify
