/*
 * Checks the small helpers behind notifications: the two links to an item, one for the app and one
 * for a web page, the channel settings made from raw text, the expiry of an event and the text of
 * a delivery error. Both links start from the same gateway address, and without one both are
 * empty.
 */
#include "core/notify/notify.h"

#include <gtest/gtest.h>

namespace kovrin::core::notify {
namespace {

// Trailing slashes are cut from the gateway first, so /// counts as empty. An empty id drops its
// path segment. A space becomes %20 in the id but + in the gw parameter, and the page link keeps
// the gateway text unescaped.
TEST(Links, AppLinkAndOpenPage) {
  struct Case {
    std::string gw, kind, id, app, page;
  } cases[] = {
      {"https://gw.example:8443", "approval", "r1", "roderurer://open/approval/r1?gw=https%3A%2F%2Fgw.example%3A8443",
       "https://gw.example:8443/v1/open/approval/r1"},
      {"https://gw.example//", "approval", "r1", "roderurer://open/approval/r1?gw=https%3A%2F%2Fgw.example",
       "https://gw.example/v1/open/approval/r1"},
      {"", "approval", "r1", "", ""},
      {"///", "approval", "r1", "", ""},
      {"http://h", "signer", "", "roderurer://open/signer?gw=http%3A%2F%2Fh", "http://h/v1/open/signer"},
      {"http://h", "rule", "a/b c;d,e?f", "roderurer://open/rule/a%2Fb%20c%3Bd%2Ce%3Ff?gw=http%3A%2F%2Fh",
       "http://h/v1/open/rule/a%2Fb%20c%3Bd%2Ce%3Ff"},
      {"http://h", "x", "$&+:=@-_.~", "roderurer://open/x/$&+:=@-_.~?gw=http%3A%2F%2Fh", "http://h/v1/open/x/$&+:=@-_.~"},
      {"http://h/a b", "x", "", "roderurer://open/x?gw=http%3A%2F%2Fh%2Fa+b", "http://h/a b/v1/open/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppLink(c.gw, c.kind, c.id), c.app) << c.gw << " " << c.id;
    EXPECT_EQ(OpenPageURL(c.gw, c.kind, c.id), c.page) << c.gw << " " << c.id;
  }
}

TEST(ConfigFrom, TrimsAndDropsEmpty) {
  // Blanks alone count as empty, and with no value left there is no configuration.
  EXPECT_FALSE(ConfigFrom("  ", "", "").has_value());
  auto tg = ConfigFrom("", " 123:abc ", "-100");
  ASSERT_TRUE(tg.has_value());
  EXPECT_EQ(*tg, (ChannelConfig{{"bot_token", "123:abc"}, {"chat_id", "-100"}}));
  EXPECT_EQ(*ConfigFrom("https://hooks.example/x", "", ""), (ChannelConfig{{"url", "https://hooks.example/x"}}));
}

TEST(Event, ExpiryAndDeliveryErrorText) {
  Event e;
  // An event without an expiry time doesn't expire. With one, it is still valid at that exact
  // instant and expired a nanosecond later.
  EXPECT_FALSE(e.Expired(Time::FromUnix(4000000000)));
  e.ExpiresAt = Time::FromUnix(100);
  EXPECT_FALSE(e.Expired(Time::FromUnix(100)));
  EXPECT_TRUE(e.Expired(Time::FromUnix(100, 1)));
  EXPECT_EQ((DeliveryError{true, "410 gone"}).Error(), "permanent: 410 gone");
  EXPECT_EQ((DeliveryError{false, "timeout"}).Error(), "timeout");
}

}  // namespace
}  // namespace kovrin::core::notify
