// The channel console: the channels a save stores, checks, views and tests
// over a real channel store.
#include <gtest/gtest.h>

#include <string>

#include "adapter/notify/dispatcher.h"
#include "base/strings.h"
#include "json/writer.h"
#include "notify_test_util.h"

namespace kovrin::adapter::notify {
namespace {

namespace cn = core::notify;
using testing::HttpResponse;

// The digits before the colon may be shown in a masked target, the text after it may not.
// ViewsShowMaskedTargetsOnly searches for the beginning of that text.
constexpr const char* kBotToken = "123456789:AAE1secretPART_of-the-token0123456789ab";

// Gives each test its own database, HTTP peer, clock and log sink. The dispatcher gets a pointer
// to the clock, so a test keeps its dispatcher as a local, which ends before the fixture does.
class Console : public ::testing::Test {
 protected:
  // A null store means the fixture's own, and StoreErrors passes a failing one instead. Telegram
  // calls are sent to the peer under /tg, so no test reaches the real service.
  std::unique_ptr<Dispatcher> New(bool allow_private = true, port::NotifyChannelStore* store = nullptr) {
    return Dispatcher::New(store != nullptr ? *store : *db_.store,
                           {.allow_private_targets = allow_private, .telegram_api = peer_.URL("/tg")},
                           CapturingLogger(sink_), {.clock = &clock_});
  }

  // What an admin change makes of the console's answer: the prepared
  // channel written to the store (as its unit writes it).
  Result<cn::Channel> Save(Dispatcher& d, const cn::Channel& in) {
    // Prepare checks the input and fills in the channel but writes nothing, so a refusal returns
    // before the store is touched. The result is the prepared channel, not one read back, which is
    // why tests compare it with the store themselves.
    auto ch = d.Prepare(in);
    if (!ch) return ch.error();
    if (auto st = db_.store->SaveNotifyChannel(*ch); !st) return st.error();
    return ch;
  }

  // An empty id asks for a new channel. With an id, an empty kind, name or configuration means
  // that the stored one is kept.
  cn::Channel Input(std::string kind, cn::ChannelConfig config, std::string name = "", std::string id = "") {
    cn::Channel c;
    c.ID = std::move(id);
    c.Kind = std::move(kind);
    c.Name = std::move(name);
    c.Enabled = true;
    c.Config = std::move(config);
    return c;
  }

  SQLiteStore db_;
  ScriptedPeer peer_;
  // 1767225600 is 2026-01-01T00:00:00Z, the stamp spelled out in the expected JSON.
  testing::FakeClock clock_{Time::FromUnix(1767225600, 750000000)};  // a fraction: stamps cut it off
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
};

TEST_F(Console, SaveCreatesWithItsRules) {
  auto d = New(false);
  struct Case {
    const char* name;
    cn::Channel in;
    std::string error;  // "" saves
    // Without a name the channel is called after its kind, and a given name loses its outer
    // blanks: "  Ops room  " becomes "Ops room".
    std::string want_name;
  } cases[] = {
      {"slack over http", Input("slack", {{"url", "http://hooks.slack.com/services/x"}}), "url must use https", ""},
      {"webhook over http", Input("webhook", {{"url", "http://hooks.example.com/x"}}), "", "webhook"},
      {"named and trimmed", Input("webhook", {{"url", " https://hooks.example.com/y "}}, "  Ops room  "), "",
       "Ops room"},
      {"no url", Input("webhook", {{"bot_token", kBotToken}}), "url is required", ""},
      {"no configuration", Input("webhook", {}), "url is required", ""},
      {"private literal",
       Input("webhook", {{"url", "http://10.0.0.5/hook"}}),
       "destination is a private or reserved address: 10.0.0.5 (set [notify] allow_private_targets = true in "
       "gateway.toml to allow)",
       ""},
      {"telegram", Input("telegram", {{"bot_token", StrCat(" ", kBotToken)}, {"chat_id", "-1001234 "}}), "",
       "telegram"},
      {"telegram bad chat", Input("telegram", {{"bot_token", kBotToken}, {"chat_id", "@ab"}}),
       "chat_id must be a numeric chat id or a public @channelusername", ""},
      {"unknown kind", Input("email", {{"url", "https://x.example"}}),
       "unknown channel kind \"email\" (want \"slack\", \"webhook\" or \"telegram\")", ""},
  };
  // Counts the rows saved so far, so that a refused row can be shown to have left the store as it
  // was.
  size_t stored = 0;
  for (const auto& c : cases) {
    auto saved = Save(*d, c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error().message(), c.error) << c.name;
      EXPECT_EQ(db_.store->ListNotifyChannels()->size(), stored) << c.name;
      continue;
    }
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
    ++stored;
    EXPECT_TRUE(saved->ID.starts_with("nc_")) << c.name;
    // Three characters of prefix, eight hex digits, a hyphen and three hex digits make 15, which
    // puts the hyphen at index 3 + 8 = 11.
    EXPECT_EQ(saved->ID.size(), 15u) << c.name;
    EXPECT_EQ(saved->ID[11], '-') << c.name;  // 8 hex digits, a hyphen, 3 hex digits
    EXPECT_EQ(saved->Name, c.want_name) << c.name;
    EXPECT_EQ(saved->Health, "unknown") << c.name;
    // The clock stands at 0.75 s past this second, and the fraction is dropped.
    EXPECT_EQ(saved->CreatedAt, Time::FromUnix(1767225600)) << c.name;
    EXPECT_EQ(saved->UpdatedAt, saved->CreatedAt) << c.name;
    auto back = *db_.store->GetNotifyChannel(saved->ID);
    // The result has two layers: the outer one, already taken off, is a store error, and this one
    // says whether the channel exists.
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, *saved) << c.name;
  }
  // Only the kind's keys are kept, trimmed.
  const auto all = db_.store->ListNotifyChannels();
  ASSERT_TRUE(all);
  for (const auto& c : *all) {
    if (c.Kind == "telegram") {
      EXPECT_EQ(c.Config, (cn::ChannelConfig{{"bot_token", kBotToken}, {"chat_id", "-1001234"}}));
    } else {
      // A size of one shows that no key but url was stored with a webhook.
      EXPECT_EQ(c.Config.size(), 1u);
      EXPECT_EQ(c.Config.at("url"), base::TrimSpace(c.Config.at("url")));
    }
  }
}

// The steps build on each other: each save changes the channel as the step before left it, so
// their order matters.
TEST_F(Console, SaveChangesAStoredChannel) {
  auto d = New();
  auto created = Save(*d, Input("webhook", {{"url", "https://hooks.example.com/a"}}, "Ops"));
  ASSERT_TRUE(created);
  const std::string id = created->ID;
  // Give it a history.
  ASSERT_TRUE(db_.store->RecordNotifyAttempt(id, "ev-1", false, false, "HTTP 503", clock_.Now()));
  // The second failure brings the streak to 2. Later steps look for that number to see whether the
  // history was kept.
  ASSERT_TRUE(db_.store->RecordNotifyAttempt(id, "ev-2", false, false, "HTTP 503", clock_.Now()));
  // Moves the clock by 300 s, so that UpdatedAt can be told from CreatedAt, which must stay.
  clock_.Advance(Duration::Minutes(5));

  // The same URL in blanks: health and streak stay.
  auto same = Save(*d, Input("", {{"url", "  https://hooks.example.com/a\t"}}, "", id));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->FailStreak, 2);
  EXPECT_EQ(same->HealthReason, "HTTP 503");
  // An empty name keeps the stored one here, whereas on a new channel it would become the kind.
  EXPECT_EQ(same->Name, "Ops");
  EXPECT_EQ(same->CreatedAt, created->CreatedAt);
  EXPECT_EQ(same->UpdatedAt, Time::FromUnix(1767225600 + 300));

  // No configuration: the destination stays, name and enabled change.
  cn::Channel rename = Input("webhook", {}, "Night shift", id);
  // A bool cannot say "unchanged", so the value in the input counts even when the configuration is
  // left out.
  rename.Enabled = false;
  auto renamed = Save(*d, rename);
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->Config, (cn::ChannelConfig{{"url", "https://hooks.example.com/a"}}));
  EXPECT_EQ(renamed->Name, "Night shift");
  EXPECT_FALSE(renamed->Enabled);
  // The destination is the same, so renaming and disabling do not clear its failures.
  EXPECT_EQ(renamed->FailStreak, 2);

  // Another URL: the health starts again.
  auto moved = Save(*d, Input("webhook", {{"url", "https://hooks.example.com/b"}}, "", id));
  ASSERT_TRUE(moved) << moved.error().message();
  // The old failures belong to the old URL, so state, reason and streak are all reset, while the
  // name stays.
  EXPECT_EQ(moved->Health, "unknown");
  EXPECT_EQ(moved->HealthReason, "");
  EXPECT_EQ(moved->FailStreak, 0);
  EXPECT_EQ(moved->Name, "Night shift");
  EXPECT_EQ(**db_.store->GetNotifyChannel(id), *moved);

  // Refusals store nothing.
  const cn::Channel before = **db_.store->GetNotifyChannel(id);
  // The URL is valid for slack, so only the change of kind can be the reason for the refusal.
  auto kind = Save(*d, Input("slack", {{"url", "https://hooks.slack.com/x"}}, "", id));
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "a channel's kind cannot change; create a new channel instead");
  // The new name is fine but comes with a bad URL. The change is refused as a whole, and the
  // comparison at the end shows that the name was not stored either.
  auto bad = Save(*d, Input("webhook", {{"url", "ftp://x.example/"}}, "Renamed", id));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "url must use http or https");
  auto missing = Save(*d, Input("webhook", {{"url", "https://x.example/"}}, "", "nc_missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrChannelNotFound()));
  EXPECT_EQ(missing.error().message(), "notify channel not found");
  // The error kind separates a channel that does not exist from input that is wrong, which the
  // next two checks expect as kInvalid.
  EXPECT_EQ(missing.error().Kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(kind.error().Kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(bad.error().Kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(**db_.store->GetNotifyChannel(id), before);
}

TEST_F(Console, SaveRepairsAnUnreadableChannel) {
  {
    // A second store over the same database but with another box: what it writes, the fixture's
    // store finds but cannot read.
    auto other = repo::NewNotifyStore(*db_.db, TestBox(0x17));
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->SaveNotifyChannel(NewChannel("nc_lost", "webhook", {{"url", "https://old.example/"}})));
  }
  auto d = New();
  auto view = d->Channel("nc_lost");
  ASSERT_TRUE(view && *view);
  // An unreadable channel is still listed, with a placeholder and as dead, so that it can be found
  // and repaired. The escaped bytes are a long dash in UTF-8.
  EXPECT_EQ((*view)->Target, "(unreadable \xE2\x80\x94 enter the URL again)");
  EXPECT_EQ((*view)->Health, "dead");
  // An empty configuration normally keeps the stored destination. Here none can be read, so the
  // URL has to be given.
  auto no_url = Save(*d, Input("", {}, "", "nc_lost"));
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().message(), "url is required");
  // The kind is left empty and still found, so only the destination was lost.
  auto fixed = Save(*d, Input("", {{"url", "https://new.example/hook"}}, "", "nc_lost"));
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(fixed->Health, "unknown");
  EXPECT_EQ((*d->Channel("nc_lost"))->Target, "https://new.example/…");
}

TEST_F(Console, CheckTable) {
  auto d = New(false);
  const std::string bad_token =
      "bot_token must be the token that Telegram's @BotFather gave for the bot: decimal digits, a colon, then the "
      "token text (<digits>:<token>, for example 123456789:AAE1example_token-text0123456789ab)";
  const std::string bad_chat = "chat_id must be a numeric chat id or a public @channelusername";
  struct Case {
    std::string kind;
    cn::ChannelConfig config;
    std::string want;  // the masked target, or the error
    // Needed because want holds either a target or a message. A masked URL keeps scheme and host
    // and puts an ellipsis for the path and query, but a URL without a path is shown whole.
    bool ok;
  } cases[] = {
      {"webhook", {{"url", "https://hooks.example.com/path?token=s3cret"}}, "https://hooks.example.com/…", true},
      {"webhook", {{"url", "http://hooks.example.com"}}, "http://hooks.example.com", true},
      {"slack", {{"url", "https://hooks.slack.com/services/T/B/x"}}, "https://hooks.slack.com/…", true},
      {"slack", {{"url", "http://hooks.slack.com/services/T/B/x"}}, "url must use https", false},
      {"webhook", {{"url", "   "}}, "url is required", false},
      {"webhook", {{"url", "https://u:p@hooks.example.com/"}}, "url must not carry credentials before the host", false},
      {"telegram", {{"bot_token", kBotToken}, {"chat_id", "-1001234567890"}},
       "telegram: bot 123456789 \xE2\x86\x92 chat -1001234567890", true},
      {"telegram", {{"bot_token", kBotToken}, {"chat_id", "@abcde"}}, "telegram: bot 123456789 \xE2\x86\x92 chat @abcde",
       true},
      {"telegram", {{"bot_token", kBotToken}, {"chat_id", "42"}}, "telegram: bot 123456789 \xE2\x86\x92 chat 42", true},
      {"telegram", {{"bot_token", kBotToken}, {"chat_id", "@ab"}}, bad_chat, false},
      {"telegram", {{"bot_token", kBotToken}, {"chat_id", "@1abcde"}}, bad_chat, false},
      {"telegram", {{"bot_token", kBotToken}, {"chat_id", "--1"}}, bad_chat, false},
      {"telegram", {{"bot_token", kBotToken}, {"chat_id", std::string(21, '1')}}, bad_chat, false},
      {"telegram", {{"bot_token", kBotToken}, {"chat_id", "@" + std::string(33, 'a')}}, bad_chat, false},
      {"telegram", {{"bot_token", kBotToken}}, bad_chat, false},
      {"telegram", {{"bot_token", "1234:AAE1secretPART_of-the-token0123456789ab"}, {"chat_id", "42"}}, bad_token, false},
      {"telegram", {{"bot_token", "123456789:short"}, {"chat_id", "42"}}, bad_token, false},
      {"telegram", {{"bot_token", "123456789:AAE1secret PART_of-the-token0123456789"}, {"chat_id", "42"}}, bad_token,
       false},
      {"telegram", {{"bot_token", "abc:AAE1secretPART_of-the-token0123456789ab"}, {"chat_id", "42"}}, bad_token,
       false},
      {"telegram", {{"chat_id", "42"}}, bad_token, false},
      {"Webhook", {{"url", "https://x.example"}},
       "unknown channel kind \"Webhook\" (want \"slack\", \"webhook\" or \"telegram\")", false},
  };
  // The telegram rows sit around the limits: "@abcde" passes while "@ab", a name starting with a
  // digit, one of 33 letters and a number of 21 digits do not. Kinds are case-sensitive, so
  // "Webhook" is unknown.
  for (const auto& c : cases) {
    auto got = d->Check(c.kind, c.config);
    // Asserted first, so that a row which passes or fails the wrong way prints its target or
    // error.
    ASSERT_EQ(got.ok(), c.ok) << c.kind << " " << c.want << ": " << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
  // Check is given no id and stores nothing, even for the rows it accepts.
  EXPECT_TRUE(db_.store->ListNotifyChannels()->empty());
}

TEST_F(Console, ViewsShowMaskedTargetsOnly) {
  ASSERT_TRUE(db_.store->SaveNotifyChannel(
      NewChannel("nc_a", "webhook", {{"url", "https://hooks.example.com/path/x?token=s3cret"}})));
  ASSERT_TRUE(db_.store->SaveNotifyChannel(NewChannel("nc_b", "slack", {{"url", "https://hooks.slack.com"}})));
  ASSERT_TRUE(db_.store->SaveNotifyChannel(
      NewChannel("nc_c", "telegram", {{"bot_token", kBotToken}, {"chat_id", "-1001"}})));
  // The two flags are success and permanent failure. One permanent failure is enough for "dead",
  // with a streak of only 1.
  ASSERT_TRUE(db_.store->RecordNotifyAttempt("nc_a", "ev", false, true, "permanent: HTTP 404", clock_.Now()));
  ASSERT_TRUE(db_.store->RecordNotifyAttempt("nc_b", "ev", true, false, "", clock_.Now()));
  auto d = New();
  auto views = d->Channels();
  ASSERT_TRUE(views) << views.error().message();
  ASSERT_EQ(views->size(), 3u);
  EXPECT_EQ((*views)[0].Target, "https://hooks.example.com/…");
  EXPECT_EQ((*views)[1].Target, "https://hooks.slack.com");
  EXPECT_EQ((*views)[2].Target, "telegram: bot 123456789 \xE2\x86\x92 chat -1001");
  // The whole text is compared, so key order and left-out keys count too. A channel that never
  // succeeded has no last_ok_at, and the healthy one below has no health_reason.
  EXPECT_EQ(json::Encode((*views)[0]),
            R"({"id":"nc_a","kind":"webhook","name":"nc_a name","enabled":true,"target":"https://hooks.example.com/…",)"
            R"("health":"dead","health_reason":"permanent: HTTP 404","fail_streak":1,)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(json::Encode((*views)[1]),
            R"({"id":"nc_b","kind":"slack","name":"nc_b name","enabled":true,"target":"https://hooks.slack.com",)"
            R"("health":"ok","fail_streak":0,"last_ok_at":"2026-01-01T00:00:00Z",)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
  for (const auto& v : *views) {
    const std::string text = json::Encode(v);
    // Both secrets are searched for in each view, whichever channel they belong to.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("AAE1secret"), std::string::npos);
  }
  auto one = d->Channel("nc_c");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, (*views)[2]);
  auto none = d->Channel("nc_missing");
  // A missing channel is not an error when viewed: the result is ok and the value in it is empty.
  // Prepare and Test answer the same id with "notify channel not found".
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A token stored without its colon (never through Save) still does not show.
  ASSERT_TRUE(db_.store->SaveNotifyChannel(
      NewChannel("nc_d", "telegram", {{"bot_token", "wholesecrettoken"}, {"chat_id", "5"}})));
  // With no colon there is no telling the bot's number from the secret, so nothing is shown
  // between the two spaces.
  EXPECT_EQ((*d->Channel("nc_d"))->Target, "telegram: bot  \xE2\x86\x92 chat 5");
}

TEST_F(Console, TestRecordsOnlyAStoredDestination) {
  // Two paths on one peer, so that the requests to the stored destination can be told from those
  // to the one tried out.
  peer_.Script("/stored", {HttpResponse{.status = 200}});
  peer_.Script("/other", {HttpResponse{.status = 500, .body = "down"}});
  auto d = New();
  auto saved = Save(*d, Input("webhook", {{"url", peer_.URL("/stored")}}));
  ASSERT_TRUE(saved);

  // The stored channel with its stored destination: delivered and recorded.
  ASSERT_TRUE(d->Test({}, saved->ID, "ignored-kind", {}));
  // The call above names a wrong kind on purpose: with a stored channel and no configuration it
  // has no effect.
  auto a = Attempts(*db_.db);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a[0].ok);
  EXPECT_TRUE(a[0].event_id.starts_with("test_"));
  // "test_" and eight more characters make 13.
  EXPECT_EQ(a[0].event_id.size(), 13u);
  EXPECT_EQ((*db_.store->GetNotifyChannel(saved->ID))->Health, "ok");
  const auto tests = peer_.RequestsTo("/stored");
  ASSERT_EQ(tests.size(), 1u);
  // The message carries the same id as the recorded attempt, so the two can be matched.
  EXPECT_NE(tests[0].body.find(R"("event":"test","event_id":")" + a[0].event_id + "\""), std::string::npos);
  EXPECT_NE(tests[0].body.find("Test message from your ZOR gateway \xE2\x80\x94 this channel works"),
            std::string::npos);

  // The same channel with another destination: sent, not recorded.
  auto failed = d->Test({}, saved->ID, "", {{"url", peer_.URL("/other")}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HTTP 500: down");
  EXPECT_EQ(peer_.RequestsTo("/other").size(), 1u);
  // Still the one attempt from before, and the health stays "ok": trying out a new URL must not
  // count against the destination that is stored.
  EXPECT_EQ(Attempts(*db_.db).size(), 1u);
  EXPECT_EQ((*db_.store->GetNotifyChannel(saved->ID))->Health, "ok");

  // An unsaved destination.
  EXPECT_TRUE(d->Test({}, "", "webhook", {{"url", peer_.URL("/unsaved")}}));
  // Nothing was scripted for this path, so the peer gives its default answer, which counts as
  // delivered.
  EXPECT_EQ(peer_.RequestsTo("/unsaved").size(), 1u);
  auto tg = d->Test({}, "", "telegram", {{"bot_token", kBotToken}, {"chat_id", "42"}});
  EXPECT_TRUE(tg) << tg.error().message();
  // The token is part of the path, below the /tg base that New sets.
  EXPECT_EQ(peer_.RequestsTo(StrCat("/tg/bot", kBotToken, "/sendMessage")).size(), 1u);
  EXPECT_EQ(Attempts(*db_.db).size(), 1u);

  // Refused checks send nothing.
  const size_t sent = peer_.RequestCount();
  // The last row leaves the kind empty, so the URL is checked by the rules of the stored webhook.
  // The row with nc_missing has a usable URL, which shows that an unknown id is refused all the
  // same.
  struct Refusal {
    std::string id, kind;
    cn::ChannelConfig config;
    std::string error;
  } refusals[] = {
      {"", "slack", {{"url", peer_.URL("/x")}}, "url must use https"},
      {"", "webhook", {}, "url is required"},
      {"", "sms", {{"url", peer_.URL("/x")}}, "unknown channel kind \"sms\" (want \"slack\", \"webhook\" or \"telegram\")"},
      {"nc_missing", "webhook", {{"url", peer_.URL("/x")}}, "notify channel not found"},
      {saved->ID, "", {{"url", "ftp://x/"}}, "url must use http or https"},
  };
  for (const auto& r : refusals) {
    auto st = d->Test({}, r.id, r.kind, r.config);
    ASSERT_FALSE(st) << r.error;
    EXPECT_EQ(st.error().message(), r.error);
  }
  // The count was taken before the loop, so a request sent by any refused row would show here.
  EXPECT_EQ(peer_.RequestCount(), sent);
  EXPECT_EQ(Attempts(*db_.db).size(), 1u);

  // A failed test of the stored destination moves its health.
  peer_.Script("/stored", {HttpResponse{.status = 404, .body = "no hook"}});
  auto dead = d->Test({}, saved->ID, "", {});
  ASSERT_FALSE(dead);
  // The 404 is marked permanent and the channel is dead after one failure. The 500 above came back
  // without that mark.
  EXPECT_EQ(dead.error().message(), "permanent: HTTP 404: no hook");
  EXPECT_EQ((*db_.store->GetNotifyChannel(saved->ID))->Health, "dead");
  // The change to "dead" is also logged, once.
  EXPECT_EQ(sink_->Records("notify_channel_dead").size(), 1u);
}

TEST_F(Console, StoreErrors) {
  auto d = New();
  auto saved = Save(*d, Input("webhook", {{"url", peer_.URL("/hook")}}));
  ASSERT_TRUE(saved);

  // Store errors come back unchanged, and nothing follows them.
  FaultyStore faulty(*db_.store);
  // Works on the same data as d, but through a wrapper whose operations can be made to fail one by
  // one. The channel was saved beforehand through the real store.
  auto f = New(true, &faulty);
  // All three calls below read the channel first, so this one switch stops each of them.
  faulty.fail_get = true;
  EXPECT_EQ(f->Prepare(Input("", {}, "x", saved->ID)).error().message(), "database is locked");
  EXPECT_EQ(f->Test({}, saved->ID, "", {}).error().message(), "database is locked");
  EXPECT_EQ(f->Channel(saved->ID).error().message(), "database is locked");
  // Switched off again so that the next error can come only from listing.
  faulty.fail_get = false;
  faulty.fail_list = true;
  EXPECT_EQ(f->Channels().error().message(), "database is locked");
  // Preparing writes nothing, so a store that refuses writes does not matter.
  faulty.fail_save = true;
  faulty.fail_delete = true;
  auto renamed = f->Prepare(Input("", {}, "renamed", saved->ID));
  // Listing, saving and deleting all fail at this point, so success shows that Prepare needs only
  // the read.
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->Name, "renamed");
  // The failed Test above stopped at the store error and sent nothing to the peer.
  EXPECT_EQ(peer_.RequestCount(), 0u);
  // Read through the real store: the new name exists only in the returned channel, and the stored
  // one still has the name taken from its kind.
  EXPECT_EQ((*db_.store->GetNotifyChannel(saved->ID))->Name, "webhook");
}

}  // namespace
}  // namespace kovrin::adapter::notify
